#include "vm/symbol_path.h"

#include <cstring>

#include "foundation/byte_order.h"
#include "foundation/code_image.h"
#include "foundation/engine_address.h"
#include "foundation/number_text.h"
#include "foundation/string_value.h"
#include "foundation/symbol_table.h"
#include "foundation/type_code.h"
#include "foundation/typed_access.h"
#include "foundation/vmdb.h"

namespace velmora {
namespace {

constexpr size_t kMaxNameLength = 255;
// Type texts nest no deeper than this in any image a compiler writes; a pool
// whose types refer to themselves stops here instead of exhausting the stack.
constexpr uint32_t kMaxTypeDepth = 32;

// TypeDescriptor kind bytes.
enum : uint8_t {
  kKindElementary = 1,
  kKindArray1 = 2,
  kKindArray3 = 4,
  kKindStruct = 5,
  kKindMember = 6,
  kKindStructB = 7,
  kKindLongArray1 = 12,
  kKindLongArray3 = 14,
  kKindLongStruct = 15,
  kKindLongMember = 16,
  kKindLongStructB = 17,
};

// ---------------------------------------------------------------------------
// The path

struct Cursor {
  std::string_view path;
  size_t pos = 0;

  bool AtEnd() const { return pos >= path.size(); }
  char Peek() const { return AtEnd() ? '\0' : path[pos]; }
  std::string_view Rest() const { return path.substr(pos); }
};

std::string_view UpToNul(std::string_view path) {
  const size_t nul = path.find('\0');
  return nul == std::string_view::npos ? path : path.substr(0, nul);
}

bool EndsName(char c) { return c == '\0' || c == '.' || c == '['; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The entry the leading name part names; the cursor then stands on the
// character that ended the name.
SymbolEntry* FindPathSymbol(Vmdb* vmdb, Cursor& cursor) {
  char name[kMaxNameLength + 1];
  size_t length = 0;
  auto take_segment = [&] {
    while (!EndsName(cursor.Peek())) {
      if (length == kMaxNameLength) return false;
      name[length++] = cursor.path[cursor.pos++];
    }
    return true;
  };
  if (!take_segment()) return nullptr;
  for (;;) {
    name[length] = '\0';
    if (SymbolEntry* entry = FindSymbolByName(vmdb, name)) return entry;
    if (cursor.Peek() != '.' || length == kMaxNameLength) return nullptr;
    name[length++] = '.';
    ++cursor.pos;
    if (!take_segment()) return nullptr;
  }
}

// ---------------------------------------------------------------------------
// Values and where they may lie

// Bytes of an elementary value to check; a STRING's size is in its storage,
// and a code this runtime does not know has at least the byte a caller looks at.
uint32_t CheckedWidth(uint16_t type_code) {
  if (type_code == kTypeString) return 0;
  const uint32_t width = ElementaryWidth(type_code);
  return width != 0 ? width : 1;
}

// The VMDB range a variable's parts must stay in.
struct Bounds {
  uint64_t low = 0;
  uint64_t high = 0;
};

Bounds TableBounds(const Vmdb* vmdb, int table) {
  const uint64_t bytes = VmdbTableBytes(vmdb, table);
  return bytes == 0 ? Bounds{} : Bounds{vmdb->tables[table].address, vmdb->tables[table].address + bytes};
}

Bounds TableHolding(const Vmdb* vmdb, EngineAddr address) {
  for (int table = 0; table < kVmdbTableCount; ++table) {
    const Bounds b = TableBounds(vmdb, table);
    if (address >= b.low && address < b.high) return b;
  }
  return {};
}

// The value of that type at the address, when all of it lies inside the bounds.
void* ValueIn(const Vmdb* vmdb, const Bounds& bounds, uint64_t address, uint16_t type_code) {
  uint64_t width = CheckedWidth(type_code);
  if (type_code == kTypeString) {
    if (address < bounds.low || address + 2 > bounds.high) return nullptr;
    width = *static_cast<const uint8_t*>(FromEngine(vmdb, static_cast<EngineAddr>(address), 1)) + 3u;
  }
  if (address < bounds.low || address + width > bounds.high) return nullptr;
  return FromEngine(vmdb, static_cast<EngineAddr>(address), static_cast<uint32_t>(width));
}

// ---------------------------------------------------------------------------
// The type-text pool: from its start to the end of the image; every offset
// into it is checked before a byte is read.

struct Pool {
  CodeImage image{};
  uint64_t start = 0;
  bool present = false;

  const uint8_t* Bytes(uint64_t at, uint64_t length) const { return CodeRange(image, at, length); }
};

Pool PoolOf(const Vmdb* vmdb) {
  Pool pool;
  pool.image = {VmdbCodeBase(vmdb), VmdbCodeSize(vmdb)};
  if (pool.image.data == nullptr) return pool;
  const uint8_t* start = CodeTypeTexts(pool.image);
  if (start == nullptr) return pool;
  pool.start = static_cast<uint64_t>(start - pool.image.data);
  pool.present = true;
  return pool;
}

struct TypeView {
  const char* text = nullptr;  // the TypeText: its name, NUL, descriptor
  uint8_t kind = 0;
  uint64_t body = 0;           // image offset of the bytes after the kind byte
};

bool ReadTypeText(const Pool& pool, uint64_t offset, TypeView* out) {
  std::string_view name;
  if (!CodeTextAt(pool.image, pool.start + offset, &name)) return false;
  const uint64_t kind_at = pool.start + offset + name.size() + 1;
  const uint8_t* kind = pool.Bytes(kind_at, 1);
  if (kind == nullptr) return false;
  *out = {name.data(), *kind, kind_at + 1};
  return true;
}

bool IsArrayKind(uint8_t kind) {
  return (kind >= kKindArray1 && kind <= kKindArray3) || (kind >= kKindLongArray1 && kind <= kKindLongArray3);
}
bool IsStructKind(uint8_t kind) {
  return kind == kKindStruct || kind == kKindStructB || kind == kKindLongStruct || kind == kKindLongStructB;
}

struct ArrayView {
  uint64_t element = 0;  // pool offset of the element's TypeText
  uint32_t element_size = 0;
  uint32_t dimensions = 0;
  uint32_t counts[3] = {};
};

bool ReadArray(const Pool& pool, const TypeView& type, ArrayView* out) {
  const bool long_offset = type.kind >= kKindLongArray1;
  out->dimensions = long_offset ? type.kind - kKindLongArray1 + 1u : type.kind - kKindArray1 + 1u;
  const uint32_t offset_size = long_offset ? 4 : 2;
  const uint8_t* bytes = pool.Bytes(type.body, offset_size + 4 + 4ull * out->dimensions);
  if (bytes == nullptr) return false;
  out->element = long_offset ? LoadU32(bytes) : LoadU16(bytes);
  out->element_size = LoadU32(bytes + offset_size);
  for (uint32_t d = 0; d < out->dimensions; ++d) out->counts[d] = LoadU32(bytes + offset_size + 4 + 4 * d);
  return true;
}

struct StructView {
  uint16_t count = 0;
  uint64_t members = 0;  // image offset of the first member
  bool long_list = false;
};

bool ReadStruct(const Pool& pool, const TypeView& type, StructView* out) {
  out->long_list = type.kind == kKindLongStruct || type.kind == kKindLongStructB;
  const uint8_t* bytes = pool.Bytes(type.body, out->long_list ? 6 : 4);
  if (bytes == nullptr) return false;
  out->count = LoadU16(bytes);
  out->members = pool.start + (out->long_list ? LoadU32(bytes + 2) : LoadU16(bytes + 2));
  return true;
}

struct MemberView {
  std::string_view name;
  uint8_t kind = 0;
  uint64_t type_text = 0;  // pool offset
  uint32_t offset = 0;     // byte offset inside the structure
  uint64_t next = 0;       // image offset of the member after it
};

// A member whose layout its kind byte gives (6 or 16); `as_short` reads it as
// kind 6 whatever the byte says. False for any other kind or when it leaves
// the image.
bool ReadMember(const Pool& pool, uint64_t at, bool as_short, MemberView* out) {
  if (!CodeTextAt(pool.image, at, &out->name)) return false;
  const uint64_t kind_at = at + out->name.size() + 1;
  const uint8_t* kind = pool.Bytes(kind_at, 1);
  if (kind == nullptr) return false;
  out->kind = *kind;
  const bool long_member = !as_short && out->kind == kKindLongMember;
  if (!as_short && out->kind != kKindMember && !long_member) return false;
  const uint8_t* bytes = pool.Bytes(kind_at + 1, long_member ? 8 : 6);
  if (bytes == nullptr) return false;
  out->type_text = long_member ? LoadU32(bytes) : LoadU16(bytes);
  out->offset = LoadU32(bytes + (long_member ? 4 : 2));
  out->next = kind_at + 1 + (long_member ? 8 : 6);
  return true;
}

// ---------------------------------------------------------------------------
// Walking a path through the type texts

// Reads "[" d {"," d} "]" for the array's dimensions; the element's linear
// index (row-major). A subscript must be below its count (no digits read as
// 0); digits are never accumulated past the count, so none can wrap.
bool ParseSubscripts(Cursor& cursor, const ArrayView& array, uint64_t* linear) {
  if (cursor.Peek() != '[') return false;
  ++cursor.pos;
  *linear = 0;
  for (uint32_t d = 0; d < array.dimensions; ++d) {
    uint64_t v = 0;
    while (IsDigit(cursor.Peek())) {
      v = v * 10 + static_cast<uint64_t>(cursor.path[cursor.pos++] - '0');
      if (v >= array.counts[d]) return false;
    }
    if (v >= array.counts[d]) return false;
    *linear = *linear * array.counts[d] + v;
    if (*linear > UINT32_MAX) return false;
    if (d + 1 < array.dimensions) {
      if (cursor.Peek() != ',') return false;
      ++cursor.pos;
    }
  }
  if (cursor.Peek() != ']') return false;
  ++cursor.pos;
  return true;
}

// Steps over the member the cursor names; false when none matches.
bool EnterMember(const Pool& pool, const TypeView& type, Cursor& cursor, MemberView* found) {
  StructView list;
  if (!ReadStruct(pool, type, &list)) return false;
  uint64_t at = list.members;
  for (uint16_t i = 0; i < list.count; ++i) {
    MemberView member;
    if (!ReadMember(pool, at, false, &member)) return false;
    const std::string_view rest = cursor.Rest();
    const size_t n = member.name.size();
    if (rest.size() >= n && n <= UINT16_MAX &&
        (n == 0 || CompareNoCaseN(rest.data(), member.name.data(), static_cast<uint16_t>(n)) == 0) &&
        EndsName(rest.size() > n ? rest[n] : '\0')) {
      cursor.pos += n;
      *found = member;
      return true;
    }
    at = member.next;
  }
  return false;
}

struct WalkResult {
  void* address = nullptr;
  uint8_t type_code = 0;
  const char* type_text = nullptr;
};

// From a complex variable's TypeText along the rest of the path. Complex end
// points are accepted only when `accept_complex`.
WalkResult WalkTypeText(Vmdb* vmdb, const Pool& pool, const Bounds& bounds, uint64_t address, uint64_t text,
                        Cursor& cursor, bool accept_complex) {
  for (;;) {
    TypeView type;
    if (!ReadTypeText(pool, text, &type)) return {};
    if (cursor.Peek() == '.') {
      ++cursor.pos;
      MemberView member;
      if (!IsStructKind(type.kind) || !EnterMember(pool, type, cursor, &member)) return {};
      address += member.offset;
      text = member.type_text;
    } else if (cursor.Peek() == '[') {
      ArrayView array;
      uint64_t linear = 0;
      if (!IsArrayKind(type.kind) || !ReadArray(pool, type, &array) || !ParseSubscripts(cursor, array, &linear)) {
        return {};
      }
      address += linear * array.element_size;
      text = array.element;
    } else if (cursor.AtEnd()) {
      if (type.kind == kKindElementary) {
        const uint8_t* code = pool.Bytes(type.body, 1);
        if (code == nullptr) return {};
        void* value = ValueIn(vmdb, bounds, address, *code);
        return value != nullptr ? WalkResult{value, *code, type.text} : WalkResult{};
      }
      if (!accept_complex || address < bounds.low || address >= bounds.high) return {};
      return {FromEngine(vmdb, static_cast<EngineAddr>(address)), static_cast<uint8_t>(kTypeComplex), type.text};
    } else {
      return {};
    }
    // Nothing in the block lies past 4 GiB: stop before the sums could wrap.
    if (address > UINT32_MAX) return {};
  }
}

WalkResult ResolveComplexPath(Vmdb* vmdb, const SymbolEntry* entry, const SymbolRecord& record, Cursor& cursor,
                              bool accept_complex) {
  const Pool pool = PoolOf(vmdb);
  if (entry->variable == 0 || !pool.present || record.complex == nullptr) return {};
  return WalkTypeText(vmdb, pool, TableBounds(vmdb, kTableRawArea), entry->variable, record.TypeTextOffset(), cursor,
                      accept_complex);
}

// Element v of a plain array variable: "[" digits "]" and nothing after it.
void* PathArrayElement(Vmdb* vmdb, const SymbolEntry* entry, const SymbolRecord& record, Cursor& cursor) {
  if (cursor.Peek() != '[') return nullptr;
  ++cursor.pos;
  uint32_t v = 0;
  while (IsDigit(cursor.Peek())) {
    v = v * 10 + static_cast<uint32_t>(cursor.path[cursor.pos++] - '0');
    if (v > UINT16_MAX) return nullptr;
  }
  if (cursor.Peek() != ']') return nullptr;
  ++cursor.pos;
  if (!cursor.AtEnd() || v >= record.element_count) return nullptr;
  if (record.type_code == kTypeString) {
    return uint32_t{record.index} + v <= UINT16_MAX ? StringValueAt(vmdb, static_cast<uint16_t>(record.index + v))
                                                     : nullptr;
  }
  switch (record.type_code) {
    case kTypeBool: case kTypeSint: case kTypeUsint: case kTypeInt: case kTypeUint: case kTypeDint:
    case kTypeReal: case kTypeTime: case kTypeUdint: case kTypeLint: case kTypeLreal: case kTypeUlint: {
      const uint64_t address = entry->variable + uint64_t{v} * CheckedWidth(record.type_code);
      return entry->variable != 0 ? ValueIn(vmdb, TableHolding(vmdb, entry->variable), address, record.type_code)
                                  : nullptr;
    }
    default:
      return nullptr;
  }
}

void* ResolvePath(Vmdb* vmdb, std::string_view path, uint8_t* type_code, const char** type_text,
                  bool accept_complex) {
  if (type_code != nullptr) *type_code = 0;
  if (type_text != nullptr) *type_text = nullptr;
  Cursor cursor{UpToNul(path)};
  SymbolEntry* entry = vmdb != nullptr ? FindPathSymbol(vmdb, cursor) : nullptr;
  SymbolRecord record;
  if (entry == nullptr || !SymbolRecordOf(vmdb, entry, &record)) return nullptr;

  WalkResult result;
  if (record.type_code == kTypeComplex) {
    result = ResolveComplexPath(vmdb, entry, record, cursor, accept_complex);
  } else if (record.element_count > 1) {
    result.address = PathArrayElement(vmdb, entry, record, cursor);
  } else if (cursor.AtEnd() && entry->variable != 0) {
    const uint16_t base = record.type_code & static_cast<uint16_t>(~kTypeByPointer);
    result.address = ValueIn(vmdb, TableHolding(vmdb, entry->variable), entry->variable, base);
    if (type_text != nullptr) result.type_text = SymbolTypeName(vmdb, entry);
  }
  if (result.address == nullptr) return nullptr;
  if (record.type_code != kTypeComplex) result.type_code = static_cast<uint8_t>(record.type_code);
  if (type_code != nullptr) *type_code = result.type_code;
  if (type_text != nullptr) *type_text = result.type_text;
  return result.address;
}

void PutBigEndian(uint8_t* out, uint32_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i, value >>= 8) out[i] = static_cast<uint8_t>(value);
}

// ---------------------------------------------------------------------------
// Enumeration

struct Enumeration {
  const Pool* pool;
  char* buffer;
  uint16_t size;
  size_t length;
  MemberCallback callback;
  void* context;
  // Type texts visited before the walk gives up. The leaves of a real layout
  // occupy distinct bytes of the variable's storage, so a walk needs at most
  // one visit per byte and nesting level; members that overlap beyond that
  // (a structure that contains itself) would otherwise multiply without end.
  uint64_t budget;
};

bool Append(Enumeration& e, std::string_view piece) {
  if (e.length + piece.size() >= e.size) return false;
  std::memcpy(e.buffer + e.length, piece.data(), piece.size());
  e.length += piece.size();
  e.buffer[e.length] = '\0';
  return true;
}

void CutBack(Enumeration& e, size_t length) {
  e.length = length;
  e.buffer[length] = '\0';
}

// The members of one TypeText whose storage has `span` bytes. An array whose
// elements do not fit that span, or whose element size is 0, describes no
// storage and is not walked, so a hostile pool cannot make the walk endless.
int EnumerateTypeMembers(Enumeration& e, uint64_t text, uint64_t span, uint32_t depth) {
  TypeView type;
  if (e.budget == 0 || depth > kMaxTypeDepth || !ReadTypeText(*e.pool, text, &type)) return 0;
  --e.budget;
  if (type.kind == kKindElementary) {
    const uint8_t* code = e.pool->Bytes(type.body, 1);
    if (code == nullptr) return 0;
    e.callback(e.buffer, *code, e.context);
    return 1;
  }
  if (IsArrayKind(type.kind)) {
    ArrayView array;
    if (!ReadArray(*e.pool, type, &array) || array.element_size == 0) return 0;
    uint64_t total = 1;
    for (uint32_t d = 0; d < array.dimensions; ++d) {
      total *= array.counts[d];
      if (total * array.element_size > span) return 0;
    }
    const size_t base = e.length;
    for (uint64_t linear = 0; linear < total; ++linear) {
      char subscript[3 * 12 + 3] = "[";
      uint64_t rest = linear;
      uint32_t index[3];
      for (uint32_t d = array.dimensions; d-- > 0;) {
        index[d] = static_cast<uint32_t>(rest % array.counts[d]);
        rest /= array.counts[d];
      }
      for (uint32_t d = 0; d < array.dimensions; ++d) {
        if (d != 0) std::strcat(subscript, ",");
        FormatUnsigned(subscript + std::strlen(subscript), index[d]);
      }
      std::strcat(subscript, "]");
      if (!Append(e, subscript)) return 0;
      const int result = EnumerateTypeMembers(e, array.element, array.element_size, depth + 1);
      CutBack(e, base);
      if (result == 0) return 0;
    }
    return 1;
  }
  if (IsStructKind(type.kind)) {
    StructView list;
    if (!ReadStruct(*e.pool, type, &list)) return 0;
    int result = 1;
    uint64_t at = list.members;
    const size_t base = e.length;
    for (uint16_t i = 0; i < list.count; ++i) {
      MemberView member;
      if (!ReadMember(*e.pool, at, !list.long_list, &member)) return 0;
      at = member.next;
      if (member.offset >= span || e.length + member.name.size() + 1 >= e.size) {
        result = 0;
        continue;
      }
      Append(e, ".");
      Append(e, member.name);
      result &= EnumerateTypeMembers(e, member.type_text, span - member.offset, depth + 1);
      CutBack(e, base);
    }
    return result;
  }
  return 1;
}

}  // namespace

void* ResolveSymbolPath(Vmdb* vmdb, std::string_view path, uint8_t* type_code) {
  return ResolvePath(vmdb, path, type_code, nullptr, false);
}

void* ResolveSymbolPathTyped(Vmdb* vmdb, std::string_view path, uint8_t* type_code, const char** type_text) {
  return ResolvePath(vmdb, path, type_code, type_text, true);
}

int DescribeSymbolPath(Vmdb* vmdb, std::string_view path, uint8_t* description) {
  std::memset(description, 0, kPathDescriptionSize);
  Cursor cursor{UpToNul(path)};
  SymbolEntry* entry = vmdb != nullptr ? FindPathSymbol(vmdb, cursor) : nullptr;
  SymbolRecord record;
  if (entry == nullptr || !SymbolRecordOf(vmdb, entry, &record)) return 0;

  const uint32_t raw_area = vmdb->tables[kTableRawArea].address;
  if (record.type_code == kTypeComplex) {
    const WalkResult end = ResolveComplexPath(vmdb, entry, record, cursor, false);
    if (end.address == nullptr) return 0;
    description[0] = end.type_code;
    if (end.type_code == kTypeString) description[1] = *static_cast<const uint8_t*>(end.address);
    PutBigEndian(description + 4, ToEngine(vmdb, end.address) - raw_area, 4);
    return 1;
  }
  description[0] = static_cast<uint8_t>(record.type_code);
  description[1] = static_cast<uint8_t>(record.string_length);
  uint32_t index = record.index;
  if (record.element_count > 1) {
    // Arrays in the raw area: the index counts on by the array's position in
    // it, in elements. What the workbench makes of it is its own matter.
    const uint32_t width = record.type_code == kTypeString ? 4 : CheckedWidth(record.type_code);
    const Bounds raw = TableBounds(vmdb, kTableRawArea);
    if (entry->variable >= raw.low && entry->variable < raw.high) index += (entry->variable - raw_area) / width;
  }
  PutBigEndian(description + 2, index, 2);
  return 1;
}

int EnumerateSymbolMembers(Vmdb* vmdb, const SymbolEntry* entry, char* buffer, uint16_t size,
                           MemberCallback callback, void* context) {
  if (vmdb == nullptr || entry == nullptr || buffer == nullptr || size == 0 || callback == nullptr) return 0;
  SymbolRecord record;
  if (!SymbolRecordOf(vmdb, entry, &record) || record.type_code != kTypeComplex) return 0;
  const Pool pool = PoolOf(vmdb);
  const Bounds raw = TableBounds(vmdb, kTableRawArea);
  if (!pool.present || record.complex == nullptr || entry->variable < raw.low || entry->variable >= raw.high) return 0;
  const uint64_t text = record.TypeTextOffset();
  const uint64_t span = raw.high - entry->variable;
  Enumeration e{&pool, buffer, size, 0, callback, context, (span + 1) * (kMaxTypeDepth + 1)};
  buffer[0] = '\0';
  return EnumerateTypeMembers(e, text, span, 0);
}

}  // namespace velmora
