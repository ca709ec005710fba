// The information query on built VMDBs, through request frames and answer
// parsing of the test workbench.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "codeimage/symbol_section_writer.h"
#include "concat.h"
#include "foundation/byte_order.h"
#include "foundation/error_queue.h"
#include "foundation/type_code.h"
#include "foundation/vmdb.h"
#include "codeimage/monitor_sample_image.h"
#include "services/block_library.h"
#include "vm/block_registry.h"
#include "vm/running_timers.h"
#include "workbench_client/monitoring.h"
#include "workbench_fixture.h"

namespace velmora::testing {
namespace {

namespace monitor = tools::monitor;

using wbclient::Bytes;
using wbclient::InfoAnswer;
using wbclient::InfoItem;

// The answers of a query, or nothing when it failed (status 255, no data).
std::optional<std::vector<InfoAnswer>> Query(Vmdb* vmdb, const std::vector<InfoItem>& items) {
  // A refusal is status 255 with an empty body, and any other status has to be 0. These checks are
  // EXPECT rather than ASSERT because gtest's ASSERT macros need a function that returns void, and
  // this one returns a value.
  const ExtendedAnswer a = ExecuteFrame(vmdb, wbclient::InfoQueryFrame(3, items));
  if (a.status == 255) {
    EXPECT_TRUE(a.data.empty());
    return std::nullopt;
  }
  EXPECT_EQ(a.status, 0);
  auto answers = wbclient::ParseInfoAnswers(a.data);
  EXPECT_TRUE(answers.has_value()) << "answer sizes and count must match the bytes";
  return answers;
}

// Asks for a single item. When the query fails or the answer count is not one, the single byte
// 0xEE comes back, which matches no expected value in this file, so the caller's comparison fails
// instead of reading a missing answer.
Bytes One(Vmdb* vmdb, InfoItem item) {
  const auto answers = Query(vmdb, {item});
  if (!answers || answers->size() != 1) return {0xEE};
  return answers->front().data;
}

// Most significant byte first, as the answers carry numbers: Be32(420) is 0, 0, 0x01, 0xA4.
Bytes Be32(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Each test starts with the Monitor application in vmdb_. Tests that need another application call
// Build again, and whatever Build made is freed in TearDown, so a test must not free a VMDB
// itself.
class InfoQueryTest : public ::testing::Test {
 protected:
  void SetUp() override { vmdb_ = Build(monitor::MonitorApp()); }
  void TearDown() override {
    for (Vmdb* v : built_) FreeBuilt(v);
  }
  Vmdb* Build(const tools::CodeImageBuilder& builder) {
    // The image bytes stay in images_ until the fixture is destroyed, which is after TearDown has
    // freed the VMDBs. When images_ grows, its inner vectors are moved and keep their heap
    // buffers, so earlier images stay at their addresses.
    images_.push_back(builder.Build());
    Vmdb* vmdb = BuildFromImage(images_.back());
    EXPECT_NE(vmdb, nullptr);
    built_.push_back(vmdb);
    return vmdb;
  }
  // One lock byte per index, shared by the value types that use this index; each type has its own
  // bits in it.
  uint8_t* Locks() { return VmdbTableData(vmdb_, kTableLockFlags); }
  VmdbStatus* Status() { return GetVmdbStatus(vmdb_); }

  Vmdb* vmdb_ = nullptr;
  std::vector<Bytes> images_;
  std::vector<Vmdb*> built_;
};

// Plants known values in the lock, step, transition, status and call-stack tables, then compares
// the answer of each item byte by byte. Values from the image itself, such as kWordas 0x12, 0x34,
// need no setup here.
TEST_F(InfoQueryTest, AnswersEachItemWithItsValueAndLockByte) {
  using namespace monitor;
  Locks()[kByte] = kLock8Bit;
  Locks()[kText] = kLockString | kLock16Bit;  // index 1: the STRING and the INT
  Locks()[kPointerString] = kLockByPointer;  // a pointer's lock is its own index's
  auto* steps = VmdbTableAs<SfcStep>(vmdb_, kTableSfcSteps);
  // The last field, 0x15A, is what code 18 answers as 0x01, 0x5A. Code 33 answers the same two
  // bytes and adds the first field: 1234 is 0x4D2, so 0, 0, 0x04, 0xD2.
  steps[kStep] = SfcStep{1234, 0, 3, 0x15A};
  VmdbTableAs<SfcTransition>(vmdb_, kTableSfcTransitions)[1] = SfcTransition{1, 7};
  VmdbStatus* s = Status();
  // The sub-indexes of code 7 do not follow the field order: 0 answers 420, 1 answers 10000 and 2
  // answers 990. Three different numbers make a swapped field show up.
  s->timing = CycleTiming{10000, 420, 990};
  s->overruns = 6;
  // Code 29 reads breakpoints when 0x80 is set in the index, so 129 means entry 1 and answers
  // 0x80, 2, 0, 40. Entry 2 below has 2 instead of 3 as its third field, and index 130 answers
  // zeros for it.
  s->breakpoints[1] = VmdbBreakpoint{2, 40, 3, 0};
  s->breakpoints[2] = VmdbBreakpoint{2, 50, 2, 0};
  // Without 0x80 in the index, code 29 reads the call stack counted from 1: index 1 is entry 0,
  // whose position 10 is answered as 8. Index 2 lies past the one used entry and answers zeros.
  vmdb_->tables[kTableCallStack].used = 1;
  VmdbTableAs<CallStackEntry>(vmdb_, kTableCallStack)[0] = CallStackEntry{3, 10};
  const uint16_t program_flags = VmdbTableAs<ProgramEntry>(vmdb_, kTablePrograms)[1].flags;

  // Codes 9 to 14 answer a lock byte of 0 or 1, then the value in big-endian order; a STRING has
  // its length in front and a zero behind. An item with a third number reads the raw data area at
  // that offset instead of a table entry, and its lock byte is 0 here.
  const struct {
    InfoItem item;
    Bytes expected;
  } cases[] = {
      {{3, 0}, {'.', 'X', 'T', 'I'}},
      {{1, 0}, {7, 'M', 'o', 'n', 'i', 't', 'o', 'r', 0}},
      {{2, 0}, {uint8_t(s->flags >> 8), uint8_t(s->flags)}},
      {{6, 0}, Be32(kStamp)},
      {{6, 1}, Be32(s->image_crc)},
      {{6, 2}, Be32(0)},
      {{7, 0}, Be32(420)},
      {{7, 1}, Be32(10000)},
      {{7, 2}, Be32(990)},
      {{7, 3}, Be32(6)},
      {{7, 4}, Be32(0)},
      {{9, kByte}, {1, kByteValue}},
      {{10, kWord}, {1, 0x12, 0x34}},
      {{11, kDword}, {0, 0x89, 0xAB, 0xCD, 0xEF}},
      {{12, kLword}, {0, 1, 2, 3, 4, 5, 6, 7, 8}},
      {{13, kTime}, {0, 0, 0, 0x13, 0x88}},
      {{14, kText}, {1, 5, 'h', 'e', 'l', 'l', 'o', 0}},
      {{10, 0, kRawWord}, {0, 0x12, 0x34}},
      {{11, 0, kRawDword}, {0, 0x12, 0x34, 0x56, 0x78}},
      {{14, 0, kRawText}, {0, 3, 'a', 'b', 'c', 0}},
      {{15, 1}, {uint8_t(program_flags >> 8), uint8_t(program_flags)}},
      {{18, kStep}, {1, 0x5A}},
      {{33, kStep}, {1, 0x5A, 0, 0, 0x04, 0xD2}},
      {{19, 1}, {1, 7}},
      {{20, kPointerByte}, {0, kByteValue}},
      {{21, 2}, {0, 0x12, 0x34}},
      {{22, 3}, {0, 0x89, 0xAB, 0xCD, 0xEF}},
      {{23, 4}, {0, 1, 2, 3, 4, 5, 6, 7, 8}},
      {{24, 5}, {0, 0, 0, 0x13, 0x88}},
      {{25, kPointerString}, {1, 5, 'h', 'e', 'l', 'l', 'o', 0}},
      {{26, 0}, Cat({{0, 30}, Bytes(30, 0)})},
      {{29, 129}, {0x80, 2, 0, 40}},
      {{29, 130}, {0, 0, 0, 0}},
      {{29, 1}, {0, 3, 0, 8}},
      {{29, 2}, {0, 0, 0, 0}},
      {{30, 0}, Bytes(256, 0xFF)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "code " << int(c.item.code) << " index " << c.item.index);
    EXPECT_EQ(One(vmdb_, c.item), c.expected);
  }
  // Several items answer in the order asked; a prefixed item's header is the code and two zeros.
  const auto answers = Query(vmdb_, {{7, 0}, {7, 1}, {11, 0, kRawDword}});
  // The result must hold a value before the lines below dereference it, so this check has to end
  // the test when it fails.
  ASSERT_TRUE(answers);
  ASSERT_EQ(answers->size(), 3u);
  EXPECT_EQ((*answers)[0].data, Be32(420));
  EXPECT_EQ((*answers)[1].data, Be32(10000));
  EXPECT_EQ((*answers)[2].code, 11);
  EXPECT_EQ((*answers)[2].index, 0);
}

// Each case holds an item that cannot be answered, and the query as a whole must then be refused,
// with nothing left of the items that did fit.
TEST_F(InfoQueryTest, OneItemThatCannotBeAnsweredFailsTheWholeQuery) {
  using namespace monitor;
  Vmdb* plain = Build(CounterApp());  // no raw data area
  // An answer to code 9 takes 5 bytes: the code, two bytes of index, the lock byte and the value.
  // 204 of them make 1020 bytes and 205 make 1025, so the budget ends between the two.
  std::vector<InfoItem> too_many(255, InfoItem{9, kByte});
  // The first case puts an answerable item in front, so a partial answer would be noticed. A null
  // VMDB stands for a runtime without an application. A DWORD at raw offset 62 would need the
  // bytes up to 65. One sample export already holds 900 samples, so two cannot share an answer.
  const struct {
    const char* what;
    Vmdb* vmdb;
    std::vector<InfoItem> items;
  } cases[] = {
      {"code 8 after an item that fitted", vmdb_, {{3, 0}, {8, 0}}},
      {"code 35", vmdb_, {{35, 0}}},
      {"code 31 without a raw area", plain, {{31, 0}}},
      {"code 31 behind the prefix", vmdb_, {{31, 0, 0}}},
      {"8-bit index past the table", vmdb_, {{9, 60000}}},
      {"STRING index past the table", vmdb_, {{14, 60000}}},
      {"program index past the table", vmdb_, {{15, 60000}}},
      {"step index past the table", vmdb_, {{18, 60000}}},
      {"transition index past the table", vmdb_, {{19, 60000}}},
      {"pointer index past the table", vmdb_, {{20, 60000}}},
      {"pointer entry that names nothing", vmdb_, {{20, 7}}},
      {"raw offset past the area", vmdb_, {{11, 0, 62}}},
      {"raw STRING whose storage leaves the area", vmdb_, {{14, 0, kRawBadText}}},
      {"an application item without one", nullptr, {{4, 0}}},
      {"a value without an application", nullptr, {{9, 1}}},
      {"255 items of code 9 overrun the budget at the 205th", vmdb_, too_many},
      {"two sample exports", vmdb_, {{27, 0}, {27, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(Query(c.vmdb, c.items).has_value());
  }
  // The same list cut to the largest count that fits, so that the limit is checked from both
  // sides.
  too_many.resize(204);
  const auto fits = Query(vmdb_, too_many);
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->size(), 204u) << "5 bytes each: 204 fit the budget";

  // Items are bounded by the bytes received: a count that claims more fails.
  Bytes cut = wbclient::InfoQueryFrame(1, {{3, 0}, {3, 0}});
  // Cutting one byte leaves the second item incomplete while the count still says two.
  cut.resize(cut.size() - 1);
  EXPECT_EQ(ExecuteFrame(vmdb_, cut).status, 255);
  // Asking for no items is not a failure: the answer is the count byte 0 and nothing else.
  EXPECT_EQ(ExecuteFrame(vmdb_, wbclient::InfoQueryFrame(1, {})).data, Bytes{0});

  // A failed query still took the error it answered out of the queue.
  PostEngineError(vmdb_, 12, 3, 0x00040001);
  // Code 16 takes the error from the queue before code 8 makes the query fail. The error is not
  // put back, so the next query finds the queue empty and reads eight zeros.
  EXPECT_FALSE(Query(vmdb_, {{16, 0}, {8, 0}}));
  EXPECT_EQ(One(vmdb_, {16, 0}), Bytes(8, 0));
}

TEST_F(InfoQueryTest, WithoutAnApplicationTheGeneralItemsStillAnswer) {
  // The application name is empty but keeps its length byte and terminator, hence 0, 0. Sub-index
  // 1 of code 0 still carries the top bit 0x80000000, which is added to the options when an
  // application is present.
  const struct {
    InfoItem item;
    Bytes expected;
  } cases[] = {
      {{1, 0}, {0, 0}},
      {{2, 0}, {0, 0}},
      {{3, 0}, {'.', 'X', 'T', 'I'}},
      {{16, 0}, Bytes(8, 0)},
      {{0, 1}, {4, 0x80, 0, 0, 0}},
      {{0, 10}, {4, 0, 0, 0, 0}},
      {{0, 11}, {4, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "code " << int(c.item.code) << " index " << c.item.index);
    EXPECT_EQ(One(nullptr, c.item), c.expected);
  }
}

TEST_F(InfoQueryTest, SystemInformationAndErrorsAndNames) {
  VmdbStatus* s = Status();
  s->run_seconds = 3600;
  s->run_millis = 250;
  // The test writes the lock bytes straight into the table, so it also sets the count that
  // sub-index 10 reports. That answer is 12 bytes long: 4 for the count, two triples of index and
  // lock byte, and 0xFF, 0xFF as the end mark.
  s->locked_count = 2;
  Locks()[1] = 0x04;
  Locks()[3] = 0x81;
  const std::string runtime = "Velmora Runtime for WinCE";
  const std::string build = "Quendis (Rd6)  Date: 2021_3_12";
  // The length byte in front of the two texts includes the terminating zero, unlike the
  // application name of code 1, where "Monitor" has length 7. An unknown sub-index such as 99
  // answers length 0 and does not fail the query.
  const struct {
    uint16_t sub;
    Bytes expected;
  } cases[] = {
      {1, Cat({{4}, Be32(s->options | 0x80000000u)})},
      {2, {4, 0xFF, 0x7F, 0xFF, 0xFF}},
      {7, Cat({{uint8_t(runtime.size() + 1)}, Bytes(runtime.begin(), runtime.end()), {0}})},
      {8, Cat({{uint8_t(build.size() + 1)}, Bytes(build.begin(), build.end()), {0}})},
      {10, {12, 0, 0, 0, 2, 0, 1, 0x04, 0, 3, 0x81, 0xFF, 0xFF}},
      {11, Cat({{4}, Be32(ComputeVmdbSize(vmdb_->tables))})},
      {12, {4, 0, 0, 0, 0}},
      {13, Cat({{4}, Be32(3600)})},
      {14, Cat({{4}, Be32(250)})},
      {15, {4, 0, 0, 0, 0}},
      {99, {0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sub);
    EXPECT_EQ(One(vmdb_, {0, c.sub}), c.expected);
  }

  // The locked-variable list stops before a triple would start past byte 248.
  Vmdb* many = Build(CounterApp().SetSizing(tools::ValueTable::k8Bit, 200, 200, 0));
  // All 200 variables are locked, far more than the list can hold. After the 4 count bytes come 82
  // triples, up to byte 250, and the end mark brings the length to 252.
  std::memset(VmdbTableData(many, kTableLockFlags), 0x01, 200);
  const Bytes list = One(many, {0, 10});
  ASSERT_EQ(list.size(), 1u + 252);
  EXPECT_EQ(list[0], 252);
  EXPECT_EQ(LoadBe16(list.data() + 1 + 247), 81) << "the 82nd triple starts at 247";
  EXPECT_EQ(Bytes(list.end() - 2, list.end()), (Bytes{0xFF, 0xFF}));

  // The oldest engine error, taken out.
  PostEngineError(vmdb_, 12, 3, 0x00040001);
  PostEngineError(vmdb_, 17, 9, 0);
  // The answer is two 16-bit words and one 32-bit word, so 0x00040001 becomes 0, 4, 0, 1. Errors
  // leave in the order they were posted, one for each query.
  EXPECT_EQ(One(vmdb_, {16, 0}), (Bytes{0, 12, 0, 3, 0, 4, 0, 1}));
  EXPECT_EQ(One(vmdb_, {16, 0}), (Bytes{0, 17, 0, 9, 0, 0, 0, 0}));

  // Unresolved names: blank, then commas; a name that no longer fits is skipped.
  AddUnresolvedName(vmdb_, "Alpha");
  AddUnresolvedName(vmdb_, "Beta");
  const std::string names = " Alpha,Beta";
  // Here the length byte leaves out the terminating zero: 11 for " Alpha,Beta", with the zero
  // following as a twelfth byte.
  EXPECT_EQ(One(vmdb_, {17, 0}), Cat({{uint8_t(names.size())}, Bytes(names.begin(), names.end()), {0}}));
  Vmdb* full = Build(CounterApp());
  // Each name takes 16 bytes with its separator. Fifteen make 240; the sixteenth would make 256,
  // more than a length byte can say.
  for (int i = 0; i < 16; ++i) AddUnresolvedName(full, ("Unresolved_" + std::to_string(1000 + i)).c_str());
  EXPECT_EQ(One(full, {17, 0})[0], 15 * 16) << "15 names of 15 characters and a separator";

  // Stopped at a breakpoint: program and position follow the flags.
  s->flags |= kStatusHeld;
  s->held_program = 2;
  s->held_position = 44;
  // Taken after kStatusHeld was set, because the answer shows the flags as they are at the time of
  // the query.
  const Bytes flags{uint8_t(s->flags >> 8), uint8_t(s->flags)};
  EXPECT_EQ(One(vmdb_, {2, 0}), Cat({flags, {0, 2, 0, 44}}));
  vmdb_->tables[kTableCallStack].used = 1;
  // With used at 1 the test fills entry 1. Its program 3 then replaces held_program 2 in the
  // answer, while the position stays at held_position 44 and is not taken from the entry's 10.
  VmdbTableAs<CallStackEntry>(vmdb_, kTableCallStack)[1] = CallStackEntry{3, 10};
  EXPECT_EQ(One(vmdb_, {2, 0}), Cat({flags, {0, 3, 0, 44}})) << "the program of the top call-stack entry";
}

TEST_F(InfoQueryTest, DescriptionsRunOnFromTheLastItem) {
  // Monitor's six symbols: the short form lists them all and the zeros past
  // the last; the long form stops after "T", whose 15 bytes are short.
  auto answers = Query(vmdb_, {{28, 0}});
  ASSERT_TRUE(answers);
  ASSERT_EQ(answers->size(), 7u);
  const char* names[] = {"Counter", "Word", "Text", "SignalA", "T", "Rec"};
  for (uint16_t i = 0; i < 6; ++i) {
    EXPECT_EQ((*answers)[i].index, i);
    const auto d = wbclient::ParseDescription((*answers)[i].data, false);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->name, names[i]);
  }
  // The zero description after the last symbol tells the workbench that the list has ended.
  EXPECT_EQ(answers->back().data, Bytes(12, 0));
  answers = Query(vmdb_, {{34, 0}});
  ASSERT_TRUE(answers);
  EXPECT_EQ(answers->size(), 5u);
  const auto text = wbclient::ParseDescription((*answers)[2].data, true);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->type, 5);
  EXPECT_EQ(text->string_length, monitor::kTextMax);
  answers = Query(vmdb_, {{28, 0}, {3, 0}});
  ASSERT_TRUE(answers);
  EXPECT_EQ(answers->size(), 2u) << "not the last item: no run";

  // Sixty symbols: a run stops at 50 items; long names stop it at the budget.
  auto sixty = [](size_t name_length) {
    tools::SymbolSectionWriter symbols;
    for (uint16_t i = 0; i < 60; ++i) {
      std::string name = testing_support::Concat("V", std::to_string(100 + i));
      name.resize(name_length, 'x');
      symbols.Add(monitor::Named(2, 1, name.c_str()));
    }
    return CounterApp().SetSymbolSection(symbols.Bytes());
  };
  Vmdb* short_names = Build(sixty(4));
  answers = Query(short_names, {{28, 0}});
  ASSERT_TRUE(answers);
  EXPECT_EQ(answers->size(), 50u);
  // Symbols 50 to 59 are ten answers, and the zero description after the last one is the eleventh.
  answers = Query(short_names, {{28, 50}});
  ASSERT_TRUE(answers);
  EXPECT_EQ(answers->size(), 11u) << "the workbench goes on after the last one answered";
  Vmdb* long_names = Build(sixty(40));
  answers = Query(long_names, {{28, 0}});
  ASSERT_TRUE(answers);
  // A description is 12 bytes plus the name, and 3 bytes of item header make it 55. After 17
  // answers 935 bytes are used and 67 more still fit; after 18 it is 990, and 67 more would pass
  // the budget.
  EXPECT_EQ(answers->size(), 18u) << "55 bytes each while 52 + 15 fit the budget";
}

// A library that has a handler for each name it is asked for in the library table, so the walk has
// no name to skip. The handler does nothing, since the test reads names and runs no block.
class AllLibraryBlocks : public BlockLibrary {
 public:
  static int Handler(uint16_t, Vmdb*, void*, void*, const uint16_t*) { return 0; }
  BlockHandler BuiltinHandler(const char*) override { return nullptr; }
  BlockHandler LibraryTableHandler(const char*) override { return &Handler; }
  const uint8_t* FindSignal(Vmdb*, int32_t, uint32_t*) override { return nullptr; }
  float SignalValueAt(const uint8_t*, uint32_t) override { return 0; }
};

// Sub-index 5 starts the walk over the block names and 6 takes the next one. The walk starts here
// without a VMDB and goes on with vmdb_, so its position must not be kept in the VMDB.
TEST_F(InfoQueryTest, BlockNameWalkEndsAndRestarts) {
  // Strips the length byte in front and the terminating zero behind.
  auto name = [](const Bytes& answer) { return std::string(answer.begin() + 1, answer.end() - 1); };
  EXPECT_EQ(One(nullptr, {0, 5}), Bytes{0}) << "no library blocks";
  AllLibraryBlocks blocks;
  InstallBlockLibrary(&blocks);
  EXPECT_EQ(name(One(nullptr, {0, 5})), kLibraryTableBlockNames[0]);
  for (int i = 1; i < kLibraryTableBlockCount; ++i) {
    ASSERT_EQ(name(One(vmdb_, {0, 6})), kLibraryTableBlockNames[i]);
  }
  EXPECT_EQ(One(vmdb_, {0, 6}), Bytes{0});
  EXPECT_EQ(One(vmdb_, {0, 6}), Bytes{0}) << "ended until restarted";
  EXPECT_EQ(name(One(vmdb_, {0, 5})), kLibraryTableBlockNames[0]);
  EXPECT_EQ(name(One(vmdb_, {0, 6})), kLibraryTableBlockNames[1]);
  // The library is a local object, so it has to be uninstalled before it goes out of scope.
  InstallBlockLibrary(nullptr);
}

TEST_F(InfoQueryTest, TypeTextPiecesStayInsideTheirSection) {
  EXPECT_EQ(One(Build(CounterApp()), {32, 0}), Bytes(8, 0)) << "no type texts";
  Bytes section(1100);
  for (size_t i = 0; i < section.size(); ++i) section[i] = static_cast<uint8_t>(i * 7);
  // The section begins with its own size, and these four bytes count as part of the text that the
  // first piece returns.
  StoreU32(section.data(), 1100);
  // Type texts are set together with extension level 25. The raw data area is optional so that the
  // same section can be tried without one.
  auto with = [&](const Bytes& texts, bool raw_area) {
    tools::CodeImageBuilder b = CounterApp().SetExtensionLevel(25).SetTypeTexts(texts);
    if (raw_area) b.SetRawArea(16, 16);
    return Build(b);
  };
  Vmdb* texts = with(section, true);
  // Pieces are 512 bytes, so 1100 splits into 512, 512 and 76. Piece 3 would begin at 1536, past
  // the end; it answers the full size with a piece length of 0 and is not refused.
  const struct {
    uint16_t index;
    uint32_t size;
    uint16_t piece;
  } cases[] = {{0, 1100, 512}, {1, 1100, 512}, {2, 1100, 76}, {3, 1100, 0}, {60000, 1100, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.index);
    const Bytes answer = One(texts, {32, c.index});
    ASSERT_EQ(answer.size(), 8u + c.piece);
    EXPECT_EQ(LoadBe32(answer.data()), c.size);
    EXPECT_EQ(LoadBe16(answer.data() + 4), c.piece);
    EXPECT_TRUE(std::equal(answer.begin() + 8, answer.end(), section.begin() + 512 * c.index));
  }
  EXPECT_EQ(One(with(section, false), {32, 0}), Bytes(8, 0)) << "used only with a raw data area";
  Bytes lying = section;
  // The section now claims far more bytes than the image has. The checks below ask for a reported
  // size under that claim and a piece length that matches the bytes sent, without fixing either
  // number.
  StoreU32(lying.data(), 0x7FFFFFFF);
  const Bytes last = One(with(lying, true), {32, 2});
  ASSERT_GE(last.size(), 8u);
  EXPECT_LT(LoadBe32(last.data()), 0x7FFFFFFFu) << "a size past the image counts as the image's end";
  EXPECT_EQ(last.size(), 8u + LoadBe16(last.data() + 4));
}

}  // namespace
}  // namespace velmora::testing
