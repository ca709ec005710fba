// The package installer as the installer starts it: its own process, a
// command line, an exit code, and files under a controller root of the
// test's own.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "held_console.h"
#include "missing_tool.h"
#include "raw_cabinet.h"
#include "wceload/cabinet_install.h"

// Handed to the spawned program, which is how it gets the controller root set in SetUp.
extern char** environ;

namespace velmora {
namespace {

namespace fs = std::filesystem;

// Replaces the contents of an existing file but keeps its mode. The temporary stream closes at the
// end of the statement, so the bytes can be read by another process straight after.
void Write(const fs::path& path, const std::string& contents) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << contents;
}

// A missing file reads as an empty string, so a comparison with non-empty text also proves that
// the file exists.
std::string Read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool OnPath(const std::string& tool) { return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0; }

// Gives each test a fresh folder holding a controller root and an "outside" folder next to it,
// where an escaping entry would show up. Tests reach the installer in two ways: Run and Install
// start the real program and see its exit code, while direct calls of InstallCabinet see the
// result and the message. Both take the root from the same environment variable.
class WceloadTest : public testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep tests that run at the same time apart.
    dir_ = fs::temp_directory_path() /
           ("wceload-" + std::to_string(getpid()) + "-" + testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "controller");
    fs::create_directories(dir_ / "outside");
    setenv("VELMORA_CONTROLLER_ROOT", (dir_ / "controller").c_str(), 1);
  }
  void TearDown() override {
    unsetenv("VELMORA_CONTROLLER_ROOT");
    fs::remove_all(dir_);
  }
  fs::path Target() const { return dir_ / "controller" / "System_Disk" / "Velmora"; }

  // Its exit code, -1 when a signal ended it; `error_output` is its standard
  // error when given.
  static int Run(const std::vector<std::string>& args, int error_output = -1) {
    // The casts are needed because argv takes non-const pointers. They point into args, which
    // outlives the spawn.
    std::vector<char*> argv{const_cast<char*>(WCELOAD_PROGRAM)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The redirection is applied in the child; the test's own standard error stays as it is.
    if (error_output >= 0) posix_spawn_file_actions_adddup2(&actions, error_output, STDERR_FILENO);
    pid_t pid = 0;
    const int started = posix_spawn(&pid, WCELOAD_PROGRAM, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns its error instead of setting errno. A program that could not be started
    // thus gives -1 too, like one ended by a signal.
    if (started != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  static int Install(const fs::path& cabinet) { return Run({"/noaskdest", "/delete", "0", cabinet.string()}); }

  // A cabinet from gcab of the files given, each relative to a source folder.
  fs::path Gcab(const std::string& name, const std::map<std::string, std::string>& files, bool compress) {
    const fs::path source = dir_ / ("source-" + name);
    std::string names;
    for (const auto& [path, contents] : files) {
      Write(source / path, contents);
      names += " '" + path + "'";
    }
    const fs::path cab = dir_ / name;
    // The shell changes into the source folder first, so the cabinet records names such as
    // "FB/Standard.dll" and not the full path. Single quotes hold the paths together but would not
    // survive a quote inside one.
    const std::string command =
        "cd '" + source.string() + "' && gcab -c " + (compress ? "-z " : "") + "'" + cab.string() + "'" + names;
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return cab;
  }

  // Every file and link under the test's folder with what it holds.
  std::map<std::string, std::string> Everything() const {
    std::map<std::string, std::string> all;
    // The iterator does not descend into linked folders, so a link is recorded by where it points,
    // and files in "outside" appear under their own path.
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(dir_)) {
      const std::string relative = fs::relative(e.path(), dir_).string();
      // Asked first because is_regular_file follows links and would report what the link leads to.
      if (e.is_symlink()) all[relative] = "-> " + fs::read_symlink(e.path()).string();
      else if (e.is_regular_file()) all[relative] = Read(e.path());
      else all[relative] = "<folder>";
    }
    return all;
  }

  fs::path dir_;
};

// Covers replacing a file, adding files in new subfolders and keeping a file the cabinet does not
// hold, all through the real program.
TEST_F(WceloadTest, AGoodCabinetLandsInTheRuntimeFolderAndLeavesItsOtherFiles) {
  if (!OnPath("gcab")) SKIP_FOR_MISSING_TOOL() << "no gcab";
  const fs::path cab = Gcab("Velmora_TQ2.CAB",
                            {{"Velmora.exe", "new runtime"}, {"FB/Standard.dll", "blocks"}, {"VADA/IoDll/Card.dll", "io"}},
                            true);
  if (::velmora::test::ToolPresent(OnPath("cabextract"), "cabextract")) {
    EXPECT_EQ(std::system(("cabextract -q -t '" + cab.string() + "' >/dev/null").c_str()), 0) << "a sound fixture";
  }
  Write(Target() / "Velmora.exe", "old runtime");
  Write(Target() / "Config.bin", "the controller's settings");

  ASSERT_EQ(Install(cab), 0);
  EXPECT_EQ(Read(Target() / "Velmora.exe"), "new runtime");
  EXPECT_EQ(Read(Target() / "FB" / "Standard.dll"), "blocks");
  EXPECT_EQ(Read(Target() / "VADA" / "IoDll" / "Card.dll"), "io");
  EXPECT_EQ(Read(Target() / "Config.bin"), "the controller's settings");
  EXPECT_TRUE(fs::exists(cab)) << "/delete 0 keeps the cabinet";
  // The scratch folder is made in this parent under a name starting with a dot, which
  // directory_iterator lists as well, so a leftover would fail here.
  for (const fs::directory_entry& e : fs::directory_iterator(Target().parent_path())) {
    EXPECT_EQ(e.path().filename(), "Velmora") << "nothing left of the unpacking";
  }

  // The byte-by-byte cabinets the refusals below use are sound too.
  const fs::path raw = dir_ / "raw.cab";
  Write(raw, test::RawCabinet({{"FB\\Raw.dll", "raw"}, {"Readme.txt", "text"}}));
  if (::velmora::test::ToolPresent(OnPath("cabextract"), "cabextract")) {
    EXPECT_EQ(std::system(("cabextract -q -t '" + raw.string() + "' >/dev/null").c_str()), 0);
  }
  ASSERT_EQ(Install(raw), 0);
  EXPECT_EQ(Read(Target() / "FB" / "Raw.dll"), "raw");
  EXPECT_EQ(Read(Target() / "Readme.txt"), "text");
}

// The cases show that contents decide and names do not: an ELF start or "#!" gives 0755 even
// without an extension, while an .exe, .dll or .sh holding anything else gets 0644.
TEST_F(WceloadTest, ProgramsAreUnpackedExecutableAndNothingElse) {
  struct Case {
    const char* name;
    std::string contents;
    fs::perms mode;
  };
  const fs::perms program = fs::perms(0755), file = fs::perms(0644);
  // The literal is split because \x would otherwise take the E as another hex digit. The explicit
  // 7 counts 0x7F, the three letters and three more bytes.
  const std::string elf = std::string("\x7f" "ELF\x02\x01\x01", 7) + std::string(60, '\0');
  const Case cases[] = {
      {"Velmora.exe", elf, program},
      {"FB\\Fb_Kov.dll", elf, program},
      {"Tools\\start.sh", "#!/bin/sh\nexit 7\n", program},
      {"Tools\\start", "#!", program},
      {"Readme.txt", "A text\n", file},
      {"Comment.sh", "# no interpreter line\n", file},
      {"Setup.exe", "MZ, a program of another system", file},
      {"Short.dll", std::string("\x7f" "EL", 3), file},
      {"Empty.dll", "", file},
      {"Inside.txt", "text, then \x7f" "ELF", file},
  };
  std::vector<std::pair<std::string, std::string>> entries;
  for (const Case& c : cases) entries.emplace_back(c.name, c.contents);
  // A program the cabinet replaces with a text loses its mode.
  Write(Target() / "Readme.txt", "old");
  fs::permissions(Target() / "Readme.txt", program);
  const fs::path cab = dir_ / "modes.cab";
  Write(cab, test::RawCabinet(entries));

  ASSERT_EQ(Install(cab), 0);
  for (const Case& c : cases) {
    std::string path = c.name;
    // The cabinet names use backslashes; the installed files are looked up with slashes.
    for (char& ch : path) {
      if (ch == '\\') ch = '/';
    }
    EXPECT_EQ(fs::status(Target() / path).permissions(), c.mode) << c.name;
  }
  // The script's own 7 cannot be mistaken for the shell's 126 (not executable) or 127 (not found).
  const int status = std::system(("'" + (Target() / "Tools" / "start.sh").string() + "'").c_str());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7) << "the unpacked script runs";
}

TEST_F(WceloadTest, DamagedOrEscapingCabinetsAreRefusedWithNothingWritten) {
  if (!OnPath("gcab")) SKIP_FOR_MISSING_TOOL() << "no gcab";
  const std::string good = Read(Gcab("good.cab", {{"Velmora.exe", std::string(3000, 'r')}, {"FB/A.dll", "a"}}, false));
  std::string flipped = good;
  // The cabinet is uncompressed and ends with its file contents, so this byte is one of the 3000
  // r's; changing it leaves the structure intact and breaks just the checksum.
  flipped[flipped.size() - 100] ^= 0x5A;
  struct Case {
    const char* name;
    std::string cabinet;
    CabinetResult expected;
    bool link_out = false;
  };
  // Several cases put a good "ok.txt" first, to show that one bad entry stops the good ones too.
  // The oversize name has 256 bytes, one more than kMaxCabinetName.
  const Case cases[] = {
      {"truncated", good.substr(0, good.size() / 2), CabinetResult::kDamaged},
      {"bad checksum", flipped, CabinetResult::kDamaged},
      {"not a cabinet", "MSCF but nothing more", CabinetResult::kDamaged},
      {"oversize name", test::RawCabinet({{"ok.txt", "ok"}, {std::string(256, 'n'), "x"}}), CabinetResult::kBadEntry},
      {"parent", test::RawCabinet({{"ok.txt", "ok"}, {"..\\evil.txt", "x"}}), CabinetResult::kBadEntry},
      {"parent inside", test::RawCabinet({{"FB\\..\\..\\..\\evil.txt", "x"}}), CabinetResult::kBadEntry},
      {"leading slash", test::RawCabinet({{"/tmp/evil.txt", "x"}}), CabinetResult::kBadEntry},
      {"leading backslash", test::RawCabinet({{"\\Windows\\evil.txt", "x"}}), CabinetResult::kBadEntry},
      {"drive", test::RawCabinet({{"C:evil.txt", "x"}}), CabinetResult::kBadEntry},
      {"link leading out", test::RawCabinet({{"ok.txt", "ok"}, {"FB\\evil.dll", "x"}}), CabinetResult::kUnsafeTarget,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(Target());
    Write(Target() / "Config.bin", "kept");
    // FB exists but resolves to "outside", beyond the controller root, so the entry's name passes
    // and its folder is refused.
    if (c.link_out) fs::create_directory_symlink(dir_ / "outside", Target() / "FB");
    const fs::path cab = dir_ / "case.cab";
    Write(cab, c.cabinet);
    // Taken after the cabinet and the link are in place, so the comparison covers the whole test
    // folder: target, "outside" and any leftover scratch folder.
    const auto before = Everything();
    std::string message;
    EXPECT_EQ(InstallCabinet(cab.string(), Target().string(), &message), c.expected) << message;
    EXPECT_EQ(Everything(), before);
  }
}

TEST_F(WceloadTest, CommandLinesItDoesNotTakeAndMissingCabinetsFail) {
  EXPECT_EQ(Run({}), 64);
  EXPECT_EQ(Run({"/noaskdest", "/delete", "1", (dir_ / "x.cab").string()}), 64);
  EXPECT_EQ(Run({"/noaskdest", "a.cab", "b.cab"}), 64);
  // The exit code is the CabinetResult value itself, here 1.
  EXPECT_EQ(Install(dir_ / "missing.cab"), static_cast<int>(CabinetResult::kUnreadable));
  // The cabinet is opened before any folder is made, so a missing one leaves no trace of the
  // target.
  EXPECT_FALSE(fs::exists(Target()));
}

TEST_F(WceloadTest, ACabinetThatIsNoRegularFileIsRefusedWithoutWaiting) {
  const fs::path fifo = dir_ / "pipe.cab";
  // The FIFO has no writer, so a plain blocking open for reading would hang the test here.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  std::string message;
  EXPECT_EQ(InstallCabinet(fifo.string(), Target().string(), &message), CabinetResult::kUnreadable);
  EXPECT_EQ(message, fifo.string() + ": not a regular file");
  EXPECT_FALSE(fs::exists(Target()));
}

// What it says on an error output whose reader has gone is lost; its exit
// code still tells the installer why.
TEST_F(WceloadTest, ARefusalNobodyReadsIsStillItsExitCode) {
  // A program killed by SIGPIPE while writing its message would make Run return -1, so the codes
  // expected below also show that it lived to exit normally.
  testing_support::HeldConsole error_output(testing_support::ConsoleHold::kReaderGone);
  ASSERT_TRUE(error_output.ok());
  EXPECT_EQ(Run({}, error_output.descriptor()), 64);
  EXPECT_EQ(Run({"/noaskdest", "/delete", "0", (dir_ / "missing.cab").string()}, error_output.descriptor()),
            static_cast<int>(CabinetResult::kUnreadable));
}

}  // namespace
}  // namespace velmora
