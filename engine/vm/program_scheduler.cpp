/*
 * Runs the programs of a VMDB in cycles: it walks the program table or a program list, hands each
 * program that may run to RunProgram, and goes on only while the result is 1. Another result ends
 * the walk and leaves the call stack in place for a later cycle. Program flags, breakpoints, the
 * held program and the call stack all live in the VMDB, so nothing is kept here between calls.
 * Table entries start at 1; number 0 means the queued system program and also ends a program list.
 * Call stack entry 0 names the program that owns the stack, and that is how a stopped program gets
 * its own stack back.
 */
#include "vm/program_scheduler.h"

#include <cstring>
#include <vector>

#include "foundation/byte_order.h"
#include "foundation/error_queue.h"
#include "foundation/vmdb.h"
#include "vm/interpreter.h"
#include "vm/program_check.h"

namespace velmora {
namespace {

constexpr uint32_t kOptionRestartList = 0x02;
constexpr uint32_t kOptionFirstCycle = kOptionOnlineChange;  // the first pass after an online change
// Bounds the loop in TestBreakpoint, so it must not exceed the length of the breakpoint array in
// the status.
constexpr int kBreakpointCount = 16;

struct Programs {
  ProgramEntry* entries = nullptr;
  uint32_t count = 0;  // highest valid index
};

// The used count of this table is its highest index, so the last usable one is one less than the
// entries that fit. With room for 8 entries and a used count of 8, the count becomes 7.
Programs ProgramsOf(Vmdb* vmdb) {
  Programs p;
  p.entries = VmdbTableAs<ProgramEntry>(vmdb, kTablePrograms);
  if (p.entries == nullptr) return p;
  const uint64_t fit = VmdbTableBytes(vmdb, kTablePrograms) / sizeof(ProgramEntry);
  p.count = vmdb->tables[kTablePrograms].used;
  if (p.count >= fit) p.count = static_cast<uint32_t>(fit - 1);
  return p;
}

// The entries from 0 up to and including the depth are live, and a depth of 0 means an empty
// stack. A copy of the stack therefore takes depth + 1 entries.
struct CallStack {
  CallStackEntry* entries = nullptr;
  uint32_t capacity = 0;
  uint16_t* depth = nullptr;
};

CallStack CallStackOf(Vmdb* vmdb) {
  CallStack s;
  s.entries = VmdbTableAs<CallStackEntry>(vmdb, kTableCallStack);
  if (s.entries == nullptr) return s;
  const uint64_t fit = VmdbTableBytes(vmdb, kTableCallStack) / sizeof(CallStackEntry);
  s.capacity = vmdb->tables[kTableCallStack].capacity;
  if (s.capacity > fit) s.capacity = static_cast<uint32_t>(fit);
  // Points at the live counter in the table, not at a copy: writing through it changes the depth
  // for everyone who uses this VMDB.
  s.depth = &vmdb->tables[kTableCallStack].used;
  return s;
}

bool Runnable(uint16_t flags) {
  return (flags & (kProgramActive | kProgramStarted)) != 0 && (flags & kProgramSuspended) == 0;
}

bool Running(const VmdbStatus* status) { return (status->flags & (kStatusRunning | kStatusOnePass)) != 0; }

uint8_t RunIndexed(Vmdb* vmdb, VmdbStatus* status, const Programs& programs, uint16_t index) {
  const uint8_t* code = CodeAt(vmdb, programs.entries[index].code, 2);
  // Reports 1, the result that lets the caller go on with the next program.
  if (code == nullptr) return 1;  // a program without code has nothing to run
  return RunProgram(vmdb, status, code, programs.entries[index].word2, index);
}

bool AnyBreakpoint(const VmdbStatus* status) {
  for (const VmdbBreakpoint& b : status->breakpoints) {
    if (b.kind != kBreakpointFree) return true;
  }
  return false;
}

void MarkBreakpoints(VmdbStatus* status) {
  // TestBreakpoint returns early on this flag, so it must be recomputed after each change of the
  // breakpoint list.
  if (AnyBreakpoint(status)) status->flags |= kStatusBreakpoints;
  else status->flags &= static_cast<uint16_t>(~kStatusBreakpoints);
}

}  // namespace

// Overwrites the whole flag word, so a suspension or a call-path mark is lost too. Kind 1 begins
// as started, kinds 2 and 3 begin idle, and other kinds begin active.
void InitProgramStates(Vmdb* vmdb) {
  const Programs programs = ProgramsOf(vmdb);
  for (uint32_t i = 1; i <= programs.count; ++i) {
    ProgramEntry& p = programs.entries[i];
    p.flags = p.kind == 1 ? kProgramStarted : (p.kind == 2 || p.kind == 3) ? 0 : kProgramActive;
  }
}

// Unlike InitProgramStates, this leaves kinds 1 and 2 exactly as they are, so a started program
// stays started and a suspended one stays suspended. The other kinds get their initial flags
// again.
void KeepProgramStates(Vmdb* vmdb) {
  const Programs programs = ProgramsOf(vmdb);
  for (uint32_t i = 1; i <= programs.count; ++i) {
    ProgramEntry& p = programs.entries[i];
    if (p.kind == 1 || p.kind == 2) continue;
    p.flags = p.kind == 3 ? 0 : kProgramActive;
  }
}

uint8_t RunAllPrograms(Vmdb* vmdb) {
  VmdbStatus* status = GetVmdbStatus(vmdb);
  const Programs programs = ProgramsOf(vmdb);
  const CallStack stack = CallStackOf(vmdb);
  if (status == nullptr || stack.entries == nullptr) return 0;
  uint8_t result = 1;
  if (Running(status)) {
    // A stack left by a program stopped at a breakpoint belongs to that
    // program alone: programs before it run with an empty stack, and it gets
    // its own back when its turn comes.
    std::vector<CallStackEntry> parked;
    // The running state is tested again before each program, because one that has just run may
    // have changed the status flags.
    for (uint32_t i = 1; i <= programs.count && result == 1; ++i) {
      if (!Running(status)) break;
      const uint16_t index = static_cast<uint16_t>(i);
      if (!Runnable(programs.entries[i].flags)) continue;
      // The depth must be below the capacity, or the copy of depth + 1 entries would read past the
      // table. With depth 2, three entries are parked, and putting them back sets the depth to 3 -
      // 1 = 2.
      if (*stack.depth != 0 && *stack.depth < stack.capacity && stack.entries[0].program != index) {
        parked.assign(stack.entries, stack.entries + *stack.depth + 1);
        *stack.depth = 0;
      }
      if (!parked.empty() && parked[0].program == index) {
        std::memcpy(stack.entries, parked.data(), parked.size() * sizeof(CallStackEntry));
        *stack.depth = static_cast<uint16_t>(parked.size() - 1);
        parked.clear();
      }
      result = RunIndexed(vmdb, status, programs, index);
      // A program that ended or waited inside a call leaves its depth behind
      // (a wait has saved its stack): the next program starts with none.
      if (result == 1) *stack.depth = 0;
    }
    // The owner's turn never came, for example because it is no longer runnable, so its stack goes
    // back for a later cycle. After another result the table holds the stack of the program that
    // has just stopped, which must not be overwritten.
    if (!parked.empty() && result == 1) {
      std::memcpy(stack.entries, parked.data(), parked.size() * sizeof(CallStackEntry));
      *stack.depth = static_cast<uint16_t>(parked.size() - 1);
    }
    ++status->cycle_count;
  }
  status->options &= ~kOptionFirstCycle;
  status->flags &= static_cast<uint16_t>(~kStatusOnePass);
  // The queued program runs even when the application is stopped, and its result replaces that of
  // the cycle.
  if (status->system_program_queued != 0) {
    result = RunQueuedProgram(vmdb);
  }
  return result;
}

// Runs a list of 16-bit program numbers in the code image, ended by 0. A cyclic value of 0 runs it
// whatever the running state; 1 requires the running state, counts the cycle and clears the
// first-cycle and one-pass marks.
void RunProgramList(Vmdb* vmdb, const ProgramListEntry* list, uint8_t cyclic) {
  VmdbStatus* status = GetVmdbStatus(vmdb);
  const Programs programs = ProgramsOf(vmdb);
  const CallStack stack = CallStackOf(vmdb);
  if (status == nullptr || stack.entries == nullptr || list == nullptr) return;
  if (cyclic == 0 || Running(status)) {
    const uint8_t* indexes = CodeAt(vmdb, list->indexes, 2);
    // A word outside the image reads as 0, so a list without an end mark stops at the edge of the
    // image.
    auto at = [&](uint32_t i) -> uint16_t {
      const uint8_t* word = indexes != nullptr ? CodeAt(vmdb, list->indexes + 2 * i, 2) : nullptr;
      return word != nullptr ? LoadU16(word) : 0;
    };
    uint32_t first = 0;
    bool runs = true;
    if (status->held_program != 0) {
      // A restart gives up the held position: the stack is emptied, the resume point cleared, and
      // the list starts from its first entry.
      if ((status->options & kOptionRestartList) != 0) {
        const uint16_t held = status->held_program;
        *stack.depth = 0;
        if (held <= programs.count) programs.entries[held].resume = 0;
        status->held_program = status->held_position = status->held_word3 = 0;
      } else {
        // When a call stack exists, the list is searched for the program at its bottom, as the
        // held one may have been called from there. For the list 4, 7, 9, 0 with 7 wanted, first
        // becomes 1 and program 4 is not run again. A wanted program that is not in the list means
        // that nothing runs.
        const uint16_t wanted = *stack.depth != 0 ? stack.entries[0].program : status->held_program;
        runs = false;
        for (uint32_t i = 0; at(i) != 0; ++i) {
          if (at(i) == wanted) {
            first = i;
            runs = true;
            break;
          }
        }
      }
    }
    uint8_t result = 1;
    for (uint32_t i = first; runs && result == 1; ++i) {
      const uint16_t index = at(i);
      if (index == 0) break;
      // While a program is held, the stack is its own and must reach it untouched.
      if (status->held_program == 0) *stack.depth = 0;
      if (cyclic == 1 && !Running(status)) break;
      if (index > programs.count || !Runnable(programs.entries[index].flags)) continue;
      result = RunIndexed(vmdb, status, programs, index);
    }
    // A pass that leaves a program held is not complete and does not count as a cycle.
    if (cyclic == 1 && status->held_program == 0) ++status->cycle_count;
  }
  if (cyclic == 1) {
    status->options &= ~kOptionFirstCycle;
    status->flags &= static_cast<uint16_t>(~kStatusOnePass);
  }
}

uint8_t RunQueuedProgram(Vmdb* vmdb) {
  VmdbStatus* status = GetVmdbStatus(vmdb);
  if (status == nullptr || status->system_program_queued == 0) return 1;
  // The system program arrives over the network: it runs only when it passes
  // the same check as the application's programs.
  const uint8_t* code = VmdbTableData(vmdb, kTableSystemProgram);
  const uint64_t size = VmdbTableBytes(vmdb, kTableSystemProgram);
  uint8_t result = 1;
  if (code != nullptr) {
    // A failed check posts an error with the failing position but still returns 1, so the caller's
    // cycle does not count as stopped.
    const ProgramCheckResult check =
        CheckProgramCode(code, static_cast<uint32_t>(size), 0, ProgramCheckLimitsOf(vmdb));
    if (check.ok()) result = RunProgram(vmdb, status, code, 0, 0);
    else PostEngineError(vmdb, kVmErrorUnsupportedInstruction, 0, MakeErrorPosition(0, check.position));
  }
  // Cleared whether the program ran, failed the check or had no data, so one request is served
  // once.
  status->system_program_queued = 0;
  return result;
}

// Runs a program on behalf of another one. The call-path flag is set for the length of the run, so
// a call to a program whose earlier call has not returned posts a recursion error and gives 0.
uint8_t CallProgram(Vmdb* vmdb, uint16_t program) {
  VmdbStatus* status = GetVmdbStatus(vmdb);
  const Programs programs = ProgramsOf(vmdb);
  if (status == nullptr || program == 0 || program > programs.count) return 0;
  ProgramEntry& entry = programs.entries[program];
  if ((entry.flags & kProgramOnCallPath) != 0) {
    PostEngineError(vmdb, kVmErrorRecursiveCall, program, 0);
    return 0;
  }
  if (!Running(status)) return 0;
  entry.flags |= kProgramOnCallPath;
  const uint8_t result = RunIndexed(vmdb, status, programs, program);
  // Clears this one bit only, so that other flags changed during the run survive.
  entry.flags &= static_cast<uint16_t>(~kProgramOnCallPath);
  return result;
}

// Program 0 with the free kind deletes all breakpoints; another program with the free kind deletes
// the one at that position. A new breakpoint takes the first free slot and is silently dropped
// when none is left.
void SetBreakpoint(Vmdb* vmdb, int16_t program, int16_t position, int16_t kind) {
  VmdbStatus* status = GetVmdbStatus(vmdb);
  if (status == nullptr) return;
  if (program == 0 && kind == kBreakpointFree) {
    std::memset(status->breakpoints, 0, sizeof status->breakpoints);
    status->flags &= static_cast<uint16_t>(~kStatusBreakpoints);
    return;
  }
  VmdbBreakpoint* slot = nullptr;
  for (VmdbBreakpoint& b : status->breakpoints) {
    if (b.kind != kBreakpointFree && b.program == program && b.position == position) {
      slot = &b;
      break;
    }
  }
  if (slot == nullptr) {
    for (VmdbBreakpoint& b : status->breakpoints) {
      if (b.kind == kBreakpointFree) {
        slot = &b;
        break;
      }
    }
  }
  if (slot == nullptr) return;
  // A one-shot breakpoint does not replace one that already stands at the same place, which would
  // otherwise vanish after the first hit.
  if (kind == kBreakpointOneShot && slot->kind != kBreakpointFree) return;
  *slot = kind == kBreakpointFree ? VmdbBreakpoint{} : VmdbBreakpoint{program, position, kind, 0};
  MarkBreakpoints(status);
}

// Returns 1 when the program is to stop here. Program -1 in a breakpoint matches every program and
// compares its position with the statement number instead.
uint8_t TestBreakpoint(Vmdb* vmdb, int16_t program, int16_t position, int16_t statement) {
  VmdbStatus* status = GetVmdbStatus(vmdb);
  if (status == nullptr || (status->flags & kStatusBreakpoints) == 0) return 0;
  bool stop = false;
  bool freed = false;
  for (int i = 0; i < kBreakpointCount && !stop; ++i) {
    VmdbBreakpoint& b = status->breakpoints[i];
    if (b.kind == kBreakpointFree) continue;
    const bool exact = b.program == program && b.position == position;
    const bool any = b.program == -1 && b.position == statement;
    if (b.kind == kBreakpointOneShot) {
      // A one-shot breakpoint with position 0 stops at the first test made in its program,
      // wherever that is.
      if ((b.program == program && (b.position == position || b.position == 0)) || any) {
        b = VmdbBreakpoint{};
        freed = stop = true;
      }
    } else if (b.kind == kBreakpointTrace) {
      if (exact || any) {
        // A trace point reports and lets the search go on, so a stop in a later slot still takes
        // effect. Position 0x20 in program 3 is posted as 0x00200003; the 16-bit casts keep a
        // program of -1 from spreading its sign into the position half.
        PostEngineError(vmdb, kVmErrorTracePoint, 0,
                        static_cast<uint32_t>(static_cast<uint16_t>(b.position)) << 16 |
                            static_cast<uint16_t>(b.program));
      }
    } else if (exact || any) {
      stop = true;
    }
  }
  if (freed) MarkBreakpoints(status);
  return stop ? 1 : 0;
}

// Copies the live stack into the owner's save area, which is a range of the same table. With depth
// 2 and save area 10, entries 0 to 2 go to 10 to 12 and the saved depth becomes 3. The live depth
// stays as it is; resetting it is left to the caller.
void SaveCallStack(Vmdb* vmdb, uint16_t /*program*/) {
  const CallStack stack = CallStackOf(vmdb);
  const Programs programs = ProgramsOf(vmdb);
  if (stack.entries == nullptr || *stack.depth == 0 || *stack.depth >= stack.capacity) return;
  const uint16_t owner = stack.entries[0].program;
  if (owner == 0 || owner > programs.count) return;
  ProgramEntry& entry = programs.entries[owner];
  const uint32_t count = uint32_t{*stack.depth} + 1;
  // The area must hold the whole stack and stay clear of the active one.
  if (entry.save_area == 0 || entry.save_area < count || uint32_t{entry.save_area} + count > stack.capacity) {
    // Without this, a later restore would bring back the stack of an earlier save.
    entry.saved_depth = 0;
    return;
  }
  std::memmove(stack.entries + entry.save_area, stack.entries, count * sizeof(CallStackEntry));
  entry.saved_depth = static_cast<uint16_t>(count);
}

// Counterpart of SaveCallStack; it does nothing while a stack is in use, so a live one is never
// overwritten.
void RestoreCallStack(Vmdb* vmdb, uint16_t program) {
  const CallStack stack = CallStackOf(vmdb);
  const Programs programs = ProgramsOf(vmdb);
  if (stack.entries == nullptr || *stack.depth != 0 || program == 0 || program > programs.count) return;
  ProgramEntry& entry = programs.entries[program];
  const uint32_t saved = entry.saved_depth;
  if (entry.save_area == 0 || saved == 0) return;
  // A saved stack is used up by one restore, even when the range check below refuses it.
  entry.saved_depth = 0;
  if (uint32_t{entry.save_area} + saved > stack.capacity || saved > stack.capacity) return;
  std::memmove(stack.entries, stack.entries + entry.save_area, saved * sizeof(CallStackEntry));
  *stack.depth = static_cast<uint16_t>(saved - 1);
}

// Busy means that a breakpoint is set, a program is held, or some program has a resume point from
// which it would go on.
uint8_t ProgramsBusy(Vmdb* vmdb) {
  VmdbStatus* status = GetVmdbStatus(vmdb);
  if (status == nullptr) return 0;
  if ((status->flags & (kStatusBreakpoints | kStatusHeld)) != 0) return 1;
  const Programs programs = ProgramsOf(vmdb);
  for (uint32_t i = 1; i <= programs.count; ++i) {
    if (programs.entries[i].resume != 0) return 1;
  }
  return 0;
}

}  // namespace velmora
