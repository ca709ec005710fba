#pragma once
// Runs the whole code image reader over one image and reads every byte that an
// accessor or walker hands out, so that AddressSanitizer sees any range the
// reader got wrong. Shared by the tests and the reader's fuzz target.
#include <cstdint>
#include <cstring>
#include <memory>
#include <ostream>
#include <string_view>
#include <vector>

#include "foundation/code_image.h"

namespace velmora {

// Faults print as their number and text in test failures.
inline std::ostream& operator<<(std::ostream& os, CodeImageFault fault) {
  return os << static_cast<unsigned>(fault) << " (" << CodeImageFaultText(fault) << ")";
}

}  // namespace velmora

namespace velmora::testing {

// An exactly-sized heap copy of (a prefix of) some bytes: a read one byte past
// the end is a heap overflow that AddressSanitizer reports.
class ExactImage {
 public:
  ExactImage(const uint8_t* bytes, size_t size) : bytes_(new uint8_t[size]), size_(static_cast<uint32_t>(size)) {
    if (size != 0) std::memcpy(bytes_.get(), bytes, size);
  }
  explicit ExactImage(const std::vector<uint8_t>& bytes) : ExactImage(bytes.data(), bytes.size()) {}
  ExactImage(const std::vector<uint8_t>& bytes, size_t prefix) : ExactImage(bytes.data(), prefix) {}
  CodeImage view() const { return CodeImage{bytes_.get(), size_}; }

 private:
  std::unique_ptr<uint8_t[]> bytes_;
  uint32_t size_;
};

namespace detail {

inline uint32_t Touch(const void* p, size_t n) {
  if (p == nullptr) return 0;
  const auto* b = static_cast<const uint8_t*>(p);
  uint32_t sum = 0;
  for (size_t i = 0; i < n; ++i) sum += b[i];
  return sum;
}

inline uint32_t Touch(std::string_view s) {
  // The reader promises a NUL right behind each text it gives.
  return Touch(s.data(), s.size() + (s.data() ? 1 : 0));
}

}  // namespace detail

// Returns a checksum of everything read, so the work cannot be optimised away.
inline uint32_t ExerciseCodeImage(const CodeImage& image) {
  using detail::Touch;
  uint32_t sum = 0;
  sum += static_cast<uint32_t>(CheckCodeImage(image));
  sum += CheckCodeSignature(image);
  sum += CodeCrcMatches(image) ? 1 : 0;
  sum += CodeTrailerCrc(image);
  for (uint32_t k = 0; k <= kCodeHeaderWordCount; ++k) sum += CodeHeaderWord(image, k);

  sum += Touch(CodeAppDescriptor(image), kAppDescriptorSize);
  char name[kAppNameSize];
  CodeAppName(image, name);
  sum += static_cast<uint32_t>(std::strlen(name));
  const char status_name[kAppNameSize] = "Demo";
  sum += IsSameApplication(image, status_name) ? 1 : 0;
  sum += CodeChangeKey(image) + CodeChangeKey2(image);

  sum += CodeProgramCount(image) + CodeProgramCapacity(image) + CodeCallDepth(image);
  sum += CodeMainProgramCount(image) + CodeCallStackSize(image);
  {
    ProgramDescriptorWalker w(image);
    ProgramDescriptor d;
    while (w.Next(&d)) sum += Touch(d.code, 1) + d.kind + d.word2;
    sum += static_cast<uint32_t>(w.fault());
  }
  {
    ProgramListWalker w(image);
    ProgramList l;
    while (w.Next(&l)) {
      sum += Touch(l.name) + Touch(l.indexes, 2ull * l.count + 2);
      for (uint32_t i = 0; i < l.count; ++i) sum += l.ProgramAt(i);
    }
    sum += static_cast<uint32_t>(w.fault());
  }
  {
    PointerPairWalker w(image);
    PointerPair p;
    while (w.Next(&p)) sum += p.type_code + p.index;
    sum += static_cast<uint32_t>(w.fault());
  }

  sum += Touch(CodeSizingSection(image), kSizingSectionSize);
  for (uint32_t g = 0; g < kCodeValueGroupCount; ++g) {
    const SizingGroup s = CodeSizingGroup(image, static_cast<CodeValueGroup>(g));
    sum += s.allocated + s.used + s.kept + s.timers;
    InitialValueWalker w(image, static_cast<CodeValueGroup>(g));
    InitialValue v;
    while (w.Next(&v)) sum += Touch(v.value, v.length) + v.index + v.U32() + static_cast<uint32_t>(v.U64());
    sum += static_cast<uint32_t>(w.fault());
  }
  uint64_t area = 0;
  sum += CodeLockTableSize(image) + CodeCount8Bit(image) + CodeCount16Bit(image) + CodeCount32Bit(image);
  sum += CodeCount64Bit(image) + CodeCountTime(image) + CodeCountString(image, &area) + static_cast<uint32_t>(area);
  sum += CodeCountString(image, nullptr);
  sum += CodeCountTimers(image) + CodeCountSfcSteps(image) + CodeCountTransitions(image);
  sum += CodeCountPointers(image) + CodeUsedPointers(image);
  {
    StringSizeWalker w(image);
    StringSize s;
    while (w.Next(&s)) sum += s.max_length;
    sum += static_cast<uint32_t>(w.fault());
  }
  sum += Touch(CodeInitialValueDirectory(image), kInitialValueDirectorySize);
  sum += Touch(CodeAuxTable(image), 1) + Touch(CodeRetainDescriptor(image), kRetainDescriptorSize);
  sum += CodeInitialOptionBits(image);

  sum += CodeCountFbInstances(image) + CodeFbInstanceDataSize(image) + CodeHighestUsedFbInstance(image);
  sum += Touch(CodeFbInstanceList(image), 4);
  {
    FbInstanceWalker w(image);
    FbInstanceEntry e;
    while (w.Next(&e)) sum += e.built_in + e.class_code + e.code_word;
    sum += static_cast<uint32_t>(w.fault());
  }
  uint32_t count = 0;
  const uint8_t* classes = CodeFbClassList(image, &count);
  sum += Touch(classes, 20ull * count);
  for (uint32_t i = 0; i < count; ++i) {
    const FbClassEntry e = FbClassAt(classes, i);
    sum +=
        static_cast<uint32_t>(e.class_code) + static_cast<uint32_t>(e.required) + Touch(e.name.data(), e.name.size());
  }
  sum += CodeCountCustomFunctions(image);
  const uint8_t* functions = CodeCustomFunctionList(image, &count);
  sum += Touch(functions, 20ull * count);
  for (uint32_t i = 0; i < count; ++i) {
    const CustomFunctionEntry e = CustomFunctionAt(functions, i);
    sum += e.reserved + Touch(e.name.data(), e.name.size());
  }
  sum += Touch(CodeLibraryList(image), 1) + Touch(CodeSymbolSection(image), kSymbolSectionHeaderSize);

  sum += CodeExtensionDirectoryLevel(image) + CodeExtensionLevel(image);
  for (uint32_t k = 0; k <= kCodeExtensionWordCount + 1; ++k) {
    uint32_t value = 0;
    sum += CodeExtensionWordPresent(image, k, &value) ? value : 0;
  }
  sum += CodeExtensionWord1(image);
  sum += Touch(CodeModbusMasterConfig(image), 1) + Touch(CodeExtensionWord3(image), 1);
  sum += Touch(CodePublicVariables(image), 1) + Touch(CodeIoConfig(image), 1);
  const uint8_t* producers = nullptr;
  const uint8_t* bound = nullptr;
  sum += CodeBindingConfig(image, &producers, &bound) ? 1 : 0;
  sum += Touch(producers, 1) + Touch(bound, 1);
  uint32_t word8 = 0;
  sum += CodeExtensionWord8(image, &word8) ? word8 : 0;
  sum += Touch(CodeRawAreaBlock(image), 8) + Touch(CodeTypeTexts(image), 1) + Touch(CodeExtensionWord11(image), 1);
  sum += CodeOptionWord12(image) + Touch(CodeRecipeTables(image), 1) + Touch(CodeLogTables(image), 1);
  sum += static_cast<uint32_t>(CodeHeapSize(image)) + Touch(CodeExtensionWord20(image), 1);
  sum += CodeOptionWord21(image) + (CodeSfcOption(image) ? 1 : 0);
  const char* parameters = CodeInitParameters(image);
  sum += Touch(parameters, std::strlen(parameters) + 1);
  for (uint32_t i = 0; i < 4; ++i) sum += CodeProducerWord(image, i);
  sum += CodeProducerWord(image, 0xFFFFFFFFu);
  sum += Touch(CodeExtensionWord25(image), 1);
  sum += CodeRawAreaSize(image) + CodeRawAreaUsed(image);
  {
    RawAreaWalker w(image);
    RawAreaRecord r;
    while (w.Next(&r)) sum += Touch(r.bytes, r.length) + r.offset;
    sum += static_cast<uint32_t>(w.fault());
  }
  sum += CodeHasStringTables(image) ? 1 : 0;
  const uint32_t string_tables = CodeStringTableCount(image);
  const uint32_t signal_tables = CodeSignalTableCount(image);
  // Bounded so that a lying count does not make the exercise itself slow.
  for (uint32_t i = 0; i <= string_tables + 1 && i < 300; ++i) sum += Touch(CodeStringTable(image, i), 1);
  for (uint32_t i = 0; i <= signal_tables + 1 && i < 300; ++i) sum += Touch(CodeSignalTable(image, i), 1);
  sum += Touch(CodeStringTable(image, 0xFFFFFFFFu), 1) + Touch(CodeSignalTable(image, 0xFFFFFFFFu), 1);
  {
    InitParameterWalker w(image);
    std::string_view t;
    while (w.Next(&t)) sum += Touch(t);
    sum += static_cast<uint32_t>(w.fault());
  }
  std::string_view text;
  for (uint64_t at : {uint64_t{0}, uint64_t{image.size} / 2, uint64_t{image.size}, uint64_t{1} << 40}) {
    CodeTextAt(image, at, &text);
    sum += Touch(text);
    sum += Touch(CodeRange(image, at, 4), CodeRange(image, at, 4) ? 4 : 0);
  }
  return sum;
}

// For an image that CheckCodeImage accepts: every walker ends at its
// terminator and every section the runtime reads is there.
inline bool ValidImageReadsCleanly(const CodeImage& image) {
  auto ends_cleanly = [](auto walker, auto record) {
    while (walker.Next(&record)) {
    }
    return walker.fault() == CodeImageFault::kNone;
  };
  // A ninth program list is the build's to refuse; the walker stops before it.
  auto lists_end_or_stop_at_limit = [](const CodeImage& image) {
    ProgramListWalker walker(image);
    ProgramList list;
    while (walker.Next(&list)) {
    }
    return walker.fault() == CodeImageFault::kNone || walker.fault() == CodeImageFault::kTooManyProgramLists;
  };
  bool ok = CheckCodeSignature(image) == kCodeSignatureOk && CodeAppDescriptor(image) != nullptr &&
            CodeSizingSection(image) != nullptr && CodeInitialValueDirectory(image) != nullptr &&
            CodeRetainDescriptor(image) != nullptr && CodeSymbolSection(image) != nullptr &&
            CodeFbInstanceList(image) != nullptr;
  uint32_t count = 0;
  ok = ok && CodeFbClassList(image, &count) != nullptr && CodeCustomFunctionList(image, &count) != nullptr;
  ok = ok && ends_cleanly(ProgramDescriptorWalker(image), ProgramDescriptor{}) &&
       lists_end_or_stop_at_limit(image) && ends_cleanly(PointerPairWalker(image), PointerPair{}) &&
       ends_cleanly(FbInstanceWalker(image), FbInstanceEntry{}) &&
       ends_cleanly(StringSizeWalker(image), StringSize{}) && ends_cleanly(RawAreaWalker(image), RawAreaRecord{}) &&
       ends_cleanly(InitParameterWalker(image), std::string_view{});
  for (uint32_t g = 0; g < kCodeValueGroupCount; ++g) {
    ok = ok && ends_cleanly(InitialValueWalker(image, static_cast<CodeValueGroup>(g)), InitialValue{});
  }
  for (uint32_t i = 1; i <= CodeStringTableCount(image) && i < 300; ++i) ok = ok && CodeStringTable(image, i);
  for (uint32_t i = 1; i <= CodeSignalTableCount(image) && i < 300; ++i) ok = ok && CodeSignalTable(image, i);
  return ok;
}

}  // namespace velmora::testing
