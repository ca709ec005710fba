// Plug-ins cut short, as an interrupted copy leaves them: the start names
// each file and goes on as for a missing one, rather than dying of SIGBUS in
// the loader with no file named.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "missing_driver_application.h"
#include "workbench_client/runtime_process.h"

namespace {

namespace fs = std::filesystem;

using velmora::testing_support::MissingDriverApplication;

// The delivered plug-ins beside the built program.
fs::path Delivered(const std::string& relative) { return fs::path(VELMORA_PROGRAM).parent_path() / relative; }

void CopyCut(const fs::path& from, const fs::path& to, size_t bytes) {
  std::ifstream in(from, std::ios::binary);
  std::string head(bytes, '\0');
  in.read(head.data(), static_cast<std::streamsize>(bytes));
  fs::create_directories(to.parent_path());
  std::ofstream(to, std::ios::binary) << head.substr(0, static_cast<size_t>(in.gcount()));
}

TEST(TruncatedPlugins, TheStartNamesEachFileAndGoesOnAsForAMissingOne) {
  const fs::path kov = Delivered("FB/Fb_Kov.dll");
  const fs::path gate = Delivered("VADA/Vada_UaGate.dll");
  ASSERT_TRUE(fs::exists(kov)) << kov;
  ASSERT_TRUE(fs::exists(gate)) << gate;
  setenv("VELMORA_HEADLESS", "1", 1);  // the state line is the headless program's
  wbclient::RuntimeProcess runtime(VELMORA_PROGRAM);
  // The block libraries at engine start, the retain hooks' own load of
  // Fb_Hold and the driver the application names.
  CopyCut(kov, runtime.dir() / "FB/Fb_Kov.dll", 5000);
  CopyCut(kov, runtime.dir() / "FB/Fb_Hold.dll", 5000);
  CopyCut(gate, runtime.dir() / "VADA/Vada_UaGate.dll", 5000);
  runtime.WriteFile("j8.cod", MissingDriverApplication("Vada_UaGate"));
  ASSERT_TRUE(runtime.Start()) << runtime.Log();
  bool stopped = false;
  for (int i = 0; i < 1000 && !stopped; ++i) {
    stopped = runtime.Log().find("Velmora: stopped Remote\n") != std::string::npos;
    if (!stopped) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const std::string log = runtime.Log();
  EXPECT_TRUE(stopped) << log;
  runtime.Stop();
  const std::string dir = fs::canonical(runtime.dir()).string();
  const std::string refused = "I/O driver Vada_UaGate: \"VADA/Vada_UaGate.dll\" in \"" + dir +
                              "/\": truncated to 5000 of the " + std::to_string(fs::file_size(gate)) +
                              " bytes its headers declare\n";
  EXPECT_NE(log.find(refused), std::string::npos) << log;
}

}  // namespace
