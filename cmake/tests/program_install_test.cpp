// The program directory as `cmake --install` lays it out stands on its own:
// moved away from where it was installed, none of its files names a library
// outside it (the system's own aside) or a control that only the simulated
// controller has, and started there it runs a downloaded application that
// uses a block library of "FB\" and the slot I/O driver of "VADA\", mapping
// no file of the build or the source tree.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "codeimage/code_image_builder.h"
#include "codeimage/io_config_writer.h"
#include "codeimage/slot_config_writer.h"
#include "codeimage/symbol_section_writer.h"
#include "foundation/type_code.h"
#include "foundation/vmdb.h"
#include "vmasm/vm_assembler.h"
#include "workbench_client/workbench_client.h"

// The test's own environment, which StartRuntime copies for the program without the entries that
// point at the build.
extern char** environ;

namespace velmora {
namespace {

namespace fs = std::filesystem;
using tools::ValueTable;

// Handed to the simulated controller as KOVSDK_ROTARY_ID and expected back in INT 1. It gets there
// only if the block library was loaded and its block ran.
constexpr int16_t kRotaryPosition = 7;
// Variables of the application: BOOL 1 TRUE, 2 the rotary block's done
// output, 3 the slot card's presence; INT 1 the switch position; DINT 1 a
// cycle counter, DINT 2 its step.
constexpr uint16_t kEnable = 1, kPresent = 3, kPosition = 1, kCounter = 1, kStep = 2;

// Builds the image that gets downloaded: a 10 ms program that calls the rotary block and then adds
// DINT 2 to DINT 1, and an I/O configuration that has the slot driver report the card in slot 1.
// Each part leaves a value in memory that the test can read from outside.
std::vector<uint8_t> InstalledApplication() {
  tools::CodeImageBuilder b;
  b.SetSymbolSection(tools::SymbolSectionWriter().SetCapacity(4).Bytes());
  b.SetName("Installed").SetPeriodUs(10000);
  b.SetSizing(ValueTable::k8Bit, 8, 7, 0).SetSizing(ValueTable::k16Bit, 4, 3, 0);
  b.SetSizing(ValueTable::k32Bit, 4, 3, 0).SetSizing(ValueTable::kTime, 2, 1, 0);
  // The block's enable input and the counter's step get their values from the image. With both at
  // 0 the block would not be enabled and the counter would stand still.
  b.AddInitial8(kEnable, 1).AddInitial32(kStep, 1);
  b.AddFbClass(200, 1, "KOV_GETROTARYID");
  b.AddFbInstance(200, 1);
  tools::VmAssembler main;
  main.Op("CALLFB", {1, std::vector<int64_t>{kEnable, 2, 9, 9, kPosition}});
  main.Op("ADD.DINT", {kCounter, kCounter, kStep});
  b.AddProgram(main.Op("END").Bytes());
  tools::IoConfigWriter io;
  io.Driver("Vada_SlotIo").Root(1).Group();
  // The slot number and the name Q09 must agree with the backplane.txt that StartRuntime writes,
  // or the card would not be reported as present.
  io.SubGroup(tools::SlotModulePayload(1, "quedd", tools::SlotModuleId(0xA0090000), "Q09"));
  io.Channel(kTypeBool, kPresent, 0, tools::SlotChannelPayload(0x400));
  return io.BuildInto(b.SetExtensionLevel(25));
}

// Returns what the command prints on its standard output. The exit status is dropped and a pipe
// that can't be opened gives empty text, so callers must check for content they rely on.
std::string Output(const std::string& command) {
  std::string text;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return text;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
  pclose(pipe);
  return text;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// True only for paths strictly below dir. The slash is checked as well, so /a/bc is not inside
// /a/b. The comparison works on the text alone: links are not followed, and dir must come without
// a trailing slash.
bool Inside(const fs::path& path, const fs::path& dir) {
  const std::string p = path.lexically_normal().string(), d = dir.lexically_normal().string();
  return p.size() > d.size() && p.compare(0, d.size(), d) == 0 && p[d.size()] == '/';
}

// Goes by content, since the program's .exe and .dll files are ELF files here. A file shorter than
// four bytes leaves zeros in magic and is not taken for one.
bool IsElf(const fs::path& file) {
  char magic[4] = {};
  std::ifstream(file, std::ios::binary).read(magic, sizeof magic);
  // The literal is split because the E would otherwise be read as part of the hex escape.
  return std::memcmp(magic, "\x7f" "ELF", 4) == 0;
}

// What an ELF file asks of the dynamic loader.
struct DynamicLinks {
  std::vector<std::string> needed;
  std::vector<std::string> search_paths;  // RUNPATH or RPATH
  std::vector<std::string> undefined;     // symbols it imports
};

// The text between the first '[' and the last ']' of a line.
std::string Bracketed(const std::string& line) {
  // For a readelf line ending in "Shared library: [libc.so.6]" this gives libc.so.6. A line
  // without an opening bracket gives empty text.
  const size_t open = line.find('['), close = line.rfind(']');
  return open == std::string::npos || close < open ? "" : line.substr(open + 1, close - open - 1);
}

// One readelf run prints both the dynamic section and the dynamic symbols, and each line is sorted
// by the mark it carries. The path goes into a shell command in single quotes, so it must not
// contain one.
DynamicLinks LinksOf(const fs::path& file) {
  DynamicLinks links;
  for (const std::string& line : Lines(Output("readelf -d --dyn-syms -W '" + file.string() + "'"))) {
    if (line.find("(NEEDED)") != std::string::npos) {
      links.needed.push_back(Bracketed(line));
    } else if (line.find("(RUNPATH)") != std::string::npos || line.find("(RPATH)") != std::string::npos) {
      std::stringstream list(Bracketed(line));
      // A search path entry may name several folders separated by colons. They are checked one by
      // one later.
      for (std::string entry; std::getline(list, entry, ':');) links.search_paths.push_back(entry);
    } else if (line.find(" UND ") != std::string::npos) {
      // The symbol's name is taken as what follows the last space of the line.
      links.undefined.push_back(line.substr(line.rfind(' ') + 1));
    }
  }
  return links;
}

// The libraries the system's loader cache knows, by name.
std::set<std::string> SystemLibraries() {
  std::set<std::string> names;
  for (const std::string& line : Lines(Output("ldconfig -p"))) {
    // A cache line such as "libc.so.6 (libc6,x86-64) => ..." gives the name before the bracket.
    // The heading line has no " (" and is skipped.
    const size_t start = line.find_first_not_of(" \t"), end = line.find(" (");
    if (start != std::string::npos && end != std::string::npos && end > start) names.insert(line.substr(start, end - start));
  }
  return names;
}

class ProgramInstall : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name into its argument, so this must be an array that can be
    // changed and not a pointer to a literal.
    char pattern[] = "/tmp/velmora-install-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    tmp_ = pattern;
    const fs::path staging = tmp_ / "staging";
    const std::string install = "'" CMAKE_PROGRAM "' --install '" VELMORA_BUILD_DIR "' --component program --prefix '" +
                                staging.string() + "' >'" + (tmp_ / "install.log").string() + "' 2>&1";
    // The output of the install went to a log file, which is printed only if the command fails.
    ASSERT_EQ(std::system(install.c_str()), 0) << Output("cat '" + (tmp_ / "install.log").string() + "'");
    // Moved away from where it was installed, the staging folder gone.
    program_ = tmp_ / "moved" / "Velmora";
    fs::create_directories(program_.parent_path());
    // Source and target both lie under tmp_, so this is a plain rename within one file system. A
    // file that still refers to its install location then points at nothing.
    fs::rename(staging / "program", program_);
    fs::remove_all(staging);
  }
  void TearDown() override {
    // The program is stopped before its folder is deleted. TearDown also runs after a failed
    // SetUp, so tmp_ may still be empty and is checked before anything is removed.
    StopRuntime();
    if (!tmp_.empty()) fs::remove_all(tmp_);
  }

  std::vector<fs::path> ElfFiles() const {
    std::vector<fs::path> files;
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(program_)) {
      // Links are left out so that a library with several names is examined once, under its real
      // file.
      if (e.is_regular_file() && !e.is_symlink() && IsElf(e.path())) files.push_back(e.path());
    }
    return files;
  }

  // The program started in its own folder, on a workbench port of its own,
  // from a working folder outside it, with nothing of the build's setup.
  void StartRuntime() {
    const uint16_t port = wbclient::FreePort(SOCK_STREAM);
    std::vector<uint8_t> config(52, 0);
    // The port is stored low byte first in bytes 50 and 51: 5000 is 0x1388 and becomes 0x88, 0x13.
    // The other bytes of the configuration stay 0.
    config[50] = static_cast<uint8_t>(port);
    config[51] = static_cast<uint8_t>(port >> 8);
    std::ofstream(program_ / "Config.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(config.data()), static_cast<std::streamsize>(config.size()));
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // the program starts and reads it.
    std::ofstream(tmp_ / "backplane.txt") << "length 9\nslot 1 Q09\n";
    fs::create_directories(tmp_ / "controller");

    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      // LD_LIBRARY_PATH could let the loader find libraries of the build and hide one missing from
      // the installation. The KOVSDK_ and VELMORA_ entries are dropped before the test's own are
      // added, so none appears twice.
      if (entry.rfind("KOVSDK_", 0) == 0 || entry.rfind("LD_LIBRARY_PATH=", 0) == 0 ||
          entry.rfind("VELMORA_", 0) == 0) {
        continue;
      }
      env.push_back(entry);
    }
    env.push_back("VELMORA_CONTROLLER_ROOT=" + (tmp_ / "controller").string());
    env.push_back("KOVSDK_BACKPLANE=" + (tmp_ / "backplane.txt").string());
    env.push_back("KOVSDK_ROTARY_ID=" + std::to_string(kRotaryPosition));
    const std::string exe = (program_ / "Velmora.exe").string();
    const std::string event_port = std::to_string(wbclient::FreePort(SOCK_STREAM));
    std::vector<std::string> args = {exe, "--headless", "--event-port", event_port, "--discovery-port", "0"};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The working folder is not the program's own, so a file looked up relative to it would not be
    // found. The executable is therefore named by its full path.
    posix_spawn_file_actions_addchdir_np(&actions, tmp_.c_str());
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, (tmp_ / "stderr.txt").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // These arrays hold pointers into the strings of args and env. Both vectors must be complete
    // before this point and stay unchanged until the spawn, and each array has to end with a null
    // pointer.
    std::vector<char*> argv, envp;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    // posix_spawn returns the error number itself, with 0 for success. A program that starts and
    // then ends early is caught by the wait below.
    const int spawned = posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_EQ(spawned, 0);
    // The wait also ends when the program has exited, so a failed start is reported with its log
    // at once and not after the full 20 seconds.
    ASSERT_TRUE(Eventually([&] { return Exited() || link_.Connect(port, std::chrono::milliseconds(100)); }));
    ASSERT_FALSE(Exited()) << Log();
  }
  bool Exited() {
    // A child that has ended is reaped here and pid_ is reset, so no later signal or wait can
    // reach a process that was given the same number.
    if (pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == pid_) pid_ = -1;
    return pid_ <= 0;
  }
  void StopRuntime() {
    link_.Close();
    // Nothing to do if the program never ran or has already been reaped, so this can be called in
    // either state.
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    // The program gets up to 20 seconds to end by itself. After SIGKILL the blocking wait collects
    // it, so no child outlives the test.
    if (!Eventually([&] { return Exited(); })) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
  }
  std::string Log() const { return Output("cat '" + (tmp_ / "stderr.txt").string() + "'"); }

  // Reads one value over the workbench link at a byte offset of the table. Any failure gives an
  // empty optional, which compares unequal to every value, so a polling caller simply tries again.
  template <class T>
  std::optional<T> Read(uint8_t table, uint32_t offset) {
    const auto reply = link_.Extended(wbclient::MemoryReadFrame(1, table, offset, sizeof(T), 0));
    if (!reply || reply->status != 0 || reply->data.size() != 8u + sizeof(T) || reply->data[0] != 0) return {};
    T value;
    // The value starts after 8 bytes of the reply. It is copied out because that position need not
    // be aligned for T.
    std::memcpy(&value, reply->data.data() + 8, sizeof(T));
    return value;
  }

  // Polls (at most 20 s) until the condition holds.
  static bool Eventually(const std::function<bool()>& condition) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
      if (condition()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // One last check after the deadline, so a condition that became true during the final sleep
    // still counts.
    return condition();
  }

  fs::path tmp_;
  fs::path program_;
  // -1 while there is no child to signal or reap.
  pid_t pid_ = -1;
  wbclient::TcpLink link_;
};

TEST_F(ProgramInstall, EveryFileFindsItsLibrariesInTheDirectoryOrTheSystem) {
  const std::vector<fs::path> files = ElfFiles();
  for (const char* expected : {"Velmora.exe", "libKOVSDK.so", "FB/Fb_Kov.dll", "FB/Fb_Kov_Restart.exe",
                               "VADA/Vada_SlotIo.dll", "VADA/IoDll/brask01.dll"}) {
    EXPECT_NE(std::find(files.begin(), files.end(), program_ / expected), files.end()) << expected;
  }
  const std::set<std::string> system = SystemLibraries();
  // Output gives empty text if ldconfig can't be run, and then each system library would be
  // reported as missing. This stops the test with the real cause.
  ASSERT_TRUE(system.count("libc.so.6")) << "the loader cache is readable";
  for (const fs::path& file : files) {
    SCOPED_TRACE(file.string());
    const DynamicLinks links = LinksOf(file);
    std::vector<fs::path> search;
    for (const std::string& entry : links.search_paths) {
      // The loader replaces $ORIGIN with the folder of the file itself, so such a path survives
      // the move. An absolute path into the build would still work on this machine and go
      // unnoticed.
      ASSERT_EQ(entry.rfind("$ORIGIN", 0), 0u) << "a search path that is not the file's own: " << entry;
      std::string rest = entry.substr(std::strlen("$ORIGIN"));
      // Without this the rest would be an absolute path, and joining it to the file's folder would
      // discard that folder.
      if (!rest.empty() && rest[0] == '/') rest.erase(0, 1);
      fs::path resolved = (file.parent_path() / rest).lexically_normal();
      // For FB/Fb_Kov.dll, "$ORIGIN/.." becomes the program folder with a trailing slash. The
      // slash is removed so that the path compares equal to program_.
      if (resolved.filename().empty()) resolved = resolved.parent_path();
      EXPECT_TRUE(resolved == program_ || Inside(resolved, program_)) << entry;
      search.push_back(resolved);
    }
    for (const std::string& library : links.needed) {
      // Only the file's own search paths are tried, as the loader would do for it, so a library
      // lying elsewhere in the program folder does not count.
      const bool beside = std::any_of(search.begin(), search.end(), [&](const fs::path& dir) {
        return fs::is_regular_file(dir / library);
      });
      EXPECT_TRUE(beside || system.count(library)) << library << " is neither in the directory nor the system's";
    }
    // The stand-ins beside the program are the simulated controller itself.
    if (file.parent_path() == program_ && file.filename().string().rfind("lib", 0) == 0) continue;
    for (const std::string& symbol : links.undefined) {
      EXPECT_NE(symbol.rfind("kovsim_", 0), 0u) << symbol << ": a control only the simulated controller has";
    }
  }
}

TEST_F(ProgramInstall, MovedItRunsADownloadedApplicationOnItsOwnFiles) {
  // A failed ASSERT in StartRuntime returns from that function only. The wrapper ends the test as
  // well, which would otherwise go on without a link.
  ASSERT_NO_FATAL_FAILURE(StartRuntime());
  EXPECT_NE(Log().find("program directory " + program_.string() + "/\n"), std::string::npos) << Log();
  ASSERT_EQ(link_.Download(1, "Installed", InstalledApplication()), 0) << Log();

  // Offsets are in bytes, so INT 1 of the 16-bit table is at 2. The block needs some cycles to
  // answer, hence the polling.
  EXPECT_TRUE(Eventually([&] { return Read<int16_t>(kTable16Bit, kPosition * 2) == kRotaryPosition; }))
      << "the block library of FB\\ runs\n" << Log();
  EXPECT_TRUE(Eventually([&] { return Read<uint8_t>(kTable8Bit, kPresent) == 1; }))
      << "the slot driver of VADA\\ sees its card\n" << Log();
  const std::optional<int32_t> first = Read<int32_t>(kTable32Bit, kCounter * 4);
  ASSERT_TRUE(first.has_value());
  // With a step of 1 the counter must advance by at least four, so the program runs in cycles and
  // did not stop after its first pass.
  EXPECT_TRUE(Eventually([&] { return Read<int32_t>(kTable32Bit, kCounter * 4).value_or(0) > *first + 3; }));

  std::set<std::string> mapped;
  for (const std::string& line : Lines(Output("cat /proc/" + std::to_string(pid_) + "/maps"))) {
    // In a maps line the path follows a space and starts with a slash, so it is kept from there to
    // the end. Anonymous areas and names such as [heap] have none and are skipped, and the set
    // merges the several segments of one file.
    const size_t slash = line.find(" /");
    if (slash != std::string::npos) mapped.insert(line.substr(slash + 1));
  }
  for (const char* expected : {"Velmora.exe", "libKOVSDK.so"}) {
    EXPECT_EQ(mapped.count((program_ / expected).string()), 1u) << expected;
  }
  // Plug-ins are loaded from sealed copies of their files, named after them,
  // and so are the libraries only they need, which they find beside them.
  for (const char* expected : {"Fb_Kov.dll", "Fb_Hold.dll", "Vada_SlotIo.dll", "libkov_quedd01W.so"}) {
    // The maps list such a copy as /memfd: with its name and " (deleted)", since no folder holds
    // it. That suffix is part of the text compared.
    EXPECT_EQ(mapped.count("/memfd:" + std::string(expected) + " (deleted)"), 1u) << expected;
  }
  for (const std::string& file : mapped) {
    // Memory copies don't show where their file came from, so this covers the libraries mapped
    // directly from disk.
    EXPECT_FALSE(Inside(file, VELMORA_BUILD_DIR) || Inside(file, VELMORA_SOURCE_DIR)) << file;
  }
}

}  // namespace
}  // namespace velmora
