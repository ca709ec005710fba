#pragma once
// Test support: the block of a parameter store, laid out from the format's
// tables and sharing no code with the engine's reader (its own name hash).
// Node numbers are given out from 1 in the order added; each node's own
// number is its node number. Names, texts and values follow the nodes.
#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace velmora::testing {

class ParamStoreWriter {
 public:
  struct Node {
    uint32_t own = 0, parent = 0, next = 0, flags = 0;
    std::string name;
    bool has_name = true;
    std::string protection;  // stored as given; empty: none
    uint8_t type = 0, size = 0;
    std::vector<uint8_t> value;  // for a STRING: its characters
  };

  uint32_t Folder(uint32_t parent, const std::string& name) { return Add(Make(parent, 0x01, name)); }

  // A value of `size` bytes; `value` fills its start.
  uint32_t Value(uint32_t parent, const std::string& name, uint8_t type, std::vector<uint8_t> value, uint32_t flags = 0,
                 const std::string& protection = {}) {
    Node n = Make(parent, flags, name);
    n.type = type;
    n.size = static_cast<uint8_t>(value.size());
    n.value = std::move(value);
    n.protection = protection;
    return Add(n);
  }
  uint32_t Dint(uint32_t parent, const std::string& name, int32_t v, uint32_t flags = 0,
                const std::string& protection = {}) {
    return Value(parent, name, 2, Le(static_cast<uint64_t>(static_cast<uint32_t>(v)), 4), flags, protection);
  }
  uint32_t String(uint32_t parent, const std::string& name, const std::string& text, uint8_t max, uint32_t flags = 0,
                  const std::string& protection = {}) {
    Node n = Make(parent, flags, name);
    n.type = 5;
    n.size = max;
    n.value.assign(text.begin(), text.end());
    n.protection = protection;
    return Add(n);
  }

  Node& At(uint32_t number) { return nodes_.at(number - 1); }
  void SetLocked(bool on) { locked_ = on; }

  // The block; `value_at` (may be null) receives each node's value offset.
  std::vector<uint8_t> Bytes(std::map<uint32_t, uint32_t>* value_at = nullptr) const {
    const auto highest = static_cast<uint32_t>(nodes_.size());
    std::vector<uint8_t> out(116 + 32 * (highest + 1), 0);
    Put(out, 16, highest, 4);
    Put(out, 36, locked_ ? 1 : 0, 4);
    std::vector<uint32_t> heads(17, 0);
    // Prepend to each chain, so later nodes come first in it.
    for (uint32_t k = 1; k <= highest; ++k) {
      const Node& n = nodes_[k - 1];
      const size_t at = 116 + 32 * k;
      Put(out, at + 0, n.own != 0 ? n.own : k, 4);
      Put(out, at + 4, n.parent, 4);
      Put(out, at + 12, n.flags, 4);
      out[at + 28] = n.type;
      out[at + 29] = n.size;
      if (n.has_name) {
        const uint32_t bucket = Hash(n.name);
        Put(out, at + 8, n.next != 0 ? n.next : heads[bucket], 4);
        heads[bucket] = k;
        Put(out, at + 20, Append(out, n.name), 4);
      }
      if (!n.protection.empty()) Put(out, at + 16, Append(out, n.protection), 4);
      if (n.type != 0) {
        std::vector<uint8_t> area(n.size + (n.type == 5 ? 1u : 0u), 0);
        std::copy_n(n.value.begin(), std::min(n.value.size(), size_t{n.size}), area.begin());
        const auto offset = static_cast<uint32_t>(out.size());
        out.insert(out.end(), area.begin(), area.end());
        Put(out, at + 24, offset, 4);
        if (value_at != nullptr) (*value_at)[k] = offset;
      }
    }
    for (uint32_t b = 0; b < 17; ++b) Put(out, 48 + 4 * b, heads[b], 4);
    return out;
  }

  static std::vector<uint8_t> Le(uint64_t v, int bytes) {
    std::vector<uint8_t> out;
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return out;
  }

 private:
  static Node Make(uint32_t parent, uint32_t flags, const std::string& name) {
    Node n;
    n.parent = parent;
    n.flags = flags;
    n.name = name;
    return n;
  }
  uint32_t Add(const Node& n) {
    nodes_.push_back(n);
    return static_cast<uint32_t>(nodes_.size());
  }
  static uint32_t Hash(const std::string& name) {
    uint32_t h = 0;
    for (unsigned char c : name) h = (h * 33 + c) & 0xFFFF;
    return h % 17;
  }
  static void Put(std::vector<uint8_t>& out, size_t at, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out[at + i] = static_cast<uint8_t>(v >> (8 * i));
  }
  static uint32_t Append(std::vector<uint8_t>& out, const std::string& text) {
    const auto offset = static_cast<uint32_t>(out.size());
    out.insert(out.end(), text.begin(), text.end());
    out.push_back(0);
    return offset;
  }

  std::vector<Node> nodes_;
  bool locked_ = false;
};

}  // namespace velmora::testing
