/*
 * Turns a driver name into a callable entry: the name is checked, a slot that already holds it is
 * reused, otherwise the library is opened and its upper-cased export looked up. The slots own the
 * library handles, so an entry handed out relies on its handle staying open until the unload.
 * Beside them runs a short failure list, where a new attempt first drops what was noted for that
 * name and notes a reason again if it fails. Both are process-wide state that clearing resets
 * together.
 */
#include "foundation/io_driver_loader.h"

#include <dlfcn.h>

#include <cstring>
#include <string>
#include <vector>

#include "foundation/library_file.h"
#include "foundation/program_dir.h"
#include "foundation/trace_print.h"

namespace velmora {
namespace {

// A null handle marks the slot free; the name means something only while the handle is set.
struct DriverSlot {
  void* handle;
  char name[kIoDriverNameSize];
};

DriverSlot driver_table[kDriverTableSlots];

// As many as an application lists unresolved names (its UnresolvedNames table).
constexpr size_t kRememberedFailures = 16;

struct LoadFailure {
  std::string name;
  std::string why;
};
std::vector<LoadFailure> load_failures;  // oldest first

// Reads at most 15 characters, so a 16-byte name field without a NUL is not overrun. Longer names
// that agree in their first 15 characters share one key.
std::string KeyOf(const char* name) { return std::string(name, strnlen(name, kDriverNameMaxLength)); }

void ForgetFailure(const char* name) {
  const std::string key = KeyOf(name);
  std::erase_if(load_failures, [&](const LoadFailure& f) { return f.name == key; });
}

// Dropping the name's earlier failure first keeps one entry per key and moves it to the newest
// end; with 16 others present, the oldest gives way.
void RememberFailure(const char* name, std::string why) {
  if (name == nullptr) return;
  ForgetFailure(name);
  if (load_failures.size() == kRememberedFailures) load_failures.erase(load_failures.begin());
  load_failures.push_back(LoadFailure{KeyOf(name), std::move(why)});
}

// The file a name is looked for in, as the operator finds it.
std::string LibraryFile(const char* name) { return std::string("VADA/") + name + ".dll"; }
std::string LookedFor(const char* name) {
  // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) on a literal
  // put before a temporary string.
  std::string text = "\"";
  text += LibraryFile(name);
  text += "\" in \"";
  text += ProgramDirectory();
  text += "\": ";
  return text;
}

bool IsNameCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
         c == '.';
}

// The entry's export: the name upper-cased.
std::string ExportName(const char* name) {
  char export_name[kIoDriverNameSize];
  // The buffer suffices because LoadDriverDll accepts a name, at most 15 characters plus NUL,
  // before it asks for the export.
  std::strcpy(export_name, name);
  UpperCaseText(export_name);
  return export_name;
}

DriverEntry EntryOf(void* handle, const char* name) {
  return reinterpret_cast<DriverEntry>(dlsym(handle, ExportName(name).c_str()));
}

}  // namespace

bool IsAcceptableDriverName(const char* name) {
  if (name == nullptr || name[0] == '\0') return false;
  // A field with no NUL in its 16 bytes yields 16 and is rejected here, before strstr, which needs
  // a terminator.
  const size_t length = strnlen(name, kIoDriverNameSize);
  if (length > kDriverNameMaxLength) return false;
  for (size_t i = 0; i < length; ++i) {
    if (!IsNameCharacter(name[i])) return false;
  }
  return std::strstr(name, "..") == nullptr;
}

void ClearDriverTable() {
  std::memset(driver_table, 0, sizeof driver_table);
  load_failures.clear();
}

std::string DriverLoadFailure(const char* name) {
  if (name == nullptr) return "";
  const std::string key = KeyOf(name);
  for (const LoadFailure& f : load_failures) {
    if (f.name == key) return f.why;
  }
  return "";
}

void UnloadDriverDlls() {
  for (DriverSlot& slot : driver_table) {
    if (slot.handle != nullptr) dlclose(slot.handle);
  }
  ClearDriverTable();
}

DriverEntry LoadDriverDll(const char* name) {
  if (!IsAcceptableDriverName(name)) {
    RememberFailure(name, "not a plain library name");
    return nullptr;
  }
  ForgetFailure(name);
  DriverSlot* free_slot = nullptr;
  for (DriverSlot& slot : driver_table) {
    // The comparison is case-sensitive, and the entry is looked up again from the handle because
    // the slot does not store it.
    if (slot.handle != nullptr && std::strcmp(slot.name, name) == 0) return EntryOf(slot.handle, name);
    if (slot.handle == nullptr && free_slot == nullptr) free_slot = &slot;
  }
  if (free_slot == nullptr) {
    RememberFailure(name, LookedFor(name) + "not loaded, all 256 driver slots are taken");
    return nullptr;
  }

  std::string why;
  void* handle = OpenLibrary(ProgramPath(LibraryFile(name).c_str()), &why);
  if (handle == nullptr) {
    RememberFailure(name, LookedFor(name) + why);
    return nullptr;
  }
  const DriverEntry entry = EntryOf(handle, name);
  if (entry == nullptr) {
    RememberFailure(name, LookedFor(name) + "exports no " + ExportName(name));
    dlclose(handle);
    return nullptr;
  }
  // The same library under another name (a link): keep the one slot it has.
  for (DriverSlot& slot : driver_table) {
    if (slot.handle == handle) {
      // Opening an already open library raises its reference count and returns the same handle, so
      // this close gives back only the extra reference.
      dlclose(handle);
      return entry;
    }
  }
  if (auto set_trace = reinterpret_cast<void (*)(TracePrintFunction)>(dlsym(handle, kSetTracePrintExport))) {
    set_trace(&DriverTracePrint);
  }
  // The slot is filled only after the entry is found, so the failing paths above leave it free.
  free_slot->handle = handle;
  std::strcpy(free_slot->name, name);
  return entry;
}

// Changes ASCII letters only and ignores the locale, so export names come out the same on every
// system; null text is accepted.
void UpperCaseText(char* text) {
  for (; text != nullptr && *text != '\0'; ++text) {
    if (*text >= 'a' && *text <= 'z') *text = static_cast<char>(*text - 'a' + 'A');
  }
}

void UpperCaseWideText(char16_t* text) {
  for (; text != nullptr && *text != u'\0'; ++text) {
    if (*text >= u'a' && *text <= u'z') *text = static_cast<char16_t>(*text - u'a' + u'A');
  }
}

int DriverTableUsedSlots() {
  int used = 0;
  for (const DriverSlot& slot : driver_table) used += slot.handle != nullptr;
  return used;
}

}  // namespace velmora
