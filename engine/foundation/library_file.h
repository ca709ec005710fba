#pragma once
// Plug-in libraries are looked at before they are loaded, and the loader maps
// exactly the bytes that were looked at. The loader blocks on a FIFO at the
// name, opens a device, maps a file cut short (an interrupted copy) past its
// end, which ends the process with SIGBUS at the first touch, and trusts
// program headers that may lie (see LibraryLayoutFault), which ends it with
// SIGSEGV: the start would crash with no file named. Every loader of a
// library file (I/O drivers, block libraries, module libraries, the retain
// hooks, the operator's module list) goes through OpenLibrary, so such a file
// is refused with why, as a missing one is.
//
// The file is opened once. Its bytes are copied into a memory file that is
// then sealed against any change, the copy is checked, and the loader is
// given the copy ("/proc/<N>/fd/M", N the process's number as /proc/self
// gives it: a name that means the copy in every process, a debugger's too,
// and in a PID namespace that kept its parent's /proc, where getpid() names
// another process): a copy over the plug-in (cut, then written) at any
// moment, even while the loader maps it, cannot reach what is loaded. The
// copy costs memory the size of the library file.
//
// What the copy guards: the bytes loaded are the bytes the file held at one
// moment, and not in the middle of an update. A file changed within the last
// 200 ms (its change or modification time; see library_settle.h) is still
// being written: it is waited for until it has settled, and refused when it
// has not. The wait comes before the loader's lock is taken, for the plug-in
// and the libraries it finds beside itself, 1.2 s at most for them all. The
// file's size and its change and modification times (with nanoseconds) as it
// settled are then compared with those after the copy, made under the lock;
// when they differ the file is waited for, looked at and copied again, three
// times at most, and then refused. Every write(2) or truncate(2) in between
// changes them (what cp, an editor or a file transfer does): the last change
// lies the settle time behind, so even a file system that stamps by the
// clock's tick stamps the next write with a later time, and one that stamps
// whole seconds is waited for until the second of the last change lies the
// settle time behind.
//
// What it cannot guard: an update that pauses longer than the settle time
// between two of its writes (a file left damaged that long is loaded as it
// lies), a clock stepped between two writes of an update, and a writer
// through a shared mapping of the file: the kernel stamps such writes late
// or not at all.
//
// What depends on the library's file keeps working: the loaded library is
// named by its path (what dladdr, a debugger and a sanitizer report), the
// libraries its run path finds beside its file ("$ORIGIN") are read, checked,
// copied and loaded from there first, as the plug-in is, and a second load by
// the same name, or of the same file through a link, gives the library
// already loaded, as the loader does by itself.
//
// Links are followed: an installation may name a library by a link. The check
// guards against accidents and damage, not against a writer of the folder:
// whoever can write a plug-in folder can put any code there.
#include <string>

namespace velmora {

// Why the library file at `path` must not be handed to the loader: "not a
// regular file", "truncated to 5000 of the 123456 bytes its headers declare",
// "damaged: its headers declare more bytes than a file can hold", one of
// LibraryLayoutFault's texts, "cannot be read (...)"; "" when it may (also
// when there is no file: the loader's own failure then says so).
std::string LibraryFileFault(const std::string& path);

// The library loaded with RTLD_NOW | RTLD_LOCAL from a sealed copy of the
// file at `path` when the copy passes LibraryFileFault's checks; null
// otherwise, with why in `why` when given: "not found" when there is no file,
// a fault of the file, "changed while it was read", "cannot be copied for
// loading (...)", "cannot be named for loading (/proc/self: ...)", a library
// found beside it refused ("its library \"libKOVSDK.so\" in
// \"/opt/velmora/FB/../\": " and why), or the loader's failure "does not load
// (...)". A file changed a moment ago is waited for (library_settle.h).
// Thread-safe; it waits before it takes the loader's lock, so a load of a
// settled library never waits behind another file's settling.
void* OpenLibrary(const std::string& path, std::string* why = nullptr);

}  // namespace velmora
