// Text conversion, the program's directory and the message-loop step.
#include <unistd.h>

#include <climits>
#include <cstring>

#include "slot_library.h"

namespace kovq {
namespace {

// The ANSI code page of these controllers' Western systems: the first 256
// code points stand for themselves, every other character becomes '?'.
constexpr uint32_t kConversionLimit = 2048;
constexpr wchar_t kDefaultChar = L'?';
constexpr uint32_t kNarrowDirectoryLimit = 1024;

// Writes at most `capacity` bytes; the count with the NUL, 0 when it did not fit.
int32_t WideToAnsi(const wchar_t* wide, char* narrow, uint32_t capacity) {
  if (wide == nullptr || narrow == nullptr || capacity == 0) return 0;
  for (uint32_t i = 0; i < capacity; ++i) {
    const wchar_t c = wide[i];
    narrow[i] = static_cast<char>(c >= 0 && c <= 0xFF ? c : kDefaultChar);
    if (c == L'\0') return static_cast<int32_t>(i + 1);
  }
  narrow[capacity - 1] = '\0';
  return 0;
}

// The directory of the running program, with its last separator, into at
// most `capacity` wide characters; false when it cannot be had or does not
// fit. On this platform '/' separates directories as the backslash does.
bool ProgramDirectory(wchar_t* buffer, uint32_t capacity) {
  if (buffer == nullptr || capacity == 0) return false;
  buffer[0] = L'\0';
  char path[PATH_MAX];
  const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) return false;
  size_t end = 0;  // just past the last separator
  for (ssize_t i = 0; i < length; ++i)
    if (path[i] == '/' || path[i] == '\\') end = static_cast<size_t>(i) + 1;
  if (end + 1 > capacity) return false;
  for (size_t i = 0; i < end; ++i) buffer[i] = static_cast<unsigned char>(path[i]);
  buffer[end] = L'\0';
  return true;
}

}  // namespace
}  // namespace kovq

using namespace kovq;

extern "C" {

int32_t kov_WideToAnsiString(const wchar_t* wide, char* narrow) { return WideToAnsi(wide, narrow, kConversionLimit); }
int32_t kov_WideStringToAnsi(const wchar_t* wide, char* narrow) { return WideToAnsi(wide, narrow, kConversionLimit); }

int32_t kov_AnsiToWideString(const char* narrow, wchar_t* wide) {
  if (narrow == nullptr || wide == nullptr) return 0;
  for (uint32_t i = 0; i < kConversionLimit; ++i) {
    wide[i] = static_cast<unsigned char>(narrow[i]);
    if (narrow[i] == '\0') return static_cast<int32_t>(i + 1);
  }
  wide[kConversionLimit - 1] = L'\0';
  return 0;
}

int32_t kov_GetCurrentDirectoryW(wchar_t* buffer, uint32_t capacity) {
  return ProgramDirectory(buffer, capacity) ? 1 : 0;
}

int32_t kov_GetCurrentDirectory(char* buffer, uint32_t capacity) {
  if (buffer == nullptr || capacity == 0) return 0;
  const uint32_t limit = capacity < kNarrowDirectoryLimit ? capacity : kNarrowDirectoryLimit;
  wchar_t wide[kNarrowDirectoryLimit];
  if (!ProgramDirectory(wide, limit)) {
    buffer[0] = '\0';
    return 0;
  }
  return WideToAnsi(wide, buffer, limit) != 0 ? 1 : 0;
}

// The simulated platform gives threads no window message queue: there is
// never a message to take.
void kov_DoEvent(void) {}
void kov_DoEvents(void) { kov_DoEvent(); }

}  // extern "C"

