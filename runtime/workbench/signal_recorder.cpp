#include "workbench/signal_recorder.h"

#include <cstring>

#include "foundation/byte_order.h"
#include "foundation/date_time.h"
#include "foundation/type_code.h"
#include "foundation/typed_access.h"
#include "foundation/vmdb.h"
#include "vm/running_timers.h"

namespace velmora {
namespace {

// Configuration words, in the order the instruction carries them.
enum : uint32_t {
  kWordFlags = 0,
  kWordPeriodHigh = 1,
  kWordPeriodLow = 2,
  kWordStartTrigger = 3,
  kWordStopTrigger = 4,
  kWordStartDelay = 5,
  kWordStopDelay = 6,
  kWordCount = 7,
  kWordSignals = 8,
};

constexpr uint16_t kStateFlags = kRecorderRecording | kRecorderFilled | kRecorderStarted;

bool Has(const SignalRecorder& r, uint16_t flag) { return (r.flags & flag) != 0; }

uint32_t Now(Vmdb* vmdb) {
  const VmdbStatus* status = GetVmdbStatus(vmdb);
  return status != nullptr ? status->cycle_stamp : 0;
}

uint32_t Since(uint32_t then, uint32_t now) { return AdvanceMilliseconds(0, then, now); }

// A BOOL of the 8-bit table; null for an index the table does not hold.
const uint8_t* Bool(Vmdb* vmdb, uint16_t index) {
  return static_cast<const uint8_t*>(VarAddress(vmdb, kTypeBool, index));
}

uint8_t BoolValue(Vmdb* vmdb, uint16_t index) {
  const uint8_t* value = Bool(vmdb, index);
  return value != nullptr ? *value : 0;
}

// An index the 8-bit table does not hold is no variable: it counts as none.
uint16_t Known(Vmdb* vmdb, uint16_t index) { return Bool(vmdb, index) != nullptr ? index : 0; }

void Stamp(SignalRecorder& r) {
  r.date = CurrentDate();
  r.time_of_day = CurrentTimeOfDay();
}

// A delay still running when recording ends is dropped: the start delay's
// step would otherwise start the stopped recorder again.
void EndRecording(SignalRecorder& r, bool stamp) {
  r.flags &= static_cast<uint16_t>(~kRecorderRecording);
  r.remaining = 0;
  if (stamp) Stamp(r);
}

// Rising edge, or falling edge with the trigger's falling flag.
bool Fires(const SignalRecorder& r, uint8_t value, uint8_t last, uint16_t falling_flag) {
  if (value == last) return false;
  return Has(r, falling_flag) ? value == 0 : value != 0;
}

void StartTrigger(Vmdb* vmdb, SignalRecorder& r, uint32_t now) {
  if (r.start_trigger == 0 || Has(r, kRecorderStarted)) return;
  const uint8_t v = BoolValue(vmdb, r.start_trigger);
  if (!Has(r, kRecorderRecording) && Fires(r, v, r.start_last, kRecorderStartFalling)) {
    if (r.start_delay != 0) {
      r.remaining = r.period != 0 ? uint32_t{r.start_delay} * r.period : r.start_delay + 1u;
    } else {
      r.flags |= kRecorderRecording;
    }
    if (r.period != 0) r.last_sample = now;
    r.flags |= kRecorderStarted;
  }
  r.start_last = v;
}

// With a period the delay runs down by the time since the time noted in the
// last-sample field (the trigger's time, then each cycle's), so recording
// starts in the first cycle at least delay x period after the trigger.
void StartDelay(SignalRecorder& r, uint32_t now) {
  if (Has(r, kRecorderRecording) || r.remaining == 0) return;
  if (r.period == 0) {
    --r.remaining;
  } else {
    const uint32_t elapsed = Since(r.last_sample, now);
    r.remaining = elapsed >= r.remaining ? 0 : r.remaining - elapsed;
    r.last_sample = now;
  }
  if (r.remaining == 0) r.flags |= kRecorderRecording;
}

uint8_t SampleByte(Vmdb* vmdb, const SignalRecorder& r) {
  uint8_t sample = 0;
  for (uint32_t k = 0; k < kRecorderSignals && r.signals[k] != 0; ++k) {
    if (BoolValue(vmdb, r.signals[k]) != 0) sample |= static_cast<uint8_t>(1u << k);
  }
  return sample;
}

// Takes the cycle's sample when one is due; gives the milliseconds since the
// previous sample with a period (1 without), 0 when none was taken.
uint32_t TakeSample(Vmdb* vmdb, SignalRecorder& r, uint32_t now) {
  uint32_t taken = 1;
  if (r.period != 0) {
    taken = Since(r.last_sample, now);
    if (taken < r.period) return 0;
    r.last_sample = now;
  } else {
    ++r.last_sample;
  }
  if (++r.count_low == 0) ++r.count_high;
  // A damaged fill position starts the buffer again rather than write past it.
  if (r.fill >= kRecorderSamples) r.fill = 0;
  r.samples[r.fill++] = SampleByte(vmdb, r);
  if (r.fill == kRecorderSamples) {
    r.flags |= kRecorderFilled;
    if (Has(r, kRecorderStopWhenFull)) {
      EndRecording(r, false);
    } else {
      r.fill = 0;
    }
  }
  return taken;
}

// With a period the stop delay runs down by the time between samples (the
// last-sample field is the time of the latest sample), so recording stops
// after the first sample taken at least delay x period after the trigger.
void StopStep(Vmdb* vmdb, SignalRecorder& r, uint32_t now, uint32_t sampled) {
  if (r.remaining != 0) {
    if (r.period == 0) {
      --r.remaining;
    } else {
      r.remaining = sampled >= r.remaining ? 0 : r.remaining - sampled;
    }
    if (r.remaining == 0) EndRecording(r, true);
    return;
  }
  if (r.stop_trigger == 0) return;
  const uint8_t w = BoolValue(vmdb, r.stop_trigger);
  if (Fires(r, w, r.stop_last, kRecorderStopFalling)) {
    if (r.stop_delay != 0) {
      r.remaining = r.period != 0 ? uint32_t{r.stop_delay} * r.period : r.stop_delay;
    } else {
      EndRecording(r, true);
    }
    if (r.period != 0) r.last_sample = now;
  }
  r.stop_last = w;
}

}  // namespace

SignalRecorder* GetSignalRecorder(Vmdb* vmdb) {
  return vmdb != nullptr ? VmdbTableAs<SignalRecorder>(vmdb, kTableSignalRecorder) : nullptr;
}

int ConfigureSignalRecorder(Vmdb* vmdb, const uint8_t* words) {
  SignalRecorder* recorder = GetSignalRecorder(vmdb);
  if (recorder == nullptr) return 0;
  SignalRecorder& r = *recorder;
  std::memset(static_cast<void*>(&r), 0, sizeof r);
  if (words == nullptr) return 0;
  auto word = [words](uint32_t k) { return LoadU16(words + 2 * k); };
  r.flags = word(kWordFlags) & static_cast<uint16_t>(~kStateFlags);
  r.period = uint32_t{word(kWordPeriodHigh)} << 16 | word(kWordPeriodLow);
  r.start_trigger = Known(vmdb, word(kWordStartTrigger));
  r.stop_trigger = Known(vmdb, word(kWordStopTrigger));
  r.start_delay = word(kWordStartDelay);
  r.stop_delay = word(kWordStopDelay);
  const uint32_t count = word(kWordCount);
  for (uint32_t k = 0; k < count && k < kRecorderSignals; ++k) r.signals[k] = Known(vmdb, word(kWordSignals + k));
  if (r.start_trigger != 0) r.start_last = BoolValue(vmdb, r.start_trigger);
  if (r.stop_trigger != 0) r.stop_last = BoolValue(vmdb, r.stop_trigger);
  if (Has(r, kRecorderConfigured) && Has(r, kRecorderStartAtOnce)) r.flags |= kRecorderRecording | kRecorderStarted;
  if (r.period != 0) r.last_sample = Now(vmdb);
  return 0;
}

void TriggerSignalRecorder(Vmdb* vmdb, bool on) {
  SignalRecorder* recorder = GetSignalRecorder(vmdb);
  if (recorder == nullptr || !Has(*recorder, kRecorderConfigured)) return;
  SignalRecorder& r = *recorder;
  if (on && !Has(r, kRecorderStarted)) {
    r.flags |= kRecorderRecording | kRecorderStarted;
    if (r.period != 0) r.last_sample = Now(vmdb);
  } else if (!on && Has(r, kRecorderRecording)) {
    EndRecording(r, true);
  }
}

void SampleSignalRecorder(Vmdb* vmdb) {
  SignalRecorder* recorder = GetSignalRecorder(vmdb);
  if (recorder == nullptr || !Has(*recorder, kRecorderConfigured)) return;
  SignalRecorder& r = *recorder;
  const uint32_t now = Now(vmdb);
  StartTrigger(vmdb, r, now);
  StartDelay(r, now);
  if (!Has(r, kRecorderRecording)) return;
  const uint32_t sampled = TakeSample(vmdb, r, now);
  if (Has(r, kRecorderRecording)) StopStep(vmdb, r, now, sampled);
}

bool ExportRecorderSettings(Vmdb* vmdb, uint8_t* out) {
  const SignalRecorder* r = GetSignalRecorder(vmdb);
  if (r == nullptr) return false;
  StoreBe16(out, kRecorderSettingsSize - 2);
  StoreBe16(out + 2, r->flags);
  StoreBe32(out + 4, r->period);
  StoreBe16(out + 8, r->start_delay);
  StoreBe16(out + 10, r->stop_delay);
  StoreBe16(out + 12, r->start_trigger);
  StoreBe16(out + 14, r->stop_trigger);
  for (uint32_t k = 0; k < kRecorderSignals; ++k) StoreBe16(out + 16 + 2 * k, r->signals[k]);
  return true;
}

bool ExportRecorderSamples(Vmdb* vmdb, uint8_t* out) {
  SignalRecorder* r = GetSignalRecorder(vmdb);
  if (r == nullptr) return false;
  if (Has(*r, kRecorderRecording)) Stamp(*r);
  StoreBe16(out, kRecorderSamplesSize - 2);
  StoreBe32(out + 2, r->count_high);
  StoreBe32(out + 6, r->count_low);
  StoreBe16(out + 10, r->flags);
  StoreBe16(out + 12, r->fill);
  StoreBe32(out + 14, r->date);
  StoreBe32(out + 18, r->time_of_day);
  std::memcpy(out + 22, r->samples, kRecorderSamples);
  return true;
}

}  // namespace velmora
