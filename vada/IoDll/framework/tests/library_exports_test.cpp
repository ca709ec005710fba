// The exports of a module library built from a descriptor, loaded as the
// serial driver loads them.
#include <dlfcn.h>

#include <gtest/gtest.h>

#include <string>

#include "foundation/trace_print.h"
#include "remote_module.h"

namespace velmora::modules {
namespace {

TEST(ModuleLibraryExports, NamesVersionFactoryAndTraceSink) {
  void* library = dlopen(VELMORA_TEST_MODULE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  using GetName = const char* const* (*)(int*);
  using GetVersion = const char* (*)();
  using Create = RemoteModule* (*)();
  using SetTrace = void (*)(TracePrintFunction);
  auto get_name = reinterpret_cast<GetName>(dlsym(library, "_GetName"));
  auto get_version = reinterpret_cast<GetVersion>(dlsym(library, "_GetVersion"));
  auto create = reinterpret_cast<Create>(dlsym(library, "_CreateModule"));
  auto set_trace = reinterpret_cast<SetTrace>(dlsym(library, "SetTracePrintFunction"));
  ASSERT_TRUE(get_name && get_version && create && set_trace);
  int count = 0;
  const char* const* names = get_name(&count);
  ASSERT_EQ(count, 2);
  EXPECT_STREQ(names[0], "Test-01");
  EXPECT_STREQ(names[1], "Test-01P");
  EXPECT_STREQ(get_version(), "1.0.7");
  set_trace(nullptr);
  RemoteModule* module = create();
  ASSERT_NE(module, nullptr);
  EXPECT_FALSE(module->Init(nullptr, nullptr, 0, 0));  // no node: refused, nothing touched
  EXPECT_EQ(module->GetScanSettings()->scan_class.load(), 0);
  module->Release();
  // Nothing but the four exports is visible.
  EXPECT_EQ(dlsym(library, "_ZN7velmora7modules8ChecksumEPKcj"), nullptr);
  dlclose(library);
}

}  // namespace
}  // namespace velmora::modules
