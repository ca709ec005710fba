#pragma once
// Test support: a temporary program directory with "VADA/" and "FB/", made
// the program directory for the test's lifetime, into which tests copy the
// built test plug-ins under the names they need, with their control files.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

#include "foundation/program_dir.h"
#include "kovsdk/kovsim_program_dir.h"

namespace velmora::test_plugins {

class PluginLayout {
 public:
  PluginLayout() {
    std::string pattern = (std::filesystem::temp_directory_path() / "velmora-plugins-XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    std::filesystem::create_directories(path_ / "VADA");
    std::filesystem::create_directories(path_ / "FB");
    SetProgramDirectory(path_.c_str());
  }
  ~PluginLayout() {
    ResetProgramDirectory();
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  PluginLayout(const PluginLayout&) = delete;
  PluginLayout& operator=(const PluginLayout&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Copies a built plug-in to `relative` (e.g. "VADA/Vada_TestIo.dll") with
  // its control file.
  void Install(const char* built, const std::string& relative, const std::string& control = "") {
    std::filesystem::copy_file(built, path_ / relative, std::filesystem::copy_options::overwrite_existing);
    Control(relative, control);
  }
  // Copies only the first `bytes` bytes of a built plug-in, as an interrupted
  // copy leaves it.
  void InstallCut(const char* built, const std::string& relative, size_t bytes) {
    std::ifstream in(built, std::ios::binary);
    std::string head(bytes, '\0');
    in.read(head.data(), static_cast<std::streamsize>(bytes));
    head.resize(static_cast<size_t>(in.gcount()));
    std::ofstream(path_ / relative, std::ios::binary | std::ios::trunc) << head;
  }
  void Control(const std::string& relative, const std::string& control) {
    std::ofstream(path_ / (relative + ".cfg")) << control;
  }
  std::string Log(const std::string& relative) const {
    std::ifstream in(path_ / (relative + ".log"));
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  void ClearLog(const std::string& relative) const {
    std::error_code ignored;
    std::filesystem::remove(path_ / (relative + ".log"), ignored);
  }

 private:
  std::filesystem::path path_;
};

}  // namespace velmora::test_plugins
