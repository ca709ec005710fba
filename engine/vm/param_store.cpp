/*
 * Resolves a path to a node of the parameter block one segment at a time, then reads or writes the
 * node's value in place. Offsets found in the block become pointers through Range, which refuses
 * whatever does not fit, so damaged contents end in null or 0. Writers first ask MayWriteParam and
 * then run WriteValue or WriteString; the forced forms go straight to the latter two, which test
 * the lock themselves. The text functions at the end join path lookup, conversion by type and
 * these same readers and writers. No state is held here: it lives in the block and in the VMDB
 * context that points to it.
 */
#include "vm/param_store.h"

#include <cstring>

#include "foundation/engine_address.h"
#include "foundation/number_text.h"
#include "foundation/type_code.h"
#include "foundation/vmdb.h"

namespace velmora {
namespace {

constexpr uint32_t kHighestNodeAt = 16;
constexpr uint32_t kFlagsAt = 36;
constexpr uint32_t kBucketsAt = 48;
// A node with any one of these bits has no value: FindParamNode, the getters and WriteValue refuse
// it.
constexpr uint32_t kNoValue = kParamFolder | kParamNoValue2 | kParamNoValue4;

// Protection hash: implementer's constants, shared by every writer of
// stored protection texts through ParamProtectionText.
constexpr uint32_t kProtectionStart = 5381;
constexpr uint32_t kProtectionMultiplier = 33;

// Offset 0 means "none" and is refused. The length is compared with what is left after the offset,
// since a sum could wrap; the earlier size test keeps that subtraction from going below zero. In a
// block of 200 bytes, offset 196 passes with length 4 and fails with length 5.
const uint8_t* Range(const ParamTree* tree, uint64_t offset, uint64_t length) {
  if (tree == nullptr || tree->data == nullptr || offset == 0 || offset > tree->size ||
      length > tree->size - offset) {
    return nullptr;
  }
  return tree->data + offset;
}

// The cast only takes back the const that Range adds; the block was reached through a writable
// tree.
uint8_t* MutableRange(ParamTree* tree, uint64_t offset, uint64_t length) {
  return const_cast<uint8_t*>(Range(tree, offset, length));
}

// A NUL-terminated text at the offset, ended inside the block and inside
// `limit` bytes; null otherwise.
const char* TextAt(const ParamTree* tree, uint32_t offset, uint64_t limit = UINT64_MAX) {
  const uint8_t* start = Range(tree, offset, 1);
  if (start == nullptr) return nullptr;
  // The search stops at the nearer of the block's end and the limit: size 200, offset 190 and
  // limit 21 leave 10 bytes to search.
  const uint64_t room = tree->size - offset < limit ? tree->size - offset : limit;
  return std::memchr(start, '\0', room) != nullptr ? reinterpret_cast<const char*>(start) : nullptr;
}

// A header word outside the block reads as 0, which callers see as no flags, an empty bucket or a
// highest node number of 0.
uint32_t HeaderWord(const ParamTree* tree, uint32_t at) {
  const uint8_t* word = Range(tree, at, 4);
  return word != nullptr ? LoadU32(word) : 0;
}

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// The hash covers the name alone, so equally named nodes of different folders share a chain and
// the parent must be compared too. A node number that ParamNodeAt refuses ends the search.
ParamNode* FindParamChild(const ParamTree* tree, uint32_t parent, std::string_view segment) {
  const uint32_t highest = HeaderWord(tree, kHighestNodeAt);
  // HashParamName takes a 16-bit length; a longer segment would be cut by the cast below and
  // hashed as another name.
  if (segment.size() > UINT16_MAX) return nullptr;
  const uint16_t bucket = HashParamName(segment.data(), static_cast<uint16_t>(segment.size()));
  uint32_t number = HeaderWord(tree, kBucketsAt + 4 * bucket);
  // A chain visits each node at most once; a longer one loops.
  for (uint64_t steps = 0; number != 0 && steps <= highest; ++steps) {
    ParamNode* node = ParamNodeAt(tree, number);
    if (node == nullptr) return nullptr;
    if (node->parent() == parent && node->name() != 0) {
      const char* name = TextAt(tree, node->name());
      if (name != nullptr && std::string_view(name) == segment) return node;
    }
    number = node->next();
  }
  return nullptr;
}

bool IsStringNode(const ParamNode* node) { return node->type() == kTypeString; }

// A null store counts as unlocked, so the write paths test for null separately.
bool IsLocked(const ParamTree* tree) { return (HeaderWord(tree, kFlagsAt) & kParamLocked) != 0; }

int SetLock(ParamTree* tree, bool on) {
  uint8_t* word = MutableRange(tree, kFlagsAt, 4);
  if (word == nullptr) return 0;
  const uint32_t flags = LoadU32(word);
  // Returning 0 for an unchanged flag tells a caller whether it was the one that set the lock, and
  // so whether it should release it.
  if (((flags & kParamLocked) != 0) == on) return 0;
  StoreU32(word, on ? flags | kParamLocked : flags & ~kParamLocked);
  return 1;
}

// The last step of both the checked and the forced write. It copies the node's size, not the
// source's, so a caller may pass an 8-byte buffer for a 2-byte value. The source must not overlap
// the value, because memcpy is used.
int WriteValue(ParamTree* tree, ParamNode* node, const void* source, uint32_t source_size) {
  if (tree == nullptr || node == nullptr || source == nullptr || IsLocked(tree) || IsStringNode(node) ||
      (node->flags() & kNoValue) != 0 || node->size() > source_size) {
    return 0;
  }
  uint8_t* value = MutableRange(tree, node->value(), node->size());
  if (value == nullptr) return 0;
  std::memcpy(value, source, node->size());
  return 1;
}

int WriteString(ParamTree* tree, ParamNode* node, const char* text) {
  if (tree == nullptr || node == nullptr || IsLocked(tree) || !IsStringNode(node)) return 0;
  // The area is one byte longer than the node's size, for the NUL: size 20 needs 21 bytes inside
  // the block.
  uint8_t* area = MutableRange(tree, node->value(), node->size() + 1u);
  if (area == nullptr) return 0;
  // Null text stores an empty string. With size 4, "abcdef" is cut to "abcd" and the NUL goes to
  // area[4].
  const size_t length = text != nullptr ? strnlen(text, node->size()) : 0;
  // The text may itself lie in this block, for instance a result of GetParamString, so the copy
  // must allow overlap.
  if (length != 0) std::memmove(area, text, length);
  area[length] = 0;
  return 1;
}

}  // namespace

ParamTree* GetParamTree(const Vmdb* vmdb) {
  const VmdbContext* context = VmdbContextOf(vmdb);
  return context != nullptr ? static_cast<ParamTree*>(context->param_tree) : nullptr;
}

// The old store is handed back and not freed. Null is also the answer when there is no context, in
// which case nothing was attached.
ParamTree* SetParamTree(Vmdb* vmdb, ParamTree* tree) {
  VmdbContext* context = VmdbContextOf(vmdb);
  if (context == nullptr) return nullptr;
  ParamTree* old = static_cast<ParamTree*>(context->param_tree);
  context->param_tree = tree;
  // The block keeps only a token: the store lives outside it and dies with
  // the process, so a saved block never names one.
  if (VmdbAppInfo* info = GetVmdbAppInfo(vmdb)) info->param_tree = tree != nullptr ? 1 : 0;
  return old;
}

ParamNode* ParamNodeAt(const ParamTree* tree, uint32_t number) {
  if (number > HeaderWord(tree, kHighestNodeAt)) return nullptr;
  // The product is formed in 64 bits, since a large node number times 32 would wrap in 32 bits and
  // could land on another node. Node 3 starts at 116 + 96 = 212.
  const uint8_t* node = Range(tree, kParamHeaderSize + uint64_t{kParamNodeSize} * number, kParamNodeSize);
  return node != nullptr ? reinterpret_cast<ParamNode*>(const_cast<uint8_t*>(node)) : nullptr;
}

// For "/Line1/Oven" the scan starts at 1, finds Line1 under parent 0, requires it to be a folder,
// and then looks for Oven under Line1's own number. An empty path or a lone separator leaves the
// node null. A separator after a folder's name ends on the folder, which the last test refuses.
ParamNode* FindParamNode(const ParamTree* tree, std::string_view path) {
  if (tree == nullptr) return nullptr;
  size_t pos = !path.empty() && IsSeparator(path[0]) ? 1 : 0;
  uint32_t parent = 0;
  ParamNode* node = nullptr;
  while (pos < path.size()) {
    size_t end = pos;
    while (end < path.size() && !IsSeparator(path[end])) ++end;
    node = FindParamChild(tree, parent, path.substr(pos, end - pos));
    if (node == nullptr) return nullptr;
    if (end == path.size()) break;
    if ((node->flags() & kParamFolder) == 0) return nullptr;
    parent = node->number();
    pos = end + 1;
  }
  if (node == nullptr || (node->flags() & kNoValue) != 0) return nullptr;
  return node;
}

uint16_t HashParamName(const char* text, uint16_t length) {
  uint16_t h = 0;
  // The hash is cut to 16 bits at each step, and the cut changes the remainder, so whoever builds
  // the index must do the same. "AB" gives 65, then 65 * 33 + 66 = 2211, and 2211 mod 17 is bucket
  // 1.
  for (uint16_t i = 0; i < length; ++i) h = static_cast<uint16_t>(h * 33u + static_cast<uint8_t>(text[i]));
  return static_cast<uint16_t>(h % kParamBuckets);
}

// Null gives bucket 0, and a text beyond 65535 characters is hashed by its first 65535.
uint16_t HashParamText(const char* text) {
  return text != nullptr ? HashParamName(text, static_cast<uint16_t>(strnlen(text, UINT16_MAX))) : 0;
}

int LockParamTree(ParamTree* tree) { return SetLock(tree, true); }
int UnlockParamTree(ParamTree* tree) { return SetLock(tree, false); }
int IsParamTreeLocked(const ParamTree* tree) { return IsLocked(tree) ? 1 : 0; }

// The result points into the block even when a buffer is filled, so later writes show through it;
// the buffer holds the copy that stays. Without a buffer its size is ignored.
const void* GetParamValue(const ParamTree* tree, const ParamNode* node, void* buffer, uint16_t buffer_size) {
  if (node == nullptr || (node->flags() & kNoValue) != 0 || IsStringNode(node)) return nullptr;
  if (buffer != nullptr && buffer_size < node->size()) return nullptr;
  const uint8_t* value = Range(tree, node->value(), node->size());
  if (value == nullptr) return nullptr;
  if (buffer != nullptr) std::memcpy(buffer, value, node->size());
  return value;
}

const char* GetParamString(const ParamTree* tree, const ParamNode* node) {
  if (node == nullptr || (node->flags() & kNoValue) != 0 || !IsStringNode(node)) return nullptr;
  return TextAt(tree, node->value(), node->size() + 1u);
}

// A text that does not end inside the block also comes back as "", although MayWriteParam refuses
// such a node, so an empty result does not prove that a write is allowed.
const char* ParamNodeProtection(const ParamTree* tree, const ParamNode* node) {
  const char* text = node != nullptr && node->protection() != 0 ? TextAt(tree, node->protection()) : nullptr;
  return text != nullptr ? text : "";
}

void ParamProtectionText(const char* offered, char* out) {
  uint32_t h = kProtectionStart;
  for (const char* p = offered != nullptr ? offered : ""; *p != '\0'; ++p) {
    // Going through signed char gives bytes above 127 the same hash whether the platform's char is
    // signed or not. "A" gives 5381 * 33 + 65 = 177638.
    h = h * kProtectionMultiplier + static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(*p)));
  }
  // Clearing the top bit keeps the number from being negative, so the text has at most 10 digits
  // and a NUL.
  FormatDint(out, static_cast<int32_t>(h & 0x7FFFFFFFu));
}

int CheckParamProtection(const char* stored, const char* offered) {
  if (stored == nullptr || stored[0] == '\0') return 1;
  // Without this test an empty offer would match a stored "5381", the hash of no characters.
  if (offered == nullptr || offered[0] == '\0') return 0;
  char hashed[12];
  ParamProtectionText(offered, hashed);
  return std::strcmp(stored, hashed) == 0 ? 1 : 0;
}

// The lock and the read-only flag refuse whatever text is offered. A node flagged protected but
// with protection offset 0 can be written without one.
int MayWriteParam(const ParamTree* tree, const ParamNode* node, const char* offered) {
  if (tree == nullptr || node == nullptr || IsLocked(tree) || (node->flags() & kParamReadOnly) != 0) return 0;
  if ((node->flags() & kParamProtected) != 0 && node->protection() != 0) {
    // A protection text that does not end inside the block protects as
    // much as one that cannot be matched.
    const char* stored = TextAt(tree, node->protection());
    if (stored == nullptr) return 0;
    return CheckParamProtection(stored, offered);
  }
  return 1;
}

int SetParamValue(ParamTree* tree, ParamNode* node, const void* source, uint32_t source_size, const char* offered) {
  return MayWriteParam(tree, node, offered) != 0 ? WriteValue(tree, node, source, source_size) : 0;
}

int SetParamValueForced(ParamTree* tree, ParamNode* node, const void* source, uint32_t source_size) {
  return WriteValue(tree, node, source, source_size);
}

int SetParamString(ParamTree* tree, ParamNode* node, const char* text, const char* offered) {
  return MayWriteParam(tree, node, offered) != 0 ? WriteString(tree, node, text) : 0;
}

int SetParamStringForced(ParamTree* tree, ParamNode* node, const char* text) { return WriteString(tree, node, text); }

int ParamValueText(const ParamTree* tree, std::string_view path, char* out, size_t out_size) {
  if (out == nullptr || out_size == 0) return 0;
  // Cleared first, so that each failure below leaves an empty text.
  out[0] = '\0';
  const ParamNode* node = FindParamNode(tree, path);
  if (node == nullptr) return 0;
  char text[24];
  const char* result = text;
  if (IsStringNode(node)) {
    result = GetParamString(tree, node);
    if (result == nullptr) return 0;
  } else {
    // The zeroed buffer supplies the upper bytes when a node's size is below its type's width.
    // GetParamValue refuses a value longer than these 8 bytes.
    uint8_t v[8] = {};
    if (GetParamValue(tree, node, v, sizeof v) == nullptr) return 0;
    // Signed types are cast at their own width so that the sign survives: an INT stored as FE FF
    // prints as -2, a UINT with the same bytes as 65534.
    switch (node->type()) {
      case kTypeBool: case kTypeUsint: FormatDint(text, v[0]); break;
      case kTypeSint: FormatDint(text, static_cast<int8_t>(v[0])); break;
      case kTypeInt: FormatDint(text, static_cast<int16_t>(LoadU16(v))); break;
      case kTypeUint: FormatDint(text, LoadU16(v)); break;
      case kTypeDint: FormatDint(text, static_cast<int32_t>(LoadU32(v))); break;
      case kTypeUdint: case kTypeTime: FormatUnsigned(text, LoadU32(v)); break;
      case kTypeLint: case kTypeUlint: FormatInt64(text, static_cast<int64_t>(LoadU64(v))); break;
      case kTypeReal: {
        float f;
        std::memcpy(&f, v, sizeof f);
        FormatLreal(text, f);
        break;
      }
      case kTypeLreal: {
        double d;
        std::memcpy(&d, v, sizeof d);
        FormatLreal(text, d);
        break;
      }
      default: return 0;
    }
  }
  // With an output size of 4, "12345" becomes "123" and the result is still 1.
  const size_t length = strnlen(result, out_size - 1);
  std::memcpy(out, result, length);
  out[length] = '\0';
  return 1;
}

int SetParamFromText(ParamTree* tree, std::string_view path, const char* offered, const char* text) {
  ParamNode* node = FindParamNode(tree, path);
  if (node == nullptr || text == nullptr) return 0;
  uint8_t v[8] = {};
  switch (node->type()) {
    case kTypeString: return SetParamString(tree, node, text, offered);
    case kTypeBool: case kTypeSint: case kTypeUsint: case kTypeInt: case kTypeUint: case kTypeDint:
    // For an INT, "-2" is stored as FE FF FF FF, and WriteValue copies the first two bytes, FE FF,
    // which are -2 in 16 bits.
    case kTypeUdint: case kTypeTime: StoreU32(v, static_cast<uint32_t>(TextToDint(text))); break;
    case kTypeReal: {
      const float f = static_cast<float>(TextToLreal(text));
      std::memcpy(v, &f, sizeof f);
      break;
    }
    case kTypeLreal: {
      const double d = TextToLreal(text);
      std::memcpy(v, &d, sizeof d);
      break;
    }
    case kTypeLint: case kTypeUlint: StoreU64(v, static_cast<uint64_t>(TextToInt64(text))); break;
    default: return 0;
  }
  // The low bytes of the little-endian integer are the narrower encodings.
  return SetParamValue(tree, node, v, sizeof v, offered);
}

}  // namespace velmora
