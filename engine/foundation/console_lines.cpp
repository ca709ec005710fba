#include "foundation/console_lines.h"

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string_view>

// The program's console entry, by which the copies inside plug-ins reach it:
// `stream` 0 for standard output, 1 for standard error. Every copy defines
// it; only the runtime's is exported, a plug-in's stays its own.
extern "C" __attribute__((visibility("default"))) void velmora_console_line(int stream, const char* text);

namespace velmora {
namespace {

constexpr char kProgramConsoleEntry[] = "velmora_console_line";
// About a thousand trace lines: a burst while the console is held fits;
// beyond it lines are counted, not kept.
constexpr size_t kProgramQueueBytes = 64 * 1024;

using ConsoleEntry = void (*)(int stream, const char* text);

// A plug-in's copy: the program's entry, found when the copy was loaded.
std::atomic<ConsoleEntry> program_console{nullptr};
// The program's own copy, once its writer runs.
std::atomic<ConsoleWriter*> program_writer{nullptr};

// A text's own trailing line ends (the blank line some trace texts end with
// for event clients) are dropped, so that it neither runs into the next text
// nor leaves a blank line; the console's writer ends each line with "\n".
std::string_view OneLine(const char* text) {
  size_t length = std::strlen(text);
  while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r')) --length;
  return std::string_view(text, std::min(length, kConsoleLineMax));
}

// One write(2) for the line and its end, so that lines of threads that print
// at once stay whole on a pipe.
void WriteAtOnce(ConsoleStream stream, std::string_view line) {
  char text[kConsoleLineMax + 1];
  std::memcpy(text, line.data(), line.size());
  text[line.size()] = '\n';
  const int descriptor = stream == ConsoleStream::kOutput ? STDOUT_FILENO : STDERR_FILENO;
  for (size_t done = 0; done < line.size() + 1;) {
    const ssize_t written = write(descriptor, text + done, line.size() + 1 - done);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    done += static_cast<size_t>(written);
  }
}

// Runs when the copy is loaded, before anything of its library can print.
// In the program itself the entry found is its own.
__attribute__((constructor(101))) void FindProgramConsole() {
  void* found = dlsym(RTLD_DEFAULT, kProgramConsoleEntry);
  if (found != nullptr && found != reinterpret_cast<void*>(&velmora_console_line)) {
    program_console.store(reinterpret_cast<ConsoleEntry>(found), std::memory_order_release);
  }
}

}  // namespace

void ConsoleLine(ConsoleStream stream, const char* text) {
  if (text == nullptr) return;
  if (const ConsoleEntry program = program_console.load(std::memory_order_acquire)) {
    program(stream == ConsoleStream::kOutput ? 0 : 1, text);
    return;
  }
  const std::string_view line = OneLine(text);
  if (line.empty()) return;
  if (ConsoleWriter* writer = program_writer.load(std::memory_order_acquire)) {
    writer->Post(stream, line);
  } else {
    WriteAtOnce(stream, line);
  }
}

void ConsolePrintf(ConsoleStream stream, const char* format, ...) {
  char text[kConsoleLineMax + 1];
  va_list args;
  va_start(args, format);
  const int length = std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (length >= 0) ConsoleLine(stream, text);
}

bool StartConsoleWriter() {
  // Never destroyed: its thread may still wait on a console that does not
  // drain while the program ends.
  static ConsoleWriter* const writer = new ConsoleWriter(STDOUT_FILENO, STDERR_FILENO, kProgramQueueBytes);
  if (!writer->Start()) return false;
  program_writer.store(writer, std::memory_order_release);
  return true;
}

bool DrainConsole(std::chrono::milliseconds bound) {
  ConsoleWriter* writer = program_writer.load(std::memory_order_acquire);
  return writer == nullptr || writer->Drain(bound);
}

}  // namespace velmora

extern "C" void velmora_console_line(int stream, const char* text) {
  velmora::ConsoleLine(stream == 0 ? velmora::ConsoleStream::kOutput : velmora::ConsoleStream::kError, text);
}
