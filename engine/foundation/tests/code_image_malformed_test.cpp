// Malformed images: truncated at every length, lying offsets and counts,
// lists that never end. Each must be refused with its own fault, and no
// accessor may read outside the image (the images live in exactly-sized heap
// blocks, so AddressSanitizer reports any overread).
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "code_image_exercise.h"
#include "codeimage/code_image_builder.h"
#include "codeimage/sample_images.h"
#include "foundation/code_image.h"

namespace velmora {
namespace {

using testing::ExactImage;
using testing::ExerciseCodeImage;
using tools::CodeImageLayout;
using Fault = CodeImageFault;

struct Demo {
  Demo() : bytes(tools::DemoApplication().Build(&layout)) {}
  CodeImageLayout layout;
  std::vector<uint8_t> bytes;
};

// Where the u32 that locates a section or list lies, from the builder's layout.
using Locator = std::function<uint32_t(const CodeImageLayout&)>;
Locator HeaderWord(uint32_t k) {
  return [k](const CodeImageLayout&) { return 4 * k; };
}
Locator InitialDir(uint32_t at) {
  return [at](const CodeImageLayout& l) { return l.initial_directory + at; };
}
Locator ExtensionWord(uint32_t k) {
  return [k](const CodeImageLayout& l) { return l.extension_directory + 4 * k; };
}

void ExpectRefused(const std::vector<uint8_t>& bytes, Fault expected, const std::string& what) {
  const ExactImage image(bytes);
  EXPECT_EQ(CheckCodeImage(image.view()), expected) << what << ": " << CodeImageFaultText(CheckCodeImage(image.view()));
  ExerciseCodeImage(image.view());
}

TEST(CodeImageMalformed, TruncatedAtEveryLength) {
  for (const auto& sample : tools::SampleImages()) {
    CodeImageLayout layout;
    const std::vector<uint8_t> bytes = sample.builder.Build(&layout);
    for (size_t size = 0; size < bytes.size(); ++size) {
      const ExactImage cut(bytes, size);
      const Fault fault = CheckCodeImage(cut.view());
      ASSERT_NE(fault, Fault::kNone) << sample.file_name << " cut to " << size;
      if (size < kCodeHeaderSize) {
        ASSERT_EQ(fault, Fault::kTooShort) << size;
      }
      ExerciseCodeImage(cut.view());

      // The same cut with its declared length made to match: the check must
      // then find what the cut really lost, and still read nothing outside.
      std::vector<uint8_t> fixed(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(size));
      tools::FixTotalLength(fixed);
      const ExactImage relabelled(fixed);
      const Fault after = CheckCodeImage(relabelled.view());
      if (size < layout.symbols + kSymbolSectionHeaderSize) {
        // The symbol section's header, the last thing before its records and
        // the trailer, no longer fits (the records are the symbol table's to check).
        EXPECT_NE(after, Fault::kNone) << sample.file_name << " cut to " << size;
      }
      ExerciseCodeImage(relabelled.view());
    }
  }
}

struct LieCase {
  const char* what;
  Locator where;
  uint32_t value;  // kPastEnd: the image size; kPastEndPlusOne: one more
  Fault expected;
};
constexpr uint32_t kPastEnd = 0xFFFFFFFEu;
constexpr uint32_t kPastEndPlusOne = 0xFFFFFFFDu;

TEST(CodeImageMalformed, LyingOffsets) {
  const LieCase cases[] = {
      {"signature block", HeaderWord(1), kPastEnd, Fault::kSignatureText},
      {"app descriptor", HeaderWord(2), 0xFFFFFFFFu, Fault::kAppDescriptorOutside},
      {"custom functions", HeaderWord(3), kPastEnd, Fault::kCustomFunctionsOutside},
      {"FB classes", HeaderWord(4), 0xFFFFFFFFu, Fault::kFbClassesOutside},
      {"program lists", HeaderWord(5), kPastEnd, Fault::kProgramListOverrun},
      {"pointer list", HeaderWord(6), 0xFFFFFFFFu, Fault::kPointerListUnterminated},
      {"FB instances", HeaderWord(7), kPastEnd, Fault::kFbInstancesOutside},
      {"sizing", HeaderWord(8), 0xFFFFFFFFu, Fault::kSizingOutside},
      {"initial values", HeaderWord(9), kPastEnd, Fault::kInitialValueDirectoryOutside},
      {"extension directory", HeaderWord(10), 0xFFFFFFFFu, Fault::kExtensionDirectoryOutside},
      {"library list (not read)", HeaderWord(11), 0xFFFFFFFFu, Fault::kNone},
      {"program count", HeaderWord(12), kPastEnd, Fault::kProgramCountOutside},
      {"reserved word 13", HeaderWord(13), 0xFFFFFFFFu, Fault::kNone},
      {"program descriptors", HeaderWord(14), 0xFFFFFFF0u, Fault::kProgramDescriptorsUnterminated},
      {"symbol section", HeaderWord(16), kPastEnd, Fault::kSymbolSectionOutside},
      {"8-bit values", InitialDir(0), kPastEnd, Fault::kInitial8BitOverrun},
      {"16-bit values", InitialDir(4), 0xFFFFFFFFu, Fault::kInitial16BitOverrun},
      {"32-bit values", InitialDir(8), kPastEnd, Fault::kInitial32BitOverrun},
      {"64-bit values", InitialDir(12), kPastEnd, Fault::kInitial64BitOverrun},
      {"TIME values", InitialDir(16), kPastEnd, Fault::kInitialTimeOverrun},
      {"STRING values", InitialDir(20), kPastEnd, Fault::kInitialStringOverrun},
      {"string sizes", InitialDir(24), kPastEnd, Fault::kStringSizeListUnterminated},
      {"aux table (not read)", InitialDir(28), 0xFFFFFFFFu, Fault::kNone},
      {"retain descriptor", InitialDir(36), kPastEnd, Fault::kRetainDescriptorOutside},
      {"Modbus config", ExtensionWord(2), kPastEnd, Fault::kExtensionSectionOutside},
      {"public variables", ExtensionWord(4), 0xFFFFFFFFu, Fault::kExtensionSectionOutside},
      {"remote producers", ExtensionWord(5), kPastEnd, Fault::kExtensionSectionOutside},
      {"I/O configuration", ExtensionWord(7), kPastEnd, Fault::kExtensionSectionOutside},
      {"raw-area block", ExtensionWord(9), kPastEnd, Fault::kRawAreaBlockOutside},
      {"type texts", ExtensionWord(10), kPastEnd, Fault::kExtensionSectionOutside},
      {"word 11 (not read)", ExtensionWord(11), kPastEnd, Fault::kNone},
      {"recipe tables", ExtensionWord(13), kPastEnd, Fault::kExtensionSectionOutside},
      {"log tables", ExtensionWord(14), kPastEnd, Fault::kExtensionSectionOutside},
      {"string tables", ExtensionWord(15), kPastEnd, Fault::kStringTablesOutside},
      {"signal tables", ExtensionWord(16), 0xFFFFFFFFu, Fault::kSignalTablesOutside},
      {"word 20 (not read)", ExtensionWord(20), kPastEnd, Fault::kNone},
      {"initial parameters", ExtensionWord(22), kPastEnd, Fault::kInitParametersUnterminated},
      {"producer words", ExtensionWord(24), kPastEnd, Fault::kExtensionSectionOutside},
      {"word 25 (not read)", ExtensionWord(25), kPastEnd, Fault::kNone},
      {"program 1 code", [](const CodeImageLayout& l) { return l.program_descriptors; }, kPastEnd,
       Fault::kProgramCodeOutside},
      {"total length + 1", [](const CodeImageLayout& l) { return l.app_descriptor + 28; }, kPastEndPlusOne,
       Fault::kTotalLength},
      {"total length - 1", [](const CodeImageLayout& l) { return l.app_descriptor + 28; }, 0xFFFFFFFFu,
       Fault::kTotalLength},
      {"total length 0", [](const CodeImageLayout& l) { return l.app_descriptor + 28; }, 0, Fault::kTotalLength},
  };
  for (const LieCase& c : cases) {
    Demo demo;
    const uint32_t at = c.where(demo.layout);
    const auto size = static_cast<uint32_t>(demo.bytes.size());
    const uint32_t value = c.value == kPastEnd ? size : c.value == kPastEndPlusOne ? size + 1 : c.value;
    tools::PatchU32(demo.bytes, at, value);
    tools::RestampCrc(demo.bytes);
    ExpectRefused(demo.bytes, c.expected, c.what);
  }
}

TEST(CodeImageMalformed, AccessorsGiveNullForSectionsOutside) {
  Demo demo;
  const uint32_t size = static_cast<uint32_t>(demo.bytes.size());
  tools::PatchU32(demo.bytes, 4 * 11, size);                                       // library list
  tools::PatchU32(demo.bytes, demo.layout.initial_directory + 28, size);           // aux table
  tools::PatchU32(demo.bytes, demo.layout.extension_directory + 4 * 7, size);      // I/O configuration
  tools::PatchU32(demo.bytes, demo.layout.extension_directory + 4 * 9, size - 4);  // raw block: 4 of its 8 bytes
  tools::PatchU32(demo.bytes, demo.layout.extension_directory + 4 * 24, size - 2);
  tools::PatchU32(demo.bytes, 4 * 16, size - 15);  // symbol header needs 16
  const ExactImage image(demo.bytes);
  EXPECT_EQ(CodeLibraryList(image.view()), nullptr);
  EXPECT_EQ(CodeAuxTable(image.view()), nullptr);
  EXPECT_EQ(CodeIoConfig(image.view()), nullptr);
  EXPECT_EQ(CodeRawAreaBlock(image.view()), nullptr);
  EXPECT_EQ(CodeRawAreaSize(image.view()), 0u);
  EXPECT_EQ(CodeProducerWord(image.view(), 0), 0u);
  EXPECT_EQ(CodeSymbolSection(image.view()), nullptr);
  EXPECT_NE(CodeSizingSection(image.view()), nullptr);
}

TEST(CodeImageMalformed, LyingCounts) {
  struct CountCase {
    const char* what;
    Locator where;  // a u16 count
    uint16_t value;
    Fault expected;
  };
  const CountCase cases[] = {
      {"custom functions", [](const CodeImageLayout& l) { return l.custom_functions + 2; }, 0xFFFF,
       Fault::kCustomFunctionsOutside},
      {"FB classes", [](const CodeImageLayout& l) { return l.fb_classes + 2; }, 0x8000, Fault::kFbClassesOutside},
      {"string tables", [](const CodeImageLayout& l) { return l.extension_words[15] + 2; }, 0xFFFF,
       Fault::kStringTablesOutside},
      {"signal tables", [](const CodeImageLayout& l) { return l.extension_words[16] + 2; }, 0xFFFF,
       Fault::kSignalTablesOutside},
      {"program list record size 2", [](const CodeImageLayout& l) { return l.program_lists[0]; }, 2,
       Fault::kProgramListOverrun},
      {"program list record size past the end", [](const CodeImageLayout& l) { return l.program_lists[0]; }, 0xFFFF,
       Fault::kProgramListOverrun},
      {"program list index list past its record", [](const CodeImageLayout& l) { return l.program_lists[0] + 2; }, 200,
       Fault::kProgramListOverrun},
  };
  for (const CountCase& c : cases) {
    Demo demo;
    tools::PatchU16(demo.bytes, c.where(demo.layout), c.value);
    ExpectRefused(demo.bytes, c.expected, c.what);
  }
  {
    Demo demo;  // a string-table slot pointing past the image
    tools::PatchU32(demo.bytes, demo.layout.extension_words[15] + 4, static_cast<uint32_t>(demo.bytes.size()));
    ExpectRefused(demo.bytes, Fault::kStringTablesOutside, "string table slot");
    EXPECT_EQ(CodeStringTable(ExactImage(demo.bytes).view(), 1), nullptr);
    EXPECT_NE(CodeStringTable(ExactImage(demo.bytes).view(), 2), nullptr);
  }
  {
    Demo demo;  // a program-list name without its NUL inside the record
    const uint32_t record = demo.layout.program_lists[0];
    const uint32_t size = demo.bytes[record] | (demo.bytes[record + 1] << 8);
    for (uint32_t i = 4; i < size; ++i) demo.bytes[record + i] = 'N';
    ExpectRefused(demo.bytes, Fault::kProgramListOverrun, "program list name");
  }
  {
    Demo demo;  // a raw-area record longer than the 64-byte area, still inside the image
    demo.bytes[demo.layout.raw_records] = 65;
    ExpectRefused(demo.bytes, Fault::kRawAreaRecordOutsideArea, "raw record length");
  }
}

// Lists and sections moved into a tail of bytes that runs to the image's end
// without the terminator or the room they need.
TEST(CodeImageMalformed, ListsThatNeverEnd) {
  struct TailCase {
    const char* what;
    Locator where;
    std::vector<uint8_t> prefix;
    std::vector<uint8_t> pattern;  // repeated after the prefix
    size_t length;                 // of the whole tail
    Fault expected;
  };
  const std::vector<uint8_t> ones{1};
  const TailCase cases[] = {
      {"signature without version", HeaderWord(1), {'J', '8', 'R', 'T', 'I', 0}, {0}, 10, Fault::kVersionText},
      {"app descriptor", HeaderWord(2), {}, {0}, kAppDescriptorSize - 1, Fault::kAppDescriptorOutside},
      {"custom-function entries", HeaderWord(3), {0, 0, 5, 0}, {0}, 4 + 20 * 5 - 1, Fault::kCustomFunctionsOutside},
      {"FB class entries", HeaderWord(4), {0, 0, 2, 0}, {0}, 4 + 20 * 2 - 1, Fault::kFbClassesOutside},
      {"program-list chain", HeaderWord(5), {}, ones, 64, Fault::kProgramListOverrun},
      {"pointer pairs", HeaderWord(6), {}, {2, 0, 1, 0}, 64, Fault::kPointerListUnterminated},
      {"FB instance section", HeaderWord(7), {}, {0}, 15, Fault::kFbInstancesOutside},
      {"FB instance entries", HeaderWord(7), {}, ones, 64, Fault::kFbInstanceListUnterminated},
      {"sizing section", HeaderWord(8), {}, {0}, kSizingSectionSize - 1, Fault::kSizingOutside},
      {"initial-value directory", HeaderWord(9), {}, {0}, 43, Fault::kInitialValueDirectoryOutside},
      {"extension directory words", HeaderWord(10), {25, 0, 0, 0}, {0}, 12, Fault::kExtensionDirectoryOutside},
      {"program count", HeaderWord(12), {}, {0}, 3, Fault::kProgramCountOutside},
      {"program descriptors", HeaderWord(14), {}, {4, 0, 0, 0}, 64, Fault::kProgramDescriptorsUnterminated},
      {"symbol section", HeaderWord(16), {}, {0}, 15, Fault::kSymbolSectionOutside},
      {"8-bit values", InitialDir(0), {}, ones, 63, Fault::kInitial8BitOverrun},
      {"16-bit values", InitialDir(4), {}, ones, 64, Fault::kInitial16BitOverrun},
      {"32-bit values", InitialDir(8), {}, ones, 61, Fault::kInitial32BitOverrun},
      {"64-bit values", InitialDir(12), {}, ones, 64, Fault::kInitial64BitOverrun},
      {"TIME values", InitialDir(16), {}, ones, 64, Fault::kInitialTimeOverrun},
      {"STRING values", InitialDir(20), {}, ones, 64, Fault::kInitialStringOverrun},
      {"STRING value longer than the tail",
       InitialDir(20),
       {1, 0, 200, 'a', 'b'},
       {'c'},
       40,
       Fault::kInitialStringOverrun},
      {"string sizes", InitialDir(24), {}, ones, 64, Fault::kStringSizeListUnterminated},
      {"retain descriptor", InitialDir(36), {}, {0}, kRetainDescriptorSize - 1, Fault::kRetainDescriptorOutside},
      {"raw-area block", ExtensionWord(9), {}, {0}, 7, Fault::kRawAreaBlockOutside},
      {"raw-area records",
       ExtensionWord(9),
       {0, 0, 0, 1, 0, 0, 0, 0},
       {1, 0, 0, 0, 0, 0x77},
       64,
       Fault::kRawAreaRecordOverrun},
      {"string-table slots", ExtensionWord(15), {0, 0, 3, 0}, {0}, 12, Fault::kStringTablesOutside},
      {"signal-table slots", ExtensionWord(16), {0, 0, 1, 0}, {0}, 7, Fault::kSignalTablesOutside},
      {"initial parameters", ExtensionWord(22), {}, {'A'}, 64, Fault::kInitParametersUnterminated},
  };
  for (const TailCase& c : cases) {
    Demo demo;
    // Drop the trailer, append the tail; the structure check needs no CRC.
    demo.bytes.resize(demo.bytes.size() - kCodeTrailerSize);
    const uint32_t tail = static_cast<uint32_t>(demo.bytes.size());
    demo.bytes.insert(demo.bytes.end(), c.prefix.begin(), c.prefix.end());
    while (demo.bytes.size() < tail + c.length)
      demo.bytes.push_back(c.pattern[(demo.bytes.size() - tail - c.prefix.size()) % c.pattern.size()]);
    tools::PatchU32(demo.bytes, demo.layout.app_descriptor + 28, static_cast<uint32_t>(demo.bytes.size()));
    tools::PatchU32(demo.bytes, c.where(demo.layout), tail);
    ExpectRefused(demo.bytes, c.expected, c.what);
  }
}

TEST(CodeImageMalformed, CrcCatchesChangedBytesTheStructureCheckCannot) {
  Demo demo;
  demo.bytes[demo.layout.program_code[0]] ^= 0x40;
  const ExactImage image(demo.bytes);
  EXPECT_EQ(CheckCodeImage(image.view()), Fault::kNone);
  EXPECT_FALSE(CodeCrcMatches(image.view()));
  EXPECT_FALSE(CodeCrcMatches(ExactImage(demo.bytes, 3).view()));
}

// A few thousand seeded byte changes of the demo image: whatever they hit,
// nothing reads outside.
TEST(CodeImageMalformed, RandomByteChangesReadNothingOutside) {
  const Demo demo;
  std::mt19937 rng(20240611);
  for (int round = 0; round < 3000; ++round) {
    std::vector<uint8_t> bytes = demo.bytes;
    const int changes = 1 + static_cast<int>(rng() % 4);
    for (int i = 0; i < changes; ++i) {
      // Half of the changes go to the header and the first sections, where
      // the offsets live.
      const size_t at = (rng() % 2) ? rng() % 256 : rng() % bytes.size();
      bytes[at % bytes.size()] = static_cast<uint8_t>(rng());
    }
    const ExactImage image(bytes);
    ExerciseCodeImage(image.view());
  }
}

TEST(CodeImageMalformed, FaultTextsAreDistinct) {
  std::vector<std::string> texts;
  for (uint16_t f = 0; f <= static_cast<uint16_t>(Fault::kSymbolSectionOutside); ++f) {
    texts.push_back(CodeImageFaultText(static_cast<Fault>(f)));
  }
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(std::adjacent_find(texts.begin(), texts.end()), texts.end());
}

}  // namespace
}  // namespace velmora
