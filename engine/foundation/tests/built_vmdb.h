#pragma once
// Test support: a VMDB sized, allocated and built from an image the way a
// cold start does it, released at the end of the test.
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "foundation/code_image.h"
#include "foundation/engine_address.h"
#include "foundation/vmdb.h"
#include "foundation/vmdb_build.h"
#include "foundation/vmdb_sizing.h"

namespace velmora {

class BuiltVmdb {
 public:
  explicit BuiltVmdb(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {
    image_ = CodeImage{bytes_.data(), static_cast<uint32_t>(bytes_.size())};
    sizing = SizeVmdbDirectory(image_, directory);
    if (sizing != 0) return;
    vmdb = AllocateVmdb(ComputeVmdbSize(directory));
    std::memcpy(vmdb->tables, directory, sizeof directory);
    AssignVmdbAddresses(vmdb, VmdbSize(vmdb));
    result = BuildVmdb(image_, vmdb, true, true);
  }
  ~BuiltVmdb() {
    if (vmdb != nullptr) {
      ReleaseAppHeap(vmdb);
      FreeVmdb(vmdb);
    }
  }
  BuiltVmdb(const BuiltVmdb&) = delete;
  BuiltVmdb& operator=(const BuiltVmdb&) = delete;

  const CodeImage& image() const { return image_; }

  VmdbTable directory[kVmdbTableCount]{};
  uint16_t sizing = 0xFFFF;
  uint16_t result = 0xFFFF;
  Vmdb* vmdb = nullptr;

 private:
  std::vector<uint8_t> bytes_;
  CodeImage image_{};
};

}  // namespace velmora
