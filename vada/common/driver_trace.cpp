#include "common/driver_trace.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cwchar>
#include <string>

#include "foundation/console_lines.h"
#include "text/utf8_text.h"

namespace velmora::vada {
namespace {

// Written once by the loader before the entry runs; atomic so that a thread
// the library started always reads the pointer whole.
std::atomic<TracePrintFunction> sink{nullptr};

void Send(const char* format, va_list args) {
  const TracePrintFunction to = sink.load(std::memory_order_acquire);
  if (to == nullptr) return;
  char buffer[kDriverTraceBufferSize];
  if (std::vsnprintf(buffer, sizeof buffer, format, args) < 0) buffer[0] = '\0';
  // The sink takes its first argument as a finished text, never as a format.
  to(buffer);
}

// The debugger output of this machine: the wide text as UTF-8, one console
// line (console_lines.h), which never waits on standard error.
void DebugOutput(const std::string& prefix, const wchar_t* format, va_list args) {
  wchar_t buffer[kDriverTraceBufferSize];
  if (std::vswprintf(buffer, kDriverTraceBufferSize, format, args) < 0) {
    // vswprintf fails on a text that does not fit: keep what it wrote.
    buffer[kDriverTraceBufferSize - 1] = L'\0';
  }
  std::string text = prefix;
  for (const wchar_t* c = buffer; *c != L'\0'; ++c) AppendUtf8(text, static_cast<uint32_t>(*c));
  ConsoleLine(ConsoleStream::kError, text.c_str());
}

}  // namespace

void DriverTracePrintf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  Send(format, args);
  va_end(args);
}

void DriverTracePrintfAt(int line, const char* file, const char* format, ...) {
  if (sink.load(std::memory_order_acquire) == nullptr) return;
  DriverTracePrintf("%s(%d) : ", file, line);
  va_list args;
  va_start(args, format);
  Send(format, args);
  va_end(args);
}

void DriverDebugPrintW(const wchar_t* format, ...) {
  va_list args;
  va_start(args, format);
  DebugOutput("", format, args);
  va_end(args);
}

// The place and the message make one line.
void DriverDebugPrintAtW(int line, const wchar_t* file, const wchar_t* format, ...) {
  std::string prefix;
  for (const wchar_t* c = file; c != nullptr && *c != L'\0'; ++c) AppendUtf8(prefix, static_cast<uint32_t>(*c));
  prefix += '(';
  prefix += std::to_string(line);
  prefix += ") : ";
  va_list args;
  va_start(args, format);
  DebugOutput(prefix, format, args);
  va_end(args);
}

TracePrintFunction DriverTraceSink() { return sink.load(std::memory_order_acquire); }

namespace {

// The output of this library's own copy of the engine's TracePrint, which the
// layers below the driver (the OPC UA server, the serial transport) trace
// through: their texts join the driver's at the runtime's sink.
void ToSink(const char* text) {
  if (const TracePrintFunction to = sink.load(std::memory_order_acquire); to != nullptr) to(text);
}

}  // namespace
}  // namespace velmora::vada

extern "C" void SetTracePrintFunction(velmora::TracePrintFunction to) {
  velmora::vada::sink.store(to, std::memory_order_release);
  velmora::SetTraceOutput(to != nullptr ? &velmora::vada::ToSink : nullptr);
}
