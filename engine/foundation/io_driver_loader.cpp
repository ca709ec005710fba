#include "foundation/io_driver_loader.h"

#include <dlfcn.h>

#include <cstring>
#include <string>

#include "foundation/program_dir.h"
#include "foundation/trace_print.h"

namespace velmora {
namespace {

struct DriverSlot {
  void* handle;
  char name[kIoDriverNameSize];
};

DriverSlot driver_table[kDriverTableSlots];

bool IsNameCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
         c == '.';
}

DriverEntry EntryOf(void* handle, const char* name) {
  char export_name[kIoDriverNameSize];
  std::strcpy(export_name, name);
  UpperCaseText(export_name);
  return reinterpret_cast<DriverEntry>(dlsym(handle, export_name));
}

}  // namespace

bool IsAcceptableDriverName(const char* name) {
  if (name == nullptr || name[0] == '\0') return false;
  const size_t length = strnlen(name, kIoDriverNameSize);
  if (length > kDriverNameMaxLength) return false;
  for (size_t i = 0; i < length; ++i) {
    if (!IsNameCharacter(name[i])) return false;
  }
  return std::strstr(name, "..") == nullptr;
}

void ClearDriverTable() { std::memset(driver_table, 0, sizeof driver_table); }

void UnloadDriverDlls() {
  for (DriverSlot& slot : driver_table) {
    if (slot.handle != nullptr) dlclose(slot.handle);
  }
  ClearDriverTable();
}

DriverEntry LoadDriverDll(const char* name) {
  if (!IsAcceptableDriverName(name)) return nullptr;
  DriverSlot* free_slot = nullptr;
  for (DriverSlot& slot : driver_table) {
    if (slot.handle != nullptr && std::strcmp(slot.name, name) == 0) return EntryOf(slot.handle, name);
    if (slot.handle == nullptr && free_slot == nullptr) free_slot = &slot;
  }
  if (free_slot == nullptr) return nullptr;

  const std::string path = ProgramPath((std::string("VADA\\") + name + ".dll").c_str());
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return nullptr;
  const DriverEntry entry = EntryOf(handle, name);
  if (entry == nullptr) {
    dlclose(handle);
    return nullptr;
  }
  // The same library under another name (a link): keep the one slot it has.
  for (DriverSlot& slot : driver_table) {
    if (slot.handle == handle) {
      dlclose(handle);
      return entry;
    }
  }
  if (auto set_trace = reinterpret_cast<void (*)(TracePrintFunction)>(dlsym(handle, kSetTracePrintExport))) {
    set_trace(&DriverTracePrint);
  }
  free_slot->handle = handle;
  std::strcpy(free_slot->name, name);
  return entry;
}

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
