#pragma once
// Files that must never be left half written, nor written through a link that
// someone planted: the new contents go to a temporary file beside the target,
// which is created anew, flushed to the disk and renamed over the target, so a
// crash or a full disk leaves the old file whole.
//
// A temporary file is never opened through what lies at its name. A stale
// file, a FIFO or a link there is removed first (unlink removes a link itself,
// never what it points to) and the file is made with O_CREAT | O_EXCL |
// O_NOFOLLOW; the rename then moves only the file that was written. A link at
// the target's name is replaced by the file, never followed.
//
// Every writer of a file that is put in place uses these: the code files and
// their downloads, the saved block, the settings, the retain export, the file
// service, and the stand-ins' own files. A file that is written in place (the
// application's files, the retain memory, mapped and appended files) is
// opened by OpenOwnFile, which goes through nothing that lies at its name.
#include <cstdint>
#include <string>

namespace velmora {

// A new, empty regular file at `path` open for reading and writing (so that
// it can be mapped), with exactly `mode` from its first byte on; -1 when it
// cannot be made.
int CreateFreshFile(const std::string& path, uint32_t mode);

// The regular file at `path` opened with `flags` (O_RDONLY, O_WRONLY |
// O_APPEND, O_RDWR | O_CREAT, ...) when the name is neither a link nor one of
// several names of the file; -1 otherwise, with errno telling why (see
// OwnFileRefusal). O_CREAT makes a missing file with `mode` less the
// process's mask, never through a link; O_TRUNC empties the file only once
// it is known to be the caller's own, so that a refused name loses nothing.
//
// What lies at the name is held first by a descriptor that opens nothing for
// use (O_PATH) and looked at through it; only a regular file is then opened,
// through that descriptor, never again by its name. A link, a FIFO, a device
// or a folder there is refused without being opened, and a name swapped in
// after the look changes nothing: the file looked at is the file opened. A
// second name made meanwhile is refused on the opened file. Needs a /proc
// that shows this process (/proc/self): without it a file that is there
// cannot be opened (OwnFileRefusal says so), only a missing one made. The
// descriptor blocks as usual unless `flags` hold O_NONBLOCK.
int OpenOwnFile(const std::string& path, int flags, uint32_t mode = 0644);

// A file that is only read, such as one the application or the operator
// names: the regular file at `path` (a link is followed, as reading through
// it changes nothing) opened read-only; -1 otherwise, with errno as the
// system says (ENOENT, EACCES, ...) or the one OwnFileRefusal names "not a
// regular file". As for OpenOwnFile, the file is looked at through a
// descriptor that opens nothing and then opened through it, so a FIFO, a
// device or a folder at the name, or swapped in at any moment, is refused
// without being opened: a read never waits on a FIFO nor acts on a device.
// The descriptor blocks as usual.
int OpenFileToRead(const std::string& path);

// Why OpenOwnFile or OpenFileToRead refused what lies at the name, for a
// trace, from the errno it left: "a link, which is not followed", "not a
// regular file", "one of several names of a file", or, for a file that is
// there but could not be opened through /proc/self, "/proc is missing or does
// not show this process"; null for any other failure (a missing folder, a
// full disk, ...), which the system's own text describes.
const char* OwnFileRefusal(int error);

// Renames `from` over `to` when `from` still names the file open as `fd`, and
// makes the rename survive a power loss. `fd` stays open.
bool PutFileInPlace(int fd, const std::string& from, const std::string& to);

// The whole contents written to a fresh "<path>.tmp", flushed and put in
// place; true when all of it reached the disk under `path`. On failure the
// temporary file is gone, the old file is whole and errno tells the failed
// step's error.
bool WriteFileAtomically(const std::string& path, const void* bytes, uint64_t size, uint32_t mode = 0644);

// The same through a temporary file of the caller's naming, for a file that
// several processes write (one temporary name each).
bool WriteFileAside(const std::string& temporary, const std::string& path, const void* bytes, uint64_t size,
                    uint32_t mode);

}  // namespace velmora
