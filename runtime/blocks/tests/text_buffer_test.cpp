/*
 * Checks text buffers that live in an application's handle heap, from creation and growth to line
 * reading and file transfer. A buffer is named by the handle of a tagged descriptor block, which
 * in turn names a second block holding the characters. A case calls the operations directly on the
 * bench's Vmdb, then reads back the text and the shared status word. That word belongs to the
 * bench and not to a buffer, so it has to be read before another operation can replace it.
 */
#include "blocks/text_buffer.h"

#include <gtest/gtest.h>

#include <string>

#include "block_bench/block_bench.h"
#include "foundation/handle_heap.h"
#include "foundation/tests/os_test_support.h"
#include "foundation/vmdb.h"
#include "foundation/vmdb_build.h"

namespace velmora {
namespace {

// The bench wants a block handler, but these cases never execute a block; this one only fills the
// place.
int NoBlock(uint16_t, Vmdb*, void*, void*, const uint16_t*) { return 0; }

// Every case runs on a fixed heap (as a code image declares one) and on a
// growable one.
class TextBufferTest : public ::testing::TestWithParam<int32_t> {
 protected:
  // The parameter is the heap size: 16384 bytes for the fixed heap, -1 for the growable one.
  TextBufferTest() : bench_(NoBlock, {.heap_bytes = GetParam()}) {}
  Vmdb* vmdb() { return bench_.vmdb(); }
  uint32_t Status() { return bench_.status().text_buffer_error; }
  uint32_t Count() { return bench_.status().text_buffer_size; }
  // The longest text read here has 3000 characters and fits the 4096 bytes; a case with longer
  // texts needs a larger area.
  std::string Text(uint32_t handle) {
    char text[4096];
    TextBufferGetText(vmdb(), handle, text, sizeof text);
    return text;
  }
  uint32_t Capacity(uint32_t handle) {
    return HandleHeapBlockSize(AppHeap(vmdb()), TextBufferTextHandle(vmdb(), handle));
  }

  tools::BlockBench bench_;
};

INSTANTIATE_TEST_SUITE_P(Heaps, TextBufferTest, ::testing::Values(16384, -1),
                         [](const auto& info) { return info.param > 0 ? "Fixed" : "Growable"; });

TEST_P(TextBufferTest, CreateAppendCopyAndFree) {
  // Size 0 without a text creates nothing, whereas size 0 with an empty text creates a buffer of
  // length 0.
  EXPECT_EQ(NewTextBuffer(vmdb(), 0, nullptr), 0u);
  EXPECT_EQ(Count(), 0u);
  const uint32_t empty = NewTextBuffer(vmdb(), 0, "");
  ASSERT_NE(empty, 0u);
  EXPECT_EQ(TextBufferLength(vmdb(), empty), 0u);
  const uint32_t a = NewTextBuffer(vmdb(), 32, "abc");
  ASSERT_NE(a, 0u);
  EXPECT_EQ(Count(), 2u);

  // 3 + 33 = 36 characters are more than the 32 bytes asked for at creation, so appending must not
  // depend on that size.
  EXPECT_TRUE(TextBufferAppend(vmdb(), a, "defghijklmnopqrstuvwxyz0123456789"));
  EXPECT_EQ(Text(a), "abcdefghijklmnopqrstuvwxyz0123456789");
  EXPECT_TRUE(TextBufferCopy(vmdb(), empty, a));
  EXPECT_EQ(Text(empty), Text(a));
  EXPECT_TRUE(TextBufferAppendBuffer(vmdb(), empty, a));
  EXPECT_EQ(TextBufferLength(vmdb(), empty), 72u);

  // A buffer as its own source is refused and stays as it was.
  EXPECT_FALSE(TextBufferCopy(vmdb(), a, a));
  EXPECT_EQ(Status(), kTxbNoBuffer);
  EXPECT_FALSE(TextBufferAppendBuffer(vmdb(), a, a));
  EXPECT_EQ(Status(), kTxbNoBuffer);
  EXPECT_EQ(TextBufferLength(vmdb(), a), 36u);

  // Reserving the capacity itself replaces the block by one of the same size.
  const uint32_t before = TextBufferTextHandle(vmdb(), a);
  const uint32_t capacity = Capacity(a);
  EXPECT_TRUE(TextBufferReserve(vmdb(), a, capacity));
  // A text handle fetched before a reserve is stale afterwards, while the buffer's own handle
  // stays valid.
  EXPECT_NE(TextBufferTextHandle(vmdb(), a), before);
  EXPECT_GE(Capacity(a), capacity);
  EXPECT_EQ(Text(a), "abcdefghijklmnopqrstuvwxyz0123456789");

  // Three bytes are passed, but the text ends at the zero byte: length 1.
  const uint8_t bytes[] = {'a', 0, 'b'};
  EXPECT_TRUE(TextBufferSetText(vmdb(), a, bytes, 3));
  EXPECT_EQ(TextBufferLength(vmdb(), a), 1u);

  EXPECT_TRUE(FreeTextBuffer(vmdb(), a));
  EXPECT_FALSE(FreeTextBuffer(vmdb(), a));
  EXPECT_EQ(Status(), kTxbNoBuffer);
  EXPECT_TRUE(FreeTextBuffer(vmdb(), empty));
  EXPECT_EQ(Count(), 0u);
  // A refused free must leave the count alone; one taken off 0 would show as 4294967295.
  EXPECT_FALSE(FreeTextBuffer(vmdb(), empty));
  EXPECT_EQ(Count(), 0u);
}

TEST_P(TextBufferTest, HandlesThatNameNoBuffer) {
  const uint32_t buffer = NewTextBuffer(vmdb(), 8, "x");
  const uint32_t text_block = TextBufferTextHandle(vmdb(), buffer);
  const uint32_t other = HandleHeapAlloc(AppHeap(vmdb()), 16);  // a block without the tag
  // In turn: no handle, the text block of a real buffer, an untagged block, and a number this case
  // never got from the heap.
  for (uint32_t handle : {0u, text_block, other, 999u}) {
    EXPECT_FALSE(TextBufferAppend(vmdb(), handle, "y")) << handle;
    EXPECT_EQ(Status(), kTxbNoBuffer) << handle;
    EXPECT_EQ(TextBufferLength(vmdb(), handle), 0u);
  }
  EXPECT_FALSE(TextBufferCopy(vmdb(), buffer, other));
  EXPECT_EQ(Text(buffer), "x");
  // A forged descriptor whose capacity lies beyond its text block opens nothing.
  const uint32_t forged = HandleHeapAlloc(AppHeap(vmdb()), 16);
  auto* bytes = static_cast<uint8_t*>(HandleHeapLock(AppHeap(vmdb()), forged));
  // The tag matches and the text handle is real, so the claimed capacity of 1048576 bytes has to
  // be compared with the actual size of the text block.
  const uint32_t fields[4] = {0x00425854, 1u << 20, 0, text_block};  // "TXB", then the fields
  std::memcpy(bytes, fields, sizeof fields);
  HandleHeapUnlock(AppHeap(vmdb()), forged);
  EXPECT_FALSE(TextBufferAppend(vmdb(), forged, "y"));
  EXPECT_EQ(Status(), kTxbNoBuffer);
}

// A growable heap has no limit: the fixed one only.
using FixedHeapTextBufferTest = TextBufferTest;
// The alias gives TEST_P a suite name of its own, so the values of TextBufferTest, -1 among them,
// do not apply to it.
INSTANTIATE_TEST_SUITE_P(Heaps, FixedHeapTextBufferTest, ::testing::Values(16384),
                         [](const auto&) { return "Fixed"; });

TEST_P(FixedHeapTextBufferTest, NoRoomLeavesTheBufferAsItWas) {
  const uint32_t a = NewTextBuffer(vmdb(), 0, "keep");
  // 1048576 bytes are 64 times the whole heap. The old text block may be given up only once the
  // new one exists, or "keep" would be lost.
  EXPECT_FALSE(TextBufferReserve(vmdb(), a, 1u << 20));
  EXPECT_EQ(Status(), kTxbNoRoom);
  EXPECT_EQ(Text(a), "keep");
  EXPECT_EQ(NewTextBuffer(vmdb(), 1u << 20, nullptr), 0u);
  EXPECT_EQ(Status(), kTxbNoRoom);
  EXPECT_EQ(Count(), 1u);
}

TEST_P(TextBufferTest, LinesEndOnlyAtCrLf) {
  const uint32_t a = NewTextBuffer(vmdb(), 0, "ab\r\ncd\ne");
  char line[16];
  EXPECT_TRUE(TextBufferGetLine(vmdb(), a, line, sizeof line));
  EXPECT_STREQ(line, "ab");
  EXPECT_TRUE(TextBufferGetLine(vmdb(), a, line, sizeof line));
  EXPECT_STREQ(line, "cd\ne");
  TextBufferSetText(vmdb(), NewTextBuffer(vmdb(), 4, nullptr), "z", 1);  // some other status
  // At the end of the text the call fails and still empties the area, so the previous line does
  // not linger there.
  EXPECT_FALSE(TextBufferGetLine(vmdb(), a, line, sizeof line));
  EXPECT_STREQ(line, "");
  // Appending keeps the read position: the new line comes next.
  EXPECT_TRUE(TextBufferAppend(vmdb(), a, "\r\nfg\r\n"));
  // Reading had stopped right after "cd\ne", so the appended CR LF comes first and ends an empty
  // line before "fg".
  EXPECT_TRUE(TextBufferGetLine(vmdb(), a, line, sizeof line));
  EXPECT_STREQ(line, "");
  EXPECT_TRUE(TextBufferGetLine(vmdb(), a, line, sizeof line));
  EXPECT_STREQ(line, "fg");
  EXPECT_TRUE(TextBufferRewind(vmdb(), a));
  EXPECT_TRUE(TextBufferGetLine(vmdb(), a, line, sizeof line));
  EXPECT_STREQ(line, "ab");
}

// Buffer size 11 takes a line of 8 and its CR LF whole; a longer line is cut
// and continues on the next call. A 1-byte area takes nothing, and size 0 is
// refused before anything is read.
TEST_P(TextBufferTest, LinesCutToTheCallersArea) {
  struct Case {
    const char* text;
    uint32_t size;
    std::vector<std::pair<std::string, uint32_t>> lines;  // delivered text, status
  };
  // A call delivers at most size - 2 characters: 9 for size 11, 1 for size 3, none for size 2.
  // "123456789\r\nx" is cut because its CR LF no longer fits, and the next call finds that CR LF
  // alone as an empty line. With size 1 the position never moves, so a loop that waits for false
  // would not end.
  const Case cases[] = {
      {"12345678\r\nx", 11, {{"12345678", kTxbOk}, {"x", kTxbOk}}},
      {"123456789\r\nx", 11, {{"123456789", kTxbLineCut}, {"", kTxbOk}, {"x", kTxbOk}}},
      {"123456789", 11, {{"123456789", kTxbOk}}},
      {"abc", 1, {{"", kTxbLineCut}, {"", kTxbLineCut}}},
      {"abc", 2, {{"", kTxbLineCut}}},
      {"abc", 3, {{"a", kTxbLineCut}, {"b", kTxbLineCut}, {"c", kTxbOk}}},
  };
  for (const Case& c : cases) {
    const uint32_t a = NewTextBuffer(vmdb(), 0, c.text);
    // The non-zero filling makes a missing terminator show in the comparison.
    std::string area(c.size, '\x7f');
    for (const auto& [text, status] : c.lines) {
      // A cut line returns true as well; the status alone tells it from a whole one.
      EXPECT_TRUE(TextBufferGetLine(vmdb(), a, area.data(), c.size)) << c.text << " " << c.size;
      EXPECT_EQ(std::string(area.c_str()), text) << c.text << " " << c.size;
      EXPECT_EQ(Status(), status) << c.text << " " << c.size;
    }
    FreeTextBuffer(vmdb(), a);
  }
  const uint32_t a = NewTextBuffer(vmdb(), 0, "abc");
  TextBufferAppend(vmdb(), a, "");
  char none = 'q';
  EXPECT_FALSE(TextBufferGetLine(vmdb(), a, &none, 0));
  EXPECT_EQ(none, 'q');
}

TEST_P(TextBufferTest, FilesInPieces) {
  OsScratchDir dir;
  std::string content(3000, 'x');
  // 26 does not divide 2048, so a piece lost or repeated there breaks the run of letters.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 26);
  OsWriteText(dir / "big.txt", content);
  OsWriteText(dir / "nul.txt", std::string("ab\0cd", 5));

  // One byte is kept for the terminator: 3001 asks for exactly the 3000 bytes of the file.
  const uint32_t a = NewTextBuffer(vmdb(), 3001, nullptr);
  EXPECT_TRUE(TextBufferReadFile(vmdb(), a, (dir / "big.txt").c_str()));
  EXPECT_EQ(Text(a), content);
  // Reading capacity - 1 bytes: a piece that cannot be read whole ends the text
  // after the complete pieces before it.
  const uint32_t small = NewTextBuffer(vmdb(), 2049, nullptr);
  // The larger buffer gets less text: it asks for 3099 bytes, the last piece comes up short, and
  // the 952 bytes after 2048 are dropped.
  const uint32_t shorter = NewTextBuffer(vmdb(), 3100, nullptr);
  EXPECT_TRUE(TextBufferReadFile(vmdb(), small, (dir / "big.txt").c_str()));
  EXPECT_EQ(Text(small), content.substr(0, 2048));
  EXPECT_TRUE(TextBufferReadFile(vmdb(), shorter, (dir / "big.txt").c_str()));
  EXPECT_EQ(Text(shorter), content.substr(0, 2048));

  const uint32_t b = NewTextBuffer(vmdb(), 6, nullptr);  // as TXBREADFILE sizes it
  EXPECT_TRUE(TextBufferReadFile(vmdb(), b, (dir / "nul.txt").c_str()));
  EXPECT_EQ(Text(b), "ab");
  // A failed read does not keep the old text: "ab" is gone afterwards.
  EXPECT_FALSE(TextBufferReadFile(vmdb(), b, (dir / "missing.txt").c_str()));
  EXPECT_EQ(Status(), kTxbCannotRead);
  EXPECT_EQ(Text(b), "");
  EXPECT_FALSE(TextBufferReadFile(vmdb(), b, ""));

  EXPECT_TRUE(TextBufferWriteFile(vmdb(), a, (dir / "out.txt").c_str()));
  EXPECT_EQ(OsReadText(dir / "out.txt"), content);
  // The failed read above left b empty; writing it must still create the file, with no bytes in
  // it.
  EXPECT_TRUE(TextBufferWriteFile(vmdb(), b, (dir / "empty.txt").c_str()));
  EXPECT_TRUE(std::filesystem::exists(dir / "empty.txt"));
  EXPECT_EQ(OsReadText(dir / "empty.txt"), "");
  EXPECT_FALSE(TextBufferWriteFile(vmdb(), a, (dir / "no/such/dir.txt").c_str()));
  EXPECT_EQ(Status(), kTxbCannotWrite);
  // The handle is checked before the file is opened, so a refused write leaves no empty file
  // behind.
  EXPECT_FALSE(TextBufferWriteFile(vmdb(), 0, (dir / "never.txt").c_str()));
  EXPECT_FALSE(std::filesystem::exists(dir / "never.txt"));
}

TEST_P(TextBufferTest, ConversionsAreNotAvailable) {
  // ANSI to UTF-8 would turn the single byte 0xE4 into two, so the unchanged text shows that
  // nothing was converted.
  const uint32_t a = NewTextBuffer(vmdb(), 0, "\xe4");
  EXPECT_FALSE(TextBufferAnsiToUtf8(vmdb(), a));
  EXPECT_EQ(Status(), kTxbNoConversion);
  EXPECT_FALSE(TextBufferUtf8ToAnsi(vmdb(), a));
  EXPECT_EQ(Status(), kTxbNoConversion);
  EXPECT_EQ(Text(a), "\xe4");
}

TEST(TextBufferNoHeap, EveryOperationFailsWithoutStatus) {
  tools::BlockBench bench(NoBlock);
  // The preset 77 would reveal a status written by any of the calls; without a heap, the return
  // value is the only sign of failure.
  bench.status().text_buffer_error = 77;
  EXPECT_EQ(NewTextBuffer(bench.vmdb(), 8, "a"), 0u);
  EXPECT_FALSE(TextBufferAppend(bench.vmdb(), 1, "a"));
  EXPECT_FALSE(FreeTextBuffer(bench.vmdb(), 1));
  EXPECT_EQ(bench.status().text_buffer_error, 77u);
}

}  // namespace
}  // namespace velmora
