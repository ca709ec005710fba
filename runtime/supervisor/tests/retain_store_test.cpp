/*
 * Exercises the retain store against a mapped memory that the tests also read and write directly.
 * A store copies a signature and the non-empty segments into the upper half, from M on, and a load
 * copies them back if the signature matches. Export and import move the memory as two
 * length-prefixed blocks to and from a file in the program directory. Tests usually fill the
 * memory with a known pattern, run one operation, then compare the bytes it may change and their
 * neighbours. The retain base name outlives a test, so whoever changes it must set it back.
 */
#include "supervisor/retain_store.h"
#include "supervisor/runtime_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "foundation/byte_order.h"
#include "kovsdk/kovsdk.h"
#include "retain_memory_fixture.h"
#include "trace_capture.h"

namespace velmora {
namespace {

constexpr uint32_t kM = 64;  // reported size; the memory holds 2 x M bytes
// Length of each block in a retain file, 60 here. The second block starts at offset 60, not at M,
// so bytes 120 to 127 are in no file and an import leaves them alone.
constexpr uint32_t kN = kM - 4;

std::vector<uint8_t> Memory() {
  std::vector<uint8_t> bytes(2 * kM);
  kov_ReadMemory(0, bytes.data(), 2 * kM, 1);
  return bytes;
}
// Byte i becomes seed + i modulo 256. The 128 values all differ, so a byte that was moved or
// overwritten shows up; with seed 0 an untouched byte equals its own offset.
void Fill(uint8_t seed) {
  std::vector<uint8_t> bytes(2 * kM);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(seed + i);
  kov_WriteMemory(0, bytes.data(), 2 * kM, 1);
}

// Segments backed by test buffers, sizes in copy order (raw block last).
struct Segments {
  // Takes at most kRetainSegments sizes. Byte i of segment s is seed + 16 * s + i, so with seed
  // 100 segment 2 starts at 132 and swapped segments are noticed.
  explicit Segments(std::vector<uint32_t> sizes, uint32_t signature, uint8_t seed = 0) {
    view.signature = signature;
    for (size_t s = 0; s < sizes.size(); ++s) {
      buffers[s].resize(sizes[s]);
      for (size_t i = 0; i < sizes[s]; ++i) buffers[s][i] = static_cast<uint8_t>(seed + 16 * s + i);
      view.size[s] = sizes[s];
      // The view points into this object's buffers. A copy gets buffers of its own but a view that
      // still points at the original's, so copies serve only for comparing buffers.
      view.data[s] = sizes[s] != 0 ? buffers[s].data() : nullptr;
    }
  }
  std::vector<uint8_t> buffers[kRetainSegments];
  RetainSegments view{};
};

class RetainStoreTest : public RetainMemoryTest {
 protected:
  RetainStoreTest() : RetainMemoryTest(kM) {}
  // Matches the base name "Retain" plus ".ret"; export and import find this file only while that
  // base name is set.
  std::filesystem::path RetFile() const { return dir_.path() / "Retain.ret"; }
  void WriteRetFile(const std::vector<uint8_t>& bytes) {
    // The temporary stream closes at the end of the statement, so the bytes are on file before an
    // import reads them.
    std::ofstream(RetFile(), std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
};

TEST_F(RetainStoreTest, StoreWritesSignatureAndNonEmptySegmentsFromM) {
  Fill(0);
  // The non-empty sizes 2, 4, 3 and 5 add up to 14. They lie without gaps at offsets 68 to 81,
  // behind the signature at 64 to 67, and offset 82 must still hold 82.
  const Segments stored({2, 0, 4, 0, 0, 3, 5}, 0xA1B2C3D4, 100);
  RetainStoreCycle(stored.view);
  const std::vector<uint8_t> memory = Memory();
  EXPECT_EQ(LoadU32(memory.data() + kM), 0xA1B2C3D4u);
  std::vector<uint8_t> expected;
  for (int s : {0, 2, 5, 6}) expected.insert(expected.end(), stored.buffers[s].begin(), stored.buffers[s].end());
  EXPECT_EQ(std::vector<uint8_t>(memory.begin() + kM + 4, memory.begin() + kM + 4 + 14), expected);
  EXPECT_EQ(memory[kM + 4 + 14], static_cast<uint8_t>(kM + 4 + 14)) << "nothing after the segments";

  // Another seed gives the target buffers other contents, so equality afterwards can only come
  // from the load.
  Segments loaded({2, 0, 4, 0, 0, 3, 5}, 0xA1B2C3D4, 200);
  EXPECT_EQ(RetainLoad(loaded.view, "Retain.ret"), 0);
  for (int s = 0; s < kRetainSegments; ++s) EXPECT_EQ(loaded.buffers[s], stored.buffers[s]) << s;

  // The signature differs in its last digit only; the load must refuse with 1 before it touches a
  // buffer.
  Segments other({2, 0, 4, 0, 0, 3, 5}, 0xA1B2C3D5, 200);
  const Segments untouched = other;
  EXPECT_EQ(RetainLoad(other.view, "Retain.ret"), 1);
  for (int s = 0; s < kRetainSegments; ++s) EXPECT_EQ(other.buffers[s], untouched.buffers[s]) << s;
}

TEST_F(RetainStoreTest, NothingRetainedStoresOnlyTheSignatureAndStopClearsIt) {
  Fill(0);
  const Segments empty({0, 0, 0, 0, 0, 0, 0}, 0x1234);
  RetainStoreCycle(empty.view);
  std::vector<uint8_t> memory = Memory();
  EXPECT_EQ(LoadU32(memory.data() + kM), 0x1234u);
  EXPECT_EQ(memory[kM + 4], static_cast<uint8_t>(kM + 4));
  EXPECT_TRUE(RetainSignatureMatches(0x1234));

  // With the same empty view the cycle store wrote the signature, while this store writes 0 in its
  // place, so the next signature check fails.
  RetainStore(empty.view, "Retain.ret");
  EXPECT_EQ(LoadU32(Memory().data() + kM), 0u);
  EXPECT_FALSE(RetainSignatureMatches(0x1234));

  // A single retained byte is enough for this store to keep the signature.
  const Segments some({1, 0, 0, 0, 0, 0, 0}, 0x1234);
  RetainStore(some.view, "Retain.ret");
  EXPECT_TRUE(RetainSignatureMatches(0x1234));
}

TEST_F(RetainStoreTest, FitCountsTheTypedSegmentsAgainstMMinus8) {
  struct Case {
    std::vector<uint32_t> sizes;
    bool fits;
  };
  // The limit is 64 - 8 = 56. The second case has 46 bytes in its first five segments plus 10,
  // exactly 56; the third has one byte more and is refused.
  const Case cases[] = {
      {{kM - 8, 0, 0, 0, 0, 0, 0}, true},
      {{10, 20, 4, 8, 4, kM - 8 - 46, 0}, true},
      {{10, 20, 4, 8, 4, kM - 8 - 45, 0}, false},
      {{0, 0, 0, 0, 0, 0, 5000}, true},  // the raw block is not counted
  };
  for (const Case& c : cases) {
    const Segments s(c.sizes, 1);
    EXPECT_EQ(RetainFits(s.view, "Retain.ret"), c.fits) << c.sizes[5];
  }
}

// A layout larger than the memory: what fits is kept, nothing reaches past
// the memory, and a load puts back exactly what the store kept.
TEST_F(RetainStoreTest, OversizedLayoutKeepsWhatFitsAndStopsThere) {
  Fill(0);
  // Behind the signature 60 bytes are free. The first segment takes offsets 68 to 107; the second
  // would need 30 of the 20 left. The 4 raw bytes would still fit, but storing ends at the first
  // segment that does not.
  const Segments stored({40, 30, 0, 0, 0, 0, 4}, 7, 1);
  RetainStoreCycle(stored.view);
  const std::vector<uint8_t> memory = Memory();
  EXPECT_EQ(std::vector<uint8_t>(memory.begin() + kM + 4, memory.begin() + kM + 44), stored.buffers[0]);
  EXPECT_EQ(memory[kM + 44], static_cast<uint8_t>(kM + 44)) << "the 16-bit segment does not fit: not stored";

  Segments loaded({40, 30, 0, 0, 0, 0, 4}, 7, 99);
  const Segments before = loaded;
  // The load still answers 0 although part of the layout was not kept; it ends at the same segment
  // as the store, so the later buffers keep their contents.
  EXPECT_EQ(RetainLoad(loaded.view, "Retain.ret"), 0);
  EXPECT_EQ(loaded.buffers[0], stored.buffers[0]);
  EXPECT_EQ(loaded.buffers[1], before.buffers[1]);
  EXPECT_EQ(loaded.buffers[6], before.buffers[6]);
}

TEST_F(RetainStoreTest, ExportThenImportLeavesTheMemoryUnchanged) {
  Fill(3);
  const std::vector<uint8_t> original = Memory();
  char message[64] = "";
  ASSERT_EQ(ExportRetainFile(message, sizeof message), 1);
  EXPECT_STREQ(message, "");

  std::ifstream in(RetFile(), std::ios::binary);
  const std::vector<uint8_t> file{std::istreambuf_iterator<char>(in), {}};
  // Two blocks of 4 length bytes and 60 data bytes make 128.
  ASSERT_EQ(file.size(), 2 * kN + 8);
  EXPECT_EQ(LoadU32(file.data()), kN);
  EXPECT_EQ(LoadU32(file.data() + 4 + kN), kN);
  EXPECT_EQ(std::vector<uint8_t>(file.begin() + 8 + kN, file.end()),
            std::vector<uint8_t>(original.begin() + kN, original.begin() + 2 * kN));

  // Overwrites the memory so that the comparison below passes only if the import brought the old
  // values back.
  Fill(77);
  ASSERT_EQ(ImportRetainFile(message, sizeof message), 1);
  const std::vector<uint8_t> imported = Memory();
  EXPECT_EQ(std::vector<uint8_t>(imported.begin(), imported.begin() + 2 * kN),
            std::vector<uint8_t>(original.begin(), original.begin() + 2 * kN));
}

// Files from controllers with other memory sizes: each block is cut to this
// memory or fills its beginning.
TEST_F(RetainStoreTest, ImportCutsOrFillsEachBlock) {
  // Builds a block as the file holds it: the length in the first 4 bytes, then that many bytes of
  // one value.
  auto block = [](uint32_t length, uint8_t value) {
    std::vector<uint8_t> b(4 + length, value);
    StoreU32(b.data(), length);
    return b;
  };
  struct Case {
    uint32_t first, second;
  };
  // With 67 and 5, the first block is cut to 60 bytes and the second fills offsets 60 to 64. The
  // second block goes to offset 60 however short the first is, and a length of 0 changes nothing.
  for (const Case c : {Case{kN + 7, 5}, Case{3, kN + 1}, Case{0, 0}}) {
    SCOPED_TRACE(c.first);
    Fill(0);
    const std::vector<uint8_t> before = Memory();
    std::vector<uint8_t> file = block(c.first, 0xAA);
    const std::vector<uint8_t> second = block(c.second, 0xBB);
    file.insert(file.end(), second.begin(), second.end());
    WriteRetFile(file);
    char message[64] = "";
    ASSERT_EQ(ImportRetainFile(message, sizeof message), 1);
    std::vector<uint8_t> expected = before;
    std::fill_n(expected.begin(), std::min(c.first, kN), 0xAA);
    std::fill_n(expected.begin() + kN, std::min(c.second, kN), 0xBB);
    EXPECT_EQ(Memory(), expected);
  }
}

// A length beyond the memory is fine if the file carries the bytes; a length beyond the file is
// not. Here long_second declares 61 bytes where 60 follow.
TEST_F(RetainStoreTest, DamagedImportFilesChangeNothing) {
  std::vector<uint8_t> good(2 * kN + 8, 0x55);
  StoreU32(good.data(), kN);
  StoreU32(good.data() + 4 + kN, kN);
  std::vector<uint8_t> long_second = good;
  StoreU32(long_second.data() + 4 + kN, kN + 1);
  std::vector<uint8_t> huge_first = good;
  StoreU32(huge_first.data(), 0xFFFFFFF0);
  const std::vector<std::vector<uint8_t>> files = {
      {},                                                      // empty
      {1, 0, 0},                                               // inside the first length
      std::vector<uint8_t>(good.begin(), good.begin() + 4 + kN),  // ends after the first block
      std::vector<uint8_t>(good.begin(), good.end() - 1),     // ends inside the second block
      long_second,
      huge_first,
  };
  for (size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(i);
    Fill(9);
    const std::vector<uint8_t> before = Memory();
    WriteRetFile(files[i]);
    char message[64] = "";
    EXPECT_EQ(ImportRetainFile(message, sizeof message), 0);
    EXPECT_STREQ(message, "Invalid retain file.");
    // Some of these files hold a complete first block, so both lengths must be checked before
    // anything is written.
    EXPECT_EQ(Memory(), before);
  }
  std::filesystem::remove(RetFile());
  // Room for 7 characters and the NUL: the message must be cut and still ended.
  char message[8] = "";
  EXPECT_EQ(ImportRetainFile(message, sizeof message), 0);
  EXPECT_STREQ(message, "Cannot ") << "cut to the caller's buffer";
}

// The import reads whatever lies at the retain name: a FIFO there would hold
// the operator's page for good, a device would be read as values.
TEST_F(RetainStoreTest, AnImportTakesOnlyARegularFileAndSaysSoAtOnce) {
  // Opening a FIFO for reading normally blocks until a writer comes, so an import that simply
  // opened it would hang this test.
  ASSERT_EQ(mkfifo(RetFile().c_str(), 0644), 0);
  testing_support::TraceCapture traces;
  Fill(9);
  const std::vector<uint8_t> before = Memory();
  char message[64] = "";
  EXPECT_EQ(ImportRetainFile(message, sizeof message), 0);
  EXPECT_STREQ(message, "Cannot open file.");
  EXPECT_EQ(Memory(), before);
  EXPECT_EQ(traces.All(), "File " + RetFile().string() + " not read: not a regular file\n");
}

TEST_F(RetainStoreTest, FailedExportIsReportedAndLeavesNoFile) {
  std::filesystem::create_directory(RetFile());  // the name is taken by a folder
  char message[64] = "";
  EXPECT_EQ(ExportRetainFile(message, sizeof message), 0);
  EXPECT_STREQ(message, "Cannot write file.");
  // The folder must survive the failed export, neither removed nor replaced.
  EXPECT_TRUE(std::filesystem::is_directory(RetFile()));
}

// A link left at the export's temporary name is replaced, never written
// through: the file outside keeps its bytes.
TEST_F(RetainStoreTest, ALinkAtTheExportsTemporaryNameIsNotFollowed) {
  // Lies beside the program directory, not in it, so it is removed by hand below.
  const std::string outside = dir_.path().string() + "-outside";
  std::ofstream(outside) << "outside";
  std::filesystem::create_symlink(outside, RetFile().string() + ".tmp");
  char message[64] = "";
  ASSERT_EQ(ExportRetainFile(message, sizeof message), 1);
  EXPECT_EQ(std::filesystem::file_size(outside), 7u);
  std::filesystem::remove(outside);
  // symlink_status does not follow links; a plain status would also accept a link to a regular
  // file.
  EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(RetFile())));
  EXPECT_EQ(std::filesystem::file_size(RetFile()), 2 * kN + 8);
}

TEST_F(RetainStoreTest, ABaseNameThatLeavesTheProgramDirectoryIsRefused) {
  // The setter takes these names as they are; the refusal comes when export or import is about to
  // build a path from them.
  for (const char* name : {"../Retain", "a/b", "a\\b", "..", ""}) {
    SetRetainFileBaseName(name);
    char message[64] = "";
    EXPECT_EQ(ExportRetainFile(message, sizeof message), 0) << name;
    EXPECT_STREQ(message, "Invalid file name.");
    EXPECT_EQ(ImportRetainFile(message, sizeof message), 0) << name;
    EXPECT_FALSE(IsSafeRetainBaseName(name));
  }
  EXPECT_TRUE(IsSafeRetainBaseName("Boiler.2"));
  // The name is shared by the whole process, and later tests expect "Retain.ret".
  SetRetainFileBaseName("Retain");
}

TEST_F(RetainStoreTest, ClearZeroesTheLowerAreaOnly) {
  Fill(1);
  const std::vector<uint8_t> before = Memory();
  ClearRetainMemory();
  std::vector<uint8_t> expected = before;
  // Offsets 0 to 55 become 0, the same M - 8 bytes that the fit check allows. The signature and
  // the segments stored from M on stay.
  std::fill_n(expected.begin(), kM - 8, 0);
  EXPECT_EQ(Memory(), expected);
}

}  // namespace
}  // namespace velmora
