#pragma once
// Test support for the standard functions that reach outside the VMDB: a
// VMDB with room for byte arrays and STRINGs of several maximum lengths, and a
// scratch program directory that relative file names resolve in.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "foundation/program_dir.h"
#include "kovsdk/kovsim_program_dir.h"
#include "std_test_vmdb.h"

namespace velmora::testing {

// 8-bit indexes 1 .. 399 (byte arrays), 32-bit 1 .. 63; STRING 1 .. 3 hold
// 20 characters, 4 holds 5, 5 holds 80 and 6 holds 255.
inline tools::CodeImageBuilder ResourceImage() {
  using tools::ValueTable;
  tools::CodeImageBuilder b = ValueImage();
  b.SetSizing(ValueTable::k8Bit, 400, 400, 0);
  b.SetSizing(ValueTable::k32Bit, 64, 64, 0);
  b.SetSizing(ValueTable::kString, 7, 6, 0);
  b.AddStringSize(5).AddStringSize(80).AddStringSize(255);
  return b;
}

class ScratchProgramDir {
 public:
  ScratchProgramDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "velmora_std.XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    SetProgramDirectory(path_.c_str());
  }
  ~ScratchProgramDir() {
    ResetProgramDirectory();
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchProgramDir(const ScratchProgramDir&) = delete;
  ScratchProgramDir& operator=(const ScratchProgramDir&) = delete;

  std::string File(const std::string& name) const { return (path_ / name).string(); }
  void Write(const std::string& name, const std::string& bytes) const {
    std::ofstream(File(name), std::ios::binary) << bytes;
  }
  std::string Read(const std::string& name) const {
    std::ifstream in(File(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

 private:
  std::filesystem::path path_;
};

}  // namespace velmora::testing
