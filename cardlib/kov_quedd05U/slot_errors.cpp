// The calling thread's last error and the texts of the error codes.
#include <cwchar>
#include <iterator>

#include "slot_library.h"

namespace {

// One word per thread: a thread that never set its code reads 0, and no
// thread ever touches another's.
thread_local uint32_t last_error = 0;

// One row of the lookup table; the text is a literal, so it needs no freeing.
struct ErrorText {
  uint32_t code;
  const wchar_t* text;
};

// Codes run in blocks 4096 apart (65537, 69633, 73729) with gaps inside, such as 86025, so rows
// are found by searching and not by index. Callers receive the texts exactly as spelled here.
constexpr ErrorText kTexts[] = {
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
// Adding or dropping a row stops the build until this count is changed too.
static_assert(std::size(kTexts) == 38);

}  // namespace

extern "C" {

void kov_SetLastError(uint32_t code) { last_error = code; }
// Reading leaves the code in place, so it stays until the same thread sets another or clears it.
uint32_t kov_GetLastError(void) { return last_error; }
void kov_ClearLastError(void) { last_error = 0; }

// A code without a row, 0 among them, leaves the buffer untouched, so the caller should fill it
// beforehand if it prints the result regardless.
void kov_GetErrorMessage(uint32_t code, wchar_t* text) {
  if (text == nullptr) return;
  for (const ErrorText& entry : kTexts) {
    if (entry.code == code) {
      // The copy has no length limit. The longest text, that of 86017, is 43 characters plus the
      // terminator, which is where the header's 44 comes from; a longer text would overrun buffers
      // sized by that promise.
      std::wcscpy(text, entry.text);
      return;
    }
  }
}

}  // extern "C"
