#pragma once
// The symbol table: the run-time index of the application's named variables,
// built in VMDB tables 24 (one SymbolEntry per symbol record of the code image)
// and 25 (49 hash bucket heads), with the look-ups, variable descriptions and
// typed access that the services, the standard functions and the libraries use.
//
// Entries keep their 24 or 40 bytes: every field is a 32-bit engine address
// (the record is a code address, the rest VMDB addresses), so the table
// survives a saved block reloaded elsewhere. A variable handle, as the
// application keeps it in a DINT, is the VMDB address of its entry.
//
// The symbol section comes with the downloaded image and is trusted no more
// than the rest of it: the build refuses a section whose record walk leaves the
// image or whose count exceeds the table, and every accessor re-checks the
// record it reads, so nothing is ever read outside the image or the block.
//
// Entry accessors take the VMDB as well, since the record and the chain links
// are offsets that only the block (and its attached image) can resolve. The
// image the table was built from must be the one attached with SetVmdbCode.
#include <cstdint>
#include <string_view>

#include "foundation/code_image.h"
#include "foundation/engine_address.h"
#include "foundation/type_code.h"
#include "foundation/vmdb.h"

namespace velmora {

struct SymbolEntry {
  CodeAddr record;            // its SymbolRecord in the code image
  EngineAddr variable;        // the variable's storage; 0 when it has none
  EngineAddr lock_byte;       // its LockFlags byte
  EngineAddr next_by_index;   // chains, 0 at the end
  EngineAddr next_by_name;
  EngineAddr next_by_key;
};
static_assert(sizeof(SymbolEntry) == 24);

inline constexpr uint16_t kSymbolEntrySize = 24;
inline constexpr uint16_t kSymbolEntrySizeWithProperties = 40;
inline constexpr uint16_t kSymbolBucketCount = 49;
inline constexpr uint16_t kSymbolIndexBuckets = 0;   // 16 heads: index mod 16
inline constexpr uint16_t kSymbolKeyBuckets = 16;    // 16 heads: second key mod 16
inline constexpr uint16_t kSymbolNameBuckets = 32;   // 17 heads: HashSymbolName
inline constexpr uint16_t kSymbolSectionMarker = 0x8000;
inline constexpr uint16_t kSymbolRecordHeaderSize = 16;

// Symbol section header and record flags.
enum : uint16_t {
  kSymbolHasName = 0x0001,
  kSymbolHasKey = 0x0002,
  kSymbolHasTrailingText = 0x0004,
  kSymbolHasShortText = 0x0008,
  kSymbolIsComplex = 0x0100,
  kSymbolHasProperties = 0x0200,
  kSymbolDescWideTypeText = 0x1000,  // only ever set in a short description
};

inline constexpr uint16_t kSymbolComplexBlockSize = 8;
inline constexpr uint16_t kSymbolShortTextSize = 16;

// Result of the sizing and of the builds when the image cannot be used: no
// symbol section (sizing), or a section that lies about its records (any).
inline constexpr uint16_t kSymbolTableRefused = 1;

// ---------------------------------------------------------------------------
// One SymbolRecord, read with every part checked to lie inside the record and
// the record inside the image.

struct SymbolRecord {
  const uint8_t* bytes;  // the record's first byte
  uint16_t size;
  uint16_t type_code;
  uint16_t index;
  uint16_t element_count;
  uint16_t string_length;
  uint16_t extra_offset;
  uint16_t key;
  uint16_t flags;
  std::string_view name;        // empty without kSymbolHasName; NUL follows inside the record
  const uint8_t* complex;       // 8 bytes: u32 raw-area offset, u32 type-text offset; or null
  const uint8_t* short_text;    // 16 bytes, or null
  const uint8_t* trailing_text; // or null
  uint16_t trailing_size;

  uint32_t RawAreaOffset() const;   // 0 without the complex block
  uint32_t TypeTextOffset() const;  // 0 without the complex block
};

// Reads the record at `offset` of the image; false when its header, its size,
// its name or a block its flags announce does not fit.
bool ReadSymbolRecord(const CodeImage& image, uint64_t offset, SymbolRecord* out);

// The 0-16 bucket of a name chain: the name's bytes, a-z folded to upper case.
uint16_t HashSymbolName(const char* name);

// ---------------------------------------------------------------------------
// Sizing, build and rebuild

// Sets tables 24 and 25 of a directory being sized; kSymbolTableRefused (and
// nothing set) when the image has no symbol section or its record count
// exceeds its capacity.
uint16_t SymbolTableSize(VmdbTable (&directory)[kVmdbTableCount], const CodeImage& image);

// Fills the entries and chains over a VMDB whose value tables, LockFlags and
// STRING pointers are laid out. 0, also when the image has no symbol section;
// kSymbolTableRefused, with nothing written, when the section does not fit
// tables 24 and 25 as sized or a record lies outside the image.
uint16_t BuildSymbolTable(Vmdb* vmdb, const CodeImage& image);

// 1 when the image's section needs another entry size or capacity than table 24 has.
uint16_t SymbolTableChanged(const Vmdb* vmdb, const CodeImage& image);

// Warm start and online change: empties the chains and builds over the new
// image; an image without a section leaves an empty table. 1 when the entry
// size or capacity changed or the new section is refused.
uint16_t RebuildSymbolTable(Vmdb* vmdb, const CodeImage& image);

// Entries of pointer variables took the pointer-table slot as it was during the
// build, before the pointer table was loaded; this takes the slots again. The
// VMDB build calls it right after loading the pointer table.
void RefreshPointerSymbols(Vmdb* vmdb);

// ---------------------------------------------------------------------------
// Look-ups and iteration

SymbolEntry* FindSymbolByIndex(Vmdb* vmdb, uint16_t type_code, uint16_t index);
SymbolEntry* FindSymbolByName(Vmdb* vmdb, const char* name);
SymbolEntry* FindSymbolByKey(Vmdb* vmdb, uint16_t key);
// The entry of lowest position whose variable lies at `variable`; null for null.
SymbolEntry* FindSymbolByAddress(Vmdb* vmdb, const void* variable);

SymbolEntry* SymbolAt(Vmdb* vmdb, uint16_t position);
SymbolEntry* FirstSymbol(Vmdb* vmdb, uint16_t* position);
SymbolEntry* NextSymbol(Vmdb* vmdb, uint16_t* position);
uint16_t SymbolCount(const Vmdb* vmdb);

// Variable handles: the entry's VMDB address. IsSymbolEntry accepts only an
// address that lies in table 24 on an entry boundary below the used count.
bool IsSymbolEntry(const Vmdb* vmdb, uint32_t handle);
uint32_t SymbolHandle(const Vmdb* vmdb, const SymbolEntry* entry);
SymbolEntry* SymbolFromHandle(Vmdb* vmdb, uint32_t handle);

// ---------------------------------------------------------------------------
// Entry accessors: 0 or null for a null entry and for one without a record.

// The entry's record, re-read from the attached image.
bool SymbolRecordOf(const Vmdb* vmdb, const SymbolEntry* entry, SymbolRecord* out);

const char* SymbolName(const Vmdb* vmdb, const SymbolEntry* entry);
uint16_t SymbolIndex(const Vmdb* vmdb, const SymbolEntry* entry);
uint16_t SymbolType(const Vmdb* vmdb, const SymbolEntry* entry);
uint16_t SymbolElementCount(const Vmdb* vmdb, const SymbolEntry* entry);  // 0 for a scalar
uint16_t SymbolStringLength(const Vmdb* vmdb, const SymbolEntry* entry);
uint16_t SymbolKey(const Vmdb* vmdb, const SymbolEntry* entry);
const uint8_t* SymbolShortText(const Vmdb* vmdb, const SymbolEntry* entry);
const uint8_t* SymbolTrailingText(const Vmdb* vmdb, const SymbolEntry* entry);
uint16_t SymbolTrailingTextSize(const Vmdb* vmdb, const SymbolEntry* entry);

// ---------------------------------------------------------------------------
// Variable access

// The storage of the variable a record names, as the build stores it: 0 for a
// type code without storage and for an index or offset outside its table.
EngineAddr SymbolVariableAddress(Vmdb* vmdb, const SymbolRecord& record);
// The entry's variable as a pointer, when `length` bytes of it lie in the block.
void* SymbolVariableData(const Vmdb* vmdb, const SymbolEntry* entry, uint32_t length = 1);

bool IsSymbolLocked(const Vmdb* vmdb, const SymbolEntry* entry);
// "BOOL" ... "STRING", the type name of a complex variable's type text, or "?".
const char* SymbolTypeName(const Vmdb* vmdb, const SymbolEntry* entry);
// The TypeText of a complex variable (its name, NUL, then its descriptor).
const char* SymbolTypeText(const Vmdb* vmdb, const SymbolEntry* entry);
// First element of an array variable, with its element count and type; null
// and 0, 0 for a scalar or a structure. Both outputs may be null.
void* SymbolArrayShape(Vmdb* vmdb, const SymbolEntry* entry, uint16_t* element_count, uint16_t* element_type);

// Points a pointer variable (and the following slots of an array) at storage
// inside the VMDB. 1, with nothing written, when the variable is no pointer
// variable, the address is null or outside the block, or the slots or elements
// would leave their tables.
uint16_t BindPointerVariable(Vmdb* vmdb, SymbolEntry* entry, const void* address);

// Typed get and set. Getters give 0 for STRING, complex and unknown types;
// setters give 1 for those and for a locked variable, else write and give 0.
int32_t SymbolGetDint(const Vmdb* vmdb, const SymbolEntry* entry);
uint32_t SymbolGetUdint(const Vmdb* vmdb, const SymbolEntry* entry);
int64_t SymbolGetLint(const Vmdb* vmdb, const SymbolEntry* entry);
float SymbolGetReal(const Vmdb* vmdb, const SymbolEntry* entry);
double SymbolGetLreal(const Vmdb* vmdb, const SymbolEntry* entry);
uint16_t SymbolSetDint(Vmdb* vmdb, const SymbolEntry* entry, int32_t value);
uint16_t SymbolSetUdint(Vmdb* vmdb, const SymbolEntry* entry, uint32_t value);
uint16_t SymbolSetLint(Vmdb* vmdb, const SymbolEntry* entry, int64_t value);
uint16_t SymbolSetReal(Vmdb* vmdb, const SymbolEntry* entry, float value);
uint16_t SymbolSetLreal(Vmdb* vmdb, const SymbolEntry* entry, double value);

// The characters of a STRING variable (type code exactly 5) with its current
// length; null otherwise.
char* SymbolGetString(Vmdb* vmdb, const SymbolEntry* entry, uint8_t* length);
// Assigns a text cut to the variable's maximum; a length of 0 takes the text's
// own length, at most 255. 1 for a null text or a variable that is no STRING.
uint16_t SymbolSetString(Vmdb* vmdb, const SymbolEntry* entry, const char* text, uint8_t length);

// ---------------------------------------------------------------------------
// Variable descriptions for the workbench's info query, big-endian. `out` must
// hold the size the matching Size function gives.

uint16_t SymbolDescSize(Vmdb* vmdb, uint16_t position);
uint16_t SymbolDescSizeLong(Vmdb* vmdb, uint16_t position);
uint16_t WriteSymbolDesc(Vmdb* vmdb, uint16_t position, uint8_t* out);
uint16_t WriteSymbolDescLong(Vmdb* vmdb, uint16_t position, uint8_t* out);

}  // namespace velmora
