/*
 * Locates and decodes the sections of a code image, in which sections refer to each other by
 * offsets from the image start. Header words lead to the fixed sections and to an extension
 * directory, whose own words lead to optional ones; CodeRange turns such an offset into a pointer,
 * or null when the bytes are not all inside. Lists are read by walkers that deliver one record per
 * Next and keep a fault if the list breaks off. CheckCodeImage runs these readers in turn and
 * reports the first fault, while single accessors answer null, 0 or a default. Returned pointers
 * and views point into the image and need its bytes to stay alive.
 */
#include "foundation/code_image.h"

#include <cstring>

#include "foundation/byte_order.h"
#include "foundation/code_crc.h"

namespace velmora {
namespace {

// CodeHeaderWord relies on this test and loads header words without a range check of its own.
bool HasHeader(const CodeImage& image) { return image.data != nullptr && image.size >= kCodeHeaderSize; }

// A stored 0 and a word outside the image both give 0, so callers cannot tell them apart.
uint32_t U32In(const CodeImage& image, uint64_t offset) {
  const uint8_t* p = CodeRange(image, offset, 4);
  return p ? LoadU32(p) : 0;
}

// The section that header word k locates, when `length` bytes of it lie inside.
const uint8_t* HeaderSection(const CodeImage& image, uint32_t k, uint64_t length) {
  // Without this test a missing header would read as word 0, and offset 0 could pass the range
  // check as a section at the image start.
  if (!HasHeader(image)) return nullptr;
  return CodeRange(image, CodeHeaderWord(image, k), length);
}

// Meant for pointers that HeaderSection returned: their offsets came from 32-bit words, so the
// cast loses nothing.
uint32_t SectionOffset(const CodeImage& image, const uint8_t* section) {
  return static_cast<uint32_t>(section - image.data);
}

// ---- Extension directory ---------------------------------------------------

const uint8_t* ExtensionDirectory(const CodeImage& image) { return HeaderSection(image, kCodeWordExtensions, 4); }

// Highest word number that a directory of level n holds (at most 25).
uint32_t HighestPresentWord(uint32_t n) {
  // A reserved word below a present one still takes up its slot. Level 16 gives 18, because word
  // 18 starts at that level, although word 17 is reserved.
  uint32_t highest = 0;
  for (uint32_t k = 1; k <= kCodeExtensionWordCount; ++k) {
    const uint32_t threshold = CodeExtensionWordThreshold(k);
    // Threshold 0 marks a reserved word; without the first test it would count as present at any
    // level.
    if (threshold != 0 && n >= threshold) highest = k;
  }
  return highest;
}

// Offset of the section that extension word k locates, when the word is
// present; `zero_is_absent` for the words where 0 means "none".
bool ExtensionOffset(const CodeImage& image, uint32_t k, bool zero_is_absent, uint32_t* offset) {
  uint32_t value = 0;
  if (!CodeExtensionWordPresent(image, k, &value)) return false;
  // With the flag off, a stored 0 is passed on as an offset and locates the image start.
  if (zero_is_absent && value == 0) return false;
  *offset = value;
  return true;
}

// Null covers three cases: the word is absent, its 0 means none, or the range leaves the image.
// Code that must tell them apart calls ExtensionOffset first.
const uint8_t* ExtensionSection(const CodeImage& image, uint32_t k, bool zero_is_absent, uint64_t length) {
  uint32_t offset = 0;
  if (!ExtensionOffset(image, k, zero_is_absent, &offset)) return nullptr;
  return CodeRange(image, offset, length);
}

// ---- String-table and signal-table sections (words 15 and 16) ---------------

struct TableSection {
  bool present = false;  // the word is present (level 14 and up)
  bool inside = false;   // its header lies inside the image
  uint32_t offset = 0;
  // Stays 0 unless the header lies inside, so the count alone tells whether there are tables to
  // read.
  uint32_t count = 0;
};

// Tells three outcomes apart: word absent, word present with its header outside, and header read.
// The checks need the difference, while the counting accessors use only the count.
TableSection ReadTableSection(const CodeImage& image, uint32_t k) {
  TableSection s;
  if (!ExtensionOffset(image, k, false, &s.offset)) return s;
  s.present = true;
  const uint8_t* head = CodeRange(image, s.offset, 4);
  if (!head) return s;
  s.inside = true;
  // The count is the second 16-bit word of the four-byte header; the first is not used here.
  s.count = LoadU16(head + 2);
  return s;
}

// Tables are numbered from 1, so 0 is refused along with numbers above the count.
const uint8_t* TableOf(const CodeImage& image, uint32_t k, uint32_t i) {
  const TableSection s = ReadTableSection(image, k);
  if (!s.inside || i == 0 || i > s.count) return nullptr;
  // The four-byte header takes the place of slot 0: table 1 has its slot at +4, table 3 at +12.
  const uint8_t* slot = CodeRange(image, uint64_t{s.offset} + 4ull * i, 4);
  if (!slot) return nullptr;
  // The slot holds an offset from the image start, not from the section. Only the table's first
  // byte is known to be inside; the reader of the table bounds the rest.
  return CodeRange(image, LoadU32(slot), 1);
}

// kNone when the section header, its n slots and every table lie inside.
bool TableSectionInside(const CodeImage& image, uint32_t k) {
  const TableSection s = ReadTableSection(image, k);
  // An image whose level does not include the word is complete without the section.
  if (!s.present) return true;
  if (!s.inside) return false;
  // Header and slots together: three tables need 4 + 12 = 16 bytes.
  if (!CodeRange(image, s.offset, 4ull + 4ull * s.count)) return false;
  for (uint32_t i = 1; i <= s.count; ++i) {
    if (!TableOf(image, k, i)) return false;
  }
  return true;
}

// ---- Checks of CheckCodeImage ------------------------------------------------

CodeImageFault InitialFault(CodeValueGroup group) {
  // Indexed by the group's number, so the order must follow CodeValueGroup, and the group must be
  // below kCodeValueGroupCount. InitialValueWalker refuses larger groups in its constructor,
  // before Next can get here.
  static constexpr CodeImageFault kFaults[kCodeValueGroupCount] = {
      CodeImageFault::kInitial8BitOverrun,  CodeImageFault::kInitial16BitOverrun, CodeImageFault::kInitial32BitOverrun,
      CodeImageFault::kInitial64BitOverrun, CodeImageFault::kInitialTimeOverrun,  CodeImageFault::kInitialStringOverrun,
  };
  return kFaults[static_cast<uint32_t>(group)];
}

// Drops the records and keeps only how the walk ended: kNone means the list reached its own end
// mark. The walker is taken by value, so a caller's walker would not move.
template <class Walker, class Record>
CodeImageFault WalkToEnd(Walker walker) {
  Record record;
  // This ends for any image, since a successful Next moves forward by at least one byte and the
  // range checks stop it at the image end.
  while (walker.Next(&record)) {
  }
  return walker.fault();
}

CodeImageFault CheckPrograms(const CodeImage& image) {
  // Needs its own check because CodeProgramCount answers 1 for a missing section instead of
  // reporting it.
  if (!HeaderSection(image, kCodeWordProgramCount, kProgramCountSectionSize)) {
    return CodeImageFault::kProgramCountOutside;
  }
  if (auto f = WalkToEnd<ProgramDescriptorWalker, ProgramDescriptor>(ProgramDescriptorWalker(image));
      f != CodeImageFault::kNone) {
    return f;
  }
  // A ninth list is a limit of the VMDB, which the build refuses with its own
  // code; the walker never reads past the eighth.
  const CodeImageFault lists = WalkToEnd<ProgramListWalker, ProgramList>(ProgramListWalker(image));
  return lists == CodeImageFault::kTooManyProgramLists ? CodeImageFault::kNone : lists;
}

CodeImageFault CheckBlocks(const CodeImage& image) {
  uint32_t count = 0;
  // An empty list still gives a non-null pointer, so null means that the header or the entries lie
  // outside. The count is not needed here.
  if (!CodeCustomFunctionList(image, &count)) return CodeImageFault::kCustomFunctionsOutside;
  if (!CodeFbClassList(image, &count)) return CodeImageFault::kFbClassesOutside;
  return WalkToEnd<FbInstanceWalker, FbInstanceEntry>(FbInstanceWalker(image));
}

CodeImageFault CheckInitialValues(const CodeImage& image) {
  if (!CodeInitialValueDirectory(image)) return CodeImageFault::kInitialValueDirectoryOutside;
  // The first group with a broken table decides the fault, and each group has a fault of its own.
  for (uint32_t g = 0; g < kCodeValueGroupCount; ++g) {
    auto f = WalkToEnd<InitialValueWalker, InitialValue>(InitialValueWalker(image, static_cast<CodeValueGroup>(g)));
    if (f != CodeImageFault::kNone) return f;
  }
  if (auto f = WalkToEnd<StringSizeWalker, StringSize>(StringSizeWalker(image)); f != CodeImageFault::kNone) {
    return f;
  }
  // The descriptor is located through the same directory as the value tables, but has no list to
  // walk; its fixed size must fit.
  if (!CodeRetainDescriptor(image)) return CodeImageFault::kRetainDescriptorOutside;
  return CodeImageFault::kNone;
}

CodeImageFault CheckExtensions(const CodeImage& image) {
  const uint8_t* dir = ExtensionDirectory(image);
  if (!dir) return CodeImageFault::kExtensionDirectoryOutside;
  const uint32_t n = LoadU32(dir);
  // The level decides how many words must be there: level 14 reaches word 16, so 4 + 64 = 68
  // bytes. This has to come before the word checks, because CodeExtensionWordPresent reports a
  // word outside the image as absent, and a directory that is cut off would pass as one with fewer
  // sections.
  if (!CodeRange(image, SectionOffset(image, dir), 4ull + 4ull * HighestPresentWord(n))) {
    return CodeImageFault::kExtensionDirectoryOutside;
  }
  // Sections that the runtime's readers locate through the directory: each
  // present one must start inside the image (their own readers bound the rest).
  struct Located {
    uint32_t word;
    // Must agree with the flag that the word's accessor passes to ExtensionSection, or the check
    // and the reader would disagree about a stored 0.
    bool zero_is_absent;
  };
  // Words 9, 15, 16 and 22 are not listed because their contents are walked in full below.
  static constexpr Located kLocated[] = {
      {2, false}, {4, false}, {5, true}, {6, true}, {7, false}, {10, true}, {13, false}, {14, false}, {24, false},
  };
  for (const Located& w : kLocated) {
    uint32_t offset = 0;
    // An offset equal to the image size names no byte, so it is refused too.
    if (ExtensionOffset(image, w.word, w.zero_is_absent, &offset) && offset >= image.size) {
      return CodeImageFault::kExtensionSectionOutside;
    }
  }
  if (auto f = WalkToEnd<RawAreaWalker, RawAreaRecord>(RawAreaWalker(image)); f != CodeImageFault::kNone) return f;
  if (!TableSectionInside(image, 15)) return CodeImageFault::kStringTablesOutside;
  if (!TableSectionInside(image, 16)) return CodeImageFault::kSignalTablesOutside;
  // An image without word 22 ends here with kNone, because the walker then starts finished and
  // without a fault.
  return WalkToEnd<InitParameterWalker, std::string_view>(InitParameterWalker(image));
}

}  // namespace

// ---------------------------------------------------------------------------
// Bounds helpers

const uint8_t* CodeRange(const CodeImage& image, uint64_t offset, uint64_t length) {
  // A non-null result promises that `length` bytes can be read from it; the decoders here build on
  // that promise.
  if (image.data == nullptr) return nullptr;
  // The length is compared with the room left rather than added to the offset, because the sum
  // could wrap. With size 100 and offset 96, the room is 4, so a length of 8 is refused.
  if (offset > image.size || length > image.size - offset) return nullptr;
  if (length == 0 && offset == image.size) return nullptr;  // an empty range still names a byte
  return image.data + offset;
}

// The NUL must lie inside the image but is not part of the view. An empty text is a success; on
// failure the view is empty as well, so only the result tells the two apart.
bool CodeTextAt(const CodeImage& image, uint64_t offset, std::string_view* text) {
  *text = std::string_view();
  const uint8_t* start = CodeRange(image, offset, 1);
  if (!start) return false;
  // The range check above proved that the offset is below the size, so there is at least one byte
  // to search and the cast keeps the value.
  const size_t room = image.size - static_cast<size_t>(offset);
  const void* nul = std::memchr(start, 0, room);
  if (!nul) return false;
  *text = std::string_view(reinterpret_cast<const char*>(start), static_cast<const uint8_t*>(nul) - start);
  return true;
}

// Gives 0 for a missing header or a word number past the last. Callers that use the result as an
// offset must have ruled out the missing header first, as HeaderSection and the walkers do.
uint32_t CodeHeaderWord(const CodeImage& image, uint32_t k) {
  if (!HasHeader(image) || k >= kCodeHeaderWordCount) return 0;
  return LoadU32(image.data + 4 * k);
}

// ---------------------------------------------------------------------------
// CRC trailer

uint32_t CodeTrailerCrc(const CodeImage& image) {
  // A missing trailer gives 0, which is also a possible checksum, so this result cannot serve as a
  // failure sign.
  if (image.data == nullptr || image.size < kCodeTrailerSize) return 0;
  return LoadU32(image.data + image.size - kCodeTrailerSize);
}

bool CodeCrcMatches(const CodeImage& image) {
  // Tested again here because CodeTrailerCrc cannot signal failure, and because the subtraction
  // below would wrap for a shorter image.
  if (image.data == nullptr || image.size < kCodeTrailerSize) return false;
  // The checksum covers what comes before the trailer and leaves out the trailer itself.
  return CodeCrc(image.data, image.size - kCodeTrailerSize) == CodeTrailerCrc(image);
}

// ---------------------------------------------------------------------------
// Signature and structure

uint16_t CheckCodeSignature(const CodeImage& image) {
  if (!HasHeader(image)) return kCodeSignatureTooShort;
  // Only the low four bits count as the format number: 0x21 is accepted, 0x12 is not.
  if ((CodeHeaderWord(image, kCodeWordFormat) & 0xFu) != 1) return kCodeSignatureFormat;
  const uint32_t block = CodeHeaderWord(image, kCodeWordSignature);
  // Compared as a whole NUL-terminated string: the six bytes "J8RTI\0".
  const uint8_t* text = CodeRange(image, block, sizeof kCodeSignatureString);
  if (!text || std::memcmp(text, kCodeSignatureString, sizeof kCodeSignatureString) != 0) return kCodeSignatureText;
  const uint8_t* version = CodeRange(image, uint64_t{block} + kCodeSignatureVersionAt, 3);
  // Only three bytes are compared; whatever follows them may differ.
  if (!version || std::memcmp(version, kCodeVersionString, 3) != 0) return kCodeSignatureVersion;
  return kCodeSignatureOk;
}

// Stops at the first fault, so the order of the checks decides which one is reported for an image
// with several. The checksum is not part of this; CodeCrcMatches tests it separately.
CodeImageFault CheckCodeImage(const CodeImage& image) {
  // The cast needs the signature codes to have the same numbers as the matching CodeImageFault
  // values.
  if (const uint16_t s = CheckCodeSignature(image); s != kCodeSignatureOk) return static_cast<CodeImageFault>(s);
  const uint8_t* desc = CodeAppDescriptor(image);
  if (!desc) return CodeImageFault::kAppDescriptorOutside;
  // The match must be exact, so an image with extra bytes at its end is refused like one that is
  // cut short.
  if (LoadU32(desc + kAppDescTotalLength) != image.size) return CodeImageFault::kTotalLength;
  if (auto f = CheckPrograms(image); f != CodeImageFault::kNone) return f;
  if (auto f = WalkToEnd<PointerPairWalker, PointerPair>(PointerPairWalker(image)); f != CodeImageFault::kNone) {
    return f;
  }
  if (auto f = CheckBlocks(image); f != CodeImageFault::kNone) return f;
  // The sizing accessors read a missing section as zeros, so its absence would otherwise go
  // unnoticed.
  if (!CodeSizingSection(image)) return CodeImageFault::kSizingOutside;
  if (auto f = CheckInitialValues(image); f != CodeImageFault::kNone) return f;
  if (auto f = CheckExtensions(image); f != CodeImageFault::kNone) return f;
  if (!CodeSymbolSection(image)) return CodeImageFault::kSymbolSectionOutside;
  return CodeImageFault::kNone;
}

const char* CodeImageFaultText(CodeImageFault fault) {
  // There is no default case, so compilers that warn about unhandled enumerators can point out a
  // new fault without a text.
  switch (fault) {
    case CodeImageFault::kNone:
      return "valid";
    case CodeImageFault::kTooShort:
      return "image shorter than its header";
    case CodeImageFault::kFormatNumber:
      return "format number is not 1";
    case CodeImageFault::kSignatureText:
      return "signature text is not J8RTI";
    case CodeImageFault::kVersionText:
      return "version text is not 1.0x";
    case CodeImageFault::kAppDescriptorOutside:
      return "application descriptor outside the image";
    case CodeImageFault::kTotalLength:
      return "declared total length differs from the image size";
    case CodeImageFault::kProgramCountOutside:
      return "program-count section outside the image";
    case CodeImageFault::kProgramDescriptorsUnterminated:
      return "program descriptor list not ended inside the image";
    case CodeImageFault::kProgramCodeOutside:
      return "program code offset outside the image";
    case CodeImageFault::kProgramListOverrun:
      return "program-list record overruns the image or itself";
    case CodeImageFault::kTooManyProgramLists:
      return "more than 8 program lists";
    case CodeImageFault::kPointerListUnterminated:
      return "pointer-table list not ended inside the image";
    case CodeImageFault::kCustomFunctionsOutside:
      return "custom-function section outside the image";
    case CodeImageFault::kFbClassesOutside:
      return "FB class section outside the image";
    case CodeImageFault::kFbInstancesOutside:
      return "FB instance section outside the image";
    case CodeImageFault::kFbInstanceListUnterminated:
      return "FB instance list not ended inside the image";
    case CodeImageFault::kSizingOutside:
      return "sizing section outside the image";
    case CodeImageFault::kInitialValueDirectoryOutside:
      return "initial-value directory outside the image";
    case CodeImageFault::kInitial8BitOverrun:
      return "8-bit initial values not ended inside the image";
    case CodeImageFault::kInitial16BitOverrun:
      return "16-bit initial values not ended inside the image";
    case CodeImageFault::kInitial32BitOverrun:
      return "32-bit initial values not ended inside the image";
    case CodeImageFault::kInitial64BitOverrun:
      return "64-bit initial values not ended inside the image";
    case CodeImageFault::kInitialTimeOverrun:
      return "TIME initial values not ended inside the image";
    case CodeImageFault::kInitialStringOverrun:
      return "STRING initial values not ended inside the image";
    case CodeImageFault::kStringSizeListUnterminated:
      return "string-size list not ended inside the image";
    case CodeImageFault::kRetainDescriptorOutside:
      return "retain descriptor outside the image";
    case CodeImageFault::kExtensionDirectoryOutside:
      return "extension directory outside the image";
    case CodeImageFault::kExtensionSectionOutside:
      return "extension section outside the image";
    case CodeImageFault::kRawAreaBlockOutside:
      return "raw-area block outside the image";
    case CodeImageFault::kRawAreaRecordOverrun:
      return "raw-area records not ended inside the image";
    case CodeImageFault::kRawAreaRecordOutsideArea:
      return "raw-area record outside the raw data area";
    case CodeImageFault::kStringTablesOutside:
      return "string tables outside the image";
    case CodeImageFault::kSignalTablesOutside:
      return "signal tables outside the image";
    case CodeImageFault::kInitParametersUnterminated:
      return "initial parameter texts not ended inside the image";
    case CodeImageFault::kSymbolSectionOutside:
      return "symbol section outside the image";
  }
  // Reached for numbers that are not an enumerator, such as a code that was cast to the type.
  return "unknown fault";
}

// ---------------------------------------------------------------------------
// Application descriptor

const uint8_t* CodeAppDescriptor(const CodeImage& image) {
  return HeaderSection(image, kCodeWordAppDescriptor, kAppDescriptorSize);
}

bool CodeAppName(const CodeImage& image, char name[kAppNameSize]) {
  // Clearing the whole field first gives an empty name on failure and leaves no old bytes behind a
  // short name.
  std::memset(name, 0, kAppNameSize);
  const uint8_t* desc = CodeAppDescriptor(image);
  if (!desc) return false;
  const char* stored = reinterpret_cast<const char*>(desc + kAppDescName);
  // Copies at most one byte less than the field, so the cleared last byte remains as the NUL even
  // when the stored name fills its field.
  std::memcpy(name, stored, strnlen(stored, kAppNameSize - 1));
  return true;
}

bool IsSameApplication(const CodeImage& image, const char* status_name) {
  const uint8_t* desc = CodeAppDescriptor(image);
  if (!desc || !status_name) return false;
  // The comparison stops at a NUL or after kAppNameSize characters, so a stored name that fills
  // its field without a NUL is compared whole. The status name must be just as long or end earlier
  // with a NUL.
  return std::strncmp(reinterpret_cast<const char*>(desc + kAppDescName), status_name, kAppNameSize) == 0;
}

uint32_t CodeChangeKey(const CodeImage& image) {
  const uint8_t* desc = CodeAppDescriptor(image);
  // A missing descriptor also gives 0, as it does for the second key below.
  return desc ? LoadU32(desc + kAppDescChangeKey) : 0;
}

uint32_t CodeChangeKey2(const CodeImage& image) {
  const uint8_t* desc = CodeAppDescriptor(image);
  return desc ? LoadU32(desc + kAppDescChangeKey2) : 0;
}

// ---------------------------------------------------------------------------
// Programs

uint32_t CodeProgramCount(const CodeImage& image) {
  const uint8_t* s = HeaderSection(image, kCodeWordProgramCount, kProgramCountSectionSize);
  // One more than the stored number, which leaves room for index 0 because the descriptor walker
  // numbers programs from 1. A stored 5 gives 6, a missing section gives 1.
  return (s ? LoadU16(s) : 0u) + 1u;
}

uint32_t CodeProgramCapacity(const CodeImage& image) {
  const uint32_t count = CodeProgramCount(image);
  uint32_t word19 = 0;
  // Word 19 can only raise the capacity, and only its low half counts. With a count of 6, a low
  // half of 20 gives 20, while 4 leaves it at 6.
  if (CodeExtensionWordPresent(image, 19, &word19) && (word19 & 0xFFFFu) > count) return word19 & 0xFFFFu;
  return count;
}

uint16_t CodeCallDepth(const CodeImage& image) {
  const uint8_t* s = HeaderSection(image, kCodeWordProgramCount, kProgramCountSectionSize);
  const uint16_t depth = s ? LoadU16(s + 2) : 0;
  // Both a missing section and a stored 0 select the default depth of 16.
  return depth == 0 ? 16 : depth;
}

uint32_t CodeMainProgramCount(const CodeImage& image) {
  ProgramDescriptorWalker walker(image);
  ProgramDescriptor d;
  uint32_t mains = 0;
  while (walker.Next(&d)) {
    // Programs of other kinds are passed over. If the list breaks off, those found before the
    // fault still count.
    if (d.kind == 0) ++mains;
  }
  return mains;
}

uint32_t CodeCallStackSize(const CodeImage& image) {
  // One full call depth for each main program and one more: depth 16 with 3 mains gives 64. The
  // product is formed in 64 bits so that it cannot wrap.
  const uint64_t size = uint64_t{CodeCallDepth(image)} * (uint64_t{CodeMainProgramCount(image)} + 1);
  // Too large a size is held at the 32-bit maximum, where a plain cast could turn it into a small
  // number.
  return size > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(size);
}

ProgramDescriptorWalker::ProgramDescriptorWalker(const CodeImage& image) : image_(image) {
  if (!HasHeader(image)) {
    // The walker starts finished and already carries its fault, so the first Next returns false
    // and WalkToEnd still sees the reason.
    done_ = true;
    fault_ = CodeImageFault::kProgramDescriptorsUnterminated;
    return;
  }
  pos_ = CodeHeaderWord(image, kCodeWordProgramDescriptors);
}

bool ProgramDescriptorWalker::Next(ProgramDescriptor* out) {
  if (done_) return false;
  // Set up front and cleared only once a record is complete, so each early return leaves the
  // walker finished for good. The fault then tells a broken list from a regular end. The other
  // walkers follow the same pattern, and `out` is written only on success.
  done_ = true;
  // Only the first word is asked for, because the closing 0 may be the last four bytes of the
  // image, with no room for a whole record.
  const uint8_t* head = CodeRange(image_, pos_, 4);
  if (!head) {
    fault_ = CodeImageFault::kProgramDescriptorsUnterminated;
    return false;
  }
  const uint32_t code_offset = LoadU32(head);
  if (code_offset == 0) return false;
  const uint8_t* record = CodeRange(image_, pos_, kProgramDescriptorSize);
  if (!record) {
    fault_ = CodeImageFault::kProgramDescriptorsUnterminated;
    return false;
  }
  // Proves only that the code starts inside the image; its length is not known here.
  const uint8_t* code = CodeRange(image_, code_offset, 1);
  if (!code) {
    fault_ = CodeImageFault::kProgramCodeOutside;
    return false;
  }
  // Numbering starts at 1, in list order.
  out->index = ++index_;
  out->code_offset = code_offset;
  out->code = code;
  out->word2 = LoadU32(record + 4);
  out->kind = LoadU16(record + 8);
  pos_ += kProgramDescriptorSize;
  done_ = false;
  return true;
}

// 0 cannot be an entry, since it ends the stored list, so it serves as the answer for a position
// past the end.
uint16_t ProgramList::ProgramAt(uint32_t i) const { return i < count ? LoadU16(indexes + 2 * i) : 0; }

ProgramListWalker::ProgramListWalker(const CodeImage& image) : image_(image) {
  if (!HasHeader(image)) {
    done_ = true;
    fault_ = CodeImageFault::kProgramListOverrun;
    return;
  }
  pos_ = CodeHeaderWord(image, kCodeWordProgramLists);
}

bool ProgramListWalker::Next(ProgramList* out) {
  if (done_) return false;
  done_ = true;
  const uint8_t* head = CodeRange(image_, pos_, 2);
  if (!head) {
    fault_ = CodeImageFault::kProgramListOverrun;
    return false;
  }
  const uint16_t size = LoadU16(head);
  if (size == 0) return false;
  // Tested after the end mark, so eight lists closed by a 0 are fine and only a ninth record is a
  // fault.
  if (number_ == kMaxProgramLists) {
    fault_ = CodeImageFault::kTooManyProgramLists;
    return false;
  }
  // A record holds its size and list-offset words, the name with its NUL and
  // the index list with its 0, all inside its own size.
  const uint8_t* record = CodeRange(image_, pos_, size);
  // The size must cover the two leading words; with less, the subtraction in the name search below
  // would wrap.
  if (!record || size < 4) {
    fault_ = CodeImageFault::kProgramListOverrun;
    return false;
  }
  // The search stays within the record, so a name without a NUL cannot run on into the next one.
  const void* name_end = std::memchr(record + 4, 0, size - 4u);
  const uint16_t list_offset = LoadU16(record + 2);
  // The list offset counts from the start of the record. With offset 12 and indexes 3, 5, 0, the
  // end moves from 12 to 16 and stops at the 0; the count is (16 - 12) / 2 = 2.
  uint32_t end = list_offset;
  while (end + 2u <= size && LoadU16(record + end) != 0) end += 2;
  // An end with no room for two more bytes means that the closing 0 was not found inside the
  // record.
  if (!name_end || end + 2u > size) {
    fault_ = CodeImageFault::kProgramListOverrun;
    return false;
  }
  out->number = ++number_;
  out->offset = static_cast<uint32_t>(pos_);
  out->record = record;
  out->name =
      std::string_view(reinterpret_cast<const char*>(record + 4), static_cast<const uint8_t*>(name_end) - (record + 4));
  out->indexes = record + list_offset;
  out->count = (end - list_offset) / 2;
  // Moves on by the stated size, not by what was decoded, so spare bytes at the end of a record
  // are skipped.
  pos_ += size;
  done_ = false;
  return true;
}

// ---------------------------------------------------------------------------
// Pointer table list

PointerPairWalker::PointerPairWalker(const CodeImage& image) : image_(image) {
  if (!HasHeader(image)) {
    done_ = true;
    // A missing header counts as a list without an end.
    fault_ = CodeImageFault::kPointerListUnterminated;
    return;
  }
  pos_ = CodeHeaderWord(image, kCodeWordPointerList);
}

bool PointerPairWalker::Next(PointerPair* out) {
  if (done_) return false;
  done_ = true;
  // The whole pair must be inside even for the end mark, because the deciding index is its second
  // half.
  const uint8_t* pair = CodeRange(image_, pos_, kPointerPairSize);
  if (!pair) {
    fault_ = CodeImageFault::kPointerListUnterminated;
    return false;
  }
  const uint16_t index = LoadU16(pair + 2);
  // The index alone ends the list; the type code beside it is not looked at.
  if (index == 0) return false;
  out->number = ++number_;
  out->type_code = LoadU16(pair);
  out->index = index;
  pos_ += kPointerPairSize;
  done_ = false;
  return true;
}

// ---------------------------------------------------------------------------
// Sizing section

const uint8_t* CodeSizingSection(const CodeImage& image) {
  return HeaderSection(image, kCodeWordSizing, kSizingSectionSize);
}

SizingGroup CodeSizingGroup(const CodeImage& image, CodeValueGroup group) {
  // Stays all zero when the section is missing, so the counts built on it come out as 1.
  SizingGroup g{};
  const uint8_t* s = CodeSizingSection(image);
  if (!s) return g;
  // The groups' records follow one another in enum order. The group is not checked here, so it
  // must be a valid one.
  const uint8_t* p = s + kSizingGroupSize * static_cast<uint32_t>(group);
  g.allocated = LoadU16(p + kSizingAllocated);
  g.used = LoadU16(p + kSizingUsed);
  g.kept = LoadU16(p + kSizingKept);
  g.timers = LoadU16(p + kSizingTimers);
  return g;
}

namespace {

// `at` is a byte offset into the sizing section. It is not checked, so the two bytes there must
// lie within kSizingSectionSize.
uint32_t SizingWord16(const CodeImage& image, uint32_t at) {
  const uint8_t* s = CodeSizingSection(image);
  return s ? LoadU16(s + at) : 0u;
}

uint32_t CountOf(const CodeImage& image, CodeValueGroup group) {
  // Widened before adding, so 65535 becomes 65536 and not 0.
  return uint32_t{CodeSizingGroup(image, group).allocated} + 1;
}

}  // namespace

// One size that fits the largest group: if the highest allocated number in a group is 200, the
// result is 201, whatever the smaller groups hold.
uint32_t CodeLockTableSize(const CodeImage& image) {
  uint32_t largest = 0;
  for (uint32_t g = 0; g < kCodeValueGroupCount; ++g) {
    const uint32_t allocated = CodeSizingGroup(image, static_cast<CodeValueGroup>(g)).allocated;
    if (allocated > largest) largest = allocated;
  }
  return largest + 1;
}

uint32_t CodeCount8Bit(const CodeImage& image) { return CountOf(image, CodeValueGroup::k8Bit); }
uint32_t CodeCount16Bit(const CodeImage& image) { return CountOf(image, CodeValueGroup::k16Bit); }
uint32_t CodeCount32Bit(const CodeImage& image) { return CountOf(image, CodeValueGroup::k32Bit); }
uint32_t CodeCount64Bit(const CodeImage& image) { return CountOf(image, CodeValueGroup::k64Bit); }
uint32_t CodeCountTime(const CodeImage& image) { return CountOf(image, CodeValueGroup::kTime); }

uint32_t CodeCountString(const CodeImage& image, uint64_t* area_size) {
  // The list is walked only when the caller wants the area size; with null, only the count is
  // read.
  if (area_size) {
    uint64_t sum = 0;
    // Each string adds its maximum length plus 3 bytes: lengths 80 and 20 give 83 + 23 = 106. If
    // the list breaks off, the strings before the fault still count.
    StringSizeWalker walker(image);
    StringSize s;
    while (walker.Next(&s)) sum += uint64_t{s.max_length} + 3;
    const uint8_t* sizing = CodeSizingSection(image);
    // The stored minimum wins only when it is larger: 200 replaces a sum of 106, while 50 does
    // not. A missing section sets no minimum.
    const uint32_t minimum = sizing ? LoadU32(sizing + kSizingStringAreaMinimum) : 0u;
    *area_size = minimum > sum ? minimum : sum;
  }
  return CountOf(image, CodeValueGroup::kString);
}

uint32_t CodeCountTimers(const CodeImage& image) {
  // The number of timers is kept in the TIME group's sizing record, apart from that group's
  // allocated values.
  return uint32_t{CodeSizingGroup(image, CodeValueGroup::kTime).timers} + 1;
}
uint32_t CodeCountSfcSteps(const CodeImage& image) { return SizingWord16(image, kSizingSfcSteps) + 1; }
uint32_t CodeCountTransitions(const CodeImage& image) { return SizingWord16(image, kSizingTransitions) + 1; }
uint32_t CodeCountPointers(const CodeImage& image) { return SizingWord16(image, kSizingPointersAllocated) + 1; }
// Given as stored, without the extra one that the table sizes above add.
uint16_t CodeUsedPointers(const CodeImage& image) {
  return static_cast<uint16_t>(SizingWord16(image, kSizingPointersUsed));
}

// ---------------------------------------------------------------------------
// Initial values

const uint8_t* CodeInitialValueDirectory(const CodeImage& image) {
  return HeaderSection(image, kCodeWordInitialValues, kInitialValueDirectorySize);
}

uint32_t InitialValue::U32() const {
  // The length alone decides how the bytes are read, so this is for the number groups. A STRING
  // value's length is its number of characters. Shorter values are extended with zeros, not with
  // their sign.
  switch (length) {
    case 1:
      return value[0];
    case 2:
      return LoadU16(value);
    case 4:
      return LoadU32(value);
    default:
      return 0;
  }
}

// Eight-byte values need this form, since U32 returns 0 for them; shorter ones go through U32.
uint64_t InitialValue::U64() const { return length == 8 ? LoadU64(value) : U32(); }

InitialValueWalker::InitialValueWalker(const CodeImage& image, CodeValueGroup group) : image_(image), group_(group) {
  const uint8_t* dir = CodeInitialValueDirectory(image);
  // A group past the last would read a directory word that belongs to something else.
  if (!dir || static_cast<uint32_t>(group) >= kCodeValueGroupCount) {
    done_ = true;
    fault_ = CodeImageFault::kInitialValueDirectoryOutside;
    return;
  }
  // The directory's first words are the tables' offsets, one for each group in enum order.
  pos_ = LoadU32(dir + 4 * static_cast<uint32_t>(group));
}

bool InitialValueWalker::Next(InitialValue* out) {
  if (done_) return false;
  done_ = true;
  // Two bytes are enough to recognise the end mark, which has no value behind it.
  const uint8_t* head = CodeRange(image_, pos_, 2);
  if (!head) {
    fault_ = InitialFault(group_);
    return false;
  }
  const uint16_t index = LoadU16(head);
  if (index == 0) return false;
  // Record layouts: {u16 index, value} for the narrow tables, {u16 index,
  // u16 reserved, value} for the others, {u16 index, u8 L, L chars, NUL,
  // pad when L is odd} for STRING.
  uint32_t record_size = 0;
  uint32_t value_at = 0;
  uint32_t length = 0;
  switch (group_) {
    case CodeValueGroup::k8Bit:
      // One byte of value, but the record is still four bytes long; the last byte is padding.
      record_size = 4, value_at = 2, length = 1;
      break;
    case CodeValueGroup::k16Bit:
      record_size = 4, value_at = 2, length = 2;
      break;
    case CodeValueGroup::k32Bit:
      record_size = 8, value_at = 4, length = 4;
      break;
    case CodeValueGroup::k64Bit:
      record_size = 12, value_at = 4, length = 8;
      break;
    case CodeValueGroup::kTime:
      record_size = 8, value_at = 4, length = 4;
      break;
    case CodeValueGroup::kString: {
      const uint8_t* l = CodeRange(image_, pos_ + 2, 1);
      // Leaves the record size at 0, which the test below turns into the group's fault.
      if (!l) break;
      length = *l;
      value_at = 3;
      // Index, length byte and NUL make 4 bytes beside the characters, and the padding keeps
      // records at even sizes: 4 characters take 8 bytes, 5 take 10.
      record_size = 4 + length + (length & 1u);
      break;
    }
  }
  const uint8_t* record = record_size ? CodeRange(image_, pos_, record_size) : nullptr;
  if (!record) {
    fault_ = InitialFault(group_);
    return false;
  }
  out->index = index;
  // Points into the image at any alignment, so it is read through U32, U64 or the byte-order
  // helpers. For STRING it is the first character.
  out->value = record + value_at;
  out->length = length;
  pos_ += record_size;
  done_ = false;
  return true;
}

StringSizeWalker::StringSizeWalker(const CodeImage& image) : image_(image) {
  const uint8_t* dir = CodeInitialValueDirectory(image);
  if (!dir) {
    done_ = true;
    fault_ = CodeImageFault::kInitialValueDirectoryOutside;
    return;
  }
  pos_ = LoadU32(dir + kInitDirStringSizes);
}

// The list is one byte per string, and the position gives the number: bytes 80, 20, 0 mean string
// 1 holds up to 80 characters and string 2 up to 20.
bool StringSizeWalker::Next(StringSize* out) {
  if (done_) return false;
  done_ = true;
  const uint8_t* b = CodeRange(image_, pos_, 1);
  if (!b) {
    fault_ = CodeImageFault::kStringSizeListUnterminated;
    return false;
  }
  // 0 ends the list, so a string with a maximum length of 0 cannot be stored.
  if (*b == 0) return false;
  out->index = ++index_;
  out->max_length = *b;
  ++pos_;
  done_ = false;
  return true;
}

const uint8_t* CodeAuxTable(const CodeImage& image) {
  const uint8_t* dir = CodeInitialValueDirectory(image);
  // Only the first byte is known to be inside; a reader of the table must bound the rest itself.
  return dir ? CodeRange(image, LoadU32(dir + kInitDirAuxTable), 1) : nullptr;
}

const uint8_t* CodeRetainDescriptor(const CodeImage& image) {
  const uint8_t* dir = CodeInitialValueDirectory(image);
  return dir ? CodeRange(image, LoadU32(dir + kInitDirRetain), kRetainDescriptorSize) : nullptr;
}

uint32_t CodeInitialOptionBits(const CodeImage& image) {
  const uint8_t* dir = CodeInitialValueDirectory(image);
  // This directory word is the value itself, not an offset to follow.
  return dir ? LoadU32(dir + kInitDirOptionBits) : 0u;
}

// ---------------------------------------------------------------------------
// Function blocks and custom functions

uint32_t CodeCountFbInstances(const CodeImage& image) {
  const uint8_t* s = HeaderSection(image, kCodeWordFbInstances, kFbInstanceHeaderSize);
  // One more than stored, as with the programs, because instances are numbered from 1.
  return (s ? LoadU16(s) : 0u) + 1u;
}

const uint8_t* CodeFbInstanceList(const CodeImage& image) {
  const uint8_t* s = HeaderSection(image, kCodeWordFbInstances, kFbInstanceHeaderSize);
  // Four bytes are the least that a list can have, since its end mark is recognised within them.
  // This does not prove that the list is closed; FbInstanceWalker does.
  return s ? CodeRange(image, uint64_t{SectionOffset(image, s)} + kFbInstanceHeaderSize, 4) : nullptr;
}

uint32_t CodeFbInstanceDataSize(const CodeImage& image) {
  const uint8_t* s = HeaderSection(image, kCodeWordFbInstances, kFbInstanceHeaderSize);
  return s ? LoadU32(s + 12) : 0u;
}

uint16_t CodeHighestUsedFbInstance(const CodeImage& image) {
  const uint8_t* s = HeaderSection(image, kCodeWordFbInstances, kFbInstanceHeaderSize);
  // A number and not a table size, so nothing is added; 0 also stands for a missing section.
  return s ? LoadU16(s + 2) : uint16_t{0};
}

FbInstanceWalker::FbInstanceWalker(const CodeImage& image) : image_(image) {
  const uint8_t* s = HeaderSection(image, kCodeWordFbInstances, kFbInstanceHeaderSize);
  if (!s) {
    done_ = true;
    fault_ = CodeImageFault::kFbInstancesOutside;
    return;
  }
  // The entries start directly behind the fixed header.
  pos_ = uint64_t{SectionOffset(image, s)} + kFbInstanceHeaderSize;
}

bool FbInstanceWalker::Next(FbInstanceEntry* out) {
  if (done_) return false;
  done_ = true;
  // The class code lies in the first four bytes, so a closing entry may be shorter than a full
  // one.
  const uint8_t* head = CodeRange(image_, pos_, 4);
  if (!head) {
    fault_ = CodeImageFault::kFbInstanceListUnterminated;
    return false;
  }
  const uint16_t class_code = LoadU16(head + 2);
  // Only the class code ends the list; the word before it may hold anything.
  if (class_code == 0) return false;
  const uint8_t* entry = CodeRange(image_, pos_, kFbInstanceEntrySize);
  if (!entry) {
    fault_ = CodeImageFault::kFbInstanceListUnterminated;
    return false;
  }
  out->index = ++index_;
  out->built_in = LoadU16(entry);
  out->class_code = class_code;
  out->code_word = LoadU32(entry + 4);
  pos_ += kFbInstanceEntrySize;
  done_ = false;
  return true;
}

namespace {

// {u16, u16 count, count entries of `entry_size`} at header word k.
const uint8_t* CountedList(const CodeImage& image, uint32_t k, uint32_t entry_size, uint32_t* count) {
  *count = 0;
  // The count is the second word of this header. The first is a separate number, which
  // CodeCountCustomFunctions reads.
  const uint8_t* s = HeaderSection(image, k, 4);
  if (!s) return nullptr;
  const uint16_t n = LoadU16(s + 2);
  // An empty list needs only its section header; its address is then the byte
  // behind the header, never read.
  if (n == 0) return s + 4;
  // The product is formed in 64 bits, so a large count cannot wrap to a size that seems to fit.
  const uint8_t* list = CodeRange(image, uint64_t{SectionOffset(image, s)} + 4, uint64_t{n} * entry_size);
  // The count is given out only with a list that lies wholly inside, so a loop up to the count
  // never needs to test the pointer.
  if (list) *count = n;
  return list;
}

std::string_view NameField(const uint8_t* p) {
  const char* name = reinterpret_cast<const char*>(p);
  // A name that fills its field has no NUL, so the length is capped at the field size. The view
  // points into the image.
  return std::string_view(name, strnlen(name, kCodeNameSize));
}

}  // namespace

const uint8_t* CodeFbClassList(const CodeImage& image, uint32_t* count) {
  return CountedList(image, kCodeWordFbClasses, kFbClassEntrySize, count);
}

uint32_t CodeCountCustomFunctions(const CodeImage& image) {
  const uint8_t* s = HeaderSection(image, kCodeWordCustomFunctions, 4);
  // Built from the section's first word, so it can differ from the number of entries that
  // CodeCustomFunctionList reports.
  return (s ? LoadU16(s) : 0u) + 1u;
}

const uint8_t* CodeCustomFunctionList(const CodeImage& image, uint32_t* count) {
  return CountedList(image, kCodeWordCustomFunctions, kCustomFunctionEntrySize, count);
}

// `i` counts from 0 while the entry's own index counts from 1. Nothing is checked here: the list
// must come from CodeFbClassList, with `i` below the count it gave.
FbClassEntry FbClassAt(const uint8_t* list, uint32_t i) {
  const uint8_t* e = list + uint64_t{i} * kFbClassEntrySize;
  return FbClassEntry{i + 1, static_cast<int16_t>(LoadU16(e)), static_cast<int16_t>(LoadU16(e + 2)), NameField(e + 4)};
}

// The same rules as for FbClassAt, with the list and count of CodeCustomFunctionList.
CustomFunctionEntry CustomFunctionAt(const uint8_t* list, uint32_t i) {
  const uint8_t* e = list + uint64_t{i} * kCustomFunctionEntrySize;
  return CustomFunctionEntry{i + 1, LoadU32(e), NameField(e + 4)};
}

// ---------------------------------------------------------------------------
// Other header sections

const uint8_t* CodeLibraryList(const CodeImage& image) { return HeaderSection(image, kCodeWordLibraryList, 1); }

const uint8_t* CodeSymbolSection(const CodeImage& image) {
  return HeaderSection(image, kCodeWordSymbols, kSymbolSectionHeaderSize);
}

// ---------------------------------------------------------------------------
// Extension directory

uint32_t CodeExtensionDirectoryLevel(const CodeImage& image) {
  const uint8_t* dir = ExtensionDirectory(image);
  // A missing directory acts like level 0, at which no extension word is present.
  return dir ? LoadU32(dir) : 0u;
}

uint32_t CodeExtensionLevel(const CodeImage& image) {
  const uint32_t n = CodeExtensionDirectoryLevel(image);
  // Levels below 18 give 0, levels 18 and 19 give 16, and from 20 on the result is 64.
  if (n < 18) return 0;
  return n < 20 ? 16 : 64;
}

uint32_t CodeExtensionWordThreshold(uint32_t k) {
  // The level at which each word was introduced; 0 for the reserved ones.
  static constexpr uint8_t kThresholds[kCodeExtensionWordCount + 1] = {
      0,                               // (no word 0)
      1,  2,  0,  4,  4,  4,  5,  6,   // 1-8
      7,  8,  9,  10, 12, 13, 14, 14,  // 9-16
      0,  16, 17, 18, 19, 22, 0,  24,  // 17-24
      25,                              // 25
  };
  // A number past the last word is answered like a reserved one, so the table is not read beyond
  // its end.
  return k <= kCodeExtensionWordCount ? kThresholds[k] : 0u;
}

bool CodeExtensionWordPresent(const CodeImage& image, uint32_t k, uint32_t* value) {
  *value = 0;
  const uint32_t threshold = CodeExtensionWordThreshold(k);
  const uint8_t* dir = ExtensionDirectory(image);
  // The test for 0 must stand beside the level test, because any level would satisfy a threshold
  // of 0.
  if (threshold == 0 || !dir || LoadU32(dir) < threshold) return false;
  // The level takes the place of word 0, so word 5 lies at +20.
  const uint8_t* word = CodeRange(image, uint64_t{SectionOffset(image, dir)} + 4ull * k, 4);
  if (!word) return false;
  *value = LoadU32(word);
  return true;
}

uint32_t CodeExtensionWord1(const CodeImage& image) {
  uint32_t v = 0;
  // The result can be ignored, because the value is set to 0 when the word is absent. Other option
  // words are read in the same way.
  CodeExtensionWordPresent(image, 1, &v);
  return v;
}

const uint8_t* CodeModbusMasterConfig(const CodeImage& image) { return ExtensionSection(image, 2, false, 1); }
// Word 3 is reserved, so there is nothing to look up in the image.
const uint8_t* CodeExtensionWord3(const CodeImage&) { return nullptr; }
const uint8_t* CodePublicVariables(const CodeImage& image) { return ExtensionSection(image, 4, false, 1); }

bool CodeBindingConfig(const CodeImage& image, const uint8_t** producers, const uint8_t** bound) {
  const uint8_t* p = ExtensionSection(image, 5, true, 1);
  const uint8_t* b = ExtensionSection(image, 6, true, 1);
  // The two parts count only together: if either is absent, zero or outside, both are reported as
  // null.
  const bool present = p && b;
  if (producers) *producers = present ? p : nullptr;
  if (bound) *bound = present ? b : nullptr;
  return present;
}

const uint8_t* CodeIoConfig(const CodeImage& image) { return ExtensionSection(image, 7, false, 1); }

// Here the result matters, since it separates a stored 0 from an absent word.
bool CodeExtensionWord8(const CodeImage& image, uint32_t* value) { return CodeExtensionWordPresent(image, 8, value); }

// Eight bytes cover the two words in front of the records: the size of the area and the amount
// used.
const uint8_t* CodeRawAreaBlock(const CodeImage& image) { return ExtensionSection(image, 9, true, 8); }
const uint8_t* CodeTypeTexts(const CodeImage& image) { return ExtensionSection(image, 10, true, 1); }
const uint8_t* CodeExtensionWord11(const CodeImage& image) { return ExtensionSection(image, 11, false, 1); }

uint32_t CodeOptionWord12(const CodeImage& image) {
  uint32_t v = 0;
  CodeExtensionWordPresent(image, 12, &v);
  return v;
}

const uint8_t* CodeRecipeTables(const CodeImage& image) { return ExtensionSection(image, 13, false, 1); }
const uint8_t* CodeLogTables(const CodeImage& image) { return ExtensionSection(image, 14, false, 1); }

int32_t CodeHeapSize(const CodeImage& image) {
  uint32_t v = 0;
  CodeExtensionWordPresent(image, 18, &v);
  // The stored bits are taken as a signed number, so 0xFFFFFFFF becomes -1.
  return static_cast<int32_t>(v);
}

const uint8_t* CodeExtensionWord20(const CodeImage& image) { return ExtensionSection(image, 20, false, 1); }

uint32_t CodeOptionWord21(const CodeImage& image) {
  uint32_t v = 0;
  if (!CodeExtensionWordPresent(image, 21, &v)) return 0;
  // Bit 1 counts only from level 20 on: a stored 3 gives 1 at level 19 and 3 at level 20.
  const uint32_t introduced = CodeExtensionDirectoryLevel(image) >= 20 ? 0x3u : 0x1u;
  return v & introduced;
}

// Below level 20 this is false whatever the word holds, because CodeOptionWord21 masks the bit
// out.
bool CodeSfcOption(const CodeImage& image) { return (CodeOptionWord21(image) & 0x2u) != 0; }

const char* CodeInitParameters(const CodeImage& image) {
  uint32_t offset = 0;
  if (!ExtensionOffset(image, 22, false, &offset)) return "";
  // The whole list is walked before its start is given out, so a caller can step from text to text
  // up to the empty one without knowing the image size.
  if (WalkToEnd<InitParameterWalker, std::string_view>(InitParameterWalker(image)) != CodeImageFault::kNone) {
    return "";
  }
  // Needs no further range check, since the walk above has already read from this offset.
  return reinterpret_cast<const char*>(image.data + offset);
}

uint32_t CodeProducerWord(const CodeImage& image, uint32_t i) {
  uint32_t offset = 0;
  if (!ExtensionOffset(image, 24, false, &offset)) return 0;
  // `i` counts 32-bit words from 0. A word outside the image reads as 0, like an absent section.
  return U32In(image, uint64_t{offset} + 4ull * i);
}

const uint8_t* CodeExtensionWord25(const CodeImage& image) { return ExtensionSection(image, 25, false, 1); }

uint32_t CodeRawAreaSize(const CodeImage& image) {
  const uint8_t* block = CodeRawAreaBlock(image);
  return block ? LoadU32(block) : 0u;
}

uint32_t CodeRawAreaUsed(const CodeImage& image) {
  const uint8_t* block = CodeRawAreaBlock(image);
  return block ? LoadU32(block + 4) : 0u;
}

RawAreaWalker::RawAreaWalker(const CodeImage& image) : image_(image) {
  uint32_t offset = 0;
  // Finished until proven otherwise: both early returns leave no records, but only the second one
  // is a fault.
  done_ = true;
  if (!ExtensionOffset(image, 9, true, &offset)) return;  // no raw area: no records
  const uint8_t* block = CodeRange(image, offset, 8);
  if (!block) {
    fault_ = CodeImageFault::kRawAreaBlockOutside;
    return;
  }
  // Kept for Next, which holds each record's target range against it.
  area_size_ = LoadU32(block);
  pos_ = uint64_t{offset} + 8;
  done_ = false;
}

bool RawAreaWalker::Next(RawAreaRecord* out) {
  if (done_) return false;
  done_ = true;
  const uint8_t* head = CodeRange(image_, pos_, 1);
  if (!head) {
    fault_ = CodeImageFault::kRawAreaRecordOverrun;
    return false;
  }
  // The length byte comes first, and 0 ends the list, so no record is empty.
  const uint32_t length = *head;
  if (length == 0) return false;
  // One length byte, a four-byte offset and the data: 3 data bytes make a record of 8.
  const uint8_t* record = CodeRange(image_, pos_, 5ull + length);
  if (!record) {
    fault_ = CodeImageFault::kRawAreaRecordOverrun;
    return false;
  }
  const uint32_t offset = LoadU32(record + 1);
  // This offset counts within the raw data area, not within the image. The sum is formed in 64
  // bits so that it cannot wrap: in an area of 100 bytes, offset 98 with length 3 reaches 101 and
  // is refused.
  if (uint64_t{offset} + length > area_size_) {
    fault_ = CodeImageFault::kRawAreaRecordOutsideArea;
    return false;
  }
  out->offset = offset;
  out->bytes = record + 5;
  out->length = length;
  pos_ += 5ull + length;
  done_ = false;
  return true;
}

// A count of 0 covers an absent word, a header outside the image and an empty section alike.
bool CodeHasStringTables(const CodeImage& image) { return ReadTableSection(image, 15).count != 0; }
uint32_t CodeStringTableCount(const CodeImage& image) { return ReadTableSection(image, 15).count; }
uint32_t CodeSignalTableCount(const CodeImage& image) { return ReadTableSection(image, 16).count; }
const uint8_t* CodeStringTable(const CodeImage& image, uint32_t i) { return TableOf(image, 15, i); }
const uint8_t* CodeSignalTable(const CodeImage& image, uint32_t i) { return TableOf(image, 16, i); }

InitParameterWalker::InitParameterWalker(const CodeImage& image) : image_(image) {
  uint32_t offset = 0;
  if (!ExtensionOffset(image, 22, false, &offset)) {
    done_ = true;  // no texts: every instance gets an empty one
    return;
  }
  // The offset is not checked here; the first Next reports one that lies outside.
  pos_ = offset;
}

bool InitParameterWalker::Next(std::string_view* text) {
  if (done_) return false;
  done_ = true;
  std::string_view t;
  // A text that does not end inside the image is a fault, as is a list whose closing empty text is
  // missing.
  if (!CodeTextAt(image_, pos_, &t)) {
    fault_ = CodeImageFault::kInitParametersUnterminated;
    return false;
  }
  // An empty text closes the list, so it cannot appear as an entry.
  if (t.empty()) return false;
  *text = t;
  // The extra one steps over the NUL: after a three-character text at 40, the next text starts at
  // 44.
  pos_ += t.size() + 1;
  done_ = false;
  return true;
}

}  // namespace velmora
