// Last errors per thread, the texts of the codes, text conversion and the
// program directory.
#include <unistd.h>

#include <climits>
#include <cwchar>
#include <string>
#include <thread>

#include "slot_fixture.h"

namespace kovq::testing {
namespace {

using Errors = SlotTest;

// The last error belongs to the thread. A new thread starts at 0, and what it sets neither reaches
// this thread nor replaces the 65544 set here.
TEST_F(Errors, EachThreadKeepsItsOwnLastError) {
  // Starts at 99 so that the 0 expected afterwards must have come from the call on the new thread.
  uint32_t fresh = 99;
  std::thread([&] { fresh = kov_GetLastError(); }).join();
  EXPECT_EQ(fresh, 0u);

  kov_SetLastError(65544);
  uint32_t other = 99;
  std::thread([&] {
    kov_SetLastError(1);
    other = kov_GetLastError();
  }).join();
  EXPECT_EQ(other, 1u);
  EXPECT_EQ(kov_GetLastError(), 65544u);
  // 44 characters are what the longest text needs, 43 and its NUL. kov_GetErrorMessage is given no
  // size, so the caller has to bring that much room.
  wchar_t text[44] = {};
  kov_GetErrorMessage(kov_GetLastError(), text);
  EXPECT_STREQ(text, L"Invalid Slot number");
  kov_ClearLastError();
  EXPECT_EQ(kov_GetLastError(), 0u);
}

TEST_F(Errors, EveryCodeHasItsTextAndTheOthersWriteNothing) {
  // After code 1 the codes form groups 4096 apart: 65537, 69633, 73729, 77825, 81921 and 86017.
  // Texts are compared character by character, so spelling and double spaces are part of what is
  // fixed here.
  const struct {
    uint32_t code;
    const wchar_t* text;
  } texts[] = {
      {1, L"Unknow Error!"},
      {65537, L"Slot registered error"},
      {65538, L"Slot not registered error"},
      {65539, L"Unknown Module"},
      {65540, L"Invalid MAC address"},
      {65541, L"Invalid COM port number"},
      {65542, L"The function isn't supported"},
      {65543, L"The Module doesn't exist"},
      {65544, L"Invalid Slot number"},
      {69633, L"Accesses invalid EEPROM address"},
      {69634, L"Accesses invalid SRAM address"},
      {69635, L"Invalid memory type"},
      {69636, L"Accesses invalid NVRAM address"},
      {69637, L"EEPROM is write-protected"},
      {69638, L"Write EEPROM Failed"},
      {69639, L"Read EEPROM Failed"},
      {73729, L"Invalid WatchDog timer value"},
      {73730, L"WatchDog function doesn't exist"},
      {73731, L"WatchDog base address isn't set"},
      {77825, L"Create interrupt event  failed"},
      {81921, L"Uart check sum error"},
      {81922, L"Uart read timeout"},
      {81923, L"Uart response error"},
      {81924, L"Uart under input range"},
      {81925, L"Uart exceed input range"},
      {81926, L"Open COM port failed"},
      {81927, L"Fail to get the Modem status"},
      {81928, L"Internal buffer overflow"},
      {86017, L"IO card does not support this API function!"},
      {86018, L"API unsupport this IO card!"},
      {86019, L"Slot's value exceeds its range!"},
      {86020, L"Channel's value exceeds its range!"},
      {86021, L"Gain's value exceeds its range!"},
      {86022, L"Orvane unsupport the interrupt mode!"},
      {86023, L"The input value is out of range!"},
      {86024, L"The input channel is out of range!"},
      {86026, L"DO output cannot be overwrite!"},
      {86027, L"AO output cannot be overwirte!"},
  };
  size_t longest = 0;
  for (const auto& t : texts) {
    // One element more than the longest text and its NUL need, so that even for 43 characters the
    // mark at index 44 can be checked.
    wchar_t buffer[45];
    std::wmemset(buffer, L'#', 45);
    kov_GetErrorMessage(t.code, buffer);
    EXPECT_STREQ(buffer, t.text) << t.code;
    EXPECT_EQ(buffer[std::wcslen(t.text) + 1], L'#') << "nothing past the NUL";
    longest = std::max(longest, std::wcslen(t.text));
  }
  // Pins the length that callers size their buffers by. A longer text would overrun buffers of 44
  // characters.
  EXPECT_EQ(longest, 43u);
  // 65545 is an error the library does set, for a slot held by another process, yet it has no
  // text, and 86025 is a gap in the last group. Since nothing is written for them, a caller must
  // initialise its buffer before asking.
  for (uint32_t code : {0u, 65545u, 86025u, 2u, 0xFFFFFFFFu}) {
    wchar_t buffer[4] = {L'a', L'b', L'c', 0};
    kov_GetErrorMessage(code, buffer);
    EXPECT_STREQ(buffer, L"abc") << code;
  }
}

TEST_F(Errors, TextConversionInTheAnsiCodePage) {
  char narrow[16];
  // The result counts the NUL: seven characters and the terminator make 8. The euro sign has no
  // place in the code page and becomes a question mark.
  EXPECT_EQ(kov_WideToAnsiString(L"Gr\u00fc\u00dfe \u20ac", narrow), 8);
  // The literal is split because the e after \xdf would otherwise be read as another hex digit.
  EXPECT_STREQ(narrow, "Gr\xfc\xdf" "e ?");
  // Empty text still converts its NUL, so the result is 1, whereas the null pointer below gives 0.
  EXPECT_EQ(kov_WideStringToAnsi(L"", narrow), 1);
  wchar_t wide[16];
  EXPECT_EQ(kov_AnsiToWideString("Gr\xfc\xdf" "e", wide), 6);
  EXPECT_STREQ(wide, L"Gr\u00fc\u00dfe");
  EXPECT_EQ(kov_AnsiToWideString(nullptr, wide), 0);
}

TEST_F(Errors, ProgramDirectoryKeepsItsLastSeparatorAndItsCapacity) {
  char exe[PATH_MAX] = {};
  // readlink writes no NUL. The zeroed array and the one byte held back supply it.
  ASSERT_GT(readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
  std::string dir(exe);
  // Erasing from one past the last slash keeps the slash, as the library's result does.
  dir.erase(dir.rfind('/') + 1);
  // Widens byte by byte, which gives the right text as long as the path is plain ASCII.
  const std::wstring wdir(dir.begin(), dir.end());

  wchar_t wide[1024];
  EXPECT_EQ(kov_GetCurrentDirectoryW(wide, 1024), 1);
  EXPECT_EQ(std::wstring(wide), wdir);
  char narrow[1024];
  EXPECT_EQ(kov_GetCurrentDirectory(narrow, sizeof narrow), 1);
  EXPECT_EQ(std::string(narrow), dir);

  // One character short of the NUL: refused, and nothing past the capacity.
  const auto exact = static_cast<uint32_t>(dir.size() + 1);
  // Eight marks follow the exact size. With a capacity of exact - 1 the last nine characters must
  // stay untouched, the place of the NUL among them. What a refused call leaves inside the
  // capacity is not checked.
  std::string guarded(exact + 8, '#');
  EXPECT_EQ(kov_GetCurrentDirectory(guarded.data(), exact - 1), 0);
  EXPECT_EQ(guarded.substr(exact - 1), std::string(9, '#'));
  EXPECT_EQ(kov_GetCurrentDirectory(guarded.data(), exact), 1);
  EXPECT_EQ(std::string(guarded.c_str()), dir);
  std::wstring wguarded(exact + 8, L'#');
  EXPECT_EQ(kov_GetCurrentDirectoryW(wguarded.data(), exact - 1), 0);
  EXPECT_EQ(wguarded.substr(exact - 1), std::wstring(9, L'#'));
}

}  // namespace
}  // namespace kovq::testing
