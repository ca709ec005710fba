#include "vm/program_interrupt.h"

namespace velmora {
namespace {

std::atomic<uint32_t> interrupts{0};
std::atomic<uint32_t> watches{0};
std::atomic<uint32_t> passes{0};
std::atomic<const char*> reason{""};

void Raise(std::atomic<uint32_t>& requests) {
  // The kind first: a runner that sees the joint count finds it raised.
  requests.fetch_add(1);
  vm_detail::program_requests.fetch_add(1);
}

// One request fewer; nothing when none is up.
void Lower(std::atomic<uint32_t>& requests) {
  uint32_t raised = requests.load();
  while (raised != 0 && !requests.compare_exchange_weak(raised, raised - 1)) {
  }
  if (raised != 0) vm_detail::program_requests.fetch_sub(1);
}

}  // namespace

void RaiseProgramInterrupt(const char* why) {
  reason.store(why != nullptr ? why : "");
  Raise(interrupts);
}

void ClearProgramInterrupt() { Lower(interrupts); }

bool ProgramInterruptRaised() { return interrupts.load() != 0; }

void WatchProgramPasses() { Raise(watches); }

void EndProgramPassWatch() { Lower(watches); }

uint32_t ProgramPasses() { return passes.load(); }

bool ProgramPassEnds() {
  passes.fetch_add(1, std::memory_order_relaxed);
  return interrupts.load(std::memory_order_relaxed) != 0;
}

const char* ProgramInterruptReason() { return reason.load(); }

}  // namespace velmora
