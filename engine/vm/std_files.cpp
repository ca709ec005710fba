/*
 * Lets application code work on files through numeric handles or by path. An open call reserves a
 * free entry of the handle table, resolves the path and records the new file there; the calls that
 * take a handle look it up through ValidFile before they touch the file. Path calls go through
 * PathOf and do nothing when the text is missing or empty. Failures show in the result variable,
 * and the handlers themselves return 1 in either case, so a failed file operation does not stop
 * the run.
 */
#include "vm/std_files.h"

#include <string>

#include "foundation/file_access.h"
#include "foundation/program_dir.h"
#include "foundation/string_value.h"
#include "foundation/type_code.h"
#include "foundation/typed_access.h"
#include "vm/handle_table.h"
#include "vm/retain_layout.h"

namespace velmora {
namespace {

// The path a STRING operand names, or false for a missing or empty text.
bool PathOf(Vmdb* vmdb, uint16_t index, std::string* path) {
  const char* text = StringChars(vmdb, index);
  // The caller's path stays unset here, so callers test the result before they use it.
  if (text == nullptr || text[0] == '\0') return false;
  *path = ApplicationPath(text);
  return true;
}

// The open file a handle operand names, or 0.
FileHandle ValidFile(Vmdb* vmdb, uint16_t index) {
  const uint32_t handle = StdRead32(vmdb, index);
  if (handle == 0) return 0;
  const HandleEntry* entry = FindHandleByValue(vmdb, handle);
  // The value comes from an application variable and can be anything, so it counts only while the
  // table holds it as a file. An entry of another kind gives 0 too.
  return entry != nullptr && entry->kind == kHandleFile ? static_cast<FileHandle>(handle) : 0;
}

// The resource entry is taken before the file system is asked, so a full
// table opens nothing.
uint8_t OpenFile(Vmdb* vmdb, const uint16_t* o, FileHandle (*open)(const char*)) {
  FileHandle file = 0;
  std::string path;
  HandleEntry* entry = FindFreeHandleEntry(vmdb);
  if (entry != nullptr && PathOf(vmdb, o[1], &path)) file = open(path.c_str());
  // Only a successful open fills the entry. After a failure it stays free and the application gets
  // 0.
  if (file != 0) TakeHandleEntry(entry, static_cast<uint32_t>(file), kHandleFile);
  StdWriteDint(vmdb, o[0], file);
  return 1;
}

uint8_t WriteBool(Vmdb* vmdb, uint16_t result, bool value) {
  StdWrite8(vmdb, result, value ? 1 : 0);
  return 1;
}

}  // namespace

uint8_t StdFileOpenRead(Vmdb* vmdb, const uint16_t* o) {
  // The second argument of FileOpen tells the two modes apart: 0 here, 1 in StdFileOpenWrite.
  return OpenFile(vmdb, o, [](const char* path) { return FileOpen(path, 0); });
}

uint8_t StdFileOpenWrite(Vmdb* vmdb, const uint16_t* o) {
  return OpenFile(vmdb, o, [](const char* path) { return FileOpen(path, 1); });
}

uint8_t StdFileOpenAppend(Vmdb* vmdb, const uint16_t* o) { return OpenFile(vmdb, o, FileOpenAppend); }

uint8_t StdFileClose(Vmdb* vmdb, const uint16_t* o) {
  const FileHandle file = ValidFile(vmdb, o[1]);
  if (file == 0) return WriteBool(vmdb, o[0], false);
  FileClose(file);
  // ValidFile hands back only the handle, so the entry is looked up again. Clearing it makes
  // ValidFile refuse the old handle from now on; a second close then gives FALSE.
  ClearHandleEntry(FindHandleByValue(vmdb, static_cast<uint32_t>(file)));
  return WriteBool(vmdb, o[0], true);
}

uint8_t StdFileEof(Vmdb* vmdb, const uint16_t* o) {
  const FileHandle file = ValidFile(vmdb, o[1]);
  // A handle that names no file gives FALSE, just like a file with more to read; StdFileIsValid
  // tells the two apart.
  return WriteBool(vmdb, o[0], file != 0 && FileEof(file) != 0);
}

uint8_t StdFileIsValid(Vmdb* vmdb, const uint16_t* o) { return WriteBool(vmdb, o[0], ValidFile(vmdb, o[1]) != 0); }

// Least significant byte first, as the value lies in memory.
uint8_t StdFileReadDint(Vmdb* vmdb, const uint16_t* o) {
  const FileHandle file = ValidFile(vmdb, o[1]);
  uint32_t value = 0;
  // A failed read may have touched part of the value, so it is set back to 0. The application
  // cannot tell this 0 from a stored one.
  if (file == 0 || FileRead(file, &value, sizeof value) == 0) value = 0;
  StdWrite32(vmdb, o[0], value);
  return 1;
}

uint8_t StdFileWriteDint(Vmdb* vmdb, const uint16_t* o) {
  const FileHandle file = ValidFile(vmdb, o[1]);
  const uint32_t value = StdRead32(vmdb, o[2]);
  return WriteBool(vmdb, o[0], file != 0 && FileWrite(file, &value, sizeof value) != 0);
}

uint8_t StdFileReadLine(Vmdb* vmdb, const uint16_t* o) {
  const FileHandle file = ValidFile(vmdb, o[1]);
  StringValue* result = StringValueAt(vmdb, o[0]);
  // Without a file the result STRING is not assigned and keeps its earlier text.
  if (file == 0 || result == nullptr) return 1;
  char line[256];
  const uint32_t length = FileReadLine(file, line, result->max);
  StringAssignBytes(result, line, length);
  return 1;
}

uint8_t StdFileWriteLine(Vmdb* vmdb, const uint16_t* o) {
  const FileHandle file = ValidFile(vmdb, o[1]);
  const char* text = StringChars(vmdb, o[2]);
  return WriteBool(vmdb, o[0], file != 0 && text != nullptr && FileWriteLine(file, text) != 0);
}

// A locked variable keeps its value: nothing is read, and the call counts as done.
uint8_t StdFileReadVar(Vmdb* vmdb, const uint16_t* o) {
  const uint16_t type = o[1];
  const FileHandle file = ValidFile(vmdb, o[2]);
  // A STRING is refused because raw bytes read over it would not go through the string functions
  // that set its length. StdFileWriteVar does accept one.
  if (file == 0 || type == kTypeString) return WriteBool(vmdb, o[0], false);
  uint8_t locked = 0;
  uint16_t size = 0;
  void* variable = VarAddress(vmdb, type, o[3], &locked, &size);
  if (variable == nullptr) return WriteBool(vmdb, o[0], false);
  // The lock is tested first, so for a locked variable FileRead is not called and the file
  // position does not move.
  return WriteBool(vmdb, o[0], locked != 0 || FileRead(file, variable, size) != 0);
}

// A STRING writes only its current characters; writing nothing is a failure.
uint8_t StdFileWriteVar(Vmdb* vmdb, const uint16_t* o) {
  const uint16_t type = o[1];
  const FileHandle file = ValidFile(vmdb, o[2]);
  if (file == 0) return WriteBool(vmdb, o[0], false);
  if (type == kTypeString) {
    const StringValue* text = StringValueAt(vmdb, o[3]);
    return WriteBool(vmdb, o[0], text != nullptr && FileWrite(file, text->chars(), StringValueLength(text)) != 0);
  }
  uint16_t size = 0;
  // Null for the lock flag: the variable is only read here, so a lock does not matter.
  const void* variable = VarAddress(vmdb, type, o[3], nullptr, &size);
  return WriteBool(vmdb, o[0], variable != nullptr && FileWrite(file, variable, size) != 0);
}

uint8_t StdFileExists(Vmdb* vmdb, const uint16_t* o) {
  std::string path;
  return WriteBool(vmdb, o[0], PathOf(vmdb, o[1], &path) && FileExists(path.c_str()) != 0);
}

uint8_t StdFileSize(Vmdb* vmdb, const uint16_t* o) {
  std::string path;
  // Size 0 also stands for a missing or empty path; StdFileExists separates an empty file from no
  // file.
  StdWrite32(vmdb, o[0], PathOf(vmdb, o[1], &path) ? FileSize(path.c_str()) : 0);
  return 1;
}

uint8_t StdFileCopy(Vmdb* vmdb, const uint16_t* o) {
  std::string from, to;
  // Both paths must resolve before the copy is tried, so an empty target name leaves the file
  // system untouched.
  const bool done = PathOf(vmdb, o[1], &from) && PathOf(vmdb, o[2], &to) && FileCopy(from.c_str(), to.c_str()) != 0;
  return WriteBool(vmdb, o[0], done);
}

uint8_t StdFileDelete(Vmdb* vmdb, const uint16_t* o) {
  std::string path;
  return WriteBool(vmdb, o[0], PathOf(vmdb, o[1], &path) && FileDelete(path.c_str()) != 0);
}

uint8_t StdFileRename(Vmdb* vmdb, const uint16_t* o) {
  std::string from, to;
  const bool done =
      PathOf(vmdb, o[1], &from) && PathOf(vmdb, o[2], &to) && FileRename(from.c_str(), to.c_str()) != 0;
  return WriteBool(vmdb, o[0], done);
}

uint8_t StdSaveRetainFile(Vmdb* vmdb, const uint16_t* o) {
  std::string path;
  return WriteBool(vmdb, o[0], PathOf(vmdb, o[1], &path) && SaveRetainFile(vmdb, path.c_str()) != 0);
}

uint8_t StdLoadRetainFile(Vmdb* vmdb, const uint16_t* o) {
  std::string path;
  return WriteBool(vmdb, o[0], PathOf(vmdb, o[1], &path) && LoadRetainFile(vmdb, path.c_str()) != 0);
}

}  // namespace velmora
