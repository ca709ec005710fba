#pragma once
// The main program with the libraries of "FB\" in its program directory.
#include <filesystem>
#include <string>
#include <vector>

#include "running_application.h"

namespace velmora::fb::testing {

class FbApplication : public velmora::testing::RunningApplication {
 protected:
  // Puts the files into the program directory's "FB/" under their own names.
  void Install(const std::vector<std::string>& files) {
    std::filesystem::create_directories(runtime_.dir() / "FB");
    for (const std::string& file : files) {
      std::filesystem::copy_file(file, runtime_.dir() / "FB" / std::filesystem::path(file).filename());
    }
  }
  // Starts the program again after it ended, on the same directory and ports.
  bool Relaunch() {
    link_.Close();
    return runtime_.Restart() && link_.Connect(runtime_.workbench_port());
  }
};

}  // namespace velmora::fb::testing
