#pragma once
// The code image: the application as the workbench compiles and downloads it,
// read in place. Every section is located by a u32 byte offset from the image's
// first byte; all numbers are little-endian.
//
// The image arrives over an unauthenticated TCP port and its CRC proves nothing
// about its intent, so this reader trusts none of it: every accessor takes the
// image together with its length, and every offset, count and list walk is
// bounded by that length.
//   - Accessors that give an address inside the image give null when the
//     target, together with the bytes a caller reads of it where those are
//     known, does not lie wholly inside the image.
//   - Accessors that give a value read a field outside the image as 0 (so a
//     count of "highest index + 1" becomes 1).
//   - The list walkers stop at the terminator, and report through fault() a
//     list that runs past the image instead of ending. A terminator needs only
//     the bytes that show it is one (the index or code word that is 0).
// Callers refuse a malformed image with CheckCodeImage before they use it; the
// accessors stay safe on one that was never checked.
#include <cstdint>
#include <string_view>

namespace velmora {

struct CodeImage {
  const uint8_t* data;
  uint32_t size;  // whole image, CRC trailer included
};

// ---------------------------------------------------------------------------
// Layout constants

inline constexpr uint32_t kCodeHeaderWordCount = 17;
inline constexpr uint32_t kCodeHeaderSize = 4 * kCodeHeaderWordCount;  // 68
inline constexpr uint32_t kCodeTrailerSize = 4;

// Header word numbers (word k at byte 4k).
enum CodeHeaderWordNumber : uint32_t {
  kCodeWordFormat = 0,
  kCodeWordSignature = 1,
  kCodeWordAppDescriptor = 2,
  kCodeWordCustomFunctions = 3,
  kCodeWordFbClasses = 4,
  kCodeWordProgramLists = 5,
  kCodeWordPointerList = 6,
  kCodeWordFbInstances = 7,
  kCodeWordSizing = 8,
  kCodeWordInitialValues = 9,
  kCodeWordExtensions = 10,
  kCodeWordLibraryList = 11,
  kCodeWordProgramCount = 12,
  kCodeWordReserved13 = 13,
  kCodeWordProgramDescriptors = 14,
  kCodeWordCompatibilityStamp = 15,
  kCodeWordSymbols = 16,
};

// Signature block.
inline constexpr char kCodeSignatureString[] = "J8RTI";
inline constexpr char kCodeVersionString[] = "1.00";
inline constexpr uint32_t kCodeSignatureVersionAt = 16;

// Application descriptor.
inline constexpr uint32_t kAppDescriptorSize = 44;
inline constexpr uint32_t kAppDescName = 0;  // char[16]
inline constexpr uint32_t kAppNameSize = 16;
inline constexpr uint32_t kAppDescWord16 = 16;        // u32, copied to VmdbStatus byte 44
inline constexpr uint32_t kAppDescCodeStamp = 20;     // u32
inline constexpr uint32_t kAppDescPeriod = 24;        // u32 microseconds
inline constexpr uint32_t kAppDescTotalLength = 28;   // u32, CRC trailer included
inline constexpr uint32_t kAppDescStartStopped = 32;  // u16
inline constexpr uint32_t kAppDescWord34 = 34;        // u16, copied to VmdbStatus byte 40
inline constexpr uint32_t kAppDescChangeKey = 36;     // u32
inline constexpr uint32_t kAppDescChangeKey2 = 40;    // u32

inline constexpr uint32_t kProgramCountSectionSize = 4;
inline constexpr uint32_t kProgramDescriptorSize = 12;
inline constexpr uint32_t kMaxProgramLists = 8;
inline constexpr uint32_t kPointerPairSize = 4;
inline constexpr uint32_t kCustomFunctionEntrySize = 20;
inline constexpr uint32_t kFbClassEntrySize = 20;
inline constexpr uint32_t kFbInstanceHeaderSize = 16;
inline constexpr uint32_t kFbInstanceEntrySize = 8;
inline constexpr uint32_t kCodeNameSize = 16;  // names of custom functions and block classes

// SizingSection: six 12-byte groups, then the words below.
inline constexpr uint32_t kSizingSectionSize = 96;
inline constexpr uint32_t kSizingGroupSize = 12;
inline constexpr uint32_t kSizingAllocated = 0;
inline constexpr uint32_t kSizingUsed = 2;
inline constexpr uint32_t kSizingKept = 4;
inline constexpr uint32_t kSizingTimers = 10;  // TIME group only
inline constexpr uint32_t kSizingSfcSteps = 72;
inline constexpr uint32_t kSizingPointersAllocated = 80;
inline constexpr uint32_t kSizingPointersUsed = 82;
inline constexpr uint32_t kSizingTransitions = 84;
inline constexpr uint32_t kSizingStringAreaMinimum = 92;  // u32

// The six value tables, in SizingSection and initial-value directory order.
enum class CodeValueGroup : uint32_t { k8Bit = 0, k16Bit = 1, k32Bit = 2, k64Bit = 3, kTime = 4, kString = 5 };
inline constexpr uint32_t kCodeValueGroupCount = 6;

// Initial-value directory: 11 u32 words.
inline constexpr uint32_t kInitialValueDirectorySize = 44;
inline constexpr uint32_t kInitDirStringSizes = 24;
inline constexpr uint32_t kInitDirAuxTable = 28;
inline constexpr uint32_t kInitDirRetain = 36;
inline constexpr uint32_t kInitDirOptionBits = 40;

// Retain descriptor: bytes 0-63 reserved.
inline constexpr uint32_t kRetainDescriptorSize = 100;
inline constexpr uint32_t kRetain8Bit = 64;  // u16 count, u16 first index
inline constexpr uint32_t kRetain32Bit = 68;
inline constexpr uint32_t kRetainTime = 72;
inline constexpr uint32_t kRetainString = 76;
inline constexpr uint32_t kRetain16Bit = 80;
inline constexpr uint32_t kRetain64Bit = 84;
inline constexpr uint32_t kRetainSignature = 88;  // u32
inline constexpr uint32_t kRetainRawSize = 92;    // u32
inline constexpr uint32_t kRetainRawOffset = 96;  // u32

// Extension directory: u32 level N, then word k at byte 4k.
inline constexpr uint32_t kCodeExtensionWordCount = 25;  // words the runtime knows

// Symbol section: the header that the symbol table reads before its records.
inline constexpr uint32_t kSymbolSectionHeaderSize = 16;

// ---------------------------------------------------------------------------
// Bounds helpers, for every reader of the image

// Address of `length` bytes at `offset`, or null unless they lie wholly inside.
const uint8_t* CodeRange(const CodeImage& image, uint64_t offset, uint64_t length);

// The NUL-terminated text at `offset`; false (and an empty text) when the
// offset is outside or no NUL follows inside the image.
bool CodeTextAt(const CodeImage& image, uint64_t offset, std::string_view* text);

// Header word k (0-16); 0 when the image is shorter than the header.
uint32_t CodeHeaderWord(const CodeImage& image, uint32_t k);

// ---------------------------------------------------------------------------
// CRC trailer

// The last 4 bytes of the image; 0 for an image shorter than 4 bytes.
uint32_t CodeTrailerCrc(const CodeImage& image);
// True when the trailer equals CodeCrc of every byte before it.
bool CodeCrcMatches(const CodeImage& image);

// ---------------------------------------------------------------------------
// Signature and structure

enum CodeSignatureResult : uint16_t {
  kCodeSignatureOk = 0,
  kCodeSignatureTooShort = 1,  // image shorter than the 68-byte header
  kCodeSignatureFormat = 2,    // format number (low 4 bits of word 0) not 1
  kCodeSignatureText = 3,      // no "J8RTI" at the signature block (or the block is outside)
  kCodeSignatureVersion = 4,   // version text does not begin "1.0" (or lies outside)
};

// 0, or the first failing check in the order 1 (too short), 2, 3, 4.
uint16_t CheckCodeSignature(const CodeImage& image);

// One value per way an image can be malformed; 1-4 are those of
// CheckCodeSignature.
enum class CodeImageFault : uint16_t {
  kNone = 0,
  kTooShort = 1,
  kFormatNumber = 2,
  kSignatureText = 3,
  kVersionText = 4,
  kAppDescriptorOutside = 5,
  kTotalLength = 6,  // descriptor +28 differs from the image size
  kProgramCountOutside = 7,
  kProgramDescriptorsUnterminated = 8,
  kProgramCodeOutside = 9,
  kProgramListOverrun = 10,  // a chain record, its name or its index list runs past the record or image
  kTooManyProgramLists = 11,  // a walker fault only: CheckCodeImage leaves the limit to the build
  kPointerListUnterminated = 12,
  kCustomFunctionsOutside = 13,
  kFbClassesOutside = 14,
  kFbInstancesOutside = 15,
  kFbInstanceListUnterminated = 16,
  kSizingOutside = 17,
  kInitialValueDirectoryOutside = 18,
  kInitial8BitOverrun = 19,
  kInitial16BitOverrun = 20,
  kInitial32BitOverrun = 21,
  kInitial64BitOverrun = 22,
  kInitialTimeOverrun = 23,
  kInitialStringOverrun = 24,
  kStringSizeListUnterminated = 25,
  kRetainDescriptorOutside = 26,
  kExtensionDirectoryOutside = 27,
  kExtensionSectionOutside = 28,  // a present extension word locates a section outside
  kRawAreaBlockOutside = 29,
  kRawAreaRecordOverrun = 30,      // record list runs past the image
  kRawAreaRecordOutsideArea = 31,  // a record's bytes fall outside the raw data area's size
  kStringTablesOutside = 32,
  kSignalTablesOutside = 33,
  kInitParametersUnterminated = 34,
  kSymbolSectionOutside = 35,
};

// kNone when every section the runtime reads lies inside the image and every
// list ends inside it; else the first fault found, in header order. It does not
// test the CRC trailer (CodeCrcMatches) nor the capacities against a VMDB.
CodeImageFault CheckCodeImage(const CodeImage& image);

// A short English text for the fault, for traces and tools.
const char* CodeImageFaultText(CodeImageFault fault);

// ---------------------------------------------------------------------------
// Application descriptor

// The 44-byte descriptor, or null.
const uint8_t* CodeAppDescriptor(const CodeImage& image);

// Copies the application name into `name` (at most 15 characters, always
// NUL-terminated and zero-filled); false (and an empty name) without descriptor.
bool CodeAppName(const CodeImage& image, char name[kAppNameSize]);

// True when the 16-byte name field of VmdbStatus names this image's application.
bool IsSameApplication(const CodeImage& image, const char* status_name);

uint32_t CodeChangeKey(const CodeImage& image);
uint32_t CodeChangeKey2(const CodeImage& image);

// ---------------------------------------------------------------------------
// Programs

// These counts are "highest index + 1" of a u16 word, so they reach 65536 and
// are given as u32.
uint32_t CodeProgramCount(const CodeImage& image);
uint32_t CodeProgramCapacity(const CodeImage& image);
uint16_t CodeCallDepth(const CodeImage& image);
uint32_t CodeMainProgramCount(const CodeImage& image);
// CodeCallDepth x (CodeMainProgramCount + 1), saturated at 0xFFFFFFFF.
uint32_t CodeCallStackSize(const CodeImage& image);

struct ProgramDescriptor {
  uint32_t index;        // program index, from 1
  uint32_t code_offset;  // non-zero, inside the image
  const uint8_t* code;   // image + code_offset
  uint32_t word2;        // copied into the program table, not interpreted
  uint16_t kind;         // 0 main program
};

// Walks the program descriptors until the one whose code offset is 0. Stops
// with kProgramDescriptorsUnterminated when the list runs past the image, and
// with kProgramCodeOutside at a code offset past it.
class ProgramDescriptorWalker {
 public:
  explicit ProgramDescriptorWalker(const CodeImage& image);
  bool Next(ProgramDescriptor* out);
  CodeImageFault fault() const { return fault_; }

 private:
  CodeImage image_;
  uint64_t pos_ = 0;
  uint32_t index_ = 0;
  bool done_ = false;
  CodeImageFault fault_ = CodeImageFault::kNone;
};

struct ProgramList {
  uint32_t number;         // 1-based position in the chain
  uint32_t offset;         // of the record
  const uint8_t* record;   // image + offset
  std::string_view name;   // NUL-terminated inside the record (name.data()[name.size()] == 0)
  const uint8_t* indexes;  // `count` u16 program indexes, then the 0
  uint32_t count;
  uint16_t ProgramAt(uint32_t i) const;  // i < count
};

// Walks the program-list chain until a record size of 0. Stops with
// kTooManyProgramLists before a 9th record, kProgramListOverrun for a record
// that does not fit in the image or whose name or index list is not ended
// inside the record.
class ProgramListWalker {
 public:
  explicit ProgramListWalker(const CodeImage& image);
  bool Next(ProgramList* out);
  CodeImageFault fault() const { return fault_; }

 private:
  CodeImage image_;
  uint64_t pos_ = 0;
  uint32_t number_ = 0;
  bool done_ = false;
  CodeImageFault fault_ = CodeImageFault::kNone;
};

// ---------------------------------------------------------------------------
// Pointer table list

struct PointerPair {
  uint32_t number;     // pointer-table entry, from 1
  uint16_t type_code;  // TypeCode
  uint16_t index;      // non-zero
};

class PointerPairWalker {
 public:
  explicit PointerPairWalker(const CodeImage& image);
  bool Next(PointerPair* out);
  CodeImageFault fault() const { return fault_; }

 private:
  CodeImage image_;
  uint64_t pos_ = 0;
  uint32_t number_ = 0;
  bool done_ = false;
  CodeImageFault fault_ = CodeImageFault::kNone;
};

// ---------------------------------------------------------------------------
// Value table sizes (SizingSection)

const uint8_t* CodeSizingSection(const CodeImage& image);  // 96 bytes, or null

struct SizingGroup {
  uint16_t allocated;
  uint16_t used;
  uint16_t kept;
  uint16_t timers;  // TIME group only
};
// The words of one group; zeros without a SizingSection.
SizingGroup CodeSizingGroup(const CodeImage& image, CodeValueGroup group);

uint32_t CodeLockTableSize(const CodeImage& image);
uint32_t CodeCount8Bit(const CodeImage& image);
uint32_t CodeCount16Bit(const CodeImage& image);
uint32_t CodeCount32Bit(const CodeImage& image);
uint32_t CodeCount64Bit(const CodeImage& image);
uint32_t CodeCountTime(const CodeImage& image);
// The STRING count; `area_size` (may be null) receives the STRING area size:
// the sum of (maximum length + 3) over the string-size list, or the section's
// minimum when that is larger.
uint32_t CodeCountString(const CodeImage& image, uint64_t* area_size);
uint32_t CodeCountTimers(const CodeImage& image);
uint32_t CodeCountSfcSteps(const CodeImage& image);
uint32_t CodeCountTransitions(const CodeImage& image);
uint32_t CodeCountPointers(const CodeImage& image);
uint16_t CodeUsedPointers(const CodeImage& image);  // SizingSection byte 82

// ---------------------------------------------------------------------------
// Initial values

const uint8_t* CodeInitialValueDirectory(const CodeImage& image);  // 44 bytes, or null

struct InitialValue {
  uint16_t index;        // non-zero
  const uint8_t* value;  // value bytes inside the image; the characters for STRING
  uint32_t length;       // 1, 2, 4, 8 (64-bit), 4 (TIME), L (STRING)
  uint32_t U32() const;  // 8-, 16-, 32-bit and TIME values, zero-extended
  uint64_t U64() const;  // 64-bit values
};

// Walks one initial-value list until its index-0 record; a record that does
// not fit gives the group's kInitial...Overrun.
class InitialValueWalker {
 public:
  InitialValueWalker(const CodeImage& image, CodeValueGroup group);
  bool Next(InitialValue* out);
  CodeImageFault fault() const { return fault_; }

 private:
  CodeImage image_;
  CodeValueGroup group_;
  uint64_t pos_ = 0;
  bool done_ = false;
  CodeImageFault fault_ = CodeImageFault::kNone;
};

struct StringSize {
  uint32_t index;  // STRING index, from 1
  uint8_t max_length;
};

// Walks the string-size list until its 0 byte.
class StringSizeWalker {
 public:
  explicit StringSizeWalker(const CodeImage& image);
  bool Next(StringSize* out);
  CodeImageFault fault() const { return fault_; }

 private:
  CodeImage image_;
  uint64_t pos_ = 0;
  uint32_t index_ = 0;
  bool done_ = false;
  CodeImageFault fault_ = CodeImageFault::kNone;
};

// Initial-value directory +28: not read by the runtime; the address is kept.
const uint8_t* CodeAuxTable(const CodeImage& image);
const uint8_t* CodeRetainDescriptor(const CodeImage& image);  // 100 bytes, or null
uint32_t CodeInitialOptionBits(const CodeImage& image);       // directory +40

// ---------------------------------------------------------------------------
// Function blocks and custom functions

uint32_t CodeCountFbInstances(const CodeImage& image);
// The first instance entry (at least the 4 bytes that show whether it ends
// the list), or null; walk the list with FbInstanceWalker.
const uint8_t* CodeFbInstanceList(const CodeImage& image);
uint32_t CodeFbInstanceDataSize(const CodeImage& image);
uint16_t CodeHighestUsedFbInstance(const CodeImage& image);  // FB instance section +2

struct FbInstanceEntry {
  uint32_t index;  // instance index, from 1
  uint16_t built_in;
  uint16_t class_code;  // non-zero
  uint32_t code_word;
};

class FbInstanceWalker {
 public:
  explicit FbInstanceWalker(const CodeImage& image);
  bool Next(FbInstanceEntry* out);
  CodeImageFault fault() const { return fault_; }

 private:
  CodeImage image_;
  uint64_t pos_ = 0;
  uint32_t index_ = 0;
  bool done_ = false;
  CodeImageFault fault_ = CodeImageFault::kNone;
};

// The class list and its entry count; null and 0 when the section or any of
// its `count` 20-byte entries lies outside. An empty list gives the address
// behind the section header (never to be read) and 0.
const uint8_t* CodeFbClassList(const CodeImage& image, uint32_t* count);
uint32_t CodeCountCustomFunctions(const CodeImage& image);
const uint8_t* CodeCustomFunctionList(const CodeImage& image, uint32_t* count);

struct FbClassEntry {
  uint32_t number;  // from 1
  int16_t class_code;
  int16_t required;
  std::string_view name;  // up to the first NUL of the 16 bytes
};

struct CustomFunctionEntry {
  uint32_t number;  // from 1
  uint32_t reserved;
  std::string_view name;
};

// Reads entry i (0-based, below the count) of a list from the accessors above.
FbClassEntry FbClassAt(const uint8_t* list, uint32_t i);
CustomFunctionEntry CustomFunctionAt(const uint8_t* list, uint32_t i);

// ---------------------------------------------------------------------------
// Other header sections

const uint8_t* CodeLibraryList(const CodeImage& image);    // 1 byte known; not read by the runtime
const uint8_t* CodeSymbolSection(const CodeImage& image);  // its 16-byte header, or null

// ---------------------------------------------------------------------------
// Extension directory

// N as stored, 0 without a directory.
uint32_t CodeExtensionDirectoryLevel(const CodeImage& image);
// 0 when N < 18, 16 when N is 18 or 19, 64 when N >= 20.
uint32_t CodeExtensionLevel(const CodeImage& image);

// The level at which word k (1-25) was introduced; 0 for the reserved words
// 3, 17, 23 and for k outside 1-25.
uint32_t CodeExtensionWordThreshold(uint32_t k);
// Word k as stored when the level reaches its threshold and the word lies
// inside the image; false (and 0) otherwise.
bool CodeExtensionWordPresent(const CodeImage& image, uint32_t k, uint32_t* value);

uint32_t CodeExtensionWord1(const CodeImage& image);            // identity word, 0 = none
const uint8_t* CodeModbusMasterConfig(const CodeImage& image);  // word 2, no zero test
const uint8_t* CodeExtensionWord3(const CodeImage& image);      // always null
const uint8_t* CodePublicVariables(const CodeImage& image);     // word 4, no zero test
// Words 5 and 6; true only when both are present, non-zero and inside.
bool CodeBindingConfig(const CodeImage& image, const uint8_t** producers, const uint8_t** bound);
const uint8_t* CodeIoConfig(const CodeImage& image);               // word 7, no zero test
bool CodeExtensionWord8(const CodeImage& image, uint32_t* value);  // value word
const uint8_t* CodeRawAreaBlock(const CodeImage& image);           // word 9 (8 bytes), 0 = absent
const uint8_t* CodeTypeTexts(const CodeImage& image);              // word 10, 0 = absent
const uint8_t* CodeExtensionWord11(const CodeImage& image);
uint32_t CodeOptionWord12(const CodeImage& image);        // 0 when absent
const uint8_t* CodeRecipeTables(const CodeImage& image);  // word 13
const uint8_t* CodeLogTables(const CodeImage& image);     // word 14
int32_t CodeHeapSize(const CodeImage& image);             // word 18
const uint8_t* CodeExtensionWord20(const CodeImage& image);
// Word 21 with only the bits the level has introduced (bit 0 from 19, bit 1
// from 20); 0 when absent.
uint32_t CodeOptionWord21(const CodeImage& image);
bool CodeSfcOption(const CodeImage& image);  // word 21 bit 1, from level 20
// The first initial parameter text of the block instances (word 22), or an
// empty text when absent or when its sequence does not end inside the image.
const char* CodeInitParameters(const CodeImage& image);
uint32_t CodeProducerWord(const CodeImage& image, uint32_t i);  // word 24 table, 0 when absent
const uint8_t* CodeExtensionWord25(const CodeImage& image);

// Raw-area block (word 9).
uint32_t CodeRawAreaSize(const CodeImage& image);
uint32_t CodeRawAreaUsed(const CodeImage& image);

struct RawAreaRecord {
  uint32_t offset;       // in the raw data area
  const uint8_t* bytes;  // initial value, inside the image
  uint32_t length;       // 1-255
};

// Walks the raw-area records until a length of 0. Every record given lies
// inside the raw data area (offset + length <= CodeRawAreaSize); one that does
// not stops the walk with kRawAreaRecordOutsideArea.
class RawAreaWalker {
 public:
  explicit RawAreaWalker(const CodeImage& image);
  bool Next(RawAreaRecord* out);
  CodeImageFault fault() const { return fault_; }

 private:
  CodeImage image_;
  uint64_t pos_ = 0;
  uint32_t area_size_ = 0;
  bool done_ = false;
  CodeImageFault fault_ = CodeImageFault::kNone;
};

// String tables (word 15) and signal tables (word 16), from level 14.
bool CodeHasStringTables(const CodeImage& image);
uint32_t CodeStringTableCount(const CodeImage& image);
uint32_t CodeSignalTableCount(const CodeImage& image);
// Table i (1-based) or null for 0, for i above the count, or outside the image.
const uint8_t* CodeStringTable(const CodeImage& image, uint32_t i);
const uint8_t* CodeSignalTable(const CodeImage& image, uint32_t i);

// Walks the initial parameter texts (word 22) until the empty text; without
// word 22 there are none.
class InitParameterWalker {
 public:
  explicit InitParameterWalker(const CodeImage& image);
  bool Next(std::string_view* text);
  CodeImageFault fault() const { return fault_; }

 private:
  CodeImage image_;
  uint64_t pos_ = 0;
  bool done_ = false;
  CodeImageFault fault_ = CodeImageFault::kNone;
};

}  // namespace velmora
