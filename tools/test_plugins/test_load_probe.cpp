// Test plug-in that keeps the name the loader gave it while its constructors
// ran: the name a debugger that watches the loads reads, and opens in its
// own process. Built a second time (TEST_LOAD_PROBE_NEEDS) needing a library
// of its own, which the loader looks for itself: a test lays a FIFO where it
// looks, and the load then waits inside the loader, holding its locks, as a
// read of a network file system that no longer answers would.
#include <dlfcn.h>

#include <cstring>

#define EXPORT extern "C" __attribute__((visibility("default")))

#ifdef TEST_LOAD_PROBE_NEEDS
EXPORT int velmora_test_needed();
#endif

namespace {

char name_at_load[4096];

__attribute__((constructor)) void Loaded() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&Loaded), &info) != 0 && info.dli_fname != nullptr) {
    std::strncpy(name_at_load, info.dli_fname, sizeof name_at_load - 1);
  }
}

}  // namespace

EXPORT const char* velmora_test_name_at_load() {
#ifdef TEST_LOAD_PROBE_NEEDS
  velmora_test_needed();
#endif
  return name_at_load;
}
