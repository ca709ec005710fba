#pragma once
// The runtime's single sink for trace texts. The supervisor, the engine, the
// services and every driver library report through it; where the texts go is
// the output the runtime installs (the event server's trace events), standard
// error until then. Every build of this library has its own sink: a driver
// library points its output at the function the loader handed it.
#include <cstddef>
#include <cstdint>
#include <string>

namespace velmora {

// The engine formats one text at a time into a buffer of this size on the
// caller's stack; a longer result is cut to its first 511 characters.
constexpr size_t kTraceBufferSize = 512;

// The function type a driver library receives through its
// SetTracePrintFunction export.
using TracePrintFunction = void (*)(const char* format, ...);

// Where finished texts go. Null drops them without formatting anything.
using TraceOutput = void (*)(const char* text);

void SetTraceOutput(TraceOutput output);
TraceOutput GetTraceOutput();

// The output in place until the runtime installs its own, and the console
// copy beside the event server's: every text one console line on standard
// error (console_lines.h), which no tracing thread waits on once the
// program's console writer runs.
void TraceToStandardError(const char* text);

// printf-style; callers end a text with "\n" where they want a line end.
void TracePrint(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The redundancy layer's name for the same operation.
void RedundancyTrace(const char* format, ...) __attribute__((format(printf, 1, 2)));

// What the driver loader hands to SetTracePrintFunction. Driver libraries
// format their texts themselves, so the first argument is a finished text and
// is passed on unchanged: a '%' that came from a device or a file cannot turn
// into a conversion here. Further arguments are ignored.
void DriverTracePrint(const char* text, ...);

// A name from outside (an image, a request, a folder anyone may write) as a
// trace shows it: read up to its end or `limit` bytes, control characters as
// '?', so that it cannot break or forge a trace line. Null shows as "".
std::string TraceShown(const char* text, size_t limit = SIZE_MAX);

}  // namespace velmora
