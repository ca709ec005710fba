// The texts an application or a workbench hands the runtime to interpret:
// variable paths (over the sample image, and over a type-text pool taken from
// the input itself), trace-line formats and profile files. The first byte
// chooses which; the rest is the text.
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "../tests/param_store_writer.h"
#include "../tests/std_test_vmdb.h"
#include "codeimage/path_sample_image.h"
#include "foundation/symbol_table.h"
#include "vm/param_store.h"
#include "vm/profile_lookup.h"
#include "vm/symbol_path.h"
#include "vm/trace_format.h"

namespace {

using velmora::testing::TestVmdb;

void Ignore(const char*, uint8_t, void*) {}

void ExercisePaths(velmora::Vmdb* vmdb, std::string_view path) {
  uint8_t type = 0;
  const char* text = nullptr;
  velmora::ResolveSymbolPath(vmdb, path, &type);
  velmora::ResolveSymbolPathTyped(vmdb, path, &type, &text);
  if (text != nullptr) (void)std::strlen(text);  // the type text ends inside the image
  uint8_t description[velmora::kPathDescriptionSize];
  velmora::DescribeSymbolPath(vmdb, path, description);
}

// Paths over the sample: every kind of variable and descriptor.
void SamplePaths(std::string_view path) {
  static TestVmdb sample(velmora::tools::PathSample::Builder());
  if (sample.ok()) ExercisePaths(sample.vmdb, path);
}

// A pool from the input: byte 0 is the path's length, the path follows, the
// rest is the pool. Four complex variables take their type texts from the
// pool's first four u16 words.
void HostilePool(const uint8_t* data, size_t size) {
  if (size < 1) return;
  const size_t path_length = data[0] < size - 1 ? data[0] : size - 1;
  const std::string_view path(reinterpret_cast<const char*>(data + 1), path_length);
  std::vector<uint8_t> pool(data + 1 + path_length, data + size);
  pool.resize(std::max<size_t>(pool.size(), 8));

  velmora::tools::SymbolSectionWriter symbols;
  static const uint32_t kRaw[4] = {0, 16, 64, 200};
  for (uint32_t k = 0; k < 4; ++k) {
    const uint32_t text = pool[2 * k] | pool[2 * k + 1] << 8;
    symbols.Add(velmora::tools::PathSample::Complex("V" + std::to_string(k), kRaw[k], text));
  }
  velmora::tools::CodeImageBuilder b;
  b.SetSizing(velmora::tools::ValueTable::kTime, 2, 1, 0);
  b.SetSymbolSection(symbols.Bytes());
  b.SetExtensionLevel(20).SetRawArea(256, 0).SetTypeTexts(pool);
  TestVmdb t(b);
  if (!t.ok()) return;
  ExercisePaths(t.vmdb, path);
  char buffer[64];
  for (const char* name : {"V0", "V1", "V2", "V3"}) {
    velmora::EnumerateSymbolMembers(t.vmdb, velmora::FindSymbolByName(t.vmdb, name), buffer, sizeof buffer, Ignore,
                                    nullptr);
  }
}

void TraceFormat(const uint8_t* data, size_t size) {
  int32_t values[velmora::kTraceValueCount] = {};
  const size_t taken = std::min(size, sizeof values);
  std::memcpy(values, data, taken);
  char out[velmora::kTraceValueCount * 128];
  velmora::FormatTraceText(std::string_view(reinterpret_cast<const char*>(data + taken), size - taken), values, out,
                           sizeof out);
}

// Section and key are the first two NUL-ended texts, the file the rest. Keys
// beginning with "/" also go to a small attached store.
void Profile(const uint8_t* data, size_t size) {
  static TestVmdb t;
  static const struct ProfileFile {
    std::string path = "/tmp/fuzz_profile_" + std::to_string(getpid()) + ".ini";
    ~ProfileFile() { std::remove(path.c_str()); }
  } file_name;
  const std::string& path = file_name.path;
  static std::vector<uint8_t> store_bytes;
  static velmora::ParamTree store{};
  if (!t.ok()) return;
  if (store.data == nullptr) {
    velmora::testing::ParamStoreWriter w;
    w.String(w.Folder(0, "Plant"), "Name", "Oven", 8);
    store_bytes = w.Bytes();
    store = {store_bytes.data(), static_cast<uint32_t>(store_bytes.size())};
    velmora::SetParamTree(t.vmdb, &store);
  }
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t first = input.find('\0');
  const size_t second = first == std::string::npos ? std::string::npos : input.find('\0', first + 1);
  if (second == std::string::npos) return;
  const std::string section = input.substr(0, first);
  const std::string key = input.substr(first + 1, second - first - 1);
  if (FILE* file = std::fopen(path.c_str(), "wb")) {
    std::fwrite(input.data() + second + 1, 1, input.size() - second - 1, file);
    std::fclose(file);
  }
  char out[40];
  velmora::ProfileLookup(t.vmdb, path.c_str(), section.c_str(), key.c_str(), out, sizeof out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t* rest = data + 1;
  const size_t rest_size = size - 1;
  switch (data[0] % 4) {
    case 0: SamplePaths(std::string_view(reinterpret_cast<const char*>(rest), rest_size)); break;
    case 1: HostilePool(rest, rest_size); break;
    case 2: TraceFormat(rest, rest_size); break;
    default: Profile(rest, rest_size); break;
  }
  return 0;
}
