#pragma once
// Loads the I/O driver libraries an application names from the folder "VADA\"
// of the program directory and finds their entry, exported under the
// upper-cased library name. Loaded libraries are remembered in a process-wide
// table of 256 slots and released together when the kernel ends.
//
// The name comes from a downloaded image and becomes a file path, so only
// names of letters, digits, '_', '-' and '.' (no "..") of at most 15
// characters are loaded; any other name gives no entry. A library occupies one
// slot however often it is asked for, so the sizing and the build of every
// start do not use up the table.
//
// Called from the thread that sizes, builds, changes or stops the application
// and at kernel start and end; the table has no lock.
#include <cstdint>
#include <string>

#include "foundation/io_config.h"

namespace velmora {

constexpr int kDriverTableSlots = 256;
constexpr uint32_t kDriverNameMaxLength = kIoDriverNameSize - 1;

// Marks every slot free without unloading anything (kernel start).
void ClearDriverTable();
// Unloads every occupied slot's library, then marks all slots free (kernel end).
void UnloadDriverDlls();

// The driver's entry, or null when the name is not acceptable, the library is
// missing, is refused before loading (not a regular file, truncated: see
// OpenLibrary) or does not load, it lacks the entry export, or the table is
// full.
// A library that lacks the export is unloaded again and keeps no slot. A
// library exporting SetTracePrintFunction receives DriverTracePrint.
DriverEntry LoadDriverDll(const char* name);
inline DriverEntry FindDriverEntry(const char* name) { return LoadDriverDll(name); }

// Why the name's last load gave no entry, for the trace of an application
// that misses the library (the loader itself traces nothing): the file looked
// for, relative to the program directory and in it, and what was wrong, e.g.
// "\"VADA/Vada_UaGate.dll\" in \"/srv/velmora/\": not found". Empty when the
// last load of the name gave its entry, or no load was asked for since the
// table was last cleared. The most recent 16 failures are kept, as many as an
// application lists unresolved names.
std::string DriverLoadFailure(const char* name);

// True for a name that may become a library path (see above).
bool IsAcceptableDriverName(const char* name);

// Upper-cases a to z in place; other characters stay.
void UpperCaseText(char* text);
void UpperCaseWideText(char16_t* text);

// Occupied slots, for the kernel's bookkeeping and for tests.
int DriverTableUsedSlots();

}  // namespace velmora
