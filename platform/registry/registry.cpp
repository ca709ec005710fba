#include "registry/registry.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string_view>
#include <vector>

#include "files/file_contents.h"
#include "foundation/console_lines.h"
#include "files/fresh_file.h"
#include "folders/controller_folders.h"
#include "registry/hive_file.h"
#include "sync/annotated_mutex.h"
#include "text/utf8_text.h"

namespace velmora::registry {
namespace {

struct OpenEntry {
  std::string folded_path;
  uint32_t access;
};

// Everything below is guarded by g_lock.
Mutex g_lock;
bool g_loaded TSA_GUARDED_BY(g_lock) = false;
bool g_file_readable TSA_GUARDED_BY(g_lock) = true;  // false: the hive file was damaged; never overwrite it
HiveData g_hive TSA_GUARDED_BY(g_lock);
std::map<Key, OpenEntry> g_open TSA_GUARDED_BY(g_lock);
Key g_next_key TSA_GUARDED_BY(g_lock) = 1;

// Why the hive file is left as it is, on standard error as the stand-ins
// report: the registry has no trace of its own below the runtime. The line
// goes to the program's console, which never waits on standard error: it is
// written while the registry's lock is held.
void ReportUnreadHive(const std::string& path, const char* why) {
  velmora::ConsolePrintf(velmora::ConsoleStream::kError,
                         "registry: hive file %s not read (%s): the registry starts empty and the file is kept\n",
                         path.c_str(), why);
}

void LoadLocked() TSA_REQUIRES(g_lock) {
  if (g_loaded) return;
  g_loaded = true;
  g_file_readable = true;
  g_hive.clear();
  const std::string path = HiveFile(Root::kLocalMachine);
  std::vector<uint8_t> file;
  // Only a regular file is read: a FIFO at the name must not hold the first
  // use of the registry, a device must not be acted on.
  if (!ReadRegularFile(path, &file)) {
    if (errno == ENOENT) return;  // no hive yet: an empty registry
    const int error = errno;
    const char* refusal = OwnFileRefusal(error);
    g_file_readable = false;
    ReportUnreadHive(path, refusal != nullptr ? refusal : std::strerror(error));
    return;
  }
  if (!ParseHive(std::string_view(reinterpret_cast<const char*>(file.data()), file.size()), &g_hive)) {
    g_file_readable = false;
    ReportUnreadHive(path, "not a hive file");
  }
}

HiveKey* FindLocked(Key key, uint32_t needed, long* result) TSA_REQUIRES(g_lock) {
  LoadLocked();
  const auto open = g_open.find(key);
  if (open == g_open.end()) {
    *result = kInvalidHandle;
    return nullptr;
  }
  if ((open->second.access & needed) != needed) {
    *result = kAccessDenied;
    return nullptr;
  }
  const auto found = g_hive.find(open->second.folded_path);
  if (found == g_hive.end()) {
    *result = kInvalidHandle;
    return nullptr;
  }
  *result = kSuccess;
  return &found->second;
}

long OpenLocked(const std::wstring& path, uint32_t access, bool create, Key* key) TSA_REQUIRES(g_lock) {
  if (key == nullptr) return kInvalidParameter;
  *key = 0;
  std::string normal;
  if (!NormalisePath(ToUtf8(path), &normal)) return kInvalidParameter;
  LoadLocked();
  if (create) {
    // Parents first, so that every key on the way exists.
    for (size_t at = normal.find('\\'); at != std::string::npos; at = normal.find('\\', at + 1)) {
      HiveKey& parent = g_hive[Fold(normal.substr(0, at))];
      if (parent.path.empty()) parent.path = normal.substr(0, at);
    }
    HiveKey& created = g_hive[Fold(normal)];
    if (created.path.empty()) created.path = normal;
  } else if (g_hive.find(Fold(normal)) == g_hive.end()) {
    if (!normal.empty()) return kFileNotFound;
    g_hive[""];  // the root key always exists
  }
  *key = g_next_key++;
  g_open[*key] = OpenEntry{Fold(normal), access};
  return kSuccess;
}

// One temporary name per process: several processes may save the hive at
// the same time.
bool WriteDurably(const std::string& path, const std::string& text) {
  return WriteFileAside(path + ".new-" + std::to_string(getpid()), path, text.data(), text.size(), 0644);
}

}  // namespace

long OpenKey(Root, const std::wstring& path, uint32_t access, Key* key) {
  MutexLock lock(g_lock);
  return OpenLocked(path, access, false, key);
}

long CreateKey(Root, const std::wstring& path, Key* key) {
  MutexLock lock(g_lock);
  return OpenLocked(path, kRead | kWrite, true, key);
}

long CloseKey(Key key) {
  MutexLock lock(g_lock);
  return g_open.erase(key) == 1 ? kSuccess : kInvalidHandle;
}

long QueryValue(Key key, const std::wstring& name, uint32_t* type, uint8_t* data, uint32_t* size) {
  MutexLock lock(g_lock);
  long result = kSuccess;
  const HiveKey* found = FindLocked(key, kRead, &result);
  if (found == nullptr) return result;
  if (data != nullptr && size == nullptr) return kInvalidParameter;
  const auto value = found->values.find(Fold(ToUtf8(name)));
  if (value == found->values.end()) return kFileNotFound;
  const auto length = static_cast<uint32_t>(value->second.data.size());
  if (type != nullptr) *type = value->second.type;
  if (data != nullptr) {
    if (*size < length) {
      *size = length;
      return kMoreData;
    }
    if (length != 0) std::memcpy(data, value->second.data.data(), length);
  }
  if (size != nullptr) *size = length;
  return kSuccess;
}

long SetValue(Key key, const std::wstring& name, uint32_t type, const uint8_t* data, uint32_t size) {
  MutexLock lock(g_lock);
  long result = kSuccess;
  HiveKey* found = FindLocked(key, kWrite, &result);
  if (found == nullptr) return result;
  const std::string utf8 = ToUtf8(name);
  if (!ValidName(utf8, false) || (data == nullptr && size != 0)) return kInvalidParameter;
  HiveValue& value = found->values[Fold(utf8)];
  value.name = utf8;
  value.type = type;
  value.data.assign(data, data + size);
  return kSuccess;
}

bool Save(Root root) {
  MutexLock lock(g_lock);
  LoadLocked();
  if (!g_file_readable) return false;
  return WriteDurably(HiveFile(root), WriteHive(g_hive));
}

std::string HiveFile(Root) { return ControllerPath("\\Registry\\HKEY_LOCAL_MACHINE.hive"); }

void Reload() {
  MutexLock lock(g_lock);
  g_loaded = false;
  g_hive.clear();
  g_open.clear();
}

std::string ToUtf8(const std::wstring& text) {
  std::string out;
  for (wchar_t wc : text) AppendUtf8(out, static_cast<uint32_t>(wc));
  return out;
}

std::string Utf16Bytes(const std::wstring& text) {
  std::string bytes;
  auto unit = [&](uint32_t u) {
    bytes += static_cast<char>(u & 0xFF);
    bytes += static_cast<char>(u >> 8);
  };
  for (wchar_t wc : text) {
    auto c = static_cast<uint32_t>(wc);
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
    if (c < 0x10000) {
      unit(c);
    } else {
      c -= 0x10000;
      unit(0xD800 | c >> 10);
      unit(0xDC00 | (c & 0x3FF));
    }
  }
  return bytes;
}

std::wstring FromUtf16Bytes(const uint8_t* data, uint32_t size) {
  std::wstring text;
  for (uint32_t i = 0; i + 1 < size; i += 2) {
    uint32_t c = data[i] | data[i + 1] << 8;
    if (c == 0) break;
    if (c >= 0xD800 && c <= 0xDBFF && i + 3 < size) {
      const uint32_t low = data[i + 2] | data[i + 3] << 8;
      if (low >= 0xDC00 && low <= 0xDFFF) {
        c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
        i += 2;
      }
    }
    text += static_cast<wchar_t>(c);
  }
  return text;
}

}  // namespace velmora::registry
