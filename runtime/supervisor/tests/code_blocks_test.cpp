/*
 * Drives a block manager directly, with no cycle running, and checks what it leaves in its buffers
 * and in the files "j8.cod" and "j8.upd". The fixture holds one manager and one directory, and its
 * helpers play the part of the life cycle: load, lock, use, unlock, then save and free. That order
 * matters, because a locked code block refuses a swap and a locked data block refuses to be freed.
 * Most checks compare whole files with the images written or downloaded, so a change that was
 * refused must leave the stored bytes as they were.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "codeimage/code_image_builder.h"
#include "codeimage/symbol_section_writer.h"
#include "foundation/vmdb.h"
#include "supervisor/code_blocks.h"
#include "vm/engine_hooks.h"
#include "test_plugins/plugin_layout.h"
#include "vmasm/vm_assembler.h"

namespace velmora {
namespace {

class CodeBlocksTest : public testing::Test {
 protected:
  void SetUp() override { InitBlockManager(&blocks_, 0); }
  // A test may end early on a failed ASSERT with locks held or blocks loaded, so each buffer is
  // unlocked until its count is 0 before its block is freed.
  void TearDown() override {
    for (CodeBuffer* buffer : {&blocks_.code, &blocks_.data, &blocks_.update}) {
      while (buffer->lock_count != 0) UnlockCodeBuffer(buffer);
      if (buffer->block != nullptr) FreeCodeBuffer(buffer);
    }
  }
  std::filesystem::path File(const char* name) const { return dir_.path() / name; }
  void Write(const char* name, const std::vector<uint8_t>& bytes) const {
    std::ofstream(File(name), std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
  // A file that cannot be opened reads as empty.
  std::vector<uint8_t> Read(const char* name) const {
    std::ifstream in(File(name), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // Tells a file replaced by a new one from one left alone, even when the bytes are equal. Answers
  // 0 when the file cannot be looked up.
  ino_t Inode(const char* name) const {
    struct stat info{};
    return stat(File(name).c_str(), &info) == 0 ? info.st_ino : 0;
  }
  // An image a cold start builds.
  static std::vector<uint8_t> Code(const char* name) {
    // The images differ only in their name, which is enough for a byte comparison to tell "First"
    // from "Second".
    tools::CodeImageBuilder builder;
    builder.SetSymbolSection(tools::SymbolSectionWriter().SetCapacity(4).Bytes());
    builder.SetSizing(tools::ValueTable::kTime, 1, 0, 0).SetSizing(tools::ValueTable::k32Bit, 4, 2, 0);
    builder.SetName(name).AddProgram(tools::VmAssembler().Op("END").Bytes());
    return builder.Build();
  }
  // Start from "j8.cod" and change on line to whatever "j8.upd" holds, as
  // the hot restart drives the manager; `accept` false refuses the change.
  uint16_t OnlineChange(bool accept) {
    // Answers 0 for a change swapped in, 1 for one not taken and 2 for a refused update that could
    // not be freed.
    if (UpdateBlockLoad(&blocks_) != 0 || UpdateBlockLock(&blocks_) == nullptr) return 1;
    UpdateBlockUnlock(&blocks_);
    if (!accept) return UpdateBlockFree(&blocks_) == 0 ? 1 : 2;
    // The swap refuses a locked code block, so the lock is given up just around it. It is taken
    // again even when the swap fails, which keeps the one lock that Stop gives back.
    CodeBlockUnlock(&blocks_);
    const uint16_t swapped = SwapInUpdateBlock(&blocks_);
    CodeBlockLock(&blocks_);
    return swapped;
  }
  uint16_t Stop() {
    CodeBlockUnlock(&blocks_);
    // Saved before the free, while the block to write is still there; the answer is that of the
    // save.
    const uint16_t saved = CodeBlockSaveIfChanged(&blocks_);
    CodeBlockFree(&blocks_);
    return saved;
  }

  test_plugins::PluginLayout dir_;
  BlockManager blocks_{};
};

TEST_F(CodeBlocksTest, AnOnlineChangeIsWrittenBackAtTheStop) {
  const std::vector<uint8_t> first = Code("First"), second = Code("Second"), third = Code("Third");
  Write("j8.cod", first);
  ASSERT_EQ(CodeBlockLoad(&blocks_), 0);
  ASSERT_NE(CodeBlockLock(&blocks_), nullptr);

  Write("j8.upd", second);
  ASSERT_EQ(OnlineChange(true), 0);
  // The swap moves the block but each buffer keeps its kind, and the update buffer is left empty,
  // ready for the next change.
  EXPECT_EQ(blocks_.code.kind, kCodeBufferApplication);
  EXPECT_EQ(blocks_.update.kind, kCodeBufferUpdate);
  EXPECT_EQ(blocks_.update.block, nullptr);
  EXPECT_EQ(std::memcmp(blocks_.code.published, second.data(), second.size()), 0);

  Write("j8.upd", third);
  ASSERT_EQ(OnlineChange(true), 0);
  // A flag and not a count: it is still 1 after two changes, and the stop writes only the latest
  // image, the third.
  EXPECT_EQ(blocks_.code.write_back, 1);
  EXPECT_EQ(Read("j8.cod"), first) << "written only at the stop";
  EXPECT_EQ(Stop(), 0);
  EXPECT_EQ(Read("j8.cod"), third);
}

TEST_F(CodeBlocksTest, WithoutAnAcceptedChangeTheCodeFileIsNotRewritten) {
  Write("j8.cod", Code("First"));
  // Taken before the load, so that a rewrite with the same bytes would still show as another
  // inode.
  const ino_t before = Inode("j8.cod");
  ASSERT_EQ(CodeBlockLoad(&blocks_), 0);
  ASSERT_NE(CodeBlockLock(&blocks_), nullptr);
  Write("j8.upd", Code("Second"));
  EXPECT_EQ(OnlineChange(false), 1);
  EXPECT_EQ(Stop(), 0);
  EXPECT_EQ(Inode("j8.cod"), before);
  EXPECT_EQ(Read("j8.cod"), Code("First"));
}

TEST_F(CodeBlocksTest, TheSwapNeedsAnUpdateAndAnUnlockedCodeBlock) {
  Write("j8.cod", Code("First"));
  Write("j8.upd", Code("Second"));
  ASSERT_EQ(CodeBlockLoad(&blocks_), 0);
  // A copy of the buffer's fields, kept to show that the refused swap left the same block in
  // place.
  const CodeBuffer code = blocks_.code;
  EXPECT_EQ(SwapInUpdateBlock(&blocks_), 1) << "no update block";
  ASSERT_EQ(UpdateBlockLoad(&blocks_), 0);
  ASSERT_NE(CodeBlockLock(&blocks_), nullptr);
  EXPECT_EQ(SwapInUpdateBlock(&blocks_), 1) << "code still locked";
  EXPECT_EQ(blocks_.code.block, code.block);
  EXPECT_EQ(blocks_.code.write_back, 0);

  // The release leaves the update block alone.
  CodeBlockUnlock(&blocks_);
  ReleaseBlockManager(&blocks_);
  EXPECT_EQ(blocks_.code.block, nullptr);
  EXPECT_NE(blocks_.update.block, nullptr);
}

TEST_F(CodeBlocksTest, DownloadStepsByKind) {
  const std::vector<uint8_t> code = Code("Loaded");
  struct Step {
    uint8_t kind;
    bool update;
    uint16_t expected;
  };
  // The rows build on each other: 2 begins a download, 3 brings the bytes and 4 ends it. Kinds 1
  // and 5 are refused and leave the finished file alone. All steps get the image here, yet the
  // file holds it once, so the bytes passed with 2 and 4 are not added.
  const Step steps[] = {{2, false, 0}, {3, false, 0}, {4, false, 0}, {1, false, 1}, {5, false, 1},
                        {2, true, 0},  {3, true, 0},  {4, true, 0}};
  for (const Step& s : steps) {
    const uint16_t result = s.update ? UpdateDownloadStep(&blocks_, s.kind, code.data(), code.size())
                                     : CodeDownloadStep(&blocks_, s.kind, code.data(), code.size());
    // The kind is widened to int because a uint8_t would print as a character.
    EXPECT_EQ(result, s.expected) << int{s.kind} << (s.update ? " update" : " code");
  }
  EXPECT_EQ(Read("j8.cod"), code);
  EXPECT_EQ(Read("j8.upd"), code);
  ASSERT_EQ(CodeBlockLoad(&blocks_), 0);
  EXPECT_EQ(CodeDownloadStep(&blocks_, 2, nullptr, 0), 1) << "never while the code is loaded";
}

// The stored code stays whenever the downloaded image would not start: a
// damaged transfer, or an image that a cold start refuses.
TEST_F(CodeBlocksTest, ADownloadThatWouldNotStartLeavesTheStoredCode) {
  const std::vector<uint8_t> stored = Code("Stored");
  Write("j8.cod", stored);
  std::vector<uint8_t> damaged = Code("Damaged");
  // One flipped byte at the end stands for a transfer that went wrong.
  damaged.back() ^= 0xFF;
  tools::CodeImageBuilder unbuildable;  // no symbol section
  unbuildable.SetName("Unbuildable").AddProgram(tools::VmAssembler().Op("END").Bytes());
  tools::CodeImageBuilder hostile;  // a program that reads past its table
  hostile.SetSymbolSection(tools::SymbolSectionWriter().SetCapacity(4).Bytes());
  hostile.SetSizing(tools::ValueTable::kTime, 1, 0, 0).SetSizing(tools::ValueTable::k32Bit, 4, 2, 0);
  // The operand 4000 lies far outside a 32-bit table sized for 4. The builder does not object, so
  // it is left to the download to refuse the image.
  hostile.SetName("Hostile").AddProgram(tools::VmAssembler().Op("MOV.DINT", {1, 4000}).Op("END").Bytes());
  InstallEngineBuildHooks();
  for (const std::vector<uint8_t>& image : {damaged, unbuildable.Build(), hostile.Build()}) {
    // Steps 2 and 3 take any of the images; the verdict falls at step 4. A refusal also removes
    // the partial file, so the next image starts afresh.
    ASSERT_EQ(CodeDownloadStep(&blocks_, 2, nullptr, 0), 0);
    ASSERT_EQ(CodeDownloadStep(&blocks_, 3, image.data(), static_cast<uint32_t>(image.size())), 0);
    EXPECT_EQ(CodeDownloadStep(&blocks_, 4, nullptr, 0), 1);
    EXPECT_EQ(Read("j8.cod"), stored);
    EXPECT_FALSE(std::filesystem::exists(File("j8.cod.part")));
  }
}

TEST_F(CodeBlocksTest, TheDataBlockIsTheVmdbSavedAsHot) {
  VmdbTable directory[kVmdbTableCount]{};
  directory[kTableStatus] = {0, 0, 248, 0, 0, 1};
  const uint32_t size = ComputeVmdbSize(directory);
  ASSERT_EQ(DataBlockCreate(&blocks_, size), 0);
  Vmdb* vmdb = DataBlockLock(&blocks_);
  ASSERT_NE(vmdb, nullptr);
  EXPECT_EQ(VmdbSize(vmdb), size);
  // The new block knows only its size. The directory must be in place before the addresses are
  // assigned from it, and the status can be reached only after that.
  std::memcpy(vmdb->tables, directory, sizeof directory);
  ASSERT_TRUE(AssignVmdbAddresses(vmdb, size));
  std::strcpy(GetVmdbStatus(vmdb)->app_name, "Saved");
  // Saving works while the block is locked; only the free has to wait for the unlock.
  EXPECT_EQ(DataBlockSave(&blocks_), 0);
  EXPECT_EQ(DataBlockFree(&blocks_), 1) << "locked";
  DataBlockUnlock(&blocks_);
  ASSERT_EQ(DataBlockFree(&blocks_), 0);

  // The old block is gone, so the name can only come from the saved file. The pointer is fetched
  // anew because the earlier one pointed into the freed block.
  ASSERT_EQ(DataBlockLoad(&blocks_), 0);
  vmdb = DataBlockLock(&blocks_);
  ASSERT_NE(vmdb, nullptr);
  EXPECT_STREQ(GetVmdbStatus(vmdb)->app_name, "Saved");
}

}  // namespace
}  // namespace velmora
