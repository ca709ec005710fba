/*
 * Sends trace texts to one replaceable output held in an atomic pointer. TracePrint and
 * RedundancyTrace format through FormatAndSend, while DriverTracePrint hands its text straight to
 * the output.
 */
#include "foundation/trace_print.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

#include "foundation/console_lines.h"

namespace velmora {
namespace {

// Traced from the main thread, the cycle thread and driver threads while the
// runtime may swap the output: the pointer itself must be read whole.
std::atomic<TraceOutput> trace_output{&TraceToStandardError};

void FormatAndSend(const char* format, va_list args) {
  // Loaded once, so the pointer tested is also the one called if another thread swaps the output
  // meanwhile.
  const TraceOutput output = trace_output.load(std::memory_order_acquire);
  if (output == nullptr || format == nullptr) return;
  char buffer[kTraceBufferSize];
  if (std::vsnprintf(buffer, sizeof buffer, format, args) < 0) return;
  output(buffer);
}

}  // namespace

void SetTraceOutput(TraceOutput output) { trace_output.store(output, std::memory_order_release); }

TraceOutput GetTraceOutput() { return trace_output.load(std::memory_order_acquire); }

void TraceToStandardError(const char* text) { ConsoleLine(ConsoleStream::kError, text); }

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
  // The limit is tested before the byte is read, so an unterminated field of `limit` bytes works.
  for (size_t i = 0; text != nullptr && i < limit && text[i] != '\0'; ++i) {
    // Where char is signed, bytes from 0x80 up would be negative and count as control characters.
    const auto c = static_cast<unsigned char>(text[i]);
    shown += c < 0x20 || c == 0x7F ? '?' : text[i];
  }
  return shown;
}

}  // namespace velmora
