#pragma once
// One trace line for every start: a start refused with its status and the
// reason, an application that was built but never runs a program because it
// misses a block, a function or a driver library (its unresolved names), and
// a start that left its application running.
#include <cstdint>

namespace velmora {

struct Vmdb;

// Why no start or online change may run now, asked on the life-cycle owner:
// the passive unit's refusal; none when one may.
const char* ChangeRefusal();

// "<start> of "<name>" refused (<status>): <reason>"; the name as the
// workbench sent it, shortened and with control characters shown as '?'. A
// request without a name is said by the application loaded, else by the
// one in the code read for the start, else without one ("<start> refused
// ..."). Callable from any thread; it never waits for a lock.
void TraceStartRefused(const char* start, const char* name, uint16_t status, const char* reason);

// When the built application is marked unresolved: one line with the names
// it misses and the count of block instances left without a class or
// instance data (such an instance adds no name), followed by where the
// missing plug-ins were looked for (missing_plugins.h); true. Nothing
// otherwise, and false. Called before the cycle thread starts: its first
// cycle turns the mark into stopped.
bool TraceUnresolvedStart(const char* start, const char* name, Vmdb* vmdb);

// "<start> of "<name>"" (start: "Cold start", "Warm start", "Hot start")
// once a start has left its application running, on the life-cycle owner
// after the cycle thread published the name: the name as the operator's
// display shows it. Not for an application kept from running by what it
// misses: TraceUnresolvedStart has named it.
void TraceStarted(const char* start);

}  // namespace velmora
