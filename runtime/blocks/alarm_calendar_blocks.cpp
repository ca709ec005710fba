// Alarms with acknowledgement and the date and time blocks. DTAT compares
// with the controller's clock; DTEVERY measures elapsed cycle time.
#include <cstdint>
#include <cstring>

#include "blocks/block_families.h"
#include "foundation/date_time.h"

namespace velmora {
namespace {

enum AlarmState : uint8_t { kIdle = 0, kAlarm = 1, kAcknowledged = 2 };

// A state no transition leads to (a damaged saved block) counts as idle, so
// the condition still raises the alarm.
uint8_t& AlarmStateOf(BlockCall& c) {
  uint8_t& state = c.Instance<uint8_t>();
  if (state > kAcknowledged) state = kIdle;
  return state;
}

void AlarmOutputs(BlockCall& c, int out, uint8_t state) {
  c.params.SetBool(out, state == kAlarm);
  c.params.SetBool(out + 1, state == kAcknowledged);
}

// 0 in condition; 1 in acknowledge; 2 in release; 3 out active; 4 out
// acknowledged. Returns to idle only when released after the condition went.
void AlarmM(BlockCall& c) {
  uint8_t& state = AlarmStateOf(c);
  const bool condition = c.params.Bool(0);
  if (state == kIdle) {
    if (condition) state = kAlarm;
  } else if (state == kAlarm) {
    if (c.params.Bool(1)) state = kAcknowledged;
  } else if (!condition && c.params.Bool(2)) {
    state = kIdle;
  }
  AlarmOutputs(c, 3, state);
}

// 0 in condition; 1 in acknowledge; 2 out active; 3 out acknowledged.
// Returns to idle by itself once acknowledged and the condition has gone.
void AlarmA(BlockCall& c) {
  uint8_t& state = AlarmStateOf(c);
  const bool condition = c.params.Bool(0);
  if (state == kIdle) {
    if (condition) state = kAlarm;
  } else if (state == kAlarm) {
    if (c.params.Bool(1)) state = condition ? kAcknowledged : kIdle;
  } else if (!condition) {
    state = kIdle;
  }
  AlarmOutputs(c, 2, state);
}

struct DtatInstance {
  uint32_t date;         // EncodedDate
  uint32_t time_of_day;  // ms
  uint8_t pulse;
  uint8_t reached;
  uint8_t loaded;
  uint8_t spare;
};
static_assert(sizeof(DtatInstance) == 12);

// The part of today's date the target compares with: a target year of 0
// ignores the year, with a month of 0 also the month, with a day of 0 the
// whole date.
uint32_t ComparedDate(uint32_t target, uint32_t today) {
  if ((target >> 16) != 0) return today;
  if (((target >> 8) & 0xFF) != 0) return today & 0xFFFF;
  if ((target & 0xFF) != 0) return today & 0xFF;
  return 0;
}

// 0 in year; 1 in month; 2 in day; 3 in time of day; 4 in load; 5 out pulse;
// 6 out reached. Fires once, at the first execution at or after the target
// date and time of day, then stays reached until load.
void Dtat(BlockCall& c) {
  DtatInstance& d = c.Instance<DtatInstance>();
  if (d.loaded == 0 || c.params.Bool(4)) {
    d.date = static_cast<uint32_t>(c.params.Dint(0)) << 16 | (static_cast<uint32_t>(c.params.Dint(1)) & 0xFF) << 8 |
             (static_cast<uint32_t>(c.params.Dint(2)) & 0xFF);
    d.time_of_day = c.params.Time(3);
    d.loaded = 1;
    d.pulse = 0;
    d.reached = 0;
  } else if (d.reached != 0) {
    d.pulse = 0;
  } else if (ComparedDate(d.date, CurrentDate()) >= d.date && CurrentTimeOfDay() >= d.time_of_day) {
    d.pulse = 1;
    d.reached = 1;
  }
  c.params.SetBool(5, d.pulse != 0);
  c.params.SetBool(6, d.reached != 0);
}

struct DteveryInstance {
  uint32_t days;
  uint32_t accumulated;  // ms, at most a day
  uint32_t reference;
  uint8_t pulse;
};
static_assert(sizeof(DteveryInstance) == 16);

// 0 in run; 1 in days; 2 in time; 3 out pulse. Pulses at once when run turns
// TRUE, then every days x 86400000 ms + time, counted from the previous pulse.
void Dtevery(BlockCall& c) {
  DteveryInstance& d = c.Instance<DteveryInstance>();
  const uint32_t now = c.Now();
  if (!c.params.Bool(0)) {
    std::memset(&d, 0, sizeof d);
  } else if (d.reference == 0) {
    d.reference = now;
    d.pulse = 1;
  } else if (d.pulse != 0) {
    d.pulse = 0;
  } else {
    uint64_t accumulated = uint64_t{d.accumulated} + ElapsedMsFromTo(d.reference, now);
    while (accumulated > kDayMs) {
      ++d.days;
      accumulated -= kDayMs;
    }
    d.accumulated = static_cast<uint32_t>(accumulated);
    if (int64_t{d.days} >= c.params.Dint(1) && d.accumulated >= c.params.Time(2)) {
      d.days = 0;
      d.accumulated = 0;
      d.pulse = 1;
    }
    d.reference = now;
  }
  c.params.SetBool(3, d.pulse != 0);
}

// A block that is not running keeps its zero stamp, so its first pulse still
// comes at once when run turns TRUE.
void RestampDtevery(BlockCall& c) {
  DteveryInstance& d = c.Instance<DteveryInstance>();
  if (d.reference != 0) d.reference = c.Now();
}

// 0 in local time (TRUE) or UTC; 1 out year; 2 out month; 3 out day; 4 out
// hour; 5 out minute; 6 out second; 7 out millisecond; 8 out time of day;
// 9 out flag.
void DtCurDateTime(BlockCall& c) {
  uint32_t date = 0;
  uint32_t t = 0;
  uint8_t flag = 0;
  CurrentDateTime(c.params.Bool(0) ? 1 : 0, &date, &t, &flag);
  const BlockParams& p = c.params;
  p.SetDint(1, static_cast<int32_t>(date >> 16));
  p.SetDint(2, static_cast<int32_t>((date >> 8) & 0xFF));
  p.SetDint(3, static_cast<int32_t>(date & 0xFF));
  p.SetDint(4, static_cast<int32_t>(t / 3600000));
  p.SetDint(5, static_cast<int32_t>(t / 60000 % 60));
  p.SetDint(6, static_cast<int32_t>(t / 1000 % 60));
  p.SetDint(7, static_cast<int32_t>(t % 1000));
  p.SetTime(8, t);
  p.SetBool(9, flag != 0);
}

constexpr BlockDef kBlocks[] = {
    {.name = "DTAT", .class_code = 29, .instance_bytes = 12, .execute = Dtat},
    {.name = "DTEVERY", .class_code = 30, .instance_bytes = 16, .execute = Dtevery, .hot_restart = RestampDtevery},
    {.name = "ALARM_M", .class_code = 33, .instance_bytes = 1, .execute = AlarmM},
    {.name = "ALARM_A", .class_code = 34, .instance_bytes = 1, .execute = AlarmA},
    {.name = "DTCURDATETIME", .class_code = 46, .instance_bytes = 0, .generic = true, .execute = DtCurDateTime},
};

}  // namespace

BlockFamily AlarmCalendarBlocks() { return kBlocks; }

}  // namespace velmora
