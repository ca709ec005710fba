/*
 * Checks how code and data blocks move between memory buffers and the files j8.cod, j8.upd and
 * j8.hot. Loading reads a file whole and verifies it, saving goes through a ".tmp" name, and a
 * download is created, appended to in pieces and ended by CodeFileExists, collecting in a ".part"
 * file until then. The tests work on real files in a directory of their own and compare bytes on
 * disk as well as return codes, where 0 means success. A recurring rule is that a failed operation
 * leaves the stored file and the buffer as they were.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "codeimage/code_image_builder.h"
#include "foundation/byte_order.h"
#include "foundation/trace_print.h"
#include "foundation/transfer_limit.h"
#include "foundation/vmdb.h"
#include "test_plugins/plugin_layout.h"
#include "vm/code_files.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;

// The trace output is a plain function pointer, so the captured text has to live outside the
// fixture. SetUp empties it for each test.
std::string traced;
void CaptureTrace(const char* text) { traced += text; }

class CodeFilesTest : public testing::Test {
 protected:
  void SetUp() override {
    traced.clear();
    SetTraceOutput(&CaptureTrace);
  }
  void TearDown() override {
    for (CodeBuffer* buffer : {&code_, &data_, &update_}) {
      if (buffer->block != nullptr) {
        // A test may end with a block that was created and not loaded, so the flags are set to
        // loaded alone before the block is released.
        buffer->flags = kCodeBufferLoaded;
        FreeCodeBuffer(buffer);
      }
    }
    // The trace output is global; without this, later tests would keep writing into the captured
    // text.
    SetTraceOutput(&TraceToStandardError);
  }
  fs::path File(const char* name) const { return dir_.path() / name; }
  void Write(const char* name, const std::vector<uint8_t>& bytes) const {
    // The stream is a temporary that closes at the end of the statement, so the file is complete
    // before the next step reads it.
    std::ofstream(File(name), std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
  // A missing file reads as empty, so comparing with a non-empty image also proves that the file
  // exists.
  std::vector<uint8_t> Read(const char* name) const {
    std::ifstream in(File(name), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // A valid code image of `size` bytes or a little more.
  static std::vector<uint8_t> Code(size_t size, uint8_t fill = 0x5A) {
    tools::CodeImageBuilder builder;
    // The fill byte lets a test tell an old image from a new one of a similar size.
    builder.AddProgram(std::vector<uint8_t>(size, fill));
    return builder.Build();
  }

  // A file outside the program directory that a planted link points to.
  struct Outside {
    Outside() {
      std::string pattern = (fs::temp_directory_path() / "velmora-outside-XXXXXX").string();
      // mkdtemp writes the final name into the string itself, so the path is taken from it after
      // the call.
      if (mkdtemp(pattern.data()) != nullptr) dir = pattern;
    }
    ~Outside() { fs::remove_all(dir); }
    fs::path dir;
  };
  std::vector<uint8_t> ReadOutside(const fs::path& path) const {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // symlink_status looks at the name itself. A link to a regular file therefore does not pass as
  // one.
  bool IsRegular(const char* name) const { return fs::is_regular_file(fs::symlink_status(File(name))); }

  test_plugins::PluginLayout dir_;
  // The kind in each buffer selects its file: the application uses j8.cod, data uses j8.hot and an
  // update uses j8.upd.
  CodeBuffer code_{kCodeBufferApplication, 0, 0, 0, 0, nullptr, nullptr};
  CodeBuffer data_{kCodeBufferData, 0, 0, 0, 0, nullptr, nullptr};
  CodeBuffer update_{kCodeBufferUpdate, 0, 0, 0, 0, nullptr, nullptr};
};

TEST(CodeCrcValidTest, TheTrailerIsTheCrcOfTheBytesBefore) {
  const std::vector<uint8_t> abc = {'a', 'b', 'c', 0x76, 0xBF, 0x09, 0x17};
  EXPECT_TRUE(CodeCrcValid(abc.data(), 7));
  // One flipped bit in any of the four trailer bytes must be enough to fail the check.
  for (size_t i = 3; i < 7; ++i) {
    std::vector<uint8_t> other = abc;
    other[i] ^= 0x01;
    EXPECT_FALSE(CodeCrcValid(other.data(), 7)) << i;
  }
  // Three bytes cannot even hold the trailer, and a null block of length 0 must be refused without
  // being read.
  EXPECT_FALSE(CodeCrcValid(abc.data(), 3));
  EXPECT_FALSE(CodeCrcValid(nullptr, 0));
}

TEST_F(CodeFilesTest, LoadsCodeWholeAndRefusesDamagedOrEmptyFiles) {
  for (size_t size : {100u, 8192u, 8193u, 20000u}) {
    const std::vector<uint8_t> image = Code(size);
    Write("j8.upd", image);
    ASSERT_EQ(LoadCodeFile(&update_), 0) << size;
    EXPECT_EQ(update_.flags, kCodeBufferLoaded);
    ASSERT_EQ(update_.size, image.size());
    EXPECT_EQ(std::vector<uint8_t>(update_.block, update_.block + update_.size), image);
    EXPECT_EQ(LoadCodeFile(&update_), 1) << "a buffer holds one block";
    // The buffer has to be emptied before the next size, because a load into an occupied one is
    // refused.
    ASSERT_EQ(FreeCodeBuffer(&update_), 0);
  }
  EXPECT_EQ(traced, "");

  std::vector<uint8_t> damaged = Code(5000);
  damaged[4100] ^= 0x10;
  Write("j8.cod", damaged);
  EXPECT_EQ(LoadCodeFile(&code_), 1);
  EXPECT_EQ(traced, "Invalid code (bad CRC)");
  // A refused load leaves nothing behind, so the same buffer is used again below without a free in
  // between.
  EXPECT_EQ(code_.block, nullptr);
  EXPECT_EQ(code_.flags, 0);

  traced.clear();
  Write("j8.cod", {});
  EXPECT_EQ(LoadCodeFile(&code_), 1);
  fs::remove(File("j8.cod"));
  EXPECT_EQ(LoadCodeFile(&code_), 1);
  EXPECT_EQ(traced, "") << "only a bad CRC is traced";
}

// The start that finds no valid code says why; so the load names what was
// wrong with the file. Every file the CRC check refuses traces the system's
// text, whatever the reason the load gives beside it.
TEST_F(CodeFilesTest, AFailedLoadSaysWhatIsWrongWithTheFile) {
  const std::vector<uint8_t> whole = Code(2000);
  const std::string declared = std::to_string(whole.size());
  std::vector<uint8_t> damaged = Code(100);
  damaged[50] ^= 0x01;
  std::vector<uint8_t> bad_format = whole;
  // Changing a header byte spoils the CRC as well, yet the reason expected below names the header.
  // The more specific finding has to win over the plain CRC mismatch.
  bad_format[0] ^= 0x02;  // format number 3
  std::vector<uint8_t> bad_signature = whole;
  // The word at offset 4 of the image gives the position of the signature text.
  bad_signature[LoadU32(whole.data() + 4)] ^= 0x20;  // "j8RTI"
  std::vector<uint8_t> longer = whole;
  longer.insert(longer.end(), {1, 2, 3, 4, 5});
  // The reason and the trace are checked separately, since a missing file, an empty one and a
  // folder give a reason but trace nothing.
  struct Case {
    const char* what;
    std::function<void()> make;  // leaves the program directory without "j8.cod" to begin with
    std::string why;
    bool crc_refused;
  } cases[] = {
      {"missing", [] {}, "the file is missing", false},
      {"empty", [&] { Write("j8.cod", {}); }, "the file is empty", false},
      {"a folder", [&] { fs::create_directory(File("j8.cod")); }, "not a regular file", false},
      // Too short to be code: said as short, not as a CRC mismatch.
      {"one byte", [&] { Write("j8.cod", {1}); }, "1 byte, too short for a code image", true},
      {"shorter than a CRC", [&] { Write("j8.cod", {1, 2, 3}); }, "3 bytes, too short for a code image", true},
      {"shorter than a header and CRC", [&] { Write("j8.cod", std::vector<uint8_t>(71, 0x5A)); },
       "71 bytes, too short for a code image", true},
      {"cut short of its declared length",
       [&] { Write("j8.cod", std::vector<uint8_t>(whole.begin(), whole.begin() + 1000)); },
       "1000 of the " + declared + " bytes its header declares", true},
      {"cut short before its descriptor",
       [&] { Write("j8.cod", std::vector<uint8_t>(whole.begin(), whole.begin() + LoadU32(whole.data() + 8) + 10)); },
       std::to_string(LoadU32(whole.data() + 8) + 10) + " bytes end before the application descriptor its header "
       "places", true},
      {"longer than its declared length", [&] { Write("j8.cod", longer); },
       std::to_string(longer.size()) + " bytes, more than the " + declared + " its header declares", true},
      {"a bad format number", [&] { Write("j8.cod", bad_format); },
       "its header does not describe a code image (format number is not 1)", true},
      {"a bad signature", [&] { Write("j8.cod", bad_signature); },
       "its header does not describe a code image (signature text is not J8RTI)", true},
      {"damaged", [&] { Write("j8.cod", damaged); }, "CRC mismatch", true},
  };
  for (const Case& c : cases) {
    // remove_all and not remove, so that whatever the previous case left is cleared in the same
    // way, the folder included.
    fs::remove_all(File("j8.cod"));
    c.make();
    // A marker that no load produces, so a reason that was never written would show.
    std::string why = "unchanged";
    traced.clear();
    EXPECT_EQ(LoadCodeFile(&code_, &why), 1) << c.what;
    EXPECT_EQ(why, c.why) << c.what;
    EXPECT_EQ(code_.block, nullptr) << c.what;
    EXPECT_EQ(traced, c.crc_refused ? "Invalid code (bad CRC)" : "") << c.what;
  }

  // Eight bytes more than a directory, while the zeroed directory describes no tables that could
  // account for them.
  Write("j8.hot", std::vector<uint8_t>(kVmdbDirectorySize + 8, 0));
  std::string why;
  EXPECT_EQ(LoadCodeFile(&data_, &why), 1);
  EXPECT_EQ(why, "its table directory does not match its size");
  Write("j8.cod", Code(100));
  why = "unchanged";
  // The text is set again beforehand, because success is expected to leave it untouched and not to
  // clear it.
  EXPECT_EQ(LoadCodeFile(&code_, &why), 0);
  EXPECT_EQ(why, "unchanged") << "a load that succeeds says nothing";
}

TEST_F(CodeFilesTest, LocksCountAndALockedBlockIsNotFreed) {
  ASSERT_EQ(CreateCodeBuffer(&code_, 64), 0);
  // Unlocking a block that was never locked is refused, so the count cannot fall below zero.
  EXPECT_EQ(UnlockCodeBuffer(&code_), 1);
  ASSERT_EQ(LockCodeBuffer(&code_), 0);
  ASSERT_EQ(LockCodeBuffer(&code_), 0);
  // The block is published while at least one lock is held. Two locks therefore need two unlocks
  // before the pointer is withdrawn.
  EXPECT_EQ(code_.published, code_.block);
  EXPECT_EQ(FreeCodeBuffer(&code_), 1);
  EXPECT_NE(code_.block, nullptr);
  EXPECT_EQ(UnlockCodeBuffer(&code_), 0);
  EXPECT_EQ(code_.published, code_.block) << "still locked once";
  EXPECT_EQ(UnlockCodeBuffer(&code_), 0);
  EXPECT_EQ(code_.published, nullptr);
  // Freeing empties the buffer but keeps its kind and this setting, so the same buffer can be
  // loaded again. A second free finds no block and is refused.
  code_.write_back = 1;
  EXPECT_EQ(FreeCodeBuffer(&code_), 0);
  EXPECT_EQ(code_.kind, kCodeBufferApplication);
  EXPECT_EQ(code_.write_back, 1);
  EXPECT_EQ(FreeCodeBuffer(&code_), 1);
}

TEST_F(CodeFilesTest, OperationsRefusedForTheWrongKindOrState) {
  const uint8_t piece[] = {1};
  // The data block is no target for downloads: creating, appending and ending are refused for its
  // kind.
  EXPECT_EQ(CreateCodeFile(&data_), 1);
  EXPECT_EQ(AppendCodeFile(&data_, piece, 1), 1);
  EXPECT_EQ(CodeFileExists(&data_), 1);
  ASSERT_EQ(CreateCodeBuffer(&update_, 16), 0);
  // The update buffer holds a block here, so it is refused for its kind. The application buffer at
  // the end is refused because it is empty.
  EXPECT_EQ(SaveCodeFile(&update_), 1);
  EXPECT_EQ(CreateCodeFile(&update_), 1) << "no download while a block is held";
  CodeBuffer unknown{9, 0, 0, 0, 0, nullptr, nullptr};
  EXPECT_EQ(LoadCodeFile(&unknown), 1);
  EXPECT_EQ(SaveCodeFile(&code_), 1) << "nothing to save";
}

TEST_F(CodeFilesTest, ADownloadReplacesTheStoredFileOnlyWhenItEnds) {
  const std::vector<uint8_t> old_code = Code(3000, 0x11);
  const std::vector<uint8_t> new_code = Code(6000, 0x22);
  Write("j8.cod", old_code);

  // A download that breaks off leaves the stored file whole.
  ASSERT_EQ(CreateCodeFile(&code_), 0);
  ASSERT_EQ(AppendCodeFile(&code_, new_code.data(), 1000), 0);
  EXPECT_EQ(Read("j8.cod"), old_code);

  // The next one starts afresh and ends complete.
  ASSERT_EQ(CreateCodeFile(&code_), 0);
  for (size_t at = 0; at < new_code.size(); at += 1024) {
    // The last piece is shorter, as the image is not cut to a multiple of 1024.
    const size_t piece = std::min<size_t>(1024, new_code.size() - at);
    ASSERT_EQ(AppendCodeFile(&code_, new_code.data() + at, static_cast<uint32_t>(piece)), 0);
    EXPECT_EQ(Read("j8.cod"), old_code);
  }
  // This call ends the download: it checks the collected file and puts it in place of the stored
  // one, as the next two lines confirm.
  EXPECT_EQ(CodeFileExists(&code_), 0);
  EXPECT_EQ(Read("j8.cod"), new_code);
  EXPECT_FALSE(fs::exists(File("j8.cod.part")));
  ASSERT_EQ(LoadCodeFile(&code_), 0);

  // An end without a download answers for the stored file; an empty download fails.
  EXPECT_EQ(CodeFileExists(&update_), 1);
  ASSERT_EQ(CreateCodeFile(&update_), 0);
  EXPECT_EQ(CodeFileExists(&update_), 1);
  Write("j8.upd", new_code);
  // fs::remove accepts a missing file, so it does not matter whether the failed end above already
  // took the name away. With no download pending, the stored file alone decides the answer.
  fs::remove(File("j8.upd.part"));
  EXPECT_EQ(CodeFileExists(&update_), 0);
}

TEST_F(CodeFilesTest, ADownloadStopsAtTheTransferLimit) {
  // The limit covers the sum of the pieces: 1000 and 1000 reach it exactly and are accepted, one
  // byte more is refused.
  SetTransferSizeLimit(2000);
  const std::vector<uint8_t> piece(1000, 7);
  EXPECT_EQ(AppendCodeFile(&code_, piece.data(), 1), 1) << "no download begun";
  ASSERT_EQ(CreateCodeFile(&code_), 0);
  EXPECT_EQ(AppendCodeFile(&code_, piece.data(), 1000), 0);
  EXPECT_EQ(AppendCodeFile(&code_, piece.data(), 1000), 0);
  EXPECT_EQ(AppendCodeFile(&code_, piece.data(), 1), 1);
  // The limit is global and would otherwise hold for the tests that follow.
  SetTransferSizeLimit(kDefaultTransferLimit);
  // The refused byte must not have reached the file either.
  EXPECT_EQ(fs::file_size(File("j8.cod.part")), 2000u);
}

TEST_F(CodeFilesTest, FailedWritesAreReportedAndLeaveTheOldFile) {
  const std::vector<uint8_t> old_code = Code(3000, 0x11);
  Write("j8.cod", old_code);
  // A path that cannot be written: a folder where the file should go.
  fs::create_directory(File("j8.cod.part"));
  const uint8_t piece[] = {1, 2, 3};
  EXPECT_EQ(CreateCodeFile(&code_), 1);
  EXPECT_EQ(AppendCodeFile(&code_, piece, sizeof piece), 1);

  // Saving uses another temporary name than a download, so it needs an obstacle of its own.
  fs::create_directory(File("j8.cod.tmp"));
  ASSERT_EQ(CreateCodeBuffer(&code_, 100), 0);
  EXPECT_EQ(SaveCodeFile(&code_), 1);
  EXPECT_EQ(Read("j8.cod"), old_code);
}

TEST_F(CodeFilesTest, TheDataBlockRoundTripsAndMustMatchItsDirectory) {
  VmdbTable directory[kVmdbTableCount]{};
  directory[kTableStatus] = {0, 0, 248, 0, 0, 1};
  directory[kTableRawArea] = {0, 5000, 1, 0, 0, 0};
  // The block size is derived from the directory. A load later makes the same comparison, which is
  // why the buffer gets exactly this size.
  const uint32_t size = ComputeVmdbSize(directory);
  ASSERT_EQ(CreateCodeBuffer(&data_, size), 0);
  auto* vmdb = reinterpret_cast<Vmdb*>(data_.block);
  // The directory has to be in place before addresses are assigned from it, and the addresses
  // before table data is reached through them.
  std::memcpy(vmdb->tables, directory, sizeof directory);
  ASSERT_TRUE(AssignVmdbAddresses(vmdb, size));
  // A mark at the far end of the 5000-byte area, so that a copy cut short would be noticed.
  VmdbTableData(vmdb, kTableRawArea)[4999] = 0x77;
  ASSERT_EQ(SaveCodeFile(&data_), 0);
  ASSERT_EQ(FreeCodeBuffer(&data_), 0);

  ASSERT_EQ(LoadCodeFile(&data_), 0);
  EXPECT_EQ(VmdbSize(reinterpret_cast<Vmdb*>(data_.block)), size);
  EXPECT_EQ(VmdbTableData(reinterpret_cast<Vmdb*>(data_.block), kTableRawArea)[4999], 0x77);
  ASSERT_EQ(FreeCodeBuffer(&data_), 0);

  const std::vector<uint8_t> saved = Read("j8.hot");
  // Eight bytes too few, eight too many and a cut to 600 bytes. The directory inside is unchanged
  // in the first two, so the file's length alone gives them away.
  for (const std::vector<uint8_t>& wrong : {std::vector<uint8_t>(saved.begin(), saved.end() - 8),
                                            [&] {
                                              std::vector<uint8_t> longer = saved;
                                              longer.resize(saved.size() + 8);
                                              return longer;
                                            }(),
                                            std::vector<uint8_t>(saved.begin(), saved.begin() + 600)}) {
    Write("j8.hot", wrong);
    EXPECT_EQ(LoadCodeFile(&data_), 1) << wrong.size();
    EXPECT_EQ(data_.block, nullptr);
  }
}

// A link planted at a temporary name and pointing outside the program
// directory is replaced, never written through, and never becomes the stored
// file: that stays a regular file with the new contents.
TEST_F(CodeFilesTest, LinksPlantedAtTheTemporaryNamesAreNeverFollowed) {
  const std::vector<uint8_t> image = Code(3000, 0x33);
  // Runs a whole download and answers like the functions it calls, with 0 for success, so both
  // helpers fit the same table of cases.
  auto download = [&](CodeBuffer* buffer) -> uint16_t {
    if (CreateCodeFile(buffer) != 0 || AppendCodeFile(buffer, image.data(), static_cast<uint32_t>(image.size())) != 0) {
      return 1;
    }
    return CodeFileExists(buffer);
  };
  auto save = [&](CodeBuffer* buffer) -> uint16_t {
    if (CreateCodeBuffer(buffer, static_cast<uint32_t>(image.size())) != 0) return 1;
    std::memcpy(buffer->block, image.data(), image.size());
    // The result is kept while the buffer is freed, because the next case may need the same buffer
    // empty. Saving does not examine the contents: the j8.hot case stores a code image and still
    // succeeds.
    const uint16_t saved = SaveCodeFile(buffer);
    FreeCodeBuffer(buffer);
    return saved;
  };
  // Downloads are tried with links at the ".part" names, saves with links at the ".tmp" names.
  const struct {
    const char* planted;
    const char* stored;
    std::function<uint16_t()> write;
  } cases[] = {
      {"j8.cod.part", "j8.cod", [&] { return download(&code_); }},
      {"j8.upd.part", "j8.upd", [&] { return download(&update_); }},
      {"j8.cod.tmp", "j8.cod", [&] { return save(&code_); }},
      {"j8.hot.tmp", "j8.hot", [&] { return save(&data_); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.planted);
    // A fresh directory for each case, removed at the end of the pass, so an altered target cannot
    // carry over to the next one.
    Outside outside;
    const std::vector<uint8_t> victim = Code(100, 0x44);
    std::ofstream(outside.dir / "victim", std::ios::binary).write(reinterpret_cast<const char*>(victim.data()), victim.size());
    fs::create_symlink(outside.dir / "victim", File(c.planted));
    EXPECT_EQ(c.write(), 0);
    EXPECT_TRUE(IsRegular(c.stored));
    EXPECT_EQ(Read(c.stored), image);
    EXPECT_EQ(ReadOutside(outside.dir / "victim"), victim);
    // The status of the name itself is asked for, since a plain exists would follow a link and
    // report on its target.
    EXPECT_FALSE(fs::exists(fs::symlink_status(File(c.planted))));
  }
}

// A download's file swapped half-way for a link or a second name of a file
// outside: the rest is refused, the end fails and removes the name, and the
// stored file stays the old one, a regular file.
TEST_F(CodeFilesTest, ADownloadFileSwappedHalfWayIsNeitherWrittenNorStored) {
  const std::vector<uint8_t> old_code = Code(3000, 0x11);
  const std::vector<uint8_t> victim = Code(500, 0x55);  // would pass the end's checks
  const struct {
    const char* what;
    // A plain function pointer is enough, as neither lambda captures anything.
    void (*plant)(const fs::path& outside, const fs::path& at);
  } cases[] = {
      {"a link", [](const fs::path& outside, const fs::path& at) { fs::create_symlink(outside, at); }},
      {"a second name", [](const fs::path& outside, const fs::path& at) { fs::create_hard_link(outside, at); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Outside outside;
    const fs::path target = outside.dir / "victim";
    std::ofstream(target, std::ios::binary).write(reinterpret_cast<const char*>(victim.data()), victim.size());
    Write("j8.cod", old_code);
    ASSERT_EQ(CreateCodeFile(&code_), 0);
    ASSERT_EQ(AppendCodeFile(&code_, old_code.data(), 100), 0);
    // The swap happens between two pieces, after the download was properly begun, so a check made
    // just at the start would miss it.
    fs::remove(File("j8.cod.part"));
    c.plant(target, File("j8.cod.part"));
    EXPECT_EQ(AppendCodeFile(&code_, old_code.data(), 100), 1);
    // The planted file is valid code, so this failure cannot come from the content check. It has
    // to come from the file no longer being the one the download created.
    EXPECT_EQ(CodeFileExists(&code_), 1);
    EXPECT_TRUE(IsRegular("j8.cod"));
    EXPECT_EQ(Read("j8.cod"), old_code);
    EXPECT_EQ(ReadOutside(target), victim);
    EXPECT_FALSE(fs::exists(fs::symlink_status(File("j8.cod.part"))));
  }
}

}  // namespace
}  // namespace velmora
