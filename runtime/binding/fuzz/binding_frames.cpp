// Fuzz target: an arbitrary byte stream as a producer sends it, collected into
// frames in pieces of a size the input chooses, every complete frame applied
// to a consumer whose bound variables cover every kind and local type, alone
// and in a redundant pair; nothing may be read or written outside the frame,
// an item or a variable.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "binding_fuzz_support.h"
#include "codeimage/binding_section_writer.h"

namespace velmora {
namespace {

// Bound variables of every kind, the connection-state kinds first (key 0),
// then keys 1 to 5 on every kind of place a variable lives.
void BindEverything(tools::BindingSectionWriter& w) {
  w.Bind(kTypeBool, 2, 1).Bind(kTypeUsint, 2, 2).Bind(kTypeDint, 2, 7).Bind(kTypeReal, 2, 5);
  w.Bind(kTypeUsint, 0x26, 5).Bind(kTypeBool, 0x76, 4).Bind(kTypeUdint, 3, 6).Bind(kTypeString, 2, 1);
  w.Bind(kTypeDint, 1, 1, 1).Bind(kTypeSint, 1, 3, 1).Bind(kTypeInt, 1, 1, 1).Bind(kTypeLreal, 1, 2, 1);
  w.Bind(kTypeString, 1, 1, 2).Bind(kTypeDint, 1, 4, 2).Bind(kTypeTime, 1, 1, 2);
  w.Bind(kTypeDint | kTypeByPointer, 1, 1, 3).Bind(kTypeDint, 1, 0, 3, 8).Bind(kTypeLint, 1, 0, 3, 56);
  w.Bind(kTypeUdint, 4, 6, 4).Bind(kTypeDint, 5, 8, 4).Bind(kTypeUdint, 3, 6, 4).Bind(kTypeUint, 1, 2, 4);
  w.Bind(kTypeComplex, 1, 1, 5).Bind(kTypeUlint, 1, 1, 5).Bind(kTypeDint, 1, 200, 5);
}

struct Fixture {
  Fixture() {
    tools::BindingSectionWriter w;
    w.Producer("127.0.0.1", 1);
    BindEverything(w);
    w.Producer("127.0.0.1", 2, 0x10);
    BindEverything(w);
    w.Producer("127.0.0.1", 3, 0x20);
    BindEverything(w);
    built = std::make_unique<BuiltVmdb>(w.BuildInto(ConsumerImage()));
  }
  fuzz::BindingInstalled installed;
  std::unique_ptr<BuiltVmdb> built;
};

}  // namespace
}  // namespace velmora

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velmora;
  static Fixture fixture;
  Vmdb* vmdb = fixture.built->vmdb;
  if (size < 3 || vmdb == nullptr) return 0;
  const BindingTables t = GetBindingTables(vmdb);
  if (t.connection_count != 3) std::abort();
  for (uint32_t i = 0; i < t.variable_count; ++i) t.variables[i].date = t.variables[i].time_of_day = 0;
  for (uint32_t i = 0; i < t.connection_count; ++i) {
    BindingConnection& c = t.connections[i];
    c.state = (data[1] >> (2 * i) & 1) != 0 ? kBindingReceiving : kBindingSending;
    c.flags = data[1] >> 7;
    c.total = c.received = 0;
  }
  const uint32_t i = data[0] % 3;
  const uint32_t piece = data[2] != 0 ? data[2] : 0xFFFF;
  BindingConnection& c = t.connections[i];
  for (size_t at = 3; at < size;) {
    uint32_t n = FrameBytesWanted(c);
    if (n > piece) n = piece;
    if (n > size - at) n = static_cast<uint32_t>(size - at);
    std::memcpy(c.buffer + c.received, data + at, n);
    at += n;
    const FrameProgress progress = CollectFrameBytes(&c, static_cast<uint16_t>(n));
    if (progress == FrameProgress::kBadTag || progress == FrameProgress::kTooLong) break;
    if (progress == FrameProgress::kComplete) {
      ApplyProducerFrame(vmdb, i);
      c.total = c.received = 0;
    }
  }
  return 0;
}
