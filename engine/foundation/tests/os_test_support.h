/*
 * Gives each test object a temporary folder of its own, and writes and reads whole files in binary
 * mode so that bytes pass unchanged.
 */
#pragma once
// A scratch folder per test, removed afterwards, and small file helpers.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace velmora {

class OsScratchDir {
 public:
  OsScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "velmora_os.XXXXXX").string();
    // mkdtemp fills in the X characters in place; the path is kept only if the folder was made.
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~OsScratchDir() {
    std::error_code ignored;
    // The error code form reports failures without throwing from the destructor.
    std::filesystem::remove_all(path_, ignored);
  }
  // A copy would delete the folder while the other object still uses it.
  OsScratchDir(const OsScratchDir&) = delete;
  OsScratchDir& operator=(const OsScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

inline void OsWriteText(const std::string& path, const std::string& text) {
  // The temporary stream closes with this statement, so the text can be read back on return.
  std::ofstream(path, std::ios::binary) << text;
}

inline std::string OsReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace velmora
