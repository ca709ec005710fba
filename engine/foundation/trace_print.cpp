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

// One text is one log line at least: a text without a line end would run
// into the next one, whoever writes it.
void TraceToStandardError(const char* text) {
  const size_t length = std::strlen(text);
  if (length == 0) return;
  flockfile(stderr);  // the line end stays with its text when threads trace at once
  std::fputs(text, stderr);
  if (text[length - 1] != '\n') std::fputc('\n', stderr);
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

}  // namespace velmora
