// A module library for the registry's cases: the model names MODELS at the
// version VERSION; its modules carry LIBRARY_TAG as their address, so a test
// tells which library made one. Built without _CreateModule when NO_CREATE
// is defined; with TRACES, its modules trace their Init through the
// library's own trace sink.
#include "remote_module.h"
#ifdef TRACES
#include "common/driver_trace.h"
#endif

namespace {

using velmora::modules::CommandList;
using velmora::modules::RemoteModule;
using velmora::modules::ScanSettings;

class TaggedModule final : public RemoteModule {
 public:
  TaggedModule() { settings_.address.store(LIBRARY_TAG); }
  bool Init(velmora::Vmdb*, void*, int32_t, int32_t) override {
#ifdef TRACES
    velmora::vada::DriverTracePrintf("Module of library %d: 100%% initialised", LIBRARY_TAG);
#endif
    return true;
  }
  void Release() override { delete this; }
  ScanSettings* GetScanSettings() override { return &settings_; }
  bool IsDue() override { return false; }
  void BuildCommands(CommandList*) override {}
  void Exchange() override {}

 private:
  ~TaggedModule() = default;
  ScanSettings settings_;
};

const char* const kNames[] = {MODELS};

}  // namespace

extern "C" __attribute__((visibility("default"))) const char* const* TestGetName(int* count) __asm__("_GetName");
extern "C" const char* const* TestGetName(int* count) {
  *count = static_cast<int>(sizeof kNames / sizeof kNames[0]);
  return kNames;
}
extern "C" __attribute__((visibility("default"))) const char* TestGetVersion() __asm__("_GetVersion");
extern "C" const char* TestGetVersion() { return VERSION; }
#ifndef NO_CREATE
extern "C" __attribute__((visibility("default"))) RemoteModule* TestCreateModule() __asm__("_CreateModule");
extern "C" RemoteModule* TestCreateModule() { return new TaggedModule; }
#endif
