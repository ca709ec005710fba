// The application's redundancy blocks on a hand-built VMDB: their answers to
// the registry, the status they show from their class data (or the zeros of
// a runtime without a server), and the switch requests on a rising edge only.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "block_bench/block_bench.h"
#include "blocks/builtin_blocks.h"
#include "foundation/type_code.h"
#include "redundancy/blocks/redundancy_blocks.h"
#include "vm/block_registry.h"

namespace velmora {
namespace {

using tools::BlockBench;

// What the blocks asked of the layer, and what it answers.
struct FakeLayer {
  // The link calls plain functions with no object behind them, so the fake keeps its state in
  // statics. These outlive a test, which is why SetUp puts all three back.
  static inline uint32_t mode = 0;
  static inline bool grant = true;
  static inline std::vector<std::pair<std::string, uint32_t>> asked;
  // The request is logged before the answer is given, so a refused one counts in `asked` as well.
  static bool Switch(uint32_t server) {
    asked.emplace_back("switch", server);
    return grant;
  }
  static bool SyncLan(uint32_t server) {
    asked.emplace_back("sync", server);
    return grant;
  }
  static constexpr RedundancyBlockLink kLink{[] { return mode; }, &Switch, &SyncLan};
};

// One block on the bench, with class data of exactly the size it answers to
// command 2 (so a read past it is caught), or none.
class Block {
 public:
  explicit Block(const char* name, bool with_class_data = true)
      : handler_(RedundancyBlockHandler(name)), bench_(handler_) {
    // The size query needs no data, so it can run before any exists; the trailing () zeroes the
    // bytes. Without class data the pointer stays null, and that null is what the handler then
    // gets.
    if (with_class_data) class_data_.reset(new uint8_t[handler_(kBlockClassDataSize, nullptr, nullptr, nullptr, nullptr)]());
  }
  // Copies sizeof(T) bytes unchecked: the block must have been built with class data, and T may
  // not be larger than the size the handler answered.
  template <class T>
  void SetClassData(const T& record) {
    std::memcpy(class_data_.get(), &record, sizeof record);
  }
  int Command(uint16_t command) {
    return handler_(command, bench_.vmdb(), class_data_.get(), bench_.instance(), nullptr);
  }
  // The handler gets a pointer to the first word, with the count in the word before it: {1, 2} is
  // stored as {2, 1, 2} and passed from index 1. Each word is the number of the variable bound to
  // that parameter.
  void Execute(const std::vector<uint16_t>& words) {
    std::vector<uint16_t> list{static_cast<uint16_t>(words.size())};
    list.insert(list.end(), words.begin(), words.end());
    handler_(kBlockExecute, bench_.vmdb(), class_data_.get(), bench_.instance(), list.data() + 1);
  }
  BlockBench& bench() { return bench_; }
  // The input seen at the last execute, kept in the first instance byte. Only the switch blocks
  // have one; the status blocks answer an instance size of 0.
  uint8_t previous() const { return bench_.instance()[0]; }

 private:
  // Must stay declared before bench_: members are initialised in this order, and bench_ is built
  // from the handler.
  BlockHandler handler_;
  BlockBench bench_;
  std::unique_ptr<uint8_t[]> class_data_;
};

class RedundancyBlocksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeLayer::mode = 0;
    FakeLayer::grant = true;
    FakeLayer::asked.clear();
    InstallRedundancyBlockLink(&FakeLayer::kLink);
  }
  // The installed link is shared by the whole process, so it is taken out again, also after a test
  // that has already removed it itself.
  void TearDown() override { InstallRedundancyBlockLink(nullptr); }
};

TEST_F(RedundancyBlocksTest, RegistryAnswers) {
  const struct {
    const char* name;
    int class_data;
    int instance;
  } rows[] = {{"GETACTIVERTSTAT", 12, 0}, {"GETACTIVEEXSTAT", 12, 0}, {"ACTIVERTSWITCH", 4, 1}, {"ACTIVESYNSWITCH", 4, 1}};
  for (const auto& row : rows) {
    const BlockHandler h = RedundancyBlockHandler(row.name);
    ASSERT_NE(h, nullptr) << row.name;
    // These queries come with null for every pointer, so a handler has to answer them without
    // touching VMDB, class data or instance.
    EXPECT_EQ(h(kBlockClassCode, nullptr, nullptr, nullptr, nullptr), 0) << row.name << ": a library block";
    EXPECT_EQ(h(kBlockClassDataSize, nullptr, nullptr, nullptr, nullptr), row.class_data) << row.name;
    EXPECT_EQ(h(kBlockInstanceDataSize, nullptr, nullptr, nullptr, nullptr), row.instance) << row.name;
    EXPECT_EQ(h(kBlockSupported, nullptr, nullptr, nullptr, nullptr), 1) << row.name;
    EXPECT_EQ(h(kBlockWantsEndOfCycle, nullptr, nullptr, nullptr, nullptr), 0) << row.name;
  }
  EXPECT_EQ(RedundancyBlockHandler("getactivertstat"), nullptr) << "names are compared with their case";
  EXPECT_EQ(RedundancyBlockHandler("ACTIVERTSWITCHX"), nullptr);
  EXPECT_EQ(RedundancyBlockHandler(nullptr), nullptr);
}

TEST_F(RedundancyBlocksTest, AnApplicationFindsThemAmongTheLibraryBlocks) {
  InstallBuiltinBlocks();
  for (const char* name : kRedundancyBlockNames) {
    RegistryRecord record;
    record.name = name;
    WalkBlockRegistry(kRegistryHandlerByName, &record, false);
    EXPECT_EQ(record.handler, RedundancyBlockHandler(name)) << name;
    // A fresh record, so that the handler found by the first walk cannot stand in for a result of
    // the second.
    RegistryRecord builtin;
    builtin.name = name;
    WalkBlockRegistry(kRegistryHandlerByName, &builtin, true);
    EXPECT_EQ(builtin.handler, nullptr) << name << " is no built-in: its class is named, not coded";
  }
  InstallBlockLibrary(nullptr);
}

TEST_F(RedundancyBlocksTest, RealTimeStatusShowsItsClassDataOrZeros) {
  Block block(kRealTimeStatusBlock);
  // The record's order is not the outputs' order: 3, the first field, comes out at output 4, and
  // 420, the second, at output 6.
  block.SetClassData(RealTimeStatusData{3, 420, 1, 1, 1, 1});
  block.Execute({1, 2, 3, 4, 5, 6});
  BlockBench& b = block.bench();
  EXPECT_EQ(b.Get<uint8_t>(kTypeUsint, 1), 1) << "valid";
  EXPECT_EQ(b.Get<uint8_t>(kTypeUsint, 2), 1) << "partner link up";
  EXPECT_EQ(b.Get<uint8_t>(kTypeUsint, 3), 1) << "partner running";
  EXPECT_EQ(b.Get<uint32_t>(kTypeUdint, 4), 3u) << "send time-outs, a 32-bit output";
  EXPECT_EQ(b.Get<uint8_t>(kTypeUsint, 5), 1) << "just switched";
  EXPECT_EQ(b.Time(6), 420u) << "swap time, a TIME output";

  // Output 2 holds 1 when it is locked. The next record would clear outputs 2 and 3; that 3 does
  // drop to 0 shows the execute ran and only the lock kept 2.
  b.Lock(2, kLock8Bit);
  block.SetClassData(RealTimeStatusData{0, 0, 1, 0, 0, 0});
  block.Execute({1, 2, 3, 4, 5, 6});
  EXPECT_EQ(b.Get<uint8_t>(kTypeUsint, 2), 1) << "a locked output keeps its value";
  EXPECT_EQ(b.Get<uint8_t>(kTypeUsint, 3), 0);

  Block none(kRealTimeStatusBlock, false);
  // Values other than zero are planted first, so a zero read afterwards must have been written by
  // the block.
  none.bench().Set<uint8_t>(kTypeUsint, 1, 7);
  none.bench().SetTime(6, 9);
  none.Execute({1, 2, 3, 4, 5, 6});
  EXPECT_EQ(none.bench().Get<uint8_t>(kTypeUsint, 1), 0) << "no class data: all zero";
  EXPECT_EQ(none.bench().Time(6), 0u);
  none.Execute({1, 2});  // a short parameter list writes what it names
}

TEST_F(RedundancyBlocksTest, ExtendedStatusShowsLowWordsAndTheModeWithoutClassData) {
  Block block(kExtendedStatusBlock);
  // Both values have bits above the low 16: 0x10002 is cut to 2 and 0x30001 to 1.
  block.SetClassData(ExtendedStatusData{0x10002, 0x30001, 1, 0, {}});
  block.Execute({1, 2, 3, 4});
  BlockBench& b = block.bench();
  EXPECT_EQ(b.Get<uint16_t>(kTypeUint, 1), 2) << "runtime mode: the low 16 bits";
  EXPECT_EQ(b.Get<uint16_t>(kTypeUint, 2), 1) << "active link: the low 16 bits";
  EXPECT_EQ(b.Get<uint8_t>(kTypeUsint, 3), 1);
  EXPECT_EQ(b.Get<uint8_t>(kTypeUsint, 4), 0);

  Block none(kExtendedStatusBlock, false);
  FakeLayer::mode = 2;
  none.bench().Set<uint16_t>(kTypeUint, 2, 9);
  none.Execute({1, 2, 3, 4});
  EXPECT_EQ(none.bench().Get<uint16_t>(kTypeUint, 1), 2) << "the runtime mode from the layer";
  EXPECT_EQ(none.bench().Get<uint16_t>(kTypeUint, 2), 0);
  // FakeLayer::mode is still 2 and output 1 still shows it, so the 0 read below proves the block
  // wrote standard mode without asking the layer.
  InstallRedundancyBlockLink(nullptr);
  none.Execute({1, 2, 3, 4});
  EXPECT_EQ(none.bench().Get<uint16_t>(kTypeUint, 1), 0) << "no layer: standard mode";
}

TEST_F(RedundancyBlocksTest, SwitchRequestsOnARisingEdgeOnly) {
  Block block(kSwitchToPassiveBlock);
  block.SetClassData(SwitchBlockData{77});
  BlockBench& b = block.bench();
  // One cycle of the application: sets the input, runs the block and returns its done output. The
  // 9 planted there is neither answer, so a stale output cannot pass for a result. The previous
  // input carries over from call to call in the block's instance.
  const auto cycle = [&](uint8_t request) {
    b.Set<uint8_t>(kTypeUsint, 1, request);
    b.Set<uint8_t>(kTypeUsint, 2, 9);
    block.Execute({1, 2});
    return b.Get<uint8_t>(kTypeUsint, 2);
  };
  EXPECT_EQ(cycle(1), 1) << "rising edge, request taken";
  EXPECT_EQ(cycle(1), 0) << "held: no second request";
  EXPECT_EQ(cycle(0), 0);
  // The input went back to 0 just before, so this is a true edge: the layer is asked a second
  // time, and its refusal becomes the output's 0.
  FakeLayer::grant = false;
  EXPECT_EQ(cycle(1), 0) << "refused by the server (no partner ready, or just switched)";
  EXPECT_EQ(FakeLayer::asked, (std::vector<std::pair<std::string, uint32_t>>{{"switch", 77}, {"switch", 77}}));

  FakeLayer::grant = true;
  EXPECT_EQ(cycle(0), 0);
  // The hot restart sets the previous input from 0 to 1 without an execute. An input that is
  // already 1 at the first cycle afterwards is then no edge, and a restart alone cannot request a
  // switch.
  block.Command(kBlockHotRestart);
  EXPECT_EQ(block.previous(), 1);
  EXPECT_EQ(cycle(1), 0) << "a kept instance takes an input already set for an old one";
  block.Command(kBlockInstanceInit);
  EXPECT_EQ(block.previous(), 1) << "instance init leaves it";

  block.SetClassData(SwitchBlockData{0});
  // Clears the previous input, still 1 from the restart; otherwise the next call would be no edge
  // and would prove nothing about server 0. With a real edge and the layer granting, `asked` still
  // stays at two.
  EXPECT_EQ(cycle(0), 0);
  EXPECT_EQ(cycle(1), 0) << "no server bound";
  EXPECT_EQ(FakeLayer::asked.size(), 2u);
}

TEST_F(RedundancyBlocksTest, SyncLanSwitchStartsClearOnInstanceInit) {
  Block block(kSyncLanSwitchBlock);
  block.SetClassData(SwitchBlockData{5});
  BlockBench& b = block.bench();
  b.Set<uint8_t>(kTypeUsint, 1, 1);
  block.Execute({1, 2});
  EXPECT_EQ(b.Get<uint8_t>(kTypeUsint, 2), 1);
  block.Command(kBlockHotRestart);
  EXPECT_EQ(block.previous(), 1) << "a kept instance keeps its previous input";
  // Here the two switch blocks differ: this one clears its previous input on instance init, while
  // the switch to passive leaves it at 1. The input is still 1, so the next execute requests
  // again.
  block.Command(kBlockInstanceInit);
  EXPECT_EQ(block.previous(), 0);
  block.Execute({1, 2});
  EXPECT_EQ(b.Get<uint8_t>(kTypeUsint, 2), 1) << "a new instance sees the set input as an edge";
  EXPECT_EQ(FakeLayer::asked, (std::vector<std::pair<std::string, uint32_t>>{{"sync", 5}, {"sync", 5}}));

  b.Lock(2, kLock8Bit);
  // Set still writes a locked variable; the lock holds back only the block, which would put 0 here
  // for the cleared input.
  b.Set<uint8_t>(kTypeUsint, 2, 9);
  b.Set<uint8_t>(kTypeUsint, 1, 0);
  block.Execute({1, 2});
  EXPECT_EQ(b.Get<uint8_t>(kTypeUsint, 2), 9) << "a locked output keeps its value";
}

TEST_F(RedundancyBlocksTest, AsACustomFunctionWithoutDataNothingIsRequested) {
  const BlockHandler h = RedundancyBlockHandler(kSwitchToPassiveBlock);
  // The bench is used directly because Block always passes an instance. Here both class data and
  // instance are null, so there is neither a server number nor a previous input; the block still
  // has to write its output, turning the 9 into 0.
  BlockBench b(h);
  b.Set<uint8_t>(kTypeUsint, 1, 1);
  b.Set<uint8_t>(kTypeUsint, 2, 9);
  const uint16_t list[] = {2, 1, 2};
  h(kBlockExecute, b.vmdb(), nullptr, nullptr, list + 1);
  EXPECT_EQ(b.Get<uint8_t>(kTypeUsint, 2), 0);
  EXPECT_TRUE(FakeLayer::asked.empty());
}

}  // namespace
}  // namespace velmora
