// The controller's own hardware: rotary switch, serial number, LEDs, buzzer
// and clock. The values a test sets and the calls it watches stay inside this
// stand-in; the host's clock is never touched.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "files/fresh_file.h"
#include "kovsdk/kovsdk.h"
#include "kovsdk/kovsdk_settings.h"
#include "kovsdk/kovsdk_sim.h"
#include "sync/annotated_mutex.h"

namespace {

// SetClock and the others never use this; it bounds the serial text without its NUL, so a caller's
// buffer for kov_GetSerialNumber needs 17 bytes.
constexpr size_t kSerialNumberLength = 16;
constexpr uint32_t kErrorInvalidParameter = 87;

// Guards everything below.
velmora::Mutex g_lock;
// Without a value the getter falls back to the setting, so a position of 0 set by a test still
// counts as set.
std::optional<int32_t> g_rotary TSA_GUARDED_BY(g_lock);
std::optional<std::string> g_serial TSA_GUARDED_BY(g_lock);
// Takes precedence over g_serial for one read; an empty text here is a value too, distinct from
// none.
std::optional<std::string> g_next_serial TSA_GUARDED_BY(g_lock);
std::string g_calls TSA_GUARDED_BY(g_lock);
std::optional<KovDateTime> g_clock[2] TSA_GUARDED_BY(g_lock);  // 0 system (UTC), 1 local
// One per thread, so it needs no lock. SetClock writes it only when it refuses a time; a later
// success leaves the old value standing.
thread_local uint32_t t_last_error = 0;

// The caller holds g_lock through the file write as well, which keeps the lines in memory and in
// the file in the same order within the process.
void Record(const std::string& line) TSA_REQUIRES(g_lock) {
  g_calls += line + "\n";
  const std::string file = kovsim::CallLogFile();
  if (file.empty()) return;
  // Appended in place: only a file of its own name, never through a link.
  const int fd = velmora::OpenOwnFile(file, O_WRONLY | O_CREAT | O_APPEND, 0666);
  if (fd < 0) return;
  // Line and newline go out in one write, so that with O_APPEND another process logging to the
  // same file does not get between them.
  const std::string text = line + "\n";
  // A line the log cannot take is lost; the call itself goes on.
  [[maybe_unused]] const ssize_t written = write(fd, text.data(), text.size());
  close(fd);
}

bool IsLeapYear(unsigned year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// The weekday is only checked for its range, not against the date.
bool IsValid(const KovDateTime& t) {
  static constexpr uint8_t kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (t.year < 1601 || t.year > 30827 || t.month < 1 || t.month > 12 || t.day_of_week > 6) return false;
  // The month has been checked by now, so it can index the table. February 2024 gives 28 + 1 = 29
  // days, February 1900 gives 28.
  const unsigned days = kDays[t.month - 1] + (t.month == 2 && IsLeapYear(t.year) ? 1 : 0);
  return t.day >= 1 && t.day <= days && t.hour < 24 && t.minute < 60 && t.second < 60 && t.milliseconds < 1000;
}

// The value of local is also the index into g_clock, so it must be 0 or 1. A refused time is
// neither stored nor recorded.
int32_t SetClock(int local, const KovDateTime* time) {
  if (time == nullptr || !IsValid(*time)) {
    t_last_error = kErrorInvalidParameter;
    return 0;
  }
  // The checked ranges bound the text: the longest line, "SetSystemTime 30827-12-31 6
  // 23:59:59.999", has 40 characters.
  char line[96];
  std::snprintf(line, sizeof line, "%s %04u-%02u-%02u %u %02u:%02u:%02u.%03u", local ? "SetLocalTime" : "SetSystemTime",
                time->year, time->month, time->day, time->day_of_week, time->hour, time->minute, time->second,
                time->milliseconds);
  velmora::MutexLock lock(g_lock);
  g_clock[local] = *time;
  Record(line);
  return 1;
}

}  // namespace

extern "C" {

int32_t kov_GetRotaryID(int32_t) {
  velmora::MutexLock lock(g_lock);
  return g_rotary ? *g_rotary : kovsim::RotaryIdSetting();
}

int32_t kov_EnableLEDs(uint8_t selection, int32_t on) {
  velmora::MutexLock lock(g_lock);
  Record("EnableLEDs " + std::to_string(selection) + " " + std::to_string(on));
  return 1;
}

int32_t kov_GetSerialNumber(char* buffer) {
  if (buffer == nullptr) return 0;
  std::string text;
  {
    velmora::MutexLock lock(g_lock);
    if (g_next_serial) {
      text = *g_next_serial;
      g_next_serial.reset();
    } else {
      text = g_serial ? *g_serial : kovsim::SerialNumberSetting();
    }
  }
  // The min matters: resizing a shorter text to 16 would pad it with NULs.
  text.resize(std::min(text.size(), kSerialNumberLength));
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  return 1;
}

int32_t kov_BuzzerBeep(uint16_t first, uint32_t second) {
  velmora::MutexLock lock(g_lock);
  Record("BuzzerBeep " + std::to_string(first) + " " + std::to_string(second));
  return 1;
}

int32_t kov_StopBuzzer(void) {
  velmora::MutexLock lock(g_lock);
  Record("StopBuzzer");
  return 1;
}

int32_t kov_SetSystemTime(const KovDateTime* time) { return SetClock(0, time); }
int32_t kov_SetLocalTime(const KovDateTime* time) { return SetClock(1, time); }
uint32_t kov_GetLastError(void) { return t_last_error; }

void kovsim_SetRotaryId(int32_t position) {
  velmora::MutexLock lock(g_lock);
  g_rotary = position;
}

void kovsim_SetSerialNumber(const char* text) {
  velmora::MutexLock lock(g_lock);
  if (text == nullptr) {
    g_serial.reset();
  } else {
    g_serial = text;
  }
}

void kovsim_SetNextSerialNumberRead(const char* text) {
  velmora::MutexLock lock(g_lock);
  g_next_serial = text != nullptr ? text : "";
}

// Only leaves a line in the record; the process runs on and the values set so far stay.
int32_t kov_Reboot() {
  velmora::MutexLock lock(g_lock);
  Record("Reboot");
  return 1;
}

// The length returned is that before the cut: "StopBuzzer" and its newline with size 8 give 7
// characters and a NUL, and the answer 11. What was cut off is gone, since the record is emptied
// in any case, even for a null buffer.
uint32_t kovsim_TakeCalls(char* buffer, uint32_t size) {
  velmora::MutexLock lock(g_lock);
  const uint32_t length = static_cast<uint32_t>(g_calls.size());
  if (buffer != nullptr && size != 0) {
    const uint32_t n = std::min(length, size - 1);
    std::memcpy(buffer, g_calls.data(), n);
    buffer[n] = '\0';
  }
  g_calls.clear();
  return length;
}

// A null time just asks whether the clock was set; when it was not, the caller's record stays
// untouched.
int32_t kovsim_GetClock(int32_t local, KovDateTime* time) {
  velmora::MutexLock lock(g_lock);
  const std::optional<KovDateTime>& clock = g_clock[local != 0 ? 1 : 0];
  if (!clock) return 0;
  if (time != nullptr) *time = *clock;
  return 1;
}

}  // extern "C"
