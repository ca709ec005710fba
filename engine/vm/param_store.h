#pragma once
// The parameter store: named, typed parameters in one block, folders and
// values addressed by paths such as /Line1/Oven/Setpoint, with a hash index
// over the names, read-only and protected values, and a lock that freezes the
// whole store. Names match exactly (case counts); "/" and "\" both separate,
// and one leading separator is allowed.
//
// The runtime attaches no store: an application reaches one only when its
// owner attaches it with SetParamTree. The block belongs to that owner; it is
// never allocated, resized or freed here, and whoever attaches it serialises
// its own changes with the cycle thread. Its contents are not trusted: every
// node, name, text and value is checked to lie inside the block before it is
// read or written, and a hash chain that loops ends after as many steps as
// the store has nodes.
//
// Block layout (little-endian, offsets from the first byte):
//   16 u32 highest node number      36 u32 flags (bit 0: locked)
//   48 17 x u32 hash bucket heads   116 + 32 n: node n (node 0 is the root)
// Node: 0 own number (what its children carry as parent), 4 parent number,
//   8 next node of the hash chain, 12 flags, 16 protection text, 20 name,
//   24 value (offsets; 0 = none), 28 u8 TypeCode, 29 u8 value size (STRING:
//   maximum characters; the area then holds them and a NUL).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "foundation/byte_order.h"

namespace velmora {

struct Vmdb;

struct ParamTree {
  uint8_t* data;
  uint32_t size;
};

// Node flags.
enum : uint32_t {
  kParamFolder = 0x01,
  kParamNoValue2 = 0x02,
  kParamNoValue4 = 0x04,
  kParamProtected = 0x10,
  kParamReadOnly = 0x20,
};

inline constexpr uint32_t kParamHeaderSize = 116;
inline constexpr uint32_t kParamNodeSize = 32;
inline constexpr uint32_t kParamBuckets = 17;
inline constexpr uint32_t kParamLocked = 0x1;

// One node: its 32 bytes inside the block.
struct ParamNode {
  uint8_t bytes[kParamNodeSize];

  uint32_t number() const { return LoadU32(bytes + 0); }
  uint32_t parent() const { return LoadU32(bytes + 4); }
  uint32_t next() const { return LoadU32(bytes + 8); }
  uint32_t flags() const { return LoadU32(bytes + 12); }
  uint32_t protection() const { return LoadU32(bytes + 16); }
  uint32_t name() const { return LoadU32(bytes + 20); }
  uint32_t value() const { return LoadU32(bytes + 24); }
  uint8_t type() const { return bytes[28]; }
  uint8_t size() const { return bytes[29]; }
};
static_assert(sizeof(ParamNode) == kParamNodeSize);

// The store attached to the application, or null (always, unless an owner
// attached one).
ParamTree* GetParamTree(const Vmdb* vmdb);
// Attaches a store (null detaches); the store attached before. The store must
// outlive its attachment.
ParamTree* SetParamTree(Vmdb* vmdb, ParamTree* tree);

// The value a path names; null for folders and other nodes without a value.
ParamNode* FindParamNode(const ParamTree* tree, std::string_view path);
// Node `number`, when it is at most the highest node number and lies in the block.
ParamNode* ParamNodeAt(const ParamTree* tree, uint32_t number);

// Bucket 0-16 of a name: h = h * 33 + byte (mod 65536), bucket h mod 17.
uint16_t HashParamName(const char* text, uint16_t length);
uint16_t HashParamText(const char* text);

// 1 when the flag changed, 0 when it already was so or the store is null.
int LockParamTree(ParamTree* tree);
int UnlockParamTree(ParamTree* tree);
int IsParamTreeLocked(const ParamTree* tree);

// The address of a non-string value, after copying its value size's worth of
// bytes into the buffer when one is given; null for a folder, a STRING, a
// buffer smaller than the value, or a value outside the block.
const void* GetParamValue(const ParamTree* tree, const ParamNode* node, void* buffer, uint16_t buffer_size);
// The text of a STRING value; null for any other node or a text not ended
// inside its area.
const char* GetParamString(const ParamTree* tree, const ParamNode* node);
// The node's protection text; "" when it has none.
const char* ParamNodeProtection(const ParamTree* tree, const ParamNode* node);

// The stored form of a protection text: the signed decimal text of its
// 31-bit hash. `out` holds at least 12 bytes.
void ParamProtectionText(const char* offered, char* out);
// 1 when the stored text is null or empty, or the offered text is non-empty
// and hashes to it.
int CheckParamProtection(const char* stored, const char* offered);
// 1 when the store is not locked, the node is not read-only and, for a
// protected node with a protection text, the offered text matches.
int MayWriteParam(const ParamTree* tree, const ParamNode* node, const char* offered);

// Copy the node's value size in bytes from `source`, which holds
// `source_size`; refused (0) for a STRING or folder node and for a source
// shorter than the value. The forced forms skip the read-only and protection
// checks, never the lock.
int SetParamValue(ParamTree* tree, ParamNode* node, const void* source, uint32_t source_size, const char* offered);
int SetParamValueForced(ParamTree* tree, ParamNode* node, const void* source, uint32_t source_size);
// Store min(text length, value size) characters and a NUL into a STRING node.
int SetParamString(ParamTree* tree, ParamNode* node, const char* text, const char* offered);
int SetParamStringForced(ParamTree* tree, ParamNode* node, const char* text);

// The value a path names as text (integers in decimal, REAL and LREAL in the
// general form, a STRING whole), cut to `out_size` - 1 characters; 1, or 0
// with an empty output.
int ParamValueText(const ParamTree* tree, std::string_view path, char* out, size_t out_size);
// Parses the text by the node's type and writes it with SetParamValue or
// SetParamString; the write's result, or 0 when the path names no value or
// the type has no text form.
int SetParamFromText(ParamTree* tree, std::string_view path, const char* offered, const char* text);

}  // namespace velmora
