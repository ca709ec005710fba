/*
 * Records the old value before each change to the environment and undoes the changes on
 * destruction, and makes uniquely named folders that the caller has to delete.
 */
#pragma once
// A scratch folder per test and environment settings restored afterwards.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "kovsdk/kovsdk_sim.h"

class ScopedEnv {
 public:
  ~ScopedEnv() {
    // Undone newest first: when a name was changed twice, its oldest record is applied last and
    // brings back the value from before the test.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second.first) {
        setenv(it->first.c_str(), it->second.second.c_str(), 1);
      } else {
        unsetenv(it->first.c_str());
      }
    }
  }
  void Set(const std::string& name, const std::string& value) {
    Save(name);
    setenv(name.c_str(), value.c_str(), 1);
  }
  void Unset(const std::string& name) {
    Save(name);
    unsetenv(name.c_str());
  }

 private:
  void Save(const std::string& name) {
    const char* old = std::getenv(name.c_str());
    // The flag keeps a variable that was unset apart from one that was set to an empty text.
    saved_.push_back({name, {old != nullptr, old != nullptr ? old : ""}});
  }
  std::vector<std::pair<std::string, std::pair<bool, std::string>>> saved_;
};

inline std::filesystem::path MakeScratchDir(const std::string& name) {
  // mkdtemp writes the chosen name over the six X characters in place, so it needs a writable
  // string. On failure the returned path is empty.
  std::string pattern = (std::filesystem::temp_directory_path() / (name + ".XXXXXX")).string();
  return mkdtemp(pattern.data()) != nullptr ? std::filesystem::path(pattern) : std::filesystem::path();
}
