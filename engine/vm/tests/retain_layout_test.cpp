/*
 * Checks how the retain ranges declared in a code image become a layout of segments in the VMDB,
 * and how retained values travel from those segments to a back end or a file and back. Each test
 * starts from a RetainVm, which builds the image, the Vm and the layout in that order. The layout
 * tests compare addresses and sizes, the call tests install FakeBackEnd and look at what reached
 * its static store, and the file tests go through a temporary file. Values only come back where
 * the signature of the stored data matches that of the loading image.
 */
#include "vm/retain_layout.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <vector>

#include "foundation/byte_order.h"
#include "foundation/error_queue.h"
#include "vm_fixture.h"

namespace velmora::testing {
namespace {

constexpr uint32_t kSignature = 0x5EA1AB1E;

// The test image, with four strings of maximum 10, 20, 5 and 7 (or the given
// second one) and the given retain declarations; the layout is built on the
// VMDB the way a cold start builds it.
CodeImageBuilder RetainImage(uint32_t level, uint8_t second_max) {
  CodeImageBuilder b;
  b.SetSymbolSection(tools::SymbolSectionWriter().SetCapacity(4).Bytes());
  // Each typed table gets 32 elements and there are 4 strings; the range tests below count on
  // these limits.
  b.SetSizing(ValueTable::k8Bit, 32, 31, 0).SetSizing(ValueTable::k16Bit, 32, 31, 0);
  b.SetSizing(ValueTable::k32Bit, 32, 31, 0).SetSizing(ValueTable::k64Bit, 32, 31, 0);
  b.SetSizing(ValueTable::kTime, 32, 30, 0).SetSizing(ValueTable::kString, 4, 4, 0);
  // Strings count from 1 in this order: string 1 has maximum 10 and string 2 has second_max.
  for (uint8_t max : {uint8_t{10}, second_max, uint8_t{5}, uint8_t{7}}) b.AddStringSize(max);
  b.SetCallDepth(3);
  b.SetExtensionLevel(level).SetRawArea(64, 64).SetRetainSignature(kSignature);
  b.AddProgram(VmAssembler().Op("END").Bytes());
  return b;
}

// Keeps the image bytes beside the Vm, because Image() hands out a view into them. declare runs
// before the build and after RetainImage, so it can also replace the signature or a table size.
struct RetainVm {
  explicit RetainVm(const std::function<void(CodeImageBuilder&)>& declare, uint32_t level = 25,
                    uint8_t second_max = 20) {
    CodeImageBuilder b = RetainImage(level, second_max);
    declare(b);
    bytes = b.Build();
    vm = std::make_unique<Vm>(b);
    // Without a VMDB, built stays 0xFFFF, so a test that expects 0 fails instead of going on with
    // no layout.
    if (vm->vmdb != nullptr) built = BuildRetainLayout(Image(), vm->vmdb);
  }
  CodeImage Image() const { return CodeImage{bytes.data(), static_cast<uint32_t>(bytes.size())}; }
  // Refers to the layout inside the VMDB: a write through it changes what the retain calls see.
  RetainLayout& Layout() { return *GetRetainLayout(vm->vmdb); }
  uint32_t TableStart(int table) const { return vm->vmdb->tables[table].address; }

  std::vector<uint8_t> bytes;
  std::unique_ptr<Vm> vm;
  uint16_t built = 0xFFFF;
};

// count and first are in elements, offset and size in bytes: 3 words from element 10 start at 10 *
// 2 = 20 and take 3 * 2 = 6.
struct TypedCase {
  ValueTable table;
  int vmdb_table;
  int segment;
  uint16_t count, first;
  uint32_t offset, size;
};

TEST(RetainLayoutTest, TypedSegmentsPointAtTheFirstRetainedElement) {
  // The last case declares no elements: its segment still points at element 7, 7 * 4 = 28 bytes
  // in, with size 0.
  const TypedCase cases[] = {
      {ValueTable::k8Bit, kTable8Bit, kRetainSegment8Bit, 5, 3, 3, 5},
      {ValueTable::k16Bit, kTable16Bit, kRetainSegment16Bit, 3, 10, 20, 6},
      {ValueTable::k32Bit, kTable32Bit, kRetainSegment32Bit, 4, 2, 8, 16},
      {ValueTable::k64Bit, kTable64Bit, kRetainSegment64Bit, 2, 30, 240, 16},
      {ValueTable::kTime, kTableTime, kRetainSegmentTime, 1, 0, 0, 4},
      {ValueTable::k32Bit, kTable32Bit, kRetainSegment32Bit, 0, 7, 28, 0},
  };
  for (const TypedCase& c : cases) {
    SCOPED_TRACE(c.segment);
    RetainVm r([&](CodeImageBuilder& b) { b.SetRetainRange(c.table, c.count, c.first); });
    ASSERT_EQ(r.built, 0);
    EXPECT_EQ(r.Layout().segment[c.segment], r.TableStart(c.vmdb_table) + c.offset);
    EXPECT_EQ(r.Layout().segment_size[c.segment], c.size);
    EXPECT_EQ(r.Layout().signature, kSignature);
    // The descriptor is held as an offset from the start of the image, not as a pointer.
    EXPECT_EQ(r.Layout().descriptor, CodeRetainDescriptor(r.Image()) - r.Image().data);
  }
}

TEST(RetainLayoutTest, StringSegmentSumsMaximumLengthsPlusThree) {
  // Strings 1 and 2 have maxima 10 and 20, so the segment takes (10 + 3) + (20 + 3) = 36 bytes.
  RetainVm two([](CodeImageBuilder& b) { b.SetRetainRange(ValueTable::kString, 2, 1); });
  ASSERT_EQ(two.built, 0);
  // The segment begins where the slot of the first retained string points, not at the slot itself.
  const auto* slots = VmdbTableAs<EngineAddr>(two.vm->vmdb, kTableStringPointers);
  EXPECT_EQ(two.Layout().segment[kRetainSegmentString], slots[1]);
  EXPECT_EQ(two.Layout().segment_size[kRetainSegmentString], 36);

  RetainVm none([](CodeImageBuilder& b) { b.SetRetainRange(ValueTable::k8Bit, 1, 1); });
  ASSERT_EQ(none.built, 0);
  // With no string retained the segment holds the start of the pointer table and size 0. Resolving
  // must turn that into a null pointer, so that a back end skips it and never copies the slots.
  EXPECT_EQ(none.Layout().segment[kRetainSegmentString], none.TableStart(kTableStringPointers));
  EXPECT_EQ(none.Layout().segment_size[kRetainSegmentString], 0);
  EXPECT_EQ(ResolveRetainSegments(none.vm->vmdb, none.Layout()).data[kRetainSegmentString], nullptr);
}

TEST(RetainLayoutTest, RawBlockOnlyFromExtensionLevel11) {
  for (uint32_t level : {10u, 11u}) {
    SCOPED_TRACE(level);
    // 16 bytes from offset 8 of the raw area. The same declaration is in both images, so only the
    // level decides whether it counts.
    RetainVm r([](CodeImageBuilder& b) { b.SetRetainRawBlock(16, 8); }, level);
    ASSERT_EQ(r.built, 0);
    if (level < 11) {
      EXPECT_EQ(r.Layout().raw_block, 0u);
      EXPECT_EQ(r.Layout().raw_size, 0u);
    } else {
      EXPECT_EQ(r.Layout().raw_block, r.TableStart(kTableRawArea) + 8);
      EXPECT_EQ(r.Layout().raw_size, 16u);
    }
  }
}

// Ranges that would make every store write into the neighbouring tables.
TEST(RetainLayoutTest, RangesOutsideTheirTablesRefuseTheImage) {
  // In order: elements 31 to 33 of 32; a start at 40, past the end; 8200 * 8 = 65600 bytes, which
  // lie inside the enlarged table but are more than 16 bits can count; strings 3 to 5 of 4; raw
  // bytes 56 to 71 of 64.
  const std::vector<std::function<void(CodeImageBuilder&)>> cases = {
      [](CodeImageBuilder& b) { b.SetRetainRange(ValueTable::k32Bit, 3, 31); },
      [](CodeImageBuilder& b) { b.SetRetainRange(ValueTable::k8Bit, 1, 40); },
      [](CodeImageBuilder& b) {
        b.SetSizing(ValueTable::k64Bit, 9000, 9000, 0).SetRetainRange(ValueTable::k64Bit, 8200, 0);
      },
      [](CodeImageBuilder& b) { b.SetRetainRange(ValueTable::kString, 3, 3); },
      [](CodeImageBuilder& b) { b.SetRetainRawBlock(16, 56); },
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    RetainVm r(cases[i]);
    // The Vm itself must come up, so that the refusal is known to come from the layout.
    ASSERT_NE(r.vm->vmdb, nullptr);
    EXPECT_EQ(r.built, kBuildBadImage);
  }
}

TEST(RetainLayoutTest, ComparisonAndRebindFollowTheSignature) {
  auto declare = [](uint32_t signature, uint16_t count32 = 2) {
    return [=](CodeImageBuilder& b) {
      b.SetRetainRange(ValueTable::kString, 2, 1).SetRetainRange(ValueTable::k32Bit, count32, 4);
      b.SetRetainSignature(signature);
    };
  };
  RetainVm running(declare(kSignature));
  ASSERT_EQ(running.built, 0);
  RetainVm same(declare(kSignature));
  RetainVm changed(declare(kSignature + 1));
  RetainVm resized(declare(kSignature, 3));  // same signature, other sizes

  EXPECT_EQ(CheckRetainLayout(same.Image(), running.vm->vmdb), 0);
  EXPECT_EQ(CheckRetainLayout(changed.Image(), running.vm->vmdb), kVmErrorRetainLayoutChanged);

  const RetainLayout before = running.Layout();
  running.Layout().segment[kRetainSegment32Bit] = 0;  // as if the tables had moved
  // Rebinding works the addresses out again from the image, so the zeroed segment gets its old
  // value back.
  EXPECT_EQ(RebindRetainLayout(same.Image(), running.vm->vmdb), 0);
  EXPECT_EQ(std::memcmp(&running.Layout(), &before, sizeof before), 0);

  // Both are refused, the second although its signature matches: it declares 3 * 4 = 12 bytes
  // where the running layout has 2 * 4 = 8. A refused rebind leaves the layout as it was.
  EXPECT_EQ(RebindRetainLayout(changed.Image(), running.vm->vmdb), kVmErrorRetainLayoutChanged);
  EXPECT_EQ(RebindRetainLayout(resized.Image(), running.vm->vmdb), kVmErrorRetainLayoutChanged);
  EXPECT_EQ(std::memcmp(&running.Layout(), &before, sizeof before), 0);
}

// A back end that records what the retain layer hands it.
struct FakeBackEnd {
  // Static because the lambdas in Table() capture nothing. The state therefore outlives a test,
  // and the fixture has to reset it.
  static inline std::vector<uint8_t> stored;
  static inline uint32_t stored_signature = 0;
  static inline int stores = 0;
  static inline bool fits = true;

  // Joins the segments in index order with nothing between them and leaves out the null ones; load
  // has to walk them the same way.
  static void Keep(const RetainSegments& s) {
    stored.clear();
    stored_signature = s.signature;
    for (int i = 0; i < kRetainSegments; ++i) {
      if (s.data[i] != nullptr) stored.insert(stored.end(), s.data[i], s.data[i] + s.size[i]);
    }
    ++stores;
  }
  static RetainBackEnd Table() {
    RetainBackEnd b;
    b.signature_matches = [](uint32_t signature) { return signature == stored_signature; };
    // The signature is compared before the first copy, so a mismatch returns 1 with the tables
    // untouched. No sizes are stored: the loading VMDB must declare the same ranges as the storing
    // one.
    b.load = [](const RetainSegments& s, const char*) -> uint16_t {
      if (s.signature != stored_signature) return 1;
      size_t at = 0;
      for (int i = 0; i < kRetainSegments; ++i) {
        if (s.data[i] == nullptr) continue;
        std::memcpy(s.data[i], stored.data() + at, s.size[i]);
        at += s.size[i];
      }
      return 0;
    };
    b.fits = [](const RetainSegments&, const char*) { return fits; };
    b.store = [](const RetainSegments& s, const char*) { Keep(s); };
    b.store_cycle = [](const RetainSegments& s) { Keep(s); };
    return b;
  }
};

class RetainCallsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeBackEnd::stored.clear();
    FakeBackEnd::stored_signature = 0;
    FakeBackEnd::stores = 0;
    FakeBackEnd::fits = true;
    const RetainBackEnd table = FakeBackEnd::Table();
    InstallRetainBackEnd(&table);
  }
  // Takes the back end out again, so that tests outside this fixture do not store into it.
  void TearDown() override { InstallRetainBackEnd(nullptr); }

  // Retains 3 * 2 + 2 * 4 + 4 = 18 bytes: words 10 to 12, DINTs 4 and 5, and raw bytes 8 to 11.
  static void Declare(CodeImageBuilder& b) {
    b.SetRetainRange(ValueTable::k16Bit, 3, 10).SetRetainRange(ValueTable::k32Bit, 2, 4);
    b.SetRetainRawBlock(4, 8);
  }
};

TEST_F(RetainCallsTest, StoredValuesComeBackIntoANewVmdb) {
  RetainVm first(Declare);
  ASSERT_EQ(first.built, 0);
  // Element 11 is the second retained word and element 5 the second DINT, so a segment with a
  // wrong start or order would show.
  first.vm->Set<uint16_t>(kTable16Bit, 11, 0xBEEF);
  first.vm->Set<uint32_t>(kTable32Bit, 5, 123456);
  std::memcpy(first.vm->Raw() + 8, "\x01\x02\x03\x04", 4);
  StoreRetainedValuesCycle(first.vm->vmdb);
  EXPECT_EQ(FakeBackEnd::stored.size(), 6u + 8u + 4u);
  EXPECT_TRUE(CheckRetainStoreSignature(first.Image(), "Retain.ret"));

  RetainVm second(Declare);
  ASSERT_EQ(LoadRetainedValues(second.vm->vmdb, "Retain.ret"), 0);
  EXPECT_EQ(second.vm->Get<uint16_t>(kTable16Bit, 11), 0xBEEF);
  EXPECT_EQ(second.vm->Get<uint32_t>(kTable32Bit, 5), 123456u);
  EXPECT_EQ(std::memcmp(second.vm->Raw() + 8, "\x01\x02\x03\x04", 4), 0);

  FakeBackEnd::stored_signature = kSignature + 1;  // another application stored last
  // The 7 differs from the stored 123456, so it can only remain if the refused load copied
  // nothing.
  second.vm->Set<uint32_t>(kTable32Bit, 5, 7);
  EXPECT_EQ(LoadRetainedValues(second.vm->vmdb, "Retain.ret"), 1);
  EXPECT_EQ(second.vm->Get<uint32_t>(kTable32Bit, 5), 7u);
}

TEST_F(RetainCallsTest, FitCheckPostsError31) {
  RetainVm r(Declare);
  // 1 means that the values fit, and then no error may be posted; 0 comes with the error.
  EXPECT_EQ(CheckRetainFits(r.vm->vmdb, "Retain.ret"), 1);
  EXPECT_TRUE(r.vm->Errors().empty());
  FakeBackEnd::fits = false;
  EXPECT_EQ(CheckRetainFits(r.vm->vmdb, "Retain.ret"), 0);
  const auto errors = r.vm->Errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0][0], kVmErrorRetainTooLarge);
}

TEST_F(RetainCallsTest, WithoutBackEndNothingLoadsAndEverythingFits) {
  // Undoes the installation made by SetUp. Load then returns 1 for nothing loaded, the fit check
  // lets the program through, and the store only has to return.
  InstallRetainBackEnd(nullptr);
  RetainVm r(Declare);
  EXPECT_EQ(LoadRetainedValues(r.vm->vmdb, "Retain.ret"), 1);
  EXPECT_EQ(CheckRetainFits(r.vm->vmdb, "Retain.ret"), 1);
  StoreRetainedValues(r.vm->vmdb, "Retain.ret");
  EXPECT_FALSE(CheckRetainStoreSignature(r.Image(), "Retain.ret"));
}

class RetainFileTest : public RetainCallsTest {
 protected:
  void SetUp() override {
    RetainCallsTest::SetUp();
    // The process id keeps test binaries that run at the same time off each other's file.
    path_ = (std::filesystem::temp_directory_path() / ("retain-file-" + std::to_string(getpid()) + ".bin")).string();
  }
  void TearDown() override {
    std::filesystem::remove(path_);
    RetainCallsTest::TearDown();
  }
  void Write(const std::vector<uint8_t>& bytes) {
    std::ofstream(path_, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
  std::vector<uint8_t> Read() {
    // A file that is missing or empty gives an empty vector, since the stream is at its end at
    // once.
    std::ifstream in(path_, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  std::string path_;
};

TEST_F(RetainFileTest, SaveWritesSignatureThenSegmentsAndLoadRestoresThem) {
  RetainVm r(Declare);
  r.vm->Set<uint16_t>(kTable16Bit, 10, 0x1122);
  r.vm->Set<uint32_t>(kTable32Bit, 4, 0x33445566);
  ASSERT_EQ(SaveRetainFile(r.vm->vmdb, path_.c_str()), 1);
  const std::vector<uint8_t> file = Read();
  // Signature, words, DINTs and raw block follow each other without padding, so the DINTs start at
  // 4 + 6 = 10.
  ASSERT_EQ(file.size(), 4u + 6u + 8u + 4u);
  EXPECT_EQ(LoadU32(file.data()), kSignature);
  EXPECT_EQ(LoadU16(file.data() + 4), 0x1122);
  EXPECT_EQ(LoadU32(file.data() + 10), 0x33445566u);

  RetainVm other(Declare);
  EXPECT_EQ(LoadRetainFile(other.vm->vmdb, path_.c_str()), 1);
  EXPECT_EQ(other.vm->Get<uint16_t>(kTable16Bit, 10), 0x1122);
  EXPECT_EQ(other.vm->Get<uint32_t>(kTable32Bit, 4), 0x33445566u);
}

TEST_F(RetainFileTest, ForeignOrShortFilesChangeNothing) {
  RetainVm r(Declare);
  ASSERT_EQ(SaveRetainFile(r.vm->vmdb, path_.c_str()), 1);
  const std::vector<uint8_t> good = Read();
  std::vector<uint8_t> foreign = good;
  StoreU32(foreign.data(), kSignature + 1);
  // Another signature, the last raw byte missing, less than a whole signature, and an empty file.
  const std::vector<std::vector<uint8_t>> files = {
      foreign,
      std::vector<uint8_t>(good.begin(), good.end() - 1),
      std::vector<uint8_t>(good.begin(), good.begin() + 3),
      {},
  };
  // Set after the save, so the files hold another value here. The file that is one byte short
  // still contains this DINT whole; 77 stays only if the length is checked before anything is
  // copied.
  r.vm->Set<uint32_t>(kTable32Bit, 4, 77);
  for (const auto& file : files) {
    SCOPED_TRACE(file.size());
    Write(file);
    EXPECT_EQ(LoadRetainFile(r.vm->vmdb, path_.c_str()), 0);
    EXPECT_EQ(r.vm->Get<uint32_t>(kTable32Bit, 4), 77u);
  }
  std::filesystem::remove(path_);
  EXPECT_EQ(LoadRetainFile(r.vm->vmdb, path_.c_str()), 0);
}

}  // namespace
}  // namespace velmora::testing
