#include "foundation/trace_print.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace velmora {
namespace {

// Traced from the main thread, the cycle thread and driver threads while the
// runtime may swap the output: the pointer itself must be read whole.
std::atomic<TraceOutput> trace_output{&TraceToStandardError};

void FormatAndSend(const char* format, va_list args) {
  const TraceOutput output = trace_output.load(std::memory_order_acquire);
  if (output == nullptr || format == nullptr) return;
  char buffer[kTraceBufferSize];
  if (std::vsnprintf(buffer, sizeof buffer, format, args) < 0) return;
  output(buffer);
}

}  // namespace

void SetTraceOutput(TraceOutput output) { trace_output.store(output, std::memory_order_release); }

TraceOutput GetTraceOutput() { return trace_output.load(std::memory_order_acquire); }

// One text is one console line: its own trailing line ends ("\n", "\r\n",
// the blank line some texts end with for event clients) are dropped and one
// "\n" ends it, so a text neither runs into the next one nor leaves a blank
// line on the console. Event clients still receive each text as it stands.
void TraceToStandardError(const char* text) {
  size_t length = std::strlen(text);
  while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r')) --length;
  if (length == 0) return;
  flockfile(stderr);  // the line end stays with its text when threads trace at once
  std::fwrite(text, 1, length, stderr);
  std::fputc('\n', stderr);
  funlockfile(stderr);
}

void TracePrint(const char* format, ...) {
  va_list args;
  va_start(args, format);
  FormatAndSend(format, args);
  va_end(args);
}

void RedundancyTrace(const char* format, ...) {
  va_list args;
  va_start(args, format);
  FormatAndSend(format, args);
  va_end(args);
}

void DriverTracePrint(const char* text, ...) {
  const TraceOutput output = trace_output.load(std::memory_order_acquire);
  if (output == nullptr || text == nullptr) return;
  output(text);
}

std::string TraceShown(const char* text, size_t limit) {
  std::string shown;
  for (size_t i = 0; text != nullptr && i < limit && text[i] != '\0'; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    shown += c < 0x20 || c == 0x7F ? '?' : text[i];
  }
  return shown;
}

}  // namespace velmora
