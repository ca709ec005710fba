#include "vm/program_interrupt.h"

namespace velmora {

void RaiseProgramInterrupt() { vm_detail::program_interrupts.fetch_add(1); }

void ClearProgramInterrupt() {
  uint32_t raised = vm_detail::program_interrupts.load();
  while (raised != 0 && !vm_detail::program_interrupts.compare_exchange_weak(raised, raised - 1)) {
  }
}

}  // namespace velmora
