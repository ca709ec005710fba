#pragma once
// The simulated platform reset before each test, and fresh copies of the
// library for what it does only while loading.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "kov_quedd05U.h"
#include "kovwindow/kovwin_sim.h"

namespace kovq::testing {

namespace sim = kovwin::sim;

inline bool Mapped() { return _kov_get_CPUtype() == 4; }

class SlotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::Reset();
    kov_ClearLastError();
  }
};

// A copy of the library under a path of its own, loaded beside the linked
// one with its own state: its load runs again on the platform as set now.
class LibraryCopy {
 public:
  LibraryCopy() {
    static std::atomic<int> serial{0};
    path_ = std::filesystem::temp_directory_path() /
            ("kov_quedd05U_copy_" + std::to_string(::getpid()) + "_" + std::to_string(serial++) + ".so");
    std::filesystem::copy_file(KOVQ_LIBRARY_FILE, path_, std::filesystem::copy_options::overwrite_existing);
    handle_ = dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL);
  }
  ~LibraryCopy() {
    if (handle_ != nullptr) dlclose(handle_);
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
  }
  LibraryCopy(const LibraryCopy&) = delete;
  LibraryCopy& operator=(const LibraryCopy&) = delete;

  bool loaded() const { return handle_ != nullptr; }
  template <class F>
  F* Get(const char* name) const {
    return reinterpret_cast<F*>(dlsym(handle_, name));
  }

 private:
  std::filesystem::path path_;
  void* handle_ = nullptr;
};

}  // namespace kovq::testing
