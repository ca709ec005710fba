#pragma once
// The trace functions of a driver or module library. The library has no
// output of its own: it formats each text and hands it, finished, to the sink
// it received through its export SetTracePrintFunction (the runtime's trace
// function). Without a sink the texts are dropped. Every library that links
// these functions has its own sink.
//
// The sink is set once, before the library's entry is first called, and only
// read afterwards; the functions format on the caller's stack and may be
// called from any thread.
#include <cstddef>

#include "foundation/trace_print.h"

namespace velmora::vada {

// Texts longer than this minus one are cut; the NUL always fits.
constexpr size_t kDriverTraceBufferSize = 4096;

// printf-style text to the sink, with no prefix and no line end added.
void DriverTracePrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// "file(line) : " to the sink, then the message as a second text.
void DriverTracePrintfAt(int line, const char* file, const char* format, ...) __attribute__((format(printf, 3, 4)));
// Wide texts to the debugger output, not to the sink: here one console line
// on standard error (foundation/console_lines.h), the place and the message
// on one line.
void DriverDebugPrintW(const wchar_t* format, ...);
void DriverDebugPrintAtW(int line, const wchar_t* file, const wchar_t* format, ...);

// The sink in force, for tests.
TracePrintFunction DriverTraceSink();

}  // namespace velmora::vada

// The export every driver and module library carries; null switches tracing
// off. The library's own TracePrint (foundation/trace_print.h) goes to the
// same sink.
extern "C" __attribute__((visibility("default"))) void SetTracePrintFunction(velmora::TracePrintFunction sink);
