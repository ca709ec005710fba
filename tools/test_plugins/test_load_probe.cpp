// Test plug-in that keeps the name the loader gave it while its constructors
// ran: the name a debugger that watches the loads reads, and opens in its
// own process. Built a second time (TEST_LOAD_PROBE_STALLS) as a library
// whose constructor never returns, so that the loader's lock stays held for
// good, as a plug-in's constructor, a read that hangs on a network file
// system or an open that waits on a FIFO holds it.
#include <dlfcn.h>
#include <unistd.h>

#include <cstring>

#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {

char name_at_load[4096];

__attribute__((constructor)) void Loaded() {
#ifdef TEST_LOAD_PROBE_STALLS
  // Straight to the descriptor: the program's console may be what waits.
  static const char kHolding[] = "Fb_Stalled: holding the loader\n";
  if (write(STDERR_FILENO, kHolding, sizeof kHolding - 1) < 0) return;
  for (;;) pause();
#else
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&Loaded), &info) != 0 && info.dli_fname != nullptr) {
    std::strncpy(name_at_load, info.dli_fname, sizeof name_at_load - 1);
  }
#endif
}

}  // namespace

EXPORT const char* velmora_test_name_at_load() { return name_at_load; }
