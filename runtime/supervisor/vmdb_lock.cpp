#include "supervisor/vmdb_lock.h"

#include <mutex>

#include "foundation/os_clock.h"
#include "foundation/os_thread.h"

namespace velmora {
namespace {
std::mutex vmdb_lock;
}

bool TakeVmdbLock() {
  const uint32_t t0 = TickMs();
  for (;;) {
    if (TickMs() - t0 >= kVmdbLockWaitMs) return false;
    if (vmdb_lock.try_lock()) return true;
    SleepMs(1);
  }
}

void ReleaseVmdbLock() { vmdb_lock.unlock(); }

}  // namespace velmora
