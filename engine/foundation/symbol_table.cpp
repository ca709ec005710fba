/*
 * Builds and queries the symbol table of a VMDB: one SymbolEntry per symbol record of the code
 * image, linked into hash chains by index, key and name. SymbolTableSize fills in the table
 * directory, BuildSymbolTable then writes entries and chain heads, and RebuildSymbolTable repeats
 * that for another image of equal layout. An entry stores offsets and addresses instead of the
 * record's contents, so accessors parse the record again through SymbolRecordOf from the attached
 * image. Values pass through a Number, which carries any elementary type between ReadNumber or
 * WriteNumber and the typed getters and setters. Addresses and offsets are checked against block
 * or image before use.
 */
#include "foundation/symbol_table.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "foundation/byte_order.h"
#include "foundation/number_text.h"
#include "foundation/string_value.h"
#include "foundation/typed_access.h"

namespace velmora {
namespace {

// ---------------------------------------------------------------------------
// Section header

struct SymbolSection {
  uint32_t offset;  // of the header, in the image
  // Counted from the section header, not from the start of the image; 0 makes ReadSection report
  // no section.
  uint16_t first;   // first record, from the header
  // Number of entry slots the table is laid out with; count may be lower, and SymbolTableSize
  // refuses it when higher.
  uint16_t capacity;
  uint16_t count;
  uint16_t flags;
  // Compared with the signature kept in the application info to decide whether property bytes
  // survive a build.
  uint32_t signature;
};

bool ReadSection(const CodeImage& image, SymbolSection* section) {
  // An offset of 0 in the code header means the image carries no symbols. The marker is tested
  // last, so a false result can leave *section filled in; callers must go by the return value.
  const uint32_t offset = CodeHeaderWord(image, kCodeWordSymbols);
  const uint8_t* header = offset != 0 ? CodeRange(image, offset, kSymbolSectionHeaderSize) : nullptr;
  if (header == nullptr) return false;
  section->offset = offset;
  section->first = LoadU16(header);
  section->capacity = LoadU16(header + 2);
  section->count = LoadU16(header + 4);
  section->flags = LoadU16(header + 6);
  section->signature = LoadU32(header + 8);
  return section->first != 0 && LoadU16(header + 14) == kSymbolSectionMarker;
}

uint16_t EntrySizeFor(uint16_t section_flags) {
  // The choice is made for the whole section, so all entries have one size and a position can be
  // turned into an address by multiplication.
  return (section_flags & kSymbolHasProperties) != 0 ? kSymbolEntrySizeWithProperties : kSymbolEntrySize;
}

// Walks up to `limit` records from the section's first, stopping early at a
// record of size 0. False as soon as a record leaves the image or carries a
// PropertyRecord that the section's entries have no room for.
template <class Visit>
bool WalkRecords(const CodeImage& image, const SymbolSection& section, uint32_t limit, Visit&& visit) {
  // Held in 64 bits so that adding offsets and sizes cannot wrap round to a valid-looking place
  // before CodeRange tests it.
  uint64_t offset = uint64_t{section.offset} + section.first;
  for (uint32_t position = 0; position < limit; ++position) {
    const uint8_t* size_field = CodeRange(image, offset, 2);
    if (size_field == nullptr) return false;
    // Size 0 is the regular end of the list and still counts as success. Any other size below the
    // record header is refused by ReadSymbolRecord, which also guarantees that the offset moves
    // forward.
    if (LoadU16(size_field) == 0) break;
    SymbolRecord record;
    if (!ReadSymbolRecord(image, offset, &record)) return false;
    if ((record.flags & kSymbolHasProperties) != 0 && (section.flags & kSymbolHasProperties) == 0) return false;
    visit(position, static_cast<CodeAddr>(offset), record);
    offset += record.size;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Tables 24 and 25

uint64_t TableLength(const VmdbTable& table) {
  // A non-zero byte_size takes precedence; otherwise the length follows from element size and
  // capacity, which is what SymbolTableSize relies on when it sets byte_size to 0.
  return table.byte_size != 0 ? table.byte_size : uint64_t{table.element_size} * table.capacity;
}

// Element `index` of `width` bytes of a table as a VMDB address; 0 when it is
// beyond the table's capacity or outside the block.
EngineAddr TableSlot(const Vmdb* vmdb, int table, uint32_t index, uint32_t width) {
  const VmdbTable& t = vmdb->tables[table];
  // Both tests are needed, as width is the caller's and may differ from the table's element size.
  // Index 10 at width 4 needs a table of 44 bytes.
  if (index >= t.capacity || (uint64_t{index} + 1) * width > TableLength(t)) return 0;
  const uint64_t address = uint64_t{t.address} + uint64_t{index} * width;
  if (address > UINT32_MAX || FromEngine(vmdb, static_cast<EngineAddr>(address), width) == nullptr) return 0;
  return static_cast<EngineAddr>(address);
}

// The entries in use, as far as the block really holds them.
struct Entries {
  uint8_t* base = nullptr;
  EngineAddr address = 0;
  uint32_t size = 0;
  uint32_t count = 0;

  SymbolEntry* At(uint32_t position) const {
    // Null from position count onwards, so callers can pass an unchecked position.
    return position < count ? reinterpret_cast<SymbolEntry*>(base + position * size) : nullptr;
  }
  // The entry whose VMDB address this is, or null when it names none.
  SymbolEntry* AtAddress(uint32_t at) const {
    // The first test keeps the subtraction from wrapping, the second refuses addresses in the
    // middle of an entry. With a table at 1000 and entries of 40 bytes, 1080 is position 2 and
    // 1090 names nothing. A size of 0 cannot occur after EntriesOf has succeeded.
    if (at < address || (at - address) % size != 0) return nullptr;
    return At((at - address) / size);
  }
};

bool EntriesOf(const Vmdb* vmdb, Entries* entries) {
  if (vmdb == nullptr) return false;
  const VmdbTable& t = vmdb->tables[kTableSymbols];
  // Only the two known entry sizes are accepted. This also protects the division in AtAddress and
  // the cast to SymbolEntry.
  if (t.element_size != kSymbolEntrySize && t.element_size != kSymbolEntrySizeWithProperties) return false;
  const uint32_t count = std::min(t.used, t.capacity);
  const uint64_t bytes = uint64_t{count} * t.element_size;
  entries->address = t.address;
  entries->size = t.element_size;
  entries->count = 0;
  // An empty table is a success with no base pointer; At then gives null for every position.
  if (count == 0) return true;
  if (bytes > TableLength(t)) return false;
  entries->base = static_cast<uint8_t*>(FromEngine(vmdb, t.address, static_cast<uint32_t>(bytes)));
  if (entries->base == nullptr) return false;
  entries->count = count;
  return true;
}

constexpr uint32_t kBucketBytes = kSymbolBucketCount * 4;

uint8_t* BucketHeads(const Vmdb* vmdb) {
  const VmdbTable& t = vmdb->tables[kTableSymbolBuckets];
  // The whole head array must be present, so callers can index any bucket without a further test.
  if (TableLength(t) < kBucketBytes) return nullptr;
  return static_cast<uint8_t*>(FromEngine(vmdb, t.address, kBucketBytes));
}

void PushOnChain(uint8_t* heads, uint32_t bucket, EngineAddr* next, EngineAddr self) {
  *next = LoadU32(heads + 4 * bucket);
  // New entries go to the front, so of two records with the same name the later one is found
  // first. The entry pushed first keeps the 0 that the cleared head held, which marks the end of
  // the chain.
  StoreU32(heads + 4 * bucket, self);
}

// The first entry of a chain that `match` accepts. Links that name no entry end
// the walk, and so does a walk longer than the table, so a damaged block can
// neither lead outside table 24 nor loop.
template <class Match>
SymbolEntry* WalkChain(const Vmdb* vmdb, uint32_t bucket, EngineAddr SymbolEntry::*next, Match&& match) {
  Entries entries;
  if (!EntriesOf(vmdb, &entries)) return nullptr;
  const uint8_t* heads = BucketHeads(vmdb);
  if (heads == nullptr) return nullptr;
  EngineAddr link = LoadU32(heads + 4 * bucket);
  for (uint32_t steps = 0; steps < entries.count; ++steps) {
    SymbolEntry* entry = entries.AtAddress(link);
    if (entry == nullptr) return nullptr;
    if (match(*entry)) return entry;
    link = entry->*next;
  }
  return nullptr;
}

VmdbAppInfo* AppInfoOf(Vmdb* vmdb) {
  // The size is tested first because a shorter table would put the fields of VmdbAppInfo beyond
  // its end.
  if (VmdbTableBytes(vmdb, kTableAppInfo) < sizeof(VmdbAppInfo)) return nullptr;
  return GetVmdbAppInfo(vmdb);
}

// Record offsets in the entries count from the image they were built from. They can be read back
// correctly only while that same image is the one attached to the VMDB.
CodeImage AttachedImage(const Vmdb* vmdb) { return {VmdbCodeBase(vmdb), VmdbCodeSize(vmdb)}; }

// Signed and unsigned twins share one table and one index space.
uint16_t TwinType(uint16_t type_code) {
  // A code with the pointer bit set matches no case and comes back unchanged, so pointer variables
  // have no twins here.
  switch (type_code) {
    case kTypeUsint: return kTypeSint;
    case kTypeUint: return kTypeInt;
    case kTypeUdint: return kTypeDint;
    case kTypeUlint: return kTypeLint;
    default: return type_code;
  }
}

uint16_t WithoutPointerBit(uint16_t type_code) { return static_cast<uint16_t>(type_code & ~kTypeByPointer); }

uint8_t LockBitOf(uint16_t type_code) {
  // One lock byte serves an index number across all variable tables, with a bit for each group of
  // types; INT 5 and REAL 5 can thus be locked separately. The pointer bit is tested first because
  // a pointer variable has its own bit whatever type it points to. A type without a bit cannot be
  // locked.
  if ((type_code & kTypeByPointer) != 0) return kLockByPointer;
  switch (type_code) {
    case kTypeBool: case kTypeSint: case kTypeUsint: return kLock8Bit;
    case kTypeInt: case kTypeUint: return kLock16Bit;
    case kTypeDint: case kTypeReal: case kTypeUdint: return kLock32Bit;
    case kTypeLint: case kTypeLreal: case kTypeUlint: return kLock64Bit;
    case kTypeTime: return kLockTime;
    case kTypeString: return kLockString;
    default: return 0;
  }
}

// ---------------------------------------------------------------------------
// Values for the get and set family

enum class Kind : uint8_t { kNone, kSigned, kUnsigned, kReal, kLreal };

struct Number {
  // Tells which one of the three fields below is set. The others stay 0, so a reading of kNone
  // comes out as 0 in every conversion.
  Kind kind = Kind::kNone;
  int64_t s = 0;   // kSigned
  uint64_t u = 0;  // kUnsigned
  double f = 0;    // kReal (exactly the REAL's value) and kLreal
};

// Truncation toward zero as the value conversions do it: a value beyond the
// target's range saturates at its limit, and NaN gives 0.
template <class T>
T Truncate(double value) {
  // Tested first because every comparison with NaN is false, and it would otherwise reach the cast
  // at the end.
  if (std::isnan(value)) return 0;
  const double t = std::trunc(value);
  // For an unsigned target the minimum is 0, so -5.7 gives 0 here; minus infinity ends here as
  // well.
  if (t <= static_cast<double>(std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
  // 2^31, 2^32, 2^63, 2^64 are exact doubles; anything at or above is beyond the type.
  const double beyond = std::ldexp(1.0, std::numeric_limits<T>::digits);
  // Compares with the power of two, since the largest 64-bit integers have no exact double. For a
  // signed 32-bit target, 2147483648.0 gives 2147483647. A cast of a value out of range would be
  // undefined.
  if (t >= beyond) return std::numeric_limits<T>::max();
  return static_cast<T>(t);
}

// The low 64 bits of an integer reading, as the narrowing conversions take them.
uint64_t Bits(const Number& n) { return n.kind == Kind::kSigned ? static_cast<uint64_t>(n.s) : n.u; }
// Must be asked before Bits, which returns 0 for a floating reading because u was not set.
bool IsFloating(const Number& n) { return n.kind == Kind::kReal || n.kind == Kind::kLreal; }

// Reads the variable through the address kept in the entry. Without a record, an elementary width
// or storage inside the block the result is kNone, which the getters return as 0, so a caller
// cannot tell that from a stored 0.
Number ReadNumber(const Vmdb* vmdb, const SymbolEntry* entry) {
  SymbolRecord record;
  if (!SymbolRecordOf(vmdb, entry, &record)) return {};
  const uint16_t type = WithoutPointerBit(record.type_code);
  const uint32_t width = ElementaryWidth(type);
  const auto* p = width != 0 ? static_cast<const uint8_t*>(FromEngine(vmdb, entry->variable, width)) : nullptr;
  if (p == nullptr) return {};
  Number n;
  switch (type) {
    // BOOL shares the signed byte reading: a byte of 0xFF reads as -1, not as 1.
    case kTypeBool:
    case kTypeSint: n.kind = Kind::kSigned; n.s = static_cast<int8_t>(p[0]); break;
    case kTypeUsint: n.kind = Kind::kUnsigned; n.u = p[0]; break;
    case kTypeInt: n.kind = Kind::kSigned; n.s = static_cast<int16_t>(LoadU16(p)); break;
    case kTypeUint: n.kind = Kind::kUnsigned; n.u = LoadU16(p); break;
    case kTypeDint: n.kind = Kind::kSigned; n.s = static_cast<int32_t>(LoadU32(p)); break;
    case kTypeTime:
    case kTypeUdint: n.kind = Kind::kUnsigned; n.u = LoadU32(p); break;
    case kTypeLint: n.kind = Kind::kSigned; n.s = static_cast<int64_t>(LoadU64(p)); break;
    case kTypeUlint: n.kind = Kind::kUnsigned; n.u = LoadU64(p); break;
    case kTypeReal: {
      float f;
      // memcpy because the address carries no promise of alignment for a float.
      std::memcpy(&f, p, sizeof f);
      n.kind = Kind::kReal;
      n.f = f;
      break;
    }
    case kTypeLreal: {
      double d;
      std::memcpy(&d, p, sizeof d);
      n.kind = Kind::kLreal;
      n.f = d;
      break;
    }
    default: break;
  }
  return n;
}

// Rounds to what a float can hold: the integer 16777217 becomes 16777216.
float ToReal(const Number& n) {
  switch (n.kind) {
    case Kind::kSigned: return static_cast<float>(n.s);
    case Kind::kUnsigned: return static_cast<float>(n.u);
    case Kind::kReal:
    case Kind::kLreal: return static_cast<float>(n.f);
    default: return 0;
  }
}

double ToLreal(const Number& n) {
  // Integers beyond 53 bits are rounded: 9007199254740993 becomes 9007199254740992.
  switch (n.kind) {
    case Kind::kSigned: return static_cast<double>(n.s);
    case Kind::kUnsigned: return static_cast<double>(n.u);
    case Kind::kReal:
    case Kind::kLreal: return n.f;
    default: return 0;
  }
}

// Floating values are compared without truncation, so 0.3 sets a BOOL, and so does NaN.
bool IsNonZero(const Number& n) { return IsFloating(n) ? n.f != 0.0 : Bits(n) != 0; }

// Stores a Number in the variable's own type. Returns 1 with nothing written when the record
// cannot be read, the variable is locked, or its type or storage is unusable; 0 after a store.
uint16_t WriteNumber(Vmdb* vmdb, const SymbolEntry* entry, const Number& n) {
  SymbolRecord record;
  if (!SymbolRecordOf(vmdb, entry, &record) || IsSymbolLocked(vmdb, entry)) return 1;
  const uint16_t type = WithoutPointerBit(record.type_code);
  const uint32_t width = ElementaryWidth(type);
  auto* p = width != 0 ? static_cast<uint8_t*>(FromEngine(vmdb, entry->variable, width)) : nullptr;
  if (p == nullptr) return 1;
  // Integers from floating values go through a 32-bit intermediate of the
  // target's signedness, or a signed 64-bit one for the 64-bit types.
  const auto low_bits_signed = [&n] {
    // Saturation happens at 32 bits and the narrow types then take the low bits: 300.7 into a SINT
    // is 300 = 0x12C and stores 0x2C = 44, and 1e10 into an INT becomes 2147483647 and stores -1.
    return IsFloating(n) ? static_cast<uint64_t>(static_cast<int64_t>(Truncate<int32_t>(n.f))) : Bits(n);
  };
  // A negative floating value stops at 0 here, while a negative integer keeps its bits: -1.0 into
  // a USINT stores 0, the integer -1 stores 255.
  const auto low_bits_unsigned = [&n] { return IsFloating(n) ? uint64_t{Truncate<uint32_t>(n.f)} : Bits(n); };
  switch (type) {
    case kTypeBool: p[0] = IsNonZero(n) ? 1 : 0; break;
    case kTypeSint: p[0] = static_cast<uint8_t>(low_bits_signed()); break;
    case kTypeUsint: p[0] = static_cast<uint8_t>(low_bits_unsigned()); break;
    case kTypeInt: StoreU16(p, static_cast<uint16_t>(low_bits_signed())); break;
    case kTypeUint: StoreU16(p, static_cast<uint16_t>(low_bits_unsigned())); break;
    case kTypeDint: StoreU32(p, static_cast<uint32_t>(low_bits_signed())); break;
    case kTypeTime:
    case kTypeUdint: StoreU32(p, static_cast<uint32_t>(low_bits_unsigned())); break;
    case kTypeLint:
    case kTypeUlint:
      // ULINT takes the signed route too, so 1e19 is stored as 9223372036854775807.
      StoreU64(p, IsFloating(n) ? static_cast<uint64_t>(Truncate<int64_t>(n.f)) : Bits(n));
      break;
    case kTypeReal: {
      const float f = ToReal(n);
      std::memcpy(p, &f, sizeof f);
      break;
    }
    case kTypeLreal: {
      const double d = ToLreal(n);
      std::memcpy(p, &d, sizeof d);
      break;
    }
    default: return 1;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Descriptions

void PutU16Be(uint8_t* out, uint16_t v) {
  // Shifts put the high byte first whatever the host's byte order: 0x1234 becomes 12 34.
  out[0] = static_cast<uint8_t>(v >> 8);
  out[1] = static_cast<uint8_t>(v);
}
void PutU32Be(uint8_t* out, uint32_t v) {
  PutU16Be(out, static_cast<uint16_t>(v >> 16));
  PutU16Be(out + 2, static_cast<uint16_t>(v));
}

// Type 2, detail 6, flags 2, name length 1 and closing NUL 1; the name's characters are added to
// this.
constexpr uint16_t kDescShortFixed = 12;
// As above with 8 detail bytes, because both offsets of a complex type take 32 bits.
constexpr uint16_t kDescLongFixed = 14;

uint8_t DescNameLength(const SymbolRecord& record) {
  if ((record.flags & kSymbolHasName) == 0) return 0;
  // The length travels in one byte. The size routines and PutDescName both use this result, which
  // keeps the announced and the written size equal.
  return static_cast<uint8_t>(std::min<size_t>(record.name.size(), 255));
}

bool DescRecord(Vmdb* vmdb, uint16_t position, SymbolRecord* record) {
  // False for a position past the table and for an entry that has no record.
  return SymbolRecordOf(vmdb, SymbolAt(vmdb, position), record);
}

uint16_t PutDescName(const SymbolRecord& record, uint8_t* out) {
  const uint8_t n = DescNameLength(record);
  out[0] = n;
  if (n != 0) std::memcpy(out + 1, record.name.data(), n);
  out[1 + n] = 0;
  // Length byte and NUL are included: "AB" is written as 02 41 42 00 and returns 4.
  return static_cast<uint16_t>(n + 2);
}

}  // namespace

// ---------------------------------------------------------------------------
// Records

uint32_t SymbolRecord::RawAreaOffset() const { return complex != nullptr ? LoadU32(complex) : 0; }
// The complex block starts with the raw area offset, followed by this one. Both give 0 without a
// block, so test `complex` to tell that from a real offset of 0.
uint32_t SymbolRecord::TypeTextOffset() const { return complex != nullptr ? LoadU32(complex + 4) : 0; }

// Parses one record in two steps: the header gives the size, then the whole record must lie in the
// image. Name and text pointers refer to the image itself and are valid only as long as it is.
// *out is written only on success.
bool ReadSymbolRecord(const CodeImage& image, uint64_t offset, SymbolRecord* out) {
  const uint8_t* head = CodeRange(image, offset, kSymbolRecordHeaderSize);
  if (head == nullptr) return false;
  const uint16_t size = LoadU16(head);
  const uint8_t* bytes = size >= kSymbolRecordHeaderSize ? CodeRange(image, offset, size) : nullptr;
  if (bytes == nullptr) return false;

  SymbolRecord r{};
  r.bytes = bytes;
  r.size = size;
  r.type_code = LoadU16(bytes + 2);
  r.index = LoadU16(bytes + 4);
  r.element_count = LoadU16(bytes + 6);
  r.string_length = LoadU16(bytes + 8);
  r.extra_offset = LoadU16(bytes + 10);
  r.key = LoadU16(bytes + 12);
  r.flags = LoadU16(bytes + 14);

  if ((r.flags & kSymbolHasName) != 0) {
    const auto* name = reinterpret_cast<const char*>(bytes + kSymbolRecordHeaderSize);
    // The name must end inside the record. Other routines rely on this when they pass name.data()
    // on as a zero-terminated string.
    const void* nul = std::memchr(name, 0, size - kSymbolRecordHeaderSize);
    if (nul == nullptr) return false;
    r.name = std::string_view(name, static_cast<size_t>(static_cast<const char*>(nul) - name));
  }

  // Optional blocks follow each other from extra_offset in a fixed order: complex block, short
  // text, trailing text. `at` moves on only for those whose flag is set, so the order of the calls
  // below is part of the format.
  uint32_t at = r.extra_offset;
  const auto take = [&](uint16_t flag, uint32_t length, const uint8_t** block) {
    if ((r.flags & flag) == 0) return true;
    if (at + length > size) return false;
    *block = bytes + at;
    at += length;
    return true;
  };
  if (!take(kSymbolIsComplex, kSymbolComplexBlockSize, &r.complex) ||
      !take(kSymbolHasShortText, kSymbolShortTextSize, &r.short_text)) {
    return false;
  }
  if ((r.flags & kSymbolHasTrailingText) != 0) {
    // When neither block before it is present, extra_offset has not been tested yet; beyond the
    // record's size the subtraction below would wrap. A 64-byte record with `at` at 60 has 4 bytes
    // of trailing text.
    if (at > size) return false;
    r.trailing_text = bytes + at;
    r.trailing_size = static_cast<uint16_t>(size - at);
  }
  *out = r;
  return true;
}

uint16_t HashSymbolName(const char* name) {
  uint16_t h = 0;
  if (name != nullptr) {
    for (const auto* p = reinterpret_cast<const unsigned char*>(name); *p != 0; ++p) {
      unsigned c = *p;
      // Folds ASCII letters to upper case, so names that differ only in case share a bucket and
      // FindSymbolByName can compare them there.
      if (c >= 'a' && c <= 'z') c -= 32;
      h = static_cast<uint16_t>(h * 33u + c);
    }
  }
  // Gives one of 17 name buckets. For "Ab": 65, then 65 * 33 + 66 = 2211, and 2211 % 17 = 1. Null
  // and the empty name give 0.
  return h % 17;
}

// ---------------------------------------------------------------------------
// Sizing, build and rebuild

uint16_t SymbolTableSize(VmdbTable (&directory)[kVmdbTableCount], const CodeImage& image) {
  SymbolSection section;
  // Refuses before the first assignment, so the directory stays as it was.
  if (!ReadSection(image, &section) || section.count > section.capacity) return kSymbolTableRefused;
  VmdbTable& entries = directory[kTableSymbols];
  entries.byte_size = 0;
  entries.element_size = EntrySizeFor(section.flags);
  entries.capacity = section.capacity;
  entries.keep_from = section.count;
  entries.used = section.count;
  VmdbTable& buckets = directory[kTableSymbolBuckets];
  buckets.byte_size = 0;
  buckets.element_size = 4;
  // The number of chain heads is fixed and does not depend on the image.
  buckets.capacity = buckets.keep_from = buckets.used = kSymbolBucketCount;
  return 0;
}

uint16_t BuildSymbolTable(Vmdb* vmdb, const CodeImage& image) {
  SymbolSection section;
  // An image without a symbol section counts as success, and the table is not touched.
  if (!ReadSection(image, &section)) return 0;
  if (vmdb == nullptr) return kSymbolTableRefused;
  const VmdbTable& table = vmdb->tables[kTableSymbols];
  // The directory must already have the layout this image needs, as set by SymbolTableSize.
  if (table.element_size != EntrySizeFor(section.flags) || section.count > table.capacity) {
    return kSymbolTableRefused;
  }
  Entries entries;
  uint8_t* heads = BucketHeads(vmdb);
  VmdbAppInfo* info = AppInfoOf(vmdb);
  if (!EntriesOf(vmdb, &entries) || heads == nullptr || info == nullptr) return kSymbolTableRefused;

  // Check every record before the first write, so a refused image leaves the
  // table as it was.
  const uint32_t limit = std::min<uint32_t>(entries.count, section.count);
  if (!WalkRecords(image, section, limit, [](uint32_t, CodeAddr, const SymbolRecord&) {})) {
    return kSymbolTableRefused;
  }

  // Must be read before the new signature is stored at the end; it decides whether the property
  // bytes are kept.
  const bool same_layout = info->symbol_signature == section.signature;
  // Old links must go first, otherwise PushOnChain would tie new entries to the chains of the
  // previous build.
  std::memset(heads, 0, kBucketBytes);
  uint32_t built = 0;
  WalkRecords(image, section, limit, [&](uint32_t position, CodeAddr offset, const SymbolRecord& record) {
    SymbolEntry* entry = entries.At(position);
    const EngineAddr self = entries.address + position * entries.size;
    *entry = SymbolEntry{};
    entry->record = offset;
    entry->variable = SymbolVariableAddress(vmdb, record);
    // Lock flags are found by index alone, so variables of different types with the same index
    // share this byte.
    entry->lock_byte = TableSlot(vmdb, kTableLockFlags, record.index, 1);
    // Every record joins an index chain, but key and name chains take only records that carry the
    // flag. FindSymbolByKey therefore does not report a record that has no key.
    PushOnChain(heads, kSymbolIndexBuckets + record.index % 16, &entry->next_by_index, self);
    if ((record.flags & kSymbolHasKey) != 0) {
      PushOnChain(heads, kSymbolKeyBuckets + record.key % 16, &entry->next_by_key, self);
    }
    if ((record.flags & kSymbolHasName) != 0) {
      PushOnChain(heads, kSymbolNameBuckets + HashSymbolName(record.name.data()), &entry->next_by_name, self);
    }
    // With an unchanged signature the property bytes behind the entry keep their contents across a
    // rebuild; with a new one they start at zero.
    if ((record.flags & kSymbolHasProperties) != 0 && !same_layout) {
      std::memset(reinterpret_cast<uint8_t*>(entry) + kSymbolEntrySize, 0,
                  kSymbolEntrySizeWithProperties - kSymbolEntrySize);
    }
    built = position + 1;
  });
  // A list that ended early leaves positions without a record; whatever an
  // earlier build left there must not be taken for an entry of this image.
  for (uint32_t position = built; position < entries.count; ++position) *entries.At(position) = SymbolEntry{};

  info->symbol_signature = section.signature;
  return 0;
}

uint16_t SymbolTableChanged(const Vmdb* vmdb, const CodeImage& image) {
  SymbolSection section;
  if (vmdb == nullptr || !ReadSection(image, &section)) return 0;
  const VmdbTable& table = vmdb->tables[kTableSymbols];
  // Compares entry size and capacity only. A different record count is no change of layout,
  // because RebuildSymbolTable can adjust the used count within the same capacity.
  return table.element_size != EntrySizeFor(section.flags) || table.capacity != section.capacity ? 1 : 0;
}

uint16_t RebuildSymbolTable(Vmdb* vmdb, const CodeImage& image) {
  if (vmdb == nullptr) return kSymbolTableRefused;
  // Clearing the heads comes first so that chain look-ups find nothing, whichever way the rebuild
  // then ends without new entries.
  if (uint8_t* heads = BucketHeads(vmdb)) std::memset(heads, 0, kBucketBytes);
  VmdbTable& table = vmdb->tables[kTableSymbols];
  SymbolSection section;
  if (!ReadSection(image, &section)) {
    table.keep_from = table.used = 0;
    return 0;
  }
  if (SymbolTableChanged(vmdb, image) != 0) return kSymbolTableRefused;
  // Has to precede BuildSymbolTable, which takes its number of entries from the used count.
  table.keep_from = table.used = section.count;
  if (BuildSymbolTable(vmdb, image) != 0) {
    // Entries of the old image must not answer for the new one.
    table.keep_from = table.used = 0;
    return kSymbolTableRefused;
  }
  return 0;
}

// Reads the pointer slots again. For a pointer variable, entry->variable is a copy of its slot's
// contents, so a slot changed directly leaves the entry on the old address until this has run.
void RefreshPointerSymbols(Vmdb* vmdb) {
  Entries entries;
  if (!EntriesOf(vmdb, &entries)) return;
  for (uint32_t position = 0; position < entries.count; ++position) {
    SymbolEntry* entry = entries.At(position);
    SymbolRecord record;
    if (SymbolRecordOf(vmdb, entry, &record) && (record.type_code & kTypeByPointer) != 0) {
      entry->variable = SymbolVariableAddress(vmdb, record);
    }
  }
}

// ---------------------------------------------------------------------------
// Look-ups and iteration

SymbolEntry* FindSymbolByIndex(Vmdb* vmdb, uint16_t type_code, uint16_t index) {
  // UINT and INT count as the same type here, so asking for UINT 18 also finds a symbol declared
  // as INT 18.
  const uint16_t wanted = TwinType(type_code);
  return WalkChain(vmdb, kSymbolIndexBuckets + index % 16, &SymbolEntry::next_by_index,
                   [&](const SymbolEntry& entry) {
                     SymbolRecord record;
                     // Index 2 and index 18 share bucket 2, and so do all types with such an
                     // index; hence both are compared.
                     return SymbolRecordOf(vmdb, &entry, &record) && record.index == index &&
                            TwinType(record.type_code) == wanted;
                   });
}

SymbolEntry* FindSymbolByName(Vmdb* vmdb, const char* name) {
  if (name == nullptr) return nullptr;
  return WalkChain(vmdb, kSymbolNameBuckets + HashSymbolName(name), &SymbolEntry::next_by_name,
                   [&](const SymbolEntry& entry) {
                     // Names come from the attached image and are compared without regard to case,
                     // in line with the hash.
                     const char* own = SymbolName(vmdb, &entry);
                     return own != nullptr && CompareNoCase(own, name) == 0;
                   });
}

SymbolEntry* FindSymbolByKey(Vmdb* vmdb, uint16_t key) {
  return WalkChain(vmdb, kSymbolKeyBuckets + key % 16, &SymbolEntry::next_by_key, [&](const SymbolEntry& entry) {
    SymbolRecord record;
    return SymbolRecordOf(vmdb, &entry, &record) && record.key == key;
  });
}

SymbolEntry* FindSymbolByAddress(Vmdb* vmdb, const void* variable) {
  const EngineAddr wanted = ToEngine(vmdb, variable);
  Entries entries;
  // Entries whose variable could not be resolved hold address 0, so a wanted 0 would match one of
  // them.
  if (wanted == 0 || !EntriesOf(vmdb, &entries)) return nullptr;
  for (uint32_t position = 0; position < entries.count; ++position) {
    SymbolEntry* entry = entries.At(position);
    // Goes through the whole table, as there is no chain by address. Only the start of a variable
    // matches, not an element inside an array, and the lowest position wins.
    if (entry->variable == wanted) return entry;
  }
  return nullptr;
}

SymbolEntry* SymbolAt(Vmdb* vmdb, uint16_t position) {
  Entries entries;
  // The entry may be a cleared one without a record when the image's list ended early; the
  // accessors then return their empty results.
  return EntriesOf(vmdb, &entries) ? entries.At(position) : nullptr;
}

SymbolEntry* FirstSymbol(Vmdb* vmdb, uint16_t* position) {
  if (position != nullptr) *position = 0;
  return SymbolAt(vmdb, 0);
}

SymbolEntry* NextSymbol(Vmdb* vmdb, uint16_t* position) {
  // Stops without moving *position, so at the end it still names the last entry: with 3 entries,
  // position 2 gives null and stays 2. The sum is taken in 32 bits, so 65535 does not wrap to 0.
  if (position == nullptr || uint32_t{*position} + 1 >= SymbolCount(vmdb)) return nullptr;
  ++*position;
  return SymbolAt(vmdb, *position);
}

uint16_t SymbolCount(const Vmdb* vmdb) {
  Entries entries;
  return EntriesOf(vmdb, &entries) ? static_cast<uint16_t>(entries.count) : 0;
}

bool IsSymbolEntry(const Vmdb* vmdb, uint32_t handle) {
  Entries entries;
  // A handle is the VMDB address of an entry; any number may be passed, and only the exact start
  // of an entry in use is accepted.
  return EntriesOf(vmdb, &entries) && entries.AtAddress(handle) != nullptr;
}

uint32_t SymbolHandle(const Vmdb* vmdb, const SymbolEntry* entry) {
  const EngineAddr handle = ToEngine(vmdb, entry);
  // Gives 0 for a pointer that is not the start of an entry, so what comes out can be passed to
  // SymbolFromHandle.
  return IsSymbolEntry(vmdb, handle) ? handle : 0;
}

SymbolEntry* SymbolFromHandle(Vmdb* vmdb, uint32_t handle) {
  Entries entries;
  return EntriesOf(vmdb, &entries) ? entries.AtAddress(handle) : nullptr;
}

// ---------------------------------------------------------------------------
// Entry accessors

bool SymbolRecordOf(const Vmdb* vmdb, const SymbolEntry* entry, SymbolRecord* out) {
  // Record offset 0 marks a cleared entry. The record is parsed and checked on every call, so a
  // damaged offset fails here instead of reaching the callers.
  if (vmdb == nullptr || entry == nullptr || entry->record == 0) return false;
  const CodeImage image = AttachedImage(vmdb);
  return image.data != nullptr && ReadSymbolRecord(image, entry->record, out);
}

const char* SymbolName(const Vmdb* vmdb, const SymbolEntry* entry) {
  SymbolRecord record;
  if (!SymbolRecordOf(vmdb, entry, &record) || (record.flags & kSymbolHasName) == 0) return nullptr;
  // Points into the code image and ends with a NUL, as ReadSymbolRecord has checked.
  return record.name.data();
}

uint16_t SymbolIndex(const Vmdb* vmdb, const SymbolEntry* entry) {
  SymbolRecord record;
  return SymbolRecordOf(vmdb, entry, &record) ? record.index : 0;
}

uint16_t SymbolType(const Vmdb* vmdb, const SymbolEntry* entry) {
  SymbolRecord record;
  // Includes the pointer bit; use WithoutPointerBit to get at the plain type.
  return SymbolRecordOf(vmdb, entry, &record) ? record.type_code : 0;
}

uint16_t SymbolElementCount(const Vmdb* vmdb, const SymbolEntry* entry) {
  SymbolRecord record;
  // A count of 1 is reported as 0, so any non-zero result means an array.
  if (!SymbolRecordOf(vmdb, entry, &record) || record.element_count == 1) return 0;
  return record.element_count;
}

uint16_t SymbolStringLength(const Vmdb* vmdb, const SymbolEntry* entry) {
  SymbolRecord record;
  // Compares the whole type code, so a STRING held by pointer also gives 0.
  if (!SymbolRecordOf(vmdb, entry, &record) || record.type_code != kTypeString) return 0;
  return record.string_length;
}

uint16_t SymbolKey(const Vmdb* vmdb, const SymbolEntry* entry) {
  SymbolRecord record;
  return SymbolRecordOf(vmdb, entry, &record) ? record.key : 0;
}

const uint8_t* SymbolShortText(const Vmdb* vmdb, const SymbolEntry* entry) {
  SymbolRecord record;
  return SymbolRecordOf(vmdb, entry, &record) ? record.short_text : nullptr;
}

const uint8_t* SymbolTrailingText(const Vmdb* vmdb, const SymbolEntry* entry) {
  SymbolRecord record;
  // No terminating NUL is checked for; the length has to come from SymbolTrailingTextSize.
  return SymbolRecordOf(vmdb, entry, &record) ? record.trailing_text : nullptr;
}

uint16_t SymbolTrailingTextSize(const Vmdb* vmdb, const SymbolEntry* entry) {
  SymbolRecord record;
  return SymbolRecordOf(vmdb, entry, &record) ? record.trailing_size : 0;
}

// ---------------------------------------------------------------------------
// Variable access

EngineAddr SymbolVariableAddress(Vmdb* vmdb, const SymbolRecord& record) {
  if (vmdb == nullptr) return 0;
  const uint16_t type = record.type_code;
  // Tested before the plain types. The result is what the pointer slot holds at this moment, and 0
  // when the slot lies outside its table.
  if ((type & kTypeByPointer) != 0) {
    const EngineAddr slot = TableSlot(vmdb, kTablePointers, record.index, 4);
    return slot != 0 ? LoadU32(FromEngine(vmdb, slot, 4)) : 0;
  }
  if (type == kTypeComplex) {
    const VmdbTable& raw = vmdb->tables[kTableRawArea];
    // Complex variables lie at an offset in the raw area. An offset equal to the area's length is
    // already outside.
    if (record.complex == nullptr || record.RawAreaOffset() >= TableLength(raw)) return 0;
    const uint64_t address = uint64_t{raw.address} + record.RawAreaOffset();
    if (address > UINT32_MAX || FromEngine(vmdb, static_cast<EngineAddr>(address)) == nullptr) return 0;
    return static_cast<EngineAddr>(address);
  }
  // Elementary types and STRING are found by type and index in their own tables.
  return ToEngine(vmdb, VarAddress(vmdb, type, record.index));
}

void* SymbolVariableData(const Vmdb* vmdb, const SymbolEntry* entry, uint32_t length) {
  // The range is tested at each access because the address may be a copy of a pointer slot's
  // contents.
  return entry != nullptr ? FromEngine(vmdb, entry->variable, length) : nullptr;
}

bool IsSymbolLocked(const Vmdb* vmdb, const SymbolEntry* entry) {
  SymbolRecord record;
  if (!SymbolRecordOf(vmdb, entry, &record)) return false;
  const auto* lock = static_cast<const uint8_t*>(FromEngine(vmdb, entry->lock_byte, 1));
  // Without a lock byte the variable counts as unlocked.
  return lock != nullptr && (*lock & LockBitOf(record.type_code)) != 0;
}

const char* SymbolTypeName(const Vmdb* vmdb, const SymbolEntry* entry) {
  switch (WithoutPointerBit(SymbolType(vmdb, entry))) {
    case kTypeBool: return "BOOL";
    case kTypeSint: return "SINT";
    case kTypeUsint: return "USINT";
    case kTypeInt: return "INT";
    case kTypeUint: return "UINT";
    case kTypeDint: return "DINT";
    case kTypeUdint: return "UDINT";
    case kTypeTime: return "TIME";
    case kTypeReal: return "REAL";
    case kTypeLint: return "LINT";
    case kTypeUlint: return "ULINT";
    case kTypeLreal: return "LREAL";
    case kTypeString: return "STRING";
    case kTypeComplex: {
      const char* text = SymbolTypeText(vmdb, entry);
      return text != nullptr ? text : "?";
    }
    default: return "?";
  }
}

const char* SymbolTypeText(const Vmdb* vmdb, const SymbolEntry* entry) {
  SymbolRecord record;
  if (!SymbolRecordOf(vmdb, entry, &record) || record.complex == nullptr) return nullptr;
  const CodeImage image = AttachedImage(vmdb);
  const uint8_t* pool = CodeTypeTexts(image);
  std::string_view text;
  if (pool == nullptr ||
      !CodeTextAt(image, static_cast<uint64_t>(pool - image.data) + record.TypeTextOffset(), &text)) {
    return nullptr;
  }
  return text.data();
}

void* SymbolArrayShape(Vmdb* vmdb, const SymbolEntry* entry, uint16_t* element_count, uint16_t* element_type) {
  // Cleared before anything can fail, so 0 and 0 stand for a scalar and for an unreadable entry
  // alike.
  if (element_count != nullptr) *element_count = 0;
  if (element_type != nullptr) *element_type = 0;
  SymbolRecord record;
  if (!SymbolRecordOf(vmdb, entry, &record)) return nullptr;

  if (record.type_code == kTypeComplex) {
    // Each prefix includes the bracket and is compared from the start of the name, so "INT[" does
    // not match "UINT[". Bit-string names map to the unsigned type of their width.
    static constexpr struct {
      const char* prefix;
      uint16_t type;
    } kArrayPrefixes[] = {
        {"BOOL[", kTypeBool},    {"SINT[", kTypeSint},   {"USINT[", kTypeUsint}, {"BYTE[", kTypeUsint},
        {"INT[", kTypeInt},      {"UINT[", kTypeUint},   {"WORD[", kTypeUint},   {"DINT[", kTypeDint},
        {"UDINT[", kTypeUdint},  {"DWORD[", kTypeUdint}, {"LINT[", kTypeLint},   {"ULINT[", kTypeUlint},
        {"LWORD[", kTypeUlint},  {"REAL[", kTypeReal},   {"LREAL[", kTypeLreal}, {"TIME[", kTypeTime},
        {"STRING[", kTypeString},
    };
    const char* name = SymbolTypeName(vmdb, entry);
    for (const auto& candidate : kArrayPrefixes) {
      const size_t length = std::strlen(candidate.prefix);
      if (std::strncmp(name, candidate.prefix, length) != 0) continue;
      uint16_t count = 1;
      // Multiplies the dimensions: "INT[3,4]" goes from 1 to 3 to 12. The walk ends at the first
      // character that is neither digit nor a comma after a number.
      for (const char* p = name + length; *p >= '0' && *p <= '9';) {
        uint32_t number = 0;
        for (; *p >= '0' && *p <= '9'; ++p) number = number * 10u + static_cast<uint32_t>(*p - '0');
        count = static_cast<uint16_t>(count * number);
        if (*p == ',') ++p;
      }
      if (element_count != nullptr) *element_count = count;
      if (element_type != nullptr) *element_type = candidate.type;
      return SymbolVariableData(vmdb, entry);
    }
    return nullptr;
  }
  if (record.element_count > 1) {
    if (element_count != nullptr) *element_count = record.element_count;
    // The record's code is passed on as it is, including a pointer bit.
    if (element_type != nullptr) *element_type = record.type_code;
    return SymbolVariableData(vmdb, entry);
  }
  return nullptr;
}

uint16_t BindPointerVariable(Vmdb* vmdb, SymbolEntry* entry, const void* address) {
  SymbolRecord record;
  if (!SymbolRecordOf(vmdb, entry, &record) || (record.type_code & kTypeByPointer) == 0) return 1;
  const EngineAddr first = ToEngine(vmdb, address);
  if (first == 0) return 1;

  const uint16_t type = WithoutPointerBit(record.type_code);
  // A STRING element takes its maximum length plus 3 bytes for the two length bytes and the NUL.
  const uint32_t width = type == kTypeString ? record.string_length + 3u : ElementaryWidth(type);
  const uint32_t count = record.element_count > 1 ? record.element_count : 1;
  // All or nothing: the last slot must lie in the pointer table and the last
  // element inside the block before any slot is written.
  const uint64_t last = uint64_t{first} + uint64_t{count - 1} * width;
  // For 3 INT elements at 1000 the last starts at 1004, so the block must hold 1006 bytes. A type
  // without a width must still have its first byte inside.
  if (last + std::max<uint32_t>(width, 1) > VmdbSize(vmdb)) return 1;
  if (TableSlot(vmdb, kTablePointers, uint32_t{record.index} + count - 1, 4) == 0) return 1;

  // Fills consecutive slots, one per element: 1000, 1002 and 1004 in that example.
  for (uint32_t k = 0; k < count; ++k) {
    const EngineAddr slot = TableSlot(vmdb, kTablePointers, record.index + k, 4);
    StoreU32(FromEngine(vmdb, slot, 4), static_cast<EngineAddr>(first + k * width));
  }
  // Keeps this entry in step with its first slot. Other entries on the same slots need
  // RefreshPointerSymbols.
  entry->variable = first;
  return 0;
}

int32_t SymbolGetDint(const Vmdb* vmdb, const SymbolEntry* entry) {
  const Number n = ReadNumber(vmdb, entry);
  // Integers wrap and floating values saturate: a ULINT of 4294967297 reads as 1, an LREAL of 3e9
  // as 2147483647.
  return IsFloating(n) ? Truncate<int32_t>(n.f) : static_cast<int32_t>(static_cast<uint32_t>(Bits(n)));
}

uint32_t SymbolGetUdint(const Vmdb* vmdb, const SymbolEntry* entry) {
  const Number n = ReadNumber(vmdb, entry);
  // A DINT of -1 reads as 4294967295, a REAL of -1.0 as 0.
  return IsFloating(n) ? Truncate<uint32_t>(n.f) : static_cast<uint32_t>(Bits(n));
}

int64_t SymbolGetLint(const Vmdb* vmdb, const SymbolEntry* entry) {
  const Number n = ReadNumber(vmdb, entry);
  return IsFloating(n) ? Truncate<int64_t>(n.f) : static_cast<int64_t>(Bits(n));
}

float SymbolGetReal(const Vmdb* vmdb, const SymbolEntry* entry) { return ToReal(ReadNumber(vmdb, entry)); }
double SymbolGetLreal(const Vmdb* vmdb, const SymbolEntry* entry) { return ToLreal(ReadNumber(vmdb, entry)); }

uint16_t SymbolSetDint(Vmdb* vmdb, const SymbolEntry* entry, int32_t value) {
  Number n;
  // The kind decides how WriteNumber widens the value: a signed -1 fills all 64 bits of a LINT,
  // whereas the bits FFFFFFFF given through SymbolSetUdint store 4294967295.
  n.kind = Kind::kSigned;
  n.s = value;
  return WriteNumber(vmdb, entry, n);
}

uint16_t SymbolSetUdint(Vmdb* vmdb, const SymbolEntry* entry, uint32_t value) {
  Number n;
  n.kind = Kind::kUnsigned;
  n.u = value;
  return WriteNumber(vmdb, entry, n);
}

uint16_t SymbolSetLint(Vmdb* vmdb, const SymbolEntry* entry, int64_t value) {
  Number n;
  n.kind = Kind::kSigned;
  n.s = value;
  return WriteNumber(vmdb, entry, n);
}

uint16_t SymbolSetReal(Vmdb* vmdb, const SymbolEntry* entry, float value) {
  Number n;
  n.kind = Kind::kReal;
  // The float widens exactly, so an LREAL receives the float's own value: 0.1f is stored as about
  // 0.100000001490116.
  n.f = value;
  return WriteNumber(vmdb, entry, n);
}

uint16_t SymbolSetLreal(Vmdb* vmdb, const SymbolEntry* entry, double value) {
  Number n;
  n.kind = Kind::kLreal;
  n.f = value;
  return WriteNumber(vmdb, entry, n);
}

namespace {

// The entry's StringValue when its whole storage lies in the block.
StringValue* EntryString(Vmdb* vmdb, const SymbolEntry* entry) {
  if (SymbolType(vmdb, entry) != kTypeString) return nullptr;
  // Three bytes are the smallest STRING storage. They are tested first so that the maximum in
  // head[0] can be read, and with it the full size is tested.
  const auto* head = static_cast<const uint8_t*>(FromEngine(vmdb, entry->variable, 3));
  if (head == nullptr) return nullptr;
  return static_cast<StringValue*>(FromEngine(vmdb, entry->variable, head[0] + 3u));
}

}  // namespace

char* SymbolGetString(Vmdb* vmdb, const SymbolEntry* entry, uint8_t* length) {
  StringValue* value = EntryString(vmdb, entry);
  // On failure *length is left as the caller had it.
  if (value == nullptr) return nullptr;
  if (length != nullptr) *length = static_cast<uint8_t>(StringValueLength(value));
  return value->chars();
}

uint16_t SymbolSetString(Vmdb* vmdb, const SymbolEntry* entry, const char* text, uint8_t length) {
  StringValue* value = text != nullptr ? EntryString(vmdb, entry) : nullptr;
  if (value == nullptr) return 1;
  // Length 0 means zero-terminated text, searched for at most 255 characters, the most a STRING
  // can hold. A non-zero length is taken as given, and that many bytes of text must be readable.
  const uint32_t count = length != 0 ? length : static_cast<uint32_t>(strnlen(text, 255));
  StringAssignBytes(value, text, count);
  return 0;
}

// ---------------------------------------------------------------------------
// Descriptions

uint16_t SymbolDescSize(Vmdb* vmdb, uint16_t position) {
  SymbolRecord record;
  if (!DescRecord(vmdb, position, &record)) return kDescShortFixed;
  // Equals what WriteSymbolDesc returns for this position, so a buffer can be sized with it
  // beforehand.
  return static_cast<uint16_t>(kDescShortFixed + DescNameLength(record));
}

uint16_t SymbolDescSizeLong(Vmdb* vmdb, uint16_t position) {
  SymbolRecord record;
  if (!DescRecord(vmdb, position, &record)) return kDescLongFixed;
  return static_cast<uint16_t>(kDescLongFixed + DescNameLength(record));
}

uint16_t WriteSymbolDesc(Vmdb* vmdb, uint16_t position, uint8_t* out) {
  SymbolRecord record;
  if (!DescRecord(vmdb, position, &record)) {
    // A position without a record still yields a description of the announced minimum size, all
    // zero.
    std::memset(out, 0, kDescShortFixed);
    return kDescShortFixed;
  }
  PutU16Be(out, record.type_code);
  uint16_t flags = record.flags;
  if (record.complex != nullptr) {
    const uint32_t type_text = record.TypeTextOffset();
    PutU32Be(out + 2, record.RawAreaOffset());
    PutU16Be(out + 6, static_cast<uint16_t>(type_text));
    // The short form has room for 16 bits of the offset; the flag tells the
    // workbench to ask for the long form.
    if (type_text > 0xFFFF) flags |= kSymbolDescWideTypeText;
  } else {
    // These three fields take the same 6 bytes that hold the two offsets of a complex type; the
    // reader has to tell the layouts apart by type or flags.
    PutU16Be(out + 2, record.index);
    PutU16Be(out + 4, record.string_length);
    PutU16Be(out + 6, record.element_count);
  }
  PutU16Be(out + 8, flags);
  // Ten fixed bytes come before the name: for "AB" that makes 10 + 4 = 14, the same as 12 + 2 from
  // SymbolDescSize.
  return static_cast<uint16_t>(10 + PutDescName(record, out + 10));
}

uint16_t WriteSymbolDescLong(Vmdb* vmdb, uint16_t position, uint8_t* out) {
  SymbolRecord record;
  if (!DescRecord(vmdb, position, &record)) {
    std::memset(out, 0, kDescLongFixed);
    return kDescLongFixed;
  }
  PutU16Be(out, record.type_code);
  if (record.complex != nullptr) {
    PutU32Be(out + 2, record.RawAreaOffset());
    // The offset has its full 32 bits here, so the flags go out unchanged.
    PutU32Be(out + 6, record.TypeTextOffset());
  } else {
    PutU16Be(out + 2, record.index);
    PutU16Be(out + 4, record.string_length);
    PutU16Be(out + 6, record.element_count);
    // Fills the detail area to 8 bytes, which keeps the flags at offset 10 in both layouts.
    PutU16Be(out + 8, 0);
  }
  PutU16Be(out + 10, record.flags);
  return static_cast<uint16_t>(12 + PutDescName(record, out + 12));
}

}  // namespace velmora
