#pragma once
// The program's console: the lines it prints on standard output and standard
// error (its port lines, its state line, the console copy of every trace
// text), every text one line.
//
// The runtime starts its console writer first thing; from then on a line is
// queued and one thread writes it (console_writer.h), so that no other
// thread ever waits on a console that does not drain. A program that never
// starts it (a tool, a test) has its lines written at once.
//
// Every plug-in carries its own copy of this library, and a plug-in may be
// unloaded at any time, so a copy inside a plug-in neither writes nor starts
// a thread: it hands every line to the program's console, which it looks up
// once when it is loaded (the runtime exports its entry for this; see
// VelmDialog/CMakeLists.txt). Where the program exports none (a test that
// loads a plug-in), the copy writes its lines at once, as a tool does.
#include <chrono>

#include "foundation/console_writer.h"

namespace velmora {

// One text as one line: its own trailing line ends ("\n", "\r\n", the blank
// line some trace texts end with for event clients) are replaced by one
// "\n"; a text of line ends only prints nothing. Never waits once the
// program's writer runs.
void ConsoleLine(ConsoleStream stream, const char* text);
// printf-style, formatted on the caller's stack; cut to kConsoleLineMax.
void ConsolePrintf(ConsoleStream stream, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The program's own, called once at its start: lines go through the writer's
// bounded queue from now on. False when its thread could not start; lines
// are then still written at once.
bool StartConsoleWriter();
// Waits at most `bound` for the queued lines to be written: on the orderly
// end, so the last lines still appear on a console that drains, and before
// the forced end. True when nothing is left to write.
bool DrainConsole(std::chrono::milliseconds bound);

}  // namespace velmora
