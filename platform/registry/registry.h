#pragma once
// The controller's registry: keys named by paths ("HARDWARE\MODULETYPE")
// under a root key, each holding named values of a type and exact bytes.
// Text values are UTF-16LE as the program wrote them, terminator or not;
// nothing is added or cut. Key and value names compare without regard to
// ASCII letter case.
//
// The registry lives in memory and is read from its hive file on first use:
// "<controller root>/Registry/HKEY_LOCAL_MACHINE.hive" (see
// folders/controller_folders.h). Changes reach the file only when the hive
// is saved (kov_RegSave). A hive file that is there but cannot be read as
// one (damaged, unreadable, or not a regular file: a FIFO is not waited on)
// leaves the registry empty, is reported on standard error with its name,
// and is never overwritten by a save.
//
// Every operation may be called from any thread.
#include <cstdint>
#include <string>


namespace velmora::registry {

// Results, as the controller reports them.
constexpr long kSuccess = 0;
constexpr long kFileNotFound = 2;
constexpr long kAccessDenied = 5;
constexpr long kInvalidHandle = 6;
constexpr long kInvalidParameter = 87;
constexpr long kMoreData = 234;

// Value types.
constexpr uint32_t kTypeString = 1;
constexpr uint32_t kTypeBinary = 3;
constexpr uint32_t kTypeDword = 4;

// Access a key is opened with.
constexpr uint32_t kRead = 0x1;
constexpr uint32_t kWrite = 0x2;

enum class Root { kLocalMachine };

// An open key; 0 is none.
using Key = uint32_t;

// Opens an existing key; kFileNotFound when it does not exist.
long OpenKey(Root root, const std::wstring& path, uint32_t access, Key* key);
// Opens the key for reading and writing, creating it and its parents.
long CreateKey(Root root, const std::wstring& path, Key* key);
long CloseKey(Key key);

// Without `data`: *size becomes the value's length. With it: the bytes are
// copied when *size is large enough, else nothing is copied and the answer
// is kMoreData; either way *size becomes the value's length. `type` may be
// null.
long QueryValue(Key key, const std::wstring& name, uint32_t* type, uint8_t* data,
                                     uint32_t* size);
// Needs a key opened for writing. Names holding a control character are
// refused (kInvalidParameter).
long SetValue(Key key, const std::wstring& name, uint32_t type, const uint8_t* data,
                                   uint32_t size);

// Writes the root's keys to its hive file, replacing it whole; false when
// that failed or the file is one that could not be read.
bool Save(Root root);
// The hive file of the root, as a native path.
std::string HiveFile(Root root);
// Forgets the registry in memory and every open key: the next use reads the
// hive file again (tests moving the controller root).
void Reload();

// UTF-8 of a wide text (names in the hive file, texts shown on a screen of
// this machine).
std::string ToUtf8(const std::wstring& text);
// UTF-16LE bytes of a text, without a terminator, and back (up to the
// first NUL, or the end).
std::string Utf16Bytes(const std::wstring& text);
std::wstring FromUtf16Bytes(const uint8_t* data, uint32_t size);

}  // namespace velmora::registry
