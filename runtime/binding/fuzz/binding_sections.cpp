// Fuzz target: arbitrary bytes as the producer and bound-variable sections of
// a valid image (the first byte says where the first ends), counted, built
// and resolved as a cold start does, then a frame with a value for every key
// applied to every connection; every walk stays within the image, the
// records and table 34.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "binding_fuzz_support.h"

namespace {

constexpr uint32_t kLargestCount = 4096;

// A frame of DINT values for keys 0 to 7 and a STRING for key 8.
std::vector<uint8_t> EveryKey() {
  std::vector<uint8_t> f{'J', '8', 0, 0, 18, 9};
  for (uint8_t key = 0; key <= 8; ++key) {
    const bool text = key == 8;
    const std::vector<uint8_t> data = text ? std::vector<uint8_t>{0, key, 5, 0, 1, 3, 'a', 'b', 'c'}
                                           : std::vector<uint8_t>{0, key, 2, 0, 1, 0, 0, 1, key};
    const uint8_t head[12] = {4, 255, static_cast<uint8_t>(data.size()), 1, 0, 0, 0, 1, 0, 0, 0, key};
    f.insert(f.end(), head, head + 12);
    f.insert(f.end(), data.begin(), data.end());
  }
  f[2] = static_cast<uint8_t>((f.size() - 4) >> 8);
  f[3] = static_cast<uint8_t>(f.size() - 4);
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velmora;
  static fuzz::BindingInstalled installed;
  static const std::vector<uint8_t> frame = EveryKey();
  if (size < 1) return 0;
  const size_t split = 1 + (size > 1 ? data[0] % size : 0);
  tools::CodeImageBuilder b = ConsumerImage();
  b.SetExtensionSection(5, std::vector<uint8_t>(data + 1, data + (split < size ? split : size)));
  b.SetExtensionSection(6, std::vector<uint8_t>(data + (split < size ? split : size), data + size));
  const std::vector<uint8_t> bytes = b.Build();
  const CodeImage image{bytes.data(), static_cast<uint32_t>(bytes.size())};
  if (CountBindingProducers(image) > kLargestCount || CountBoundVariables(image) > kLargestCount) return 0;
  BuiltVmdb built(bytes);
  Vmdb* vmdb = built.vmdb;
  if (vmdb == nullptr || built.result != 0) return 0;
  const BindingTables t = GetBindingTables(vmdb);
  for (uint32_t i = 0; i < t.connection_count; ++i) {
    BindingConnection& c = t.connections[i];
    if (c.count != 0 && OwnVariables(vmdb, t, c) == nullptr) std::abort();
    if (c.partner != 0 && PartnerVariables(vmdb, t, c) == nullptr) std::abort();
    c.state = kBindingReceiving;
    std::memcpy(c.buffer, frame.data(), frame.size());
    c.total = c.received = static_cast<uint16_t>(frame.size());
    ApplyProducerFrame(vmdb, i);
  }
  BindingCycle(vmdb, 1);
  return 0;
}
