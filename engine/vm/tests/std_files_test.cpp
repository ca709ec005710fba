// File functions through the resource table, in a scratch program directory
// that relative names resolve in.
#include <gtest/gtest.h>

#include <filesystem>

#include "foundation/type_code.h"
#include "std_resource_fixture.h"
#include "vm/handle_table.h"
#include "vm/retain_layout.h"

namespace velmora::testing {
namespace {

constexpr uint16_t kOut = 3, kText = 5, kPath = 6;  // STRING[20], [80], [255]
constexpr uint16_t kR = 1, kFile = 2, kValue = 3;               // DINTs
constexpr uint16_t kFlag = 1;                                   // BOOL result

class StdFiles : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(t.ok()); }
  // Closes the files a test left open while the scratch directory still exists, also when an
  // assertion ended the test early.
  void TearDown() override { ReleaseAllHandles(t.vmdb); }

  // 70, 71 or 174 on a path; the handle.
  int32_t Open(uint16_t number, const std::string& path) {
    t.SetText(kPath, path.c_str());
    EXPECT_EQ(t.Call(number, {kR, kPath}), 1);
    return t.Get<int32_t>(kTypeDint, kR);
  }
  // A function of a handle and optionally one more operand; the BOOL result.
  bool OnFile(uint16_t number, int32_t file, std::initializer_list<uint16_t> more = {}) {
    t.Set<int32_t>(kTypeDint, kFile, file);
    std::vector<uint16_t> operands{kFlag, kFile};
    operands.insert(operands.end(), more);
    // 0x55 is neither 0 nor 1, so the check below catches a function that leaves the flag
    // unwritten.
    t.Set<uint8_t>(kTypeBool, kFlag, 0x55);
    uint8_t done = 0;
    // Call gets its operands as a braced list, so each length is spelled out. With more than one
    // extra operand no case matches, done stays 0 and the check below fails.
    switch (operands.size()) {
      case 2: done = t.Call(number, {operands[0], operands[1]}); break;
      case 3: done = t.Call(number, {operands[0], operands[1], operands[2]}); break;
    }
    EXPECT_EQ(done, 1);
    const uint8_t flag = t.Get<uint8_t>(kTypeBool, kFlag);
    EXPECT_LE(flag, 1) << "function " << number << " writes a BOOL";
    return flag == 1;
  }
  // Returns 0 for a failed read as well as for a stored 0, so a test that must tell them apart
  // needs a value other than 0.
  int32_t ReadDint(int32_t file) {
    t.Set<int32_t>(kTypeDint, kFile, file);
    EXPECT_EQ(t.Call(72, {kR, kFile}), 1);
    return t.Get<int32_t>(kTypeDint, kR);
  }
  // The STRING is not cleared first. A read that leaves it alone returns the old text, which the
  // test of refused handles relies on.
  std::string ReadLine(int32_t file, uint16_t into = kOut) {
    t.Set<int32_t>(kTypeDint, kFile, file);
    EXPECT_EQ(t.Call(73, {into, kFile}), 1);
    return t.Text(into);
  }

  // Declared before the TestVmdb, so the directory is there first and is destroyed last.
  ScratchProgramDir dir;
  TestVmdb t{ResourceImage()};
};

TEST_F(StdFiles, OpenWriteReadAndCloseThroughHandles) {
  EXPECT_EQ(Open(70, "missing.txt"), 0);
  EXPECT_EQ(AnyHandleInUse(t.vmdb), 0) << "a failed open takes no entry";

  const int32_t out = Open(71, "data.bin");
  ASSERT_GT(out, 0);
  t.Set<int32_t>(kTypeDint, kValue, 0x11223344);
  EXPECT_TRUE(OnFile(74, out, {kValue}));
  t.SetText(kText, "second");
  EXPECT_TRUE(OnFile(75, out, {kText}));
  EXPECT_TRUE(OnFile(197, out));
  EXPECT_TRUE(OnFile(76, out));
  EXPECT_FALSE(OnFile(197, out));
  EXPECT_FALSE(OnFile(76, out)) << "closing twice";
  // Four bytes of the DINT, six of "second" and the CR LF the line function adds make 12.
  EXPECT_EQ(dir.Read("data.bin"), std::string("\x44\x33\x22\x11second\r\n", 12));

  const int32_t in = Open(70, "data.bin");
  ASSERT_GT(in, 0);
  EXPECT_EQ(ReadDint(in), 0x11223344) << "least significant byte first";
  // The end is not reported while the line is still to be read. It is reported further down, after
  // the line and a DINT read that found nothing.
  EXPECT_FALSE(OnFile(77, in));
  EXPECT_EQ(ReadLine(in), "second");
  EXPECT_EQ(ReadDint(in), 0) << "at the end";
  EXPECT_TRUE(OnFile(77, in));
  EXPECT_TRUE(OnFile(76, in));

  const int32_t log = Open(174, "log.txt");
  ASSERT_GT(log, 0) << "appending creates the file";
  t.SetText(kText, "one");
  EXPECT_TRUE(OnFile(75, log, {kText}));
  EXPECT_TRUE(OnFile(76, log));
  ASSERT_GT(Open(174, "log.txt"), 0);
  // Open left the handle in DINT kR, and it is taken from there because the assertion above used
  // up the return value.
  EXPECT_TRUE(OnFile(75, t.Get<int32_t>(kTypeDint, kR), {kText}));
  // The second handle was not closed by function 76, so releasing all handles has to close the
  // file and bring its line to disk before the comparison.
  ReleaseAllHandles(t.vmdb);
  EXPECT_EQ(dir.Read("log.txt"), "one\r\none\r\n");
}

TEST_F(StdFiles, HandlesThatNameNoOpenFileAreRefused) {
  dir.Write("three.bin", "abc");
  const int32_t file = Open(70, "three.bin");
  ASSERT_GT(file, 0);
  EXPECT_EQ(ReadDint(file), 0) << "3 bytes are no DINT";

  t.Set<int32_t>(kTypeDint, kValue, 0);  // a port the system chooses
  // Provides a valid handle of another kind, so that the file functions are shown to check what a
  // handle stands for and not just whether it is in use.
  ASSERT_EQ(t.Call(183, {kR, kValue}), 1);
  const int32_t socket = t.Get<int32_t>(kTypeDint, kR);
  ASSERT_NE(socket, -1);
  t.SetText(kText, "x");
  // Zero, a negative number, a handle of the wrong kind, one next to a valid handle and one far
  // out of range.
  for (int32_t handle : {0, -1, socket, file + 1, 0x7FFF0000}) {
    EXPECT_FALSE(OnFile(76, handle)) << handle;
    EXPECT_FALSE(OnFile(197, handle)) << handle;
    EXPECT_FALSE(OnFile(77, handle)) << handle;
    EXPECT_FALSE(OnFile(75, handle, {kText})) << handle;
    EXPECT_EQ(ReadDint(handle), 0) << handle;
    t.SetText(kOut, "kept");
    EXPECT_EQ(ReadLine(handle), "kept") << "an invalid handle leaves the result as it was";
  }
  // The file must still be open: none of the refused calls, the closing ones included, may have
  // reached it.
  EXPECT_TRUE(OnFile(197, file));
}

TEST_F(StdFiles, LinesLongerThanTheStringContinueOnTheNextRead) {
  const std::string line(100, 'a');
  std::string text = line;
  // The letters run from A to Z and start over, so a piece that was lost or read twice shows. A
  // line of equal letters would hide it.
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('A' + i % 26);
  // The first line ends in CR LF and the second in LF alone; neither ending may appear in the text
  // read.
  dir.Write("lines.txt", text + "\r\nnext\n");
  const int32_t file = Open(70, "lines.txt");
  ASSERT_GT(file, 0);
  EXPECT_EQ(ReadLine(file, kOut), text.substr(0, 20));
  EXPECT_EQ(ReadLine(file, kOut), text.substr(20, 20));
  // 100 characters come as 20, 20 and 60. The last read also takes the line ending, so the next
  // one starts at "next". STRING 6 is kPath, which is free again once the file is open.
  EXPECT_EQ(ReadLine(file, 6), text.substr(40)) << "STRING[255] takes the rest of the line";
  EXPECT_EQ(ReadLine(file, kOut), "next");
  EXPECT_EQ(ReadLine(file, kOut), "") << "empty at the end";
}

TEST_F(StdFiles, VariablesAsBytes) {
  const int32_t out = Open(71, "vars.bin");
  ASSERT_GT(out, 0);
  t.Set<double>(kTypeLreal, 5, 2.5);
  auto write_var = [&](uint16_t type, uint16_t var) {
    t.Set<int32_t>(kTypeDint, kFile, out);
    EXPECT_EQ(t.Call(173, {kFlag, type, kFile, var}), 1);
    return t.Get<uint8_t>(kTypeBool, kFlag) == 1;
  };
  EXPECT_TRUE(write_var(kTypeLreal, 5));
  t.SetText(kText, "AB");
  EXPECT_TRUE(write_var(kTypeString, kText)) << "only the characters";
  t.SetText(kText, "");
  EXPECT_FALSE(write_var(kTypeString, kText)) << "writing 0 bytes is a failure";
  EXPECT_TRUE(OnFile(76, out));
  // 8 bytes of the LREAL and the two characters of "AB", with no terminator or length; the empty
  // STRING added nothing.
  EXPECT_EQ(dir.Read("vars.bin").size(), 10u);

  const int32_t in = Open(70, "vars.bin");
  ASSERT_GT(in, 0);
  auto read_var = [&](uint16_t type, uint16_t var) {
    t.Set<int32_t>(kTypeDint, kFile, in);
    EXPECT_EQ(t.Call(172, {kFlag, type, kFile, var}), 1);
    return t.Get<uint8_t>(kTypeBool, kFlag) == 1;
  };
  // The refused read must not move the file position either, as the LREAL is then read whole from
  // the start of the file.
  EXPECT_FALSE(read_var(kTypeString, kText)) << "no STRING is read";
  EXPECT_TRUE(read_var(kTypeLreal, 6));
  EXPECT_EQ(t.Get<double>(kTypeLreal, 6), 2.5);
  t.Set<uint16_t>(kTypeUint, 7, 999);
  // Locks variable 7 for 16-bit access. The read then reports success but changes neither the UINT
  // nor the file position, so the same two bytes arrive once the lock is cleared.
  VmdbTableData(t.vmdb, kTableLockFlags)[7] = kLock16Bit;
  EXPECT_TRUE(read_var(kTypeUint, 7)) << "a locked variable counts as read";
  EXPECT_EQ(t.Get<uint16_t>(kTypeUint, 7), 999);
  VmdbTableData(t.vmdb, kTableLockFlags)[7] = 0;
  EXPECT_TRUE(read_var(kTypeUint, 7)) << "and the file did not move";
  // The first byte of the file is the low one: 'A' is 0x41 and 'B' 0x42, which gives 0x4241.
  EXPECT_EQ(t.Get<uint16_t>(kTypeUint, 7), 'A' | 'B' << 8);
  EXPECT_FALSE(read_var(kTypeUint, 7)) << "past the end";
}

TEST_F(StdFiles, PathFunctionsResolveLikeEnginePaths) {
  std::filesystem::create_directory(dir.File("sub"));
  dir.Write("sub/a.txt", "12345");
  auto by_path = [&](uint16_t number, const char* first, const char* second = nullptr) {
    t.SetText(kPath, first);
    if (second != nullptr) t.SetText(kText, second);
    const uint8_t done = second != nullptr ? t.Call(number, {kR, kPath, kText}) : t.Call(number, {kR, kPath});
    EXPECT_EQ(done, 1);
    // Function 179 returns the file size as a DINT, the others here a BOOL. Both results use
    // number kR, each in its own type's table.
    return number == 179 ? t.Get<int32_t>(kTypeDint, kR) : t.Get<uint8_t>(kTypeBool, kR);
  };
  EXPECT_EQ(by_path(178, "sub\\a.txt"), 1) << "a backslash separates folders";
  EXPECT_EQ(by_path(179, "sub\\a.txt"), 5);
  EXPECT_EQ(by_path(179, "sub\\none.txt"), 0);
  EXPECT_EQ(by_path(178, dir.File("sub/a.txt").c_str()), 1) << "an absolute path stays as it is";
  EXPECT_EQ(by_path(178, ""), 0);
  EXPECT_EQ(by_path(180, "sub\\a.txt", "b.txt"), 1);
  EXPECT_EQ(dir.Read("b.txt"), "12345");
  EXPECT_EQ(by_path(182, "b.txt", "sub\\a.txt"), 0) << "a rename never replaces a file";
  EXPECT_EQ(by_path(182, "b.txt", "c.txt"), 1);
  EXPECT_EQ(by_path(181, "c.txt"), 1);
  EXPECT_EQ(by_path(181, "c.txt"), 0);
  EXPECT_EQ(by_path(178, "c.txt"), 0);
}

TEST_F(StdFiles, RetainedVariablesToAFileAndBack) {
  // The fixture's image has no retain settings of its own here, so this test builds a second one
  // whose retained range includes DINT 21.
  TestVmdb r(ResourceImage().SetRetainRange(tools::ValueTable::k32Bit, 4, 20).SetRetainSignature(0x5EA1));
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(BuildRetainLayout(r.image(), r.vmdb), 0);
  r.Set<int32_t>(kTypeDint, 21, 777);
  r.SetText(kPath, "sub\\retain.bin");
  ASSERT_EQ(r.Call(216, {kR, kPath}), 1);
  // Saving does not create missing folders. Once the folder exists, the same call with the same
  // path succeeds.
  EXPECT_EQ(r.Get<uint8_t>(kTypeBool, kR), 0) << "the folder does not exist";
  std::filesystem::create_directory(dir.File("sub"));
  ASSERT_EQ(r.Call(216, {kR, kPath}), 1);
  EXPECT_EQ(r.Get<uint8_t>(kTypeBool, kR), 1);
  // Cleared after the save, so the 777 read below can only have come from the file.
  r.Set<int32_t>(kTypeDint, 21, 0);
  ASSERT_EQ(r.Call(217, {kR, kPath}), 1);
  EXPECT_EQ(r.Get<uint8_t>(kTypeBool, kR), 1);
  EXPECT_EQ(r.Get<int32_t>(kTypeDint, 21), 777);
  // A file that does not begin with the expected layout is refused with FALSE, while the call
  // itself still returns 1.
  dir.Write("sub/other.bin", "\x01\x02\x03\x04 and more");
  r.SetText(kPath, "sub\\other.bin");
  ASSERT_EQ(r.Call(217, {kR, kPath}), 1);
  EXPECT_EQ(r.Get<uint8_t>(kTypeBool, kR), 0) << "another layout";
}

}  // namespace
}  // namespace velmora::testing
