#pragma once
// The signal recorder: up to eight BOOL variables sampled into 900 bytes, one
// bit each, with start and stop triggers, delays and a sampling period. Its
// record is VMDB table 27, so each application has exactly one, and it
// travels with the block ("j8.hot", the memory read).
//
// Configuration, triggering and sampling run on the cycle thread under
// VmdbLock; the exports run on the runtime main thread under VmdbLock.
// Nothing here takes a lock of its own.
#include <cstddef>
#include <cstdint>

namespace velmora {

struct Vmdb;

constexpr uint32_t kRecorderSamples = 900;
constexpr uint32_t kRecorderSignals = 8;

// Recorder flags.
enum : uint16_t {
  kRecorderConfigured = 0x0001,
  kRecorderStartAtOnce = 0x0002,
  kRecorderStopWhenFull = 0x0008,
  kRecorderStartFalling = 0x0010,
  kRecorderStopFalling = 0x0020,
  kRecorderRecording = 0x0100,
  kRecorderFilled = 0x0200,
  kRecorderStarted = 0x0400,
};

// Table 27, in the processor's order.
struct SignalRecorder {
  uint32_t period;          // ms; 0: one sample per cycle
  uint32_t last_sample;     // cycle stamp of the last sample with a period; sample count without
  uint32_t remaining;       // delay left: ms with a period, cycles without
  uint32_t count_high;
  uint32_t count_low;
  uint32_t date;            // EncodedDate of the last stop or export while recording
  uint32_t time_of_day;     // TimeOfDayMs, likewise
  uint16_t start_delay;     // in samples
  uint16_t stop_delay;
  uint16_t signals[kRecorderSignals];  // 8-bit variable indexes, ended by the first 0
  uint16_t flags;
  uint16_t start_trigger;   // 8-bit variable index, 0 = none
  uint16_t stop_trigger;
  uint16_t fill;            // 0 to 900
  uint8_t start_last;
  uint8_t stop_last;
  uint8_t samples[kRecorderSamples];
};
static_assert(offsetof(SignalRecorder, start_delay) == 28);
static_assert(offsetof(SignalRecorder, signals) == 32);
static_assert(offsetof(SignalRecorder, flags) == 48);
static_assert(offsetof(SignalRecorder, fill) == 54);
static_assert(offsetof(SignalRecorder, start_last) == 56);
static_assert(offsetof(SignalRecorder, samples) == 58);
static_assert(sizeof(SignalRecorder) == 960);  // the table's element size

// The record of the block; null when table 27 cannot hold one.
SignalRecorder* GetSignalRecorder(Vmdb* vmdb);

// Clears the record; with `words` (flags, period high and low, start and stop
// trigger, start and stop delay, count n, n signal indexes; 16-bit words in
// the code's order) configures it. Trigger and signal indexes outside the
// 8-bit table count as none. Returns 0.
int ConfigureSignalRecorder(Vmdb* vmdb, const uint8_t* words);
// The start (on) and stop (off) instruction.
void TriggerSignalRecorder(Vmdb* vmdb, bool on);
// One step, after the programs of every application cycle.
void SampleSignalRecorder(Vmdb* vmdb);

constexpr uint32_t kRecorderSettingsSize = 32;
constexpr uint32_t kRecorderSamplesSize = 922;
// The exports of the information query, big-endian; false when the block has
// no record. The sample export stamps the date and time first while recording.
bool ExportRecorderSettings(Vmdb* vmdb, uint8_t* out);
bool ExportRecorderSamples(Vmdb* vmdb, uint8_t* out);

}  // namespace velmora
