// The library the second build of the load probe needs (test_load_probe.cpp).
#define EXPORT extern "C" __attribute__((visibility("default")))

EXPORT int velmora_test_needed() { return 1; }
