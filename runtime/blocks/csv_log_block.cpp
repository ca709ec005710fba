// LOGFILECSV: on a rising write input, one line of the variables of a log
// group appended to a text file; on a rising create input, the file created
// or emptied. Each value stands between double quotes, separated by the CSV
// separator of the VMDB status, with its decimal point for REAL and LREAL.
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "blocks/block_args.h"
#include "blocks/block_families.h"
#include "blocks/log_tables.h"
#include "foundation/file_access.h"
#include "foundation/program_dir.h"
#include "foundation/string_value.h"
#include "foundation/type_code.h"
#include "foundation/vmdb.h"

namespace velmora {
namespace {

enum CsvStatus : int32_t {
  kCsvOk = 0,
  kCsvCreateFailed = 1,
  kCsvOpenFailed = 2,
  kCsvWriteFailed = 5,  // also a type code that has no text
};

struct CsvInstance {
  uint8_t previous_write;
  uint8_t previous_create;
};
static_assert(sizeof(CsvInstance) == 2);

template <class T>
T Load(const uint8_t* at) {
  T value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

// The text of a value of an elementary type other than STRING; -1 for a
// type code that has none.
int FormatValue(uint16_t type_code, const uint8_t* value, char decimal_point, char* text, size_t size) {
  int n = -1;
  switch (type_code) {
    case kTypeBool: n = std::snprintf(text, size, "%s", value[0] != 0 ? "1" : "0"); break;
    case kTypeSint: n = std::snprintf(text, size, "%d", Load<int8_t>(value)); break;
    case kTypeInt: n = std::snprintf(text, size, "%d", Load<int16_t>(value)); break;
    case kTypeDint: n = std::snprintf(text, size, "%" PRId32, Load<int32_t>(value)); break;
    case kTypeUsint: n = std::snprintf(text, size, "%u", Load<uint8_t>(value)); break;
    case kTypeUint: n = std::snprintf(text, size, "%u", Load<uint16_t>(value)); break;
    case kTypeUdint: case kTypeTime: n = std::snprintf(text, size, "%" PRIu32, Load<uint32_t>(value)); break;
    case kTypeLint: n = std::snprintf(text, size, "%" PRId64, Load<int64_t>(value)); break;
    case kTypeUlint: n = std::snprintf(text, size, "%" PRIu64, Load<uint64_t>(value)); break;
    case kTypeReal: n = std::snprintf(text, size, "%g", static_cast<double>(Load<float>(value))); break;
    case kTypeLreal: n = std::snprintf(text, size, "%g", Load<double>(value)); break;
    default: return -1;
  }
  if (type_code == kTypeReal || type_code == kTypeLreal) {
    for (char* c = text; *c != '\0'; ++c) {
      if (*c == '.') *c = decimal_point;
    }
  }
  return n;
}

bool Write(FileHandle file, const void* bytes, size_t count) {
  return count == 0 || FileWrite(file, bytes, static_cast<uint32_t>(count)) == 1;
}

// One line of the group, ended by CR LF; the status says how it went. A
// line that fails part-way stays in the file as far as it was written.
bool WriteLine(BlockCall& c, FileHandle file, int32_t number, int32_t* status) {
  LogGroup group;
  if (const LogGroupStatus found = FindLogGroup(c.vmdb, number, &group); found != kLogGroupFound) {
    *status = found;
    return false;
  }
  *status = kCsvWriteFailed;
  const VmdbStatus* vmdb_status = GetVmdbStatus(c.vmdb);
  const char separator = vmdb_status != nullptr ? vmdb_status->csv_separator : ';';
  const char decimal_point = vmdb_status != nullptr ? vmdb_status->csv_decimal_point : '.';
  for (uint32_t k = 0; k < group.count; ++k) {
    if (k != 0 && !Write(file, &separator, 1)) return false;
    if (!Write(file, "\"", 1)) return false;
    const LogItem item = group.Item(k);
    const uint8_t* value = LogItemValue(c.vmdb, item);
    if (value == nullptr) return false;
    if (item.type_code == kTypeString) {
      const auto* text = reinterpret_cast<const StringValue*>(value);
      if (!Write(file, text->chars(), StringTextLength(text))) return false;
    } else {
      char text[64];
      const int n = FormatValue(item.type_code, value, decimal_point, text, sizeof text);
      if (n < 0 || !Write(file, text, static_cast<size_t>(n))) return false;
    }
    if (!Write(file, "\"", 1)) return false;
  }
  if (!Write(file, "\r\n", 2)) return false;
  *status = kCsvOk;
  return true;
}

// The file the STRING names, resolved as every application path is (a
// backslash separates folders, a relative name lies in the program
// directory); false for an empty name.
bool FilePath(const BlockCall& c, std::string* path) {
  const ArgText name(c, 3);
  if (name.text[0] == '\0') return false;
  *path = ApplicationPath(name.c_str());
  return true;
}

// 0 in write a line; 1 in create the file; 2 in DINT log group number; 3 in
// STRING file name; 4 out done; 5 out DINT status. Create wins.
void LogFileCsv(BlockCall& c) {
  CsvInstance& s = c.Instance<CsvInstance>();
  const BlockParams& p = c.params;
  const bool write = p.Bool(0);
  const bool create = p.Bool(1);
  bool done = false;
  int32_t status = kCsvOk;
  std::string path;
  if (create && s.previous_create == 0) {
    if (const FileHandle file = FilePath(c, &path) ? FileOpen(path.c_str(), 1) : 0; file != 0) {
      FileClose(file);
      done = true;
    } else {
      status = kCsvCreateFailed;
    }
  } else if (write && s.previous_write == 0) {
    if (const FileHandle file = FilePath(c, &path) ? FileOpenAppend(path.c_str()) : 0; file != 0) {
      done = WriteLine(c, file, p.Dint(2), &status);
      // The buffered line reaches the file at the close: a close that fails
      // (a full disk) has not written it.
      if (FileClose(file) != 0 && done) {
        done = false;
        status = kCsvWriteFailed;
      }
    } else {
      status = kCsvOpenFailed;
    }
  }
  s.previous_write = write ? 1 : 0;
  s.previous_create = create ? 1 : 0;
  p.SetBool(4, done);
  p.SetDint(5, status);
}

constexpr BlockDef kBlocks[] = {
    {.name = "LOGFILECSV", .class_code = 35, .instance_bytes = 2, .execute = LogFileCsv},
};

}  // namespace

BlockFamily CsvLogBlock() { return kBlocks; }

}  // namespace velmora
