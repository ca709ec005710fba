// The main program with a display: its own X server, an application stored
// and running, and xdotool in the operator's place. The program decides
// nothing from the test; what it did is read back through the workbench
// port, the files of its program directory (Config.bin, the retain memory,
// the export file) and the X server's windows and pixels.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <FL/Fl_Widget.H>

#include "codeimage/code_image_builder.h"
#include "codeimage/io_config_writer.h"
#include "codeimage/symbol_section_writer.h"
#include "dialog/dialog.h"
#include "dialog/dialog_app.h"
#include "layout/controls/layout_controls.h"
#include "missing_tool.h"
#include "running_application.h"
#include "shell_command.h"
#include "vmasm/vm_assembler.h"
#include "waiting_open.h"
#include "window_registry/window_registry.h"
#include "xvfb_session.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using tools::ValueTable;

constexpr const char* kTitle = "Velmora 2.2.0";

// "Demo": DINT 1 counts the cycles, every 20 ms.
std::vector<uint8_t> DemoApplication() {
  tools::CodeImageBuilder b;
  b.SetSymbolSection(tools::SymbolSectionWriter().SetCapacity(4).Bytes());
  b.SetName("Demo").SetPeriodUs(20000);
  b.SetSizing(ValueTable::k8Bit, 4, 3, 0).SetSizing(ValueTable::k32Bit, 4, 3, 0);
  b.SetSizing(ValueTable::kTime, 2, 1, 0);
  b.AddInitial32(2, 1);
  tools::VmAssembler main;
  main.Op("ADD.DINT", {1, 1, 2});
  b.AddProgram(main.Op("END").Bytes());
  return b.Build();
}

// "Driven": DINT 1 counts the cycles, every 20 ms, and the test I/O driver
// ("VADA\Vada_TestIo.dll", driver 7) exchanges in each.
std::vector<uint8_t> DrivenApplication() {
  tools::CodeImageBuilder b;
  b.SetSymbolSection(tools::SymbolSectionWriter().SetCapacity(4).Bytes());
  b.SetName("Driven").SetPeriodUs(20000);
  b.SetSizing(ValueTable::kTime, 1, 0, 0).SetSizing(ValueTable::k32Bit, 6, 5, 0);
  b.AddInitial32(2, 1);
  b.AddProgram(tools::VmAssembler().Op("ADD.DINT", {1, 1, 2}).Op("END").Bytes());
  tools::IoConfigWriter io;
  io.Driver("Vada_TestIo").Root(7).Group().SubGroup().Channel(2, 3);
  return io.BuildInto(b.SetExtensionLevel(25));
}

using testing_support::CommandResult;
using testing_support::Shell;

bool OnPath(const std::string& name) { return Shell("command -v " + name + " >/dev/null 2>&1").status == 0; }

// The ids of the visible windows with exactly this title, waiting (at most
// 30 s) until there is one.
std::vector<std::string> VisibleWindows(const std::string& title) {
  const CommandResult r = Shell("timeout 30 xdotool search --sync --onlyvisible --name '^" + title + "$' 2>/dev/null");
  std::vector<std::string> ids;
  size_t start = 0;
  while (start < r.output.size()) {
    size_t end = r.output.find('\n', start);
    if (end == std::string::npos) end = r.output.size();
    if (end > start) ids.push_back(r.output.substr(start, end - start));
    start = end + 1;
  }
  return ids;
}

// A window's pixels as the X server holds them (the window must be on top).
struct Picture {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgb;
  const uint8_t* At(int x, int y) const { return &rgb[(static_cast<size_t>(y) * width + x) * 3]; }
  bool Has(int x, int y, uint8_t r, uint8_t g, uint8_t b) const {
    const uint8_t* p = At(x, y);
    return p[0] == r && p[1] == g && p[2] == b;
  }
};

// The next number of a PPM header, skipping white space and comments.
bool HeaderNumber(const std::string& data, size_t* at, int* value) {
  while (*at < data.size()) {
    if (data[*at] == '#') {
      while (*at < data.size() && data[*at] != '\n') ++*at;
    } else if (std::isspace(static_cast<unsigned char>(data[*at]))) {
      ++*at;
    } else {
      break;
    }
  }
  const size_t start = *at;
  while (*at < data.size() && std::isdigit(static_cast<unsigned char>(data[*at]))) ++*at;
  if (*at == start || *at - start > 6) return false;
  *value = std::stoi(data.substr(start, *at - start));
  return true;
}

std::optional<Picture> Capture(const std::string& window) {
  const CommandResult r = Shell("timeout 30 import -window " + window + " -depth 8 ppm:- 2>/dev/null");
  Picture p;
  size_t at = 2;
  int max = 0;
  if (r.status != 0 || r.output.compare(0, 2, "P6") != 0 || !HeaderNumber(r.output, &at, &p.width) ||
      !HeaderNumber(r.output, &at, &p.height) || !HeaderNumber(r.output, &at, &max) || max != 255) {
    return std::nullopt;
  }
  const size_t bytes = static_cast<size_t>(p.width) * p.height * 3;
  if (r.output.size() != at + 1 + bytes) return std::nullopt;
  p.rgb.assign(r.output.begin() + static_cast<std::ptrdiff_t>(at + 1), r.output.end());
  return p;
}

// The block of a picture at (left, top), width x height pixels.
Picture Crop(const Picture& p, int left, int top, int width, int height) {
  Picture c;
  c.width = width;
  c.height = height;
  for (int y = top; y < top + height; ++y) {
    const uint8_t* row = p.At(left, y);
    c.rgb.insert(c.rgb.end(), row, row + width * 3);
  }
  return c;
}

// Whether the block appears anywhere in the picture, pixel for pixel.
bool Contains(const Picture& p, const Picture& block) {
  const size_t row_bytes = static_cast<size_t>(block.width) * 3;
  for (int top = 0; top + block.height <= p.height; ++top) {
    for (int left = 0; left + block.width <= p.width; ++left) {
      int y = 0;
      while (y < block.height && std::memcmp(p.At(left, top + y), block.At(0, y), row_bytes) == 0) ++y;
      if (y == block.height) return true;
    }
  }
  return false;
}

// The Module Info list as it must look, drawn by this process with the
// dialog layer's own list on the same X server: the libraries in order of
// their file names, each version cut to 8 characters.
class ExpectedModuleList : public dialog::Dialog {
 public:
  static constexpr const char* kTitle = "Expected module list";
  static constexpr int kLeft = 10, kTop = 10, kWidth = 450, kHeight = 280;
  bool OnInitDialog() override {
    list_.Create(0, {kLeft, kTop, kLeft + kWidth, kTop + kHeight}, this, 3001);
    // Never a focus frame, whichever widget holds the focus.
    list_.widget()->clear_visible_focus();
    list_.InsertColumn(0, "Driver", 100);
    list_.InsertColumn(1, "Version", -1);
    const char* const rows[][2] = {{"Alpha7.dll", "2.10.0.1"}, {"beta02.dll", "12345678"}, {"zeta01.dll", "1.02"}};
    for (const auto& row : rows) list_.SetItemText(list_.InsertItem(row[0]), 1, row[1]);
    return true;
  }

 private:
  LayoutList list_;
};

// The expected list's pixels, from a window shown alone for a moment.
std::optional<Picture> ExpectedModuleListPicture() {
  if (!dialog::InitDialogs()) return std::nullopt;
  ExpectedModuleList expected;
  expected.Create(ExpectedModuleList::kTitle, ExpectedModuleList::kWidth + 20, ExpectedModuleList::kHeight + 20);
  expected.Show(true);
  // Drawn once two pictures in a row agree and show text.
  std::optional<Picture> list, last;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!list && std::chrono::steady_clock::now() < end) {
    dialog::PumpEvents(0.05);
    const CommandResult id =
        Shell("xdotool search --onlyvisible --name '^" + std::string(ExpectedModuleList::kTitle) + "$' 2>/dev/null");
    if (id.output.empty()) continue;
    dialog::FlushEvents();
    const std::optional<Picture> window = Capture(id.output.substr(0, id.output.find('\n')));
    if (!window) continue;
    Picture crop = Crop(*window, ExpectedModuleList::kLeft, ExpectedModuleList::kTop, ExpectedModuleList::kWidth,
                        ExpectedModuleList::kHeight);
    const bool text = std::any_of(crop.rgb.begin(), crop.rgb.end(), [](uint8_t c) { return c < 32; });
    if (text && last && last->rgb == crop.rgb) list = crop;
    last = std::move(crop);
  }
  expected.EndDialog(0);
  dialog::FlushEvents();
  return list;
}

// The tray: a window of its own in the screen's corner, showing a bar chart,
// green while the application runs, grey while it is idle.
constexpr const char* kTrayTitle = "Notification area";
enum class TrayShown { kNothing, kIdle, kRunning };
TrayShown Tray() {
  const CommandResult id = Shell("xdotool search --onlyvisible --name '^" + std::string(kTrayTitle) + "$' 2>/dev/null");
  if (id.output.empty()) return TrayShown::kNothing;
  const std::optional<Picture> p = Capture(id.output.substr(0, id.output.find('\n')));
  if (!p) return TrayShown::kNothing;
  int green = 0, grey = 0;
  for (int y = 0; y < p->height; ++y) {
    for (int x = 0; x < p->width; ++x) {
      green += p->Has(x, y, 0, 160, 0);
      grey += p->Has(x, y, 128, 128, 128);
    }
  }
  if (green > 10 && grey == 0) return TrayShown::kRunning;
  if (grey > 10 && green == 0) return TrayShown::kIdle;
  return TrayShown::kNothing;
}

// The value of the General page's State row: its pixels, and how wide its
// dark (text) pixels spread.
constexpr int kStateLeft = 143, kStateTop = 152, kStateRight = 420, kStateBottom = 177;
struct StateText {
  std::vector<uint8_t> pixels;
  int ink_width = 0;
};
StateText State(const Picture& p) {
  StateText s;
  int first = -1, last = -1;
  for (int x = kStateLeft; x < kStateRight && x < p.width; ++x) {
    for (int y = kStateTop; y < kStateBottom && y < p.height; ++y) {
      const uint8_t* px = p.At(x, y);
      s.pixels.insert(s.pixels.end(), px, px + 3);
      if (px[0] < 96 && px[1] < 96 && px[2] < 96) {
        if (first < 0) first = x;
        last = x;
      }
    }
  }
  s.ink_width = first < 0 ? 0 : last - first + 1;
  return s;
}

// The button row, as the layout places it on a 96 DPI screen.
constexpr int kButtonRowY = 359, kStartX = 284, kStopX = 364, kTerminateX = 443;

class OperatorProgram : public testing::RunningApplication {
 protected:
  void SetUp() override {
    if (test::SharedXvfb() == nullptr) SKIP_FOR_MISSING_TOOL() << "no Xvfb";
    if (!OnPath("xdotool")) SKIP_FOR_MISSING_TOOL() << "no xdotool";
    if (!OnPath("import")) SKIP_FOR_MISSING_TOOL() << "no import (ImageMagick) to read the window's pixels";
    // The program's windows and folders stay inside the test's directory.
    const fs::path registry = runtime_.dir() / "registry";
    fs::create_directories(registry);
    fs::permissions(registry, fs::perms::owner_all);
    setenv("VELMORA_WINDOW_REGISTRY", registry.c_str(), 1);
    setenv("VELMORA_CONTROLLER_ROOT", (runtime_.dir() / "controller").c_str(), 1);
  }
  void TearDown() override {
    unsetenv("VELMORA_WINDOW_REGISTRY");
    unsetenv("VELMORA_CONTROLLER_ROOT");
  }

  // True once DINT 1 has moved on, so the application runs.
  bool Counting() {
    return Eventually([&] {
      const int32_t before = Dint(1);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      return Dint(1) != before;
    });
  }
  // True once DINT 1 stands still for half a second, so the application stopped.
  bool StandingStill() {
    return Eventually([&] {
      const int32_t before = Dint(1);
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      return Dint(1) == before;
    });
  }
  uint16_t StoredPort() const {
    std::ifstream in(runtime_.dir() / "Config.bin", std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.size() < 52) return 0;
    return static_cast<uint16_t>(static_cast<uint8_t>(bytes[50]) | static_cast<uint8_t>(bytes[51]) << 8);
  }
  std::string StoredRetainName() const {
    std::ifstream in(runtime_.dir() / "Config.bin", std::ios::binary);
    char name[33] = {};
    in.seekg(16);
    in.read(name, 32);
    return name;
  }
  // The retain memory (type 1) as the controller keeps it: a file of 2 x M
  // bytes the program maps.
  fs::path RetainMemoryFile() const { return runtime_.dir() / "kovsdk_memory1.bin"; }
  std::vector<uint8_t> RetainMemory() const { return FileBytes(RetainMemoryFile()); }
  void WriteRetainMemory(uint32_t address, const std::vector<uint8_t>& bytes) const {
    std::fstream out(RetainMemoryFile(), std::ios::binary | std::ios::in | std::ios::out);
    out.seekp(address);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  static std::vector<uint8_t> FileBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  // Keys typed into the window once it has the focus (xdotool's "key ..." or
  // "type ..." commands).
  static bool Keys(const std::string& window, const std::string& keys) {
    return Shell("timeout 30 xdotool windowfocus --sync " + window + " " + keys + " 2>&1").status == 0;
  }

  // Waits for the one message box with this caption, answers it with the key
  // and waits until it is gone.
  static void Answer(const std::string& caption, const std::string& key) {
    const std::vector<std::string> boxes = VisibleWindows(caption);
    ASSERT_EQ(boxes.size(), 1u) << "the box \"" << caption << "\"";
    EXPECT_TRUE(Keys(boxes[0], "key " + key)) << caption;
    EXPECT_TRUE(Eventually([&] { return Shell("xdotool search --onlyvisible --name '^" + caption + "$'").output.empty(); }))
        << caption;
  }

  // Runs "Driven" with the test driver, whose exchange then never returns:
  // nothing inside the runtime can end its cycle. Returns once the driver
  // says it hangs.
  void LaunchWithHungDriver() {
    ASSERT_NO_FATAL_FAILURE(LaunchDriven());
    std::ofstream(runtime_.dir() / "VADA" / "Vada_TestIo.dll.cfg") << "exchange=hang\n";
    ASSERT_TRUE(Eventually([&] { return DriverLogged("hang 7"); })) << runtime_.Log();
  }
  // Runs "Driven" with the test driver, and returns once it counts.
  void LaunchDriven() {
    fs::create_directories(runtime_.dir() / "VADA");
    fs::copy_file(VELMORA_TEST_IO_DRIVER, runtime_.dir() / "VADA" / "Vada_TestIo.dll");
    std::ofstream(runtime_.dir() / "VADA" / "Vada_TestIo.dll.cfg") << "";
    Launch(DrivenApplication());
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(Counting()) << runtime_.Log();
  }
  bool DriverLogged(const std::string& call) const {
    std::ifstream log(runtime_.dir() / "VADA" / "Vada_TestIo.dll.log");
    for (std::string line; std::getline(log, line);) {
      if (line == call) return true;
    }
    return false;
  }
  // The program ended in order, by this road: the application stopped (its
  // driver closed after the end program) and saved for a warm start.
  void ExpectEndedInOrder(const std::string& road) {
    EXPECT_TRUE(runtime_.WaitForExit(std::chrono::seconds(30))) << runtime_.Log();
    const std::string log = runtime_.Log();
    EXPECT_NE(log.find("Velmora: terminating (" + road + ")"), std::string::npos) << log;
    EXPECT_NE(log.find("Application stopped"), std::string::npos) << log;
    EXPECT_EQ(log.find("not ended in order"), std::string::npos) << log;
    EXPECT_TRUE(DriverLogged("close 7")) << "the driver is closed";
    EXPECT_TRUE(fs::exists(runtime_.dir() / "j8.hot")) << "the warm-start data is saved";
  }
  // The program ends by its time limit for terminating, 10 s after the
  // request (`asked`) came by this road, not later.
  void ExpectEndedByTheTimeLimit(std::chrono::steady_clock::time_point asked, const std::string& road) {
    const bool ended = runtime_.WaitForExit(std::chrono::seconds(20));
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
    RecordProperty("terminate_ms", static_cast<int>(took.count()));
    const std::string log = runtime_.Log();
    EXPECT_TRUE(ended) << "still running " << took.count() << " ms after the request\n" << log;
    EXPECT_NE(log.find("Velmora: terminating (" + road + ")"), std::string::npos) << log;
    EXPECT_NE(log.find("Velmora: not ended in order within 10 s; ending now"), std::string::npos) << log;
  }

  // A left click at a point of the window, as the layout places its controls
  // on a 96 DPI screen.
  static bool Click(const std::string& window, int x, int y) {
    return Shell("xdotool mousemove --window " + window + " " + std::to_string(x) + " " + std::to_string(y) +
                 " click 1 2>&1")
               .status == 0;
  }
};

TEST_F(OperatorProgram, TheWindowShowsTheRunningApplicationAndASecondStartShowsItAgain) {
  // Module libraries for the Module Info page, among them a file that is no
  // library and a library without a version.
  const fs::path io_dll = runtime_.dir() / "VADA" / "IoDll";
  fs::create_directories(io_dll);
  for (const char* name : {"zeta01.dll", "Alpha7.dll", "beta02.dll", "noversion.dll"}) {
    fs::copy_file(fs::path(MODULE_LIBRARIES) / name, io_dll / name);
  }
  std::ofstream(io_dll / "notes.dll") << "no library";
  const std::optional<Picture> expected_modules = ExpectedModuleListPicture();
  ASSERT_TRUE(expected_modules.has_value()) << "the expected module list cannot be drawn";

  Launch(DemoApplication());
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(Counting()) << runtime_.Log();

  const std::vector<std::string> windows = VisibleWindows(kTitle);
  ASSERT_EQ(windows.size(), 1u) << runtime_.Log();

  fs::create_directories(SCREENSHOT_DIR);
  // The page's first refresh, a second after the start, fills the state and
  // turns the tray green.
  StateText running;
  ASSERT_TRUE(Eventually([&] {
    const std::optional<Picture> p = Capture(windows[0]);
    if (!p || Tray() != TrayShown::kRunning) return false;
    running = State(*p);
    return running.ink_width > 0;
  })) << "the state and the tray show running";

  // The operator stops the application: the state reads "Idle", narrower
  // than "Running", and the tray turns grey.
  ASSERT_TRUE(Click(windows[0], kStopX, kButtonRowY));
  EXPECT_TRUE(StandingStill()) << runtime_.Log();
  EXPECT_TRUE(Eventually([&] {
    const std::optional<Picture> p = Capture(windows[0]);
    if (!p) return false;
    const StateText idle = State(*p);
    return Tray() == TrayShown::kIdle && idle.ink_width > 0 && idle.ink_width * 10 < running.ink_width * 7;
  })) << "the state and the tray show idle";

  // Stopped, the retain memory is exported, imported and cleared. The
  // fixture's Config.bin holds no file name, so the operator sets one first.
  constexpr int kTabRowY = 23, kGeneralTabX = 40, kRetainTabX = 100;
  constexpr int kNameRowY = 167, kNameEditX = 241, kRetainSetX = 382;
  constexpr int kRetainButtonRowY = 202, kImportX = 244, kExportX = 313, kClearX = 382;
  ASSERT_TRUE(Click(windows[0], kRetainTabX, kTabRowY));
  ASSERT_TRUE(Click(windows[0], kNameEditX, kNameRowY));
  EXPECT_TRUE(Keys(windows[0], "key ctrl+a type Demo"));
  ASSERT_TRUE(Click(windows[0], kRetainSetX, kNameRowY));
  EXPECT_TRUE(Eventually([&] { return StoredRetainName() == "Demo"; })) << StoredRetainName();

  const std::vector<uint8_t> memory = RetainMemory();
  ASSERT_GE(memory.size(), 64u) << "no retain memory file";
  const uint32_t m = static_cast<uint32_t>(memory.size() / 2), n = m - 4;
  WriteRetainMemory(0, {1, 2, 3, 4, 5, 6, 7, 8});
  WriteRetainMemory(m - 9, {9, 10, 11});  // the last byte Clear zeroes and the two after it
  const std::vector<uint8_t> exported_memory = RetainMemory();

  ASSERT_TRUE(Click(windows[0], kExportX, kRetainButtonRowY));
  ASSERT_NO_FATAL_FAILURE(Answer("Retain Export", "Return"));
  const std::vector<uint8_t> file = FileBytes(runtime_.dir() / "Demo.ret");
  ASSERT_EQ(file.size(), 8u + 2u * n);
  for (uint32_t block = 0; block < 2; ++block) {
    const uint8_t* at = file.data() + block * (4 + n);
    EXPECT_EQ(at[0] | at[1] << 8 | at[2] << 16 | static_cast<uint32_t>(at[3]) << 24, n) << block;
    EXPECT_TRUE(std::equal(at + 4, at + 4 + n, exported_memory.begin() + block * n)) << "block " << block;
  }

  WriteRetainMemory(0, {0xEE, 0xEE, 0xEE, 0xEE});
  ASSERT_TRUE(Click(windows[0], kImportX, kRetainButtonRowY));
  ASSERT_NO_FATAL_FAILURE(Answer("Retain Import", "Return"));
  EXPECT_TRUE(std::equal(file.begin() + 4, file.begin() + 4 + n, RetainMemory().begin())) << "imported";

  const std::vector<uint8_t> before_clear = RetainMemory();
  ASSERT_TRUE(Click(windows[0], kClearX, kRetainButtonRowY));
  ASSERT_NO_FATAL_FAILURE(Answer("Retain Warning", "Escape"));
  EXPECT_EQ(RetainMemory(), before_clear) << "No changes nothing";
  ASSERT_TRUE(Click(windows[0], kClearX, kRetainButtonRowY));
  ASSERT_NO_FATAL_FAILURE(Answer("Retain Warning", "Return"));
  const std::vector<uint8_t> cleared = RetainMemory();
  ASSERT_EQ(cleared.size(), before_clear.size());
  EXPECT_TRUE(std::all_of(cleared.begin(), cleared.begin() + (m - 8), [](uint8_t b) { return b == 0; }));
  EXPECT_TRUE(std::equal(cleared.begin() + (m - 8), cleared.end(), before_clear.begin() + (m - 8)))
      << "the runtime's own store is kept";
  ASSERT_TRUE(Click(windows[0], kGeneralTabX, kTabRowY));

  // Started again, the application counts, the state reads "Running" as at
  // first and the tray is green.
  ASSERT_TRUE(Click(windows[0], kStartX, kButtonRowY));
  EXPECT_TRUE(Counting()) << runtime_.Log();
  EXPECT_TRUE(Eventually([&] {
    const std::optional<Picture> p = Capture(windows[0]);
    return p && Tray() == TrayShown::kRunning && State(*p).pixels == running.pixels;
  })) << "the state and the tray show running";

  // While it runs, the retain memory is neither exported, imported nor cleared.
  ASSERT_TRUE(Click(windows[0], kRetainTabX, kTabRowY));
  const std::vector<uint8_t> running_memory = RetainMemory();
  fs::remove(runtime_.dir() / "Demo.ret");
  for (const int x : {kExportX, kImportX, kClearX}) {
    ASSERT_TRUE(Click(windows[0], x, kRetainButtonRowY));
    if (x == kExportX) {
      const fs::path screenshot_box = fs::path(SCREENSHOT_DIR) / "operator_refusal.png";
      VisibleWindows("Retain Error");
      Shell("timeout 30 import -window root '" + screenshot_box.string() + "' 2>&1");
    }
    ASSERT_NO_FATAL_FAILURE(Answer("Retain Error", "Return"));
  }
  EXPECT_FALSE(fs::exists(runtime_.dir() / "Demo.ret")) << "nothing exported";
  const std::vector<uint8_t> after = RetainMemory();
  // The runtime keeps storing its own area from M on while it runs.
  ASSERT_EQ(after.size(), running_memory.size());
  EXPECT_TRUE(std::equal(after.begin(), after.begin() + (m - 8), running_memory.begin())) << "nothing imported or cleared";
  ASSERT_TRUE(Click(windows[0], kGeneralTabX, kTabRowY));

  // The Module Info page lists the libraries.
  constexpr int kModuleTabX = 170;
  ASSERT_TRUE(Click(windows[0], kModuleTabX, kTabRowY));
  EXPECT_TRUE(Eventually([&] {
    const std::optional<Picture> p = Capture(windows[0]);
    return p && Contains(*p, *expected_modules);
  })) << "the module list";
  Shell("timeout 30 import -window " + windows[0] + " '" + SCREENSHOT_DIR + "/operator_modules.png' 2>&1");
  ASSERT_TRUE(Click(windows[0], kGeneralTabX, kTabRowY));

  // A port above 65535 is stored as 65535, from the next start on.
  constexpr int kPortRowY = 232, kPortEditX = 222, kSetX = 292;
  ASSERT_TRUE(Click(windows[0], kPortEditX, kPortRowY));
  EXPECT_TRUE(Keys(windows[0], "key ctrl+a type 70000"));
  ASSERT_TRUE(Click(windows[0], kSetX, kPortRowY));
  ASSERT_NO_FATAL_FAILURE(Answer("Warning", "Return"));  // the restart advice
  EXPECT_TRUE(Eventually([&] { return StoredPort() == 65535; })) << StoredPort();

  // The window as the operator sees it, kept for people to look at.
  const fs::path screenshot = fs::path(SCREENSHOT_DIR) / "operator_window.png";
  fs::remove(screenshot);
  EXPECT_EQ(Shell("timeout 30 import -window " + windows[0] + " '" + screenshot.string() + "' 2>&1").status, 0);
  EXPECT_TRUE(fs::exists(screenshot) && fs::file_size(screenshot) > 0);

  // Enter outside a page hides the window and leaves the tray on the screen;
  // a double click on the tray brings the window back. Start, clicked while
  // the application runs, does nothing but take the focus out of the page,
  // whose own Enter does nothing.
  auto hide = [&](const std::string& window) {
    ASSERT_TRUE(Click(window, kStartX, kButtonRowY));
    EXPECT_TRUE(Keys(window, "key Return"));
    EXPECT_TRUE(Eventually([] { return Shell("xdotool search --onlyvisible --name '^" + std::string(kTitle) + "$'").output.empty(); }))
        << "the window is hidden";
  };
  hide(windows[0]);
  const std::vector<std::string> trays = VisibleWindows(kTrayTitle);
  ASSERT_EQ(trays.size(), 1u) << "the tray stays while the window is hidden";
  EXPECT_EQ(Tray(), TrayShown::kRunning);
  EXPECT_EQ(Shell("xdotool mousemove --window " + trays[0] + " 2 2 click --repeat 2 --delay 80 1 2>&1").status, 0);
  std::vector<std::string> shown = VisibleWindows(kTitle);
  ASSERT_EQ(shown.size(), 1u) << "the double click shows the window again";

  // A second start on the same program directory is refused naming the
  // folder and the first copy, and brings the first copy's window back.
  hide(shown[0]);
  const CommandResult second = Shell("timeout 60 '" + std::string(VELMORA_PROGRAM) + "' --dir '" +
                                     runtime_.dir().string() + "' --event-port 0 --discovery-port 0 2>&1");
  EXPECT_NE(second.status, 0) << second.output;
  EXPECT_NE(second.output.find("Velmora: the program directory " + fs::canonical(runtime_.dir()).string() +
                               "/ is in use by process " + std::to_string(runtime_.pid()) + " ("),
            std::string::npos)
      << second.output;
  shown = VisibleWindows(kTitle);
  ASSERT_EQ(shown.size(), 1u) << "the first window, and only it";
  const std::string window = shown[0];
  EXPECT_TRUE(Counting()) << "the application still runs";

  // Terminate, answered Yes, ends the runtime.
  ASSERT_TRUE(Click(window, kTerminateX, kButtonRowY));
  const std::vector<std::string> questions = VisibleWindows("Terminate");
  ASSERT_EQ(questions.size(), 1u) << "the question";
  EXPECT_TRUE(Keys(questions[0], "key Return"));
  EXPECT_TRUE(runtime_.WaitForExit(std::chrono::seconds(30))) << runtime_.Log();
}

// A driver that never returns holds the orderly end for good; the terminate
// message, as the restart block posts it, still ends the windowed runtime
// within the time limit, so that the restart program does not wait for ever.
TEST_F(OperatorProgram, TheTerminateMessageEndsAWindowedRuntimeWhoseDriverNeverReturns) {
  ASSERT_NO_FATAL_FAILURE(LaunchWithHungDriver());
  std::optional<RegisteredWindow> window;
  ASSERT_TRUE(Eventually([&] { return (window = FindProcessWindow(runtime_.pid(), "Velmora")).has_value(); }));
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(PostWindowMessage(*window, {kWmTerminateRuntime, 0, 0}));
  ExpectEndedByTheTimeLimit(asked, "terminate message");
}

// The same for the operator's Terminate, answered Yes.
TEST_F(OperatorProgram, TheTerminateButtonEndsAWindowedRuntimeWhoseDriverNeverReturns) {
  ASSERT_NO_FATAL_FAILURE(LaunchWithHungDriver());
  const std::vector<std::string> windows = VisibleWindows(kTitle);
  ASSERT_EQ(windows.size(), 1u) << runtime_.Log();
  ASSERT_TRUE(Click(windows[0], kTerminateX, kButtonRowY));
  const std::vector<std::string> questions = VisibleWindows("Terminate");
  ASSERT_EQ(questions.size(), 1u) << "the question";
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_TRUE(Keys(questions[0], "key Return"));
  ExpectEndedByTheTimeLimit(asked, "Terminate");
}

// A load that never ends inside the loader holds its locks, and with them
// the making of every thread, from the runtime's first moment on, before
// the window is up: SIGTERM still ends the windowed runtime, by its limit.
TEST_F(OperatorProgram, SigtermEndsAWindowedRuntimeWhoseFirstLoadNeverEnds) {
  fs::create_directories(runtime_.dir() / "FB");
  fs::copy_file(VELMORA_TEST_LOAD_NEEDS, runtime_.dir() / "FB" / "Fb_Needs.dll");
  // The loader looks here first for the library Fb_Needs needs.
  fs::create_directories(runtime_.dir() / "lib");
  ASSERT_EQ(mkfifo((runtime_.dir() / "lib" / "libvelmora_test_needed.so").c_str(), 0644), 0);
  setenv("LD_LIBRARY_PATH", (runtime_.dir() / "lib").c_str(), 1);
  const bool spawned = runtime_.Spawn();
  unsetenv("LD_LIBRARY_PATH");
  ASSERT_TRUE(spawned);
  ASSERT_TRUE(Eventually([&] { return testing_support::WaitsInAnOpen(runtime_.pid()); })) << runtime_.Log();
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_EQ(kill(runtime_.pid(), SIGTERM), 0);
  ExpectEndedByTheTimeLimit(asked, "SIGTERM");
  EXPECT_EQ(runtime_.exit_code(), 1) << runtime_.Log();
}

// A terminate request does not wait for the operator to answer a box: the
// box closes and the runtime ends in order, as it does without one.
struct BoxAndRoad {
  const char* box;   // the caption of the box that is open
  const char* road;  // how the request comes
};
void PrintTo(const BoxAndRoad& p, std::ostream* out) { *out << '"' << p.box << "\" and " << p.road; }
class OperatorProgramWithABoxOpen : public OperatorProgram, public ::testing::WithParamInterface<BoxAndRoad> {};

TEST_P(OperatorProgramWithABoxOpen, ATerminateRequestClosesItAndEndsInOrder) {
  const BoxAndRoad param = GetParam();
  ASSERT_NO_FATAL_FAILURE(LaunchDriven());
  const std::vector<std::string> windows = VisibleWindows(kTitle);
  ASSERT_EQ(windows.size(), 1u) << runtime_.Log();
  if (std::string(param.box) == "Terminate") {
    ASSERT_TRUE(Click(windows[0], kTerminateX, kButtonRowY));
  } else {
    // The General page's Set, whose warning has only OK.
    constexpr int kPortRowY = 232, kPortEditX = 222, kSetX = 292;
    ASSERT_TRUE(Click(windows[0], kPortEditX, kPortRowY));
    EXPECT_TRUE(Keys(windows[0], "key ctrl+a type 1100"));
    ASSERT_TRUE(Click(windows[0], kSetX, kPortRowY));
  }
  ASSERT_EQ(VisibleWindows(param.box).size(), 1u) << "the box is open";

  if (std::string(param.road) == "terminate message") {
    const std::optional<RegisteredWindow> window = FindProcessWindow(runtime_.pid(), "Velmora");
    ASSERT_TRUE(window.has_value());
    ASSERT_TRUE(PostWindowMessage(*window, {kWmTerminateRuntime, 0, 0}));
  } else {
    ASSERT_EQ(kill(runtime_.pid(), SIGTERM), 0);
  }
  ExpectEndedInOrder(param.road);
}

INSTANTIATE_TEST_SUITE_P(Boxes, OperatorProgramWithABoxOpen,
                         ::testing::Values(BoxAndRoad{"Terminate", "SIGTERM"},
                                           BoxAndRoad{"Terminate", "terminate message"},
                                           BoxAndRoad{"Warning", "SIGTERM"}),
                         [](const ::testing::TestParamInfo<BoxAndRoad>& info) {
                           std::string name = std::string(info.param.box) + "_" + info.param.road;
                           for (char& c : name) {
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return name;
                         });

// The X server goes (it crashed, or its session ended): the window cannot
// go on, and the application is stopped in order and saved before the
// program ends, never aborted.
TEST_F(OperatorProgram, LosingTheDisplayStopsTheApplicationInOrderAndEndsTheProgram) {
  test::XvfbSession own;  // a server this test alone may end
  ASSERT_TRUE(own.Start());
  ASSERT_NO_FATAL_FAILURE(LaunchDriven());
  ASSERT_EQ(VisibleWindows(kTitle).size(), 1u) << runtime_.Log();
  own.Stop();
  setenv("DISPLAY", test::SharedXvfb()->display().c_str(), 1);
  ExpectEndedInOrder("display lost");
  const std::string log = runtime_.Log();
  EXPECT_NE(log.find("Velmora: the display is gone"), std::string::npos) << log;
  EXPECT_EQ(log.find("terminate called"), std::string::npos) << log;
}

// A stop that waits on a cycle that does not come back holds neither the
// window nor Terminate: a second Stop does nothing, the Terminate question
// comes while the stop still waits, and Yes ends the program within the
// time limit.
TEST_F(OperatorProgram, TheWindowTakesTerminateWhileTheStopButtonsStopWaits) {
  ASSERT_NO_FATAL_FAILURE(LaunchWithHungDriver());
  const std::vector<std::string> windows = VisibleWindows(kTitle);
  ASSERT_EQ(windows.size(), 1u) << runtime_.Log();
  ASSERT_TRUE(Click(windows[0], kStopX, kButtonRowY));
  ASSERT_TRUE(Click(windows[0], kStopX, kButtonRowY));
  EXPECT_TRUE(Eventually([&] {
    return runtime_.Log().find("Stop ignored: the Stop pressed before has not ended") != std::string::npos;
  })) << runtime_.Log();

  ASSERT_TRUE(Click(windows[0], kTerminateX, kButtonRowY));
  const std::vector<std::string> questions = VisibleWindows("Terminate");
  ASSERT_EQ(questions.size(), 1u) << "the question";
  EXPECT_EQ(runtime_.Log().find("Stop given up"), std::string::npos) << "it came while the stop waits\n"
                                                                      << runtime_.Log();
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_TRUE(Keys(questions[0], "key Return"));
  ExpectEndedByTheTimeLimit(asked, "Terminate");
}

}  // namespace
}  // namespace velmora
