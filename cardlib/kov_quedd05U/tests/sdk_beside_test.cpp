// The library and KOVSDK both have kov_ChangeSlot and kov_GetCurrentDirectory
// [W]; in one process each keeps its own, also for its calls inside itself.
// The headers of the two declare them apart, so KOVSDK is reached by name.
#include <dlfcn.h>

#include <filesystem>
#include <string>

#include "slot_fixture.h"

namespace kovq::testing {
namespace {

using SdkBeside = SlotTest;

TEST_F(SdkBeside, EachLibraryBindsItsOwnFunctions) {
  // Loaded here if the linker left it out of the test for being unnamed.
  void* sdk = dlopen(KOVSDK_LIBRARY_FILE, RTLD_NOW);
  void* library = dlopen(KOVQ_LIBRARY_FILE, RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(sdk, nullptr);
  ASSERT_NE(library, nullptr);
  auto set_program_dir = reinterpret_cast<int32_t (*)(const char*)>(dlsym(sdk, "kovsim_SetProgramDirectory"));
  auto clear_log = reinterpret_cast<void (*)()>(dlsym(sdk, "kovsim_ClearCallLog"));
  auto call_count = reinterpret_cast<uint32_t (*)(const char*, int32_t)>(dlsym(sdk, "kovsim_CallCount"));
  ASSERT_TRUE(set_program_dir && clear_log && call_count);
  const std::filesystem::path program_dir = std::filesystem::temp_directory_path() / "kovq_sdk_beside";
  std::filesystem::create_directories(program_dir);
  ASSERT_EQ(set_program_dir(program_dir.c_str()), 1);

  auto sdk_change = reinterpret_cast<void (*)(uint8_t)>(dlsym(sdk, "kov_ChangeSlot"));
  auto own_change = reinterpret_cast<void (*)(uint32_t)>(dlsym(library, "kov_ChangeSlot"));
  ASSERT_NE(sdk_change, nullptr);
  ASSERT_NE(own_change, nullptr);
  ASSERT_NE(reinterpret_cast<void*>(sdk_change), reinterpret_cast<void*>(own_change));
  clear_log();
  sim::Poke(0x7002, 0);
  sdk_change(2);
  EXPECT_EQ(sim::Peek(0x7002), 0) << "KOVSDK's does not reach the window";
  EXPECT_EQ(call_count("kov_ChangeSlot", 2), 1u);
  own_change(2);
  EXPECT_EQ(sim::Peek(0x7002), 0xFB);
  EXPECT_EQ(call_count("kov_ChangeSlot", -1), 1u);

  // The narrow function builds on the library's own wide one, never KOVSDK's.
  auto sdk_dir = reinterpret_cast<uint32_t (*)(char*, uint32_t)>(dlsym(sdk, "kov_GetCurrentDirectory"));
  auto own_dir = reinterpret_cast<int32_t (*)(char*, uint32_t)>(dlsym(library, "kov_GetCurrentDirectory"));
  char sdk_text[1024] = {}, own_text[1024] = {};
  ASSERT_GT(sdk_dir(sdk_text, sizeof sdk_text), 0u);
  ASSERT_EQ(own_dir(own_text, sizeof own_text), 1);
  EXPECT_EQ(std::filesystem::path(sdk_text), program_dir / "");
  EXPECT_NE(std::string(own_text), std::string(sdk_text));
  EXPECT_EQ(std::filesystem::path(own_text), std::filesystem::canonical("/proc/self/exe").parent_path() / "");

  set_program_dir(nullptr);
  std::filesystem::remove_all(program_dir);
  dlclose(sdk);
  dlclose(library);
}

}  // namespace
}  // namespace kovq::testing
