#pragma once
// File access: stream files, lines, existence, size, copy, delete, rename and
// a status query. Paths are taken as the caller gives them, nothing is
// prefixed; a backslash is a directory separator.
//
// A file handle is an object number of this build's object table (kind File),
// not a stream pointer: the application keeps its file handles in the VMDB and
// in the resource handle table, which outlive the process in "j8.hot", and a
// number from there must never reach a stream of the new process. 0 means no
// file; every routine given 0 or a number that does not resolve does no file
// operation.
#include <cstdint>

namespace velmora {

using FileHandle = int32_t;

// Mode "wb" when write is non-zero, else "rb". The handle, or 0. A file is
// written only when its name is its one name: a link, a second name of a
// file or anything but a regular file there is refused (and traced), whoever
// planted it, and left as it was. Only a regular file is read (a link to one
// is followed): a FIFO, a device or a folder at the name is refused at once
// and traced, never waited on.
FileHandle FileOpen(const char* path, uint8_t write);
// Mode "ab"; when that fails, "wb". The handle, or 0.
FileHandle FileOpenAppend(const char* path);
// 0 when closed (and for handle 0); -1 when the close failed or the handle is
// unknown.
int32_t FileClose(FileHandle file);
// Non-zero when a read has reached the end of the file; 1 for handle 0.
int32_t FileEof(FileHandle file);
// 1 when the whole block of count bytes was read or written, else 0 (also
// for count 0).
int32_t FileRead(FileHandle file, void* buffer, uint32_t count);
int32_t FileWrite(FileHandle file, const void* bytes, uint32_t count);
// One line of at most size (0-255) characters into buffer, which holds size + 1
// bytes. A line feed ends the line and is not stored, carriage returns are
// dropped. Returns the number of characters stored.
uint32_t FileReadLine(FileHandle file, char* buffer, uint32_t size);
// The text and "\r\n"; 1 when both were written, 0 otherwise (also for an
// empty text, which writes nothing).
int32_t FileWriteLine(FileHandle file, const char* text);

int32_t FileExists(const char* path);  // 1 or 0
uint32_t FileSize(const char* path);   // 0 also when the file is missing
// 1 when the target is a complete copy of the source. A copy onto the source
// itself (by any path) is refused with 0 and leaves the file as it was; the
// source is read and the target written as FileOpen reads and writes.
int32_t FileCopy(const char* source, const char* target);
int32_t FileDelete(const char* path);                         // 1 on success
int32_t FileRename(const char* old_path, const char* new_path);  // 1 on success

// 0 on success, 1 on failure.
int32_t DeleteFileByName(const char* path);
// 0 on success, -1 on failure; an existing target is never replaced.
int32_t MoveFileByName(const char* old_path, const char* new_path);
// Mode 0 (exists) and 4 (read): 0 when the path opens for reading; modes 2
// (write) and 6 (read and write): 0 when allowed, checked without opening;
// -1 otherwise and for any other mode.
int32_t AccessFile(const char* path, int32_t mode);

constexpr uint16_t kStatFolder = 0x4000;
constexpr uint16_t kStatFile = 0x8000;

struct FileStatus {
  uint16_t mode;  // kStatFolder or kStatFile
  uint32_t size;  // low 32 bits; 0 for a folder
};

// 0 with the status filled, -1 when path or status is missing, 2 when not
// found. A path that is ".." or ends in a separator and ".." is a folder of
// size 1024 without asking the file system. Wildcards ('*', '?') in the last
// component match the first fitting entry.
int32_t StatFile(const char* path, FileStatus* status);

}  // namespace velmora
