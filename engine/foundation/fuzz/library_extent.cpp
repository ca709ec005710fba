// Fuzz target of the library header check: any byte string as a library file
// a writer of the plug-in folders might leave. The input is copied into an
// exactly-sized heap block so that AddressSanitizer catches a read even one
// byte past the file. Whatever the headers say, the check reads only inside
// the file and its answer covers at least what it read.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "foundation/library_extent.h"

namespace {

struct Bytes {
  const uint8_t* data;
  uint64_t size;
  uint64_t furthest;  // the end of the furthest read
};

bool ReadBytes(const void* source, uint64_t offset, void* out, size_t count) {
  auto* bytes = static_cast<Bytes*>(const_cast<void*>(source));
  if (offset > bytes->size || count > bytes->size - offset) return false;
  std::memcpy(out, bytes->data + offset, count);
  if (offset + count > bytes->furthest) bytes->furthest = offset + count;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::unique_ptr<uint8_t[]> copy(new uint8_t[size == 0 ? 1 : size]);
  if (size != 0) std::memcpy(copy.get(), data, size);
  Bytes bytes{copy.get(), size, 0};
  const uint64_t declared = velmora::DeclaredLibrarySize(velmora::LibraryBytes{size, &ReadBytes, &bytes});
  if (declared != 0 && declared < bytes.furthest) __builtin_trap();
  return 0;
}
