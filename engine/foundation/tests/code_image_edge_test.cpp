// The format's edge cases: signature checks, extension-word thresholds, call
// depth, program capacity, STRING record sizes, table indexes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "code_image_exercise.h"
#include "codeimage/code_image_builder.h"
#include "foundation/code_image.h"

namespace velmora {
namespace {

using testing::ExactImage;
using tools::CodeImageBuilder;
using tools::CodeImageLayout;
using tools::ValueTable;

// A built image with its layout, held in an exactly-sized buffer.
struct Built {
  // The members are initialised in declaration order, so layout must stay ahead of bytes: Build
  // fills it while bytes is being made, and a layout declared later would be initialised over
  // those results. For the same reason exact comes last, since it is made from bytes.
  explicit Built(const CodeImageBuilder& b) : bytes(b.Build(&layout)), exact(bytes) {}
  // Rewrites the extension level in place (the directory keeps its words).
  Built WithLevel(uint32_t level) const {
    // The level is patched in the copy, and exact is then made again because the copy constructor
    // took it from the bytes before the patch. The source keeps its own level, so a test can
    // compare several levels of one image.
    Built copy(*this);
    tools::PatchU32(copy.bytes, layout.extension_directory, level);
    copy.exact = ExactImage(copy.bytes);
    return copy;
  }
  // The view points into the buffer held by exact, so it is valid only while this Built lives. A
  // temporary, as in b.WithLevel(15).image(), lasts to the end of the full expression, which is
  // enough for a single check.
  CodeImage image() const { return exact.view(); }

  CodeImageLayout layout;
  std::vector<uint8_t> bytes;
  ExactImage exact;

 private:
  // Makes exact from the copy's own bytes, so that its views do not point into the source. Being
  // private, it serves WithLevel alone; callers receive the returned object without needing access
  // to it.
  Built(const Built& other) : layout(other.layout), bytes(other.bytes), exact(bytes) {}
};

struct SignatureCase {
  const char* what;
  uint32_t format;
  std::string signature;
  std::string version;
  // Compared with the results of both CheckCodeSignature and CheckCodeImage, so the signature
  // codes and the CodeImageFault values must keep the same numbers.
  uint16_t expected;
};

TEST(CodeSignature, Cases) {
  // Format rows turn on the low four bits: 0x11 leaves 1 and passes, 0x12 leaves 2 and fails.
  // Version rows turn on the leading "1.0": "1.09" and "1.0x" pass, while "1.10" differs at the
  // third character and "1." ends before it. The last two rows carry several faults at once and
  // fix the order of the tests: format, signature, version.
  const SignatureCase cases[] = {
      {"format 1", 0x1, "J8RTI", "1.00", kCodeSignatureOk},
      {"format 0x11 (number in the low nibble)", 0x11, "J8RTI", "1.00", kCodeSignatureOk},
      {"high bits not interpreted", 0xFFFFFFF1, "J8RTI", "1.00", kCodeSignatureOk},
      {"format 0x12", 0x12, "J8RTI", "1.00", kCodeSignatureFormat},
      {"format 0", 0x0, "J8RTI", "1.00", kCodeSignatureFormat},
      {"version 1.0x", 0x1, "J8RTI", "1.0x", kCodeSignatureOk},
      {"version 1.09", 0x1, "J8RTI", "1.09", kCodeSignatureOk},
      {"version 1.0", 0x1, "J8RTI", "1.0", kCodeSignatureOk},
      {"version 1.10", 0x1, "J8RTI", "1.10", kCodeSignatureVersion},
      {"version 2.00", 0x1, "J8RTI", "2.00", kCodeSignatureVersion},
      {"version 1.", 0x1, "J8RTI", "1.", kCodeSignatureVersion},
      {"empty version", 0x1, "J8RTI", "", kCodeSignatureVersion},
      {"signature longer", 0x1, "J8RTIX", "1.00", kCodeSignatureText},
      {"signature shorter", 0x1, "J8RT", "1.00", kCodeSignatureText},
      {"signature lower case", 0x1, "j8rti", "1.00", kCodeSignatureText},
      {"format tested first", 0x2, "XXXX", "2.00", kCodeSignatureFormat},
      {"signature before version", 0x1, "XXXX", "2.00", kCodeSignatureText},
  };
  for (const auto& c : cases) {
    const Built b(CodeImageBuilder().SetFormatWord(c.format).SetSignatureText(c.signature).SetVersionText(c.version));
    EXPECT_EQ(CheckCodeSignature(b.image()), c.expected) << c.what;
    EXPECT_EQ(static_cast<uint16_t>(CheckCodeImage(b.image())), c.expected) << c.what;
  }
}

TEST(CodeSignature, TooShortImages) {
  const std::vector<uint8_t> bytes = CodeImageBuilder().Build();
  // 67 bytes are still too few, whereas the complete header checked below gets past the length
  // test and fails on the signature text instead.
  for (size_t size : {size_t{0}, size_t{1}, size_t{4}, size_t{67}}) {
    const ExactImage cut(bytes, size);
    EXPECT_EQ(CheckCodeSignature(cut.view()), kCodeSignatureTooShort) << size;
    EXPECT_EQ(CheckCodeImage(cut.view()), CodeImageFault::kTooShort) << size;
  }
  // The whole header but no signature block behind it.
  const ExactImage header_only(bytes, kCodeHeaderSize);
  EXPECT_EQ(CheckCodeSignature(header_only.view()), kCodeSignatureText);
  // "J8RTI" present, the version text cut off.
  const ExactImage no_version(bytes, kCodeHeaderSize + 17);
  EXPECT_EQ(CheckCodeSignature(no_version.view()), kCodeSignatureVersion);
  // A plausible size does not make up for a null data pointer: the pointer has to be tested before
  // the first read.
  EXPECT_EQ(CheckCodeSignature(CodeImage{nullptr, 100}), kCodeSignatureTooShort);
}

// Word k is present from the level at which it was introduced, absent one
// level below, whatever its slot holds.
TEST(CodeExtensionWords, EachWordFromItsThreshold) {
  for (uint32_t k = 1; k <= kCodeExtensionWordCount; ++k) {
    const uint32_t threshold = CodeExtensionWordThreshold(k);
    // A threshold of 0 means that no level introduces the word, so there is no level to test it
    // at. The last line of this test lists such words.
    if (threshold == 0) continue;
    const uint32_t value = (k == 21) ? 1 : 4;  // an offset inside the image; bit 0 for the option word
    const Built at(CodeImageBuilder().SetExtensionLevel(threshold).SetExtensionWord(k, value));
    uint32_t read = 0;
    EXPECT_TRUE(CodeExtensionWordPresent(at.image(), k, &read)) << k;
    EXPECT_EQ(read, value) << k;
    const Built below = at.WithLevel(threshold - 1);
    EXPECT_FALSE(CodeExtensionWordPresent(below.image(), k, &read)) << k;
    // read still held the value from the successful call above, so the 0 shows that a failed call
    // clears its output and does not merely leave it alone.
    EXPECT_EQ(read, 0u) << k;
  }
  // Besides words inside the directory that no level introduces, such as 3, numbers outside it
  // like 0 and 1000 must also give 0, so a caller can pass any number without checking it first.
  for (uint32_t k : {0u, 3u, 17u, 23u, 26u, 1000u}) EXPECT_EQ(CodeExtensionWordThreshold(k), 0u) << k;
}

TEST(CodeExtensionWords, AccessorsFollowTheirThresholds) {
  struct AccessorCase {
    uint32_t word;
    bool (*present)(const CodeImage&);
  };
  // Each lambda turns its accessor's own way of saying "absent" into false: null for pointers, 0
  // for numbers. Word 19 compares with 1 because the capacity falls back to the highest program
  // index plus one, which is 1 for this image. Words 5 and 6 share one accessor that needs both,
  // so they have a test of their own.
  const AccessorCase cases[] = {
      {1, [](const CodeImage& i) { return CodeExtensionWord1(i) != 0; }},
      {2, [](const CodeImage& i) { return CodeModbusMasterConfig(i) != nullptr; }},
      {4, [](const CodeImage& i) { return CodePublicVariables(i) != nullptr; }},
      {7, [](const CodeImage& i) { return CodeIoConfig(i) != nullptr; }},
      {8,
       [](const CodeImage& i) {
         uint32_t v;
         return CodeExtensionWord8(i, &v);
       }},
      {9, [](const CodeImage& i) { return CodeRawAreaBlock(i) != nullptr; }},
      {10, [](const CodeImage& i) { return CodeTypeTexts(i) != nullptr; }},
      {11, [](const CodeImage& i) { return CodeExtensionWord11(i) != nullptr; }},
      {12, [](const CodeImage& i) { return CodeOptionWord12(i) != 0; }},
      {13, [](const CodeImage& i) { return CodeRecipeTables(i) != nullptr; }},
      {14, [](const CodeImage& i) { return CodeLogTables(i) != nullptr; }},
      {18, [](const CodeImage& i) { return CodeHeapSize(i) != 0; }},
      {19, [](const CodeImage& i) { return CodeProgramCapacity(i) != 1; }},
      {20, [](const CodeImage& i) { return CodeExtensionWord20(i) != nullptr; }},
      {21, [](const CodeImage& i) { return CodeOptionWord21(i) != 0; }},
      {24, [](const CodeImage& i) { return CodeProducerWord(i, 0) != 0; }},
      {25, [](const CodeImage& i) { return CodeExtensionWord25(i) != nullptr; }},
  };
  for (const auto& c : cases) {
    const uint32_t threshold = CodeExtensionWordThreshold(c.word);
    // Word 21 needs 1 here: at its first level its accessor lets only bit 0 through, so a 4 would
    // read as 0 and look absent.
    const Built at(CodeImageBuilder().SetExtensionLevel(threshold).SetExtensionWord(c.word, c.word == 21 ? 1 : 4));
    EXPECT_TRUE(c.present(at.image())) << c.word;
    // The slot keeps its non-zero value, so only the lowered level can make the accessor report
    // absence.
    EXPECT_FALSE(c.present(at.WithLevel(threshold - 1).image())) << c.word;
  }
  // Word 3 has no threshold, so even the highest defined level and a non-zero slot leave its
  // accessor null.
  EXPECT_EQ(CodeExtensionWord3(Built(CodeImageBuilder().SetExtensionLevel(25).SetExtensionWord(3, 4)).image()),
            nullptr);
}

TEST(CodeExtensionWords, Level13HasLogTablesButNoStringTables) {
  const Built b(CodeImageBuilder()
                    .SetExtensionLevel(14)
                    .SetExtensionSection(14, {'l', 'o', 'g', 0})
                    .AddStringTable({'s', 0})
                    .AddSignalTable({'g', 0}));
  EXPECT_TRUE(CodeHasStringTables(b.image()));
  EXPECT_NE(CodeStringTable(b.image(), 1), nullptr);
  EXPECT_NE(CodeSignalTable(b.image(), 1), nullptr);

  // Level 13 still covers word 14 but no longer word 15. The tables stay in the image, so the
  // look-ups below must go by the level and not by what they find there.
  const Built level13 = b.WithLevel(13);
  uint32_t slot = 0;
  EXPECT_FALSE(CodeExtensionWordPresent(level13.image(), 15, &slot));
  EXPECT_NE(b.layout.extension_words[15], 0u);  // the slot still holds an offset
  EXPECT_EQ(CodeLogTables(level13.image()), level13.image().data + b.layout.extension_words[14]);
  EXPECT_FALSE(CodeHasStringTables(level13.image()));
  EXPECT_EQ(CodeStringTable(level13.image(), 1), nullptr);
  EXPECT_EQ(CodeSignalTable(level13.image(), 1), nullptr);
  EXPECT_EQ(CheckCodeImage(level13.image()), CodeImageFault::kNone);
}

TEST(CodeExtensionWords, OptionWord21BitsByLevel) {
  struct Case {
    uint32_t level;
    uint32_t bits;
    bool sfc;
  };
  const Built b(CodeImageBuilder().SetExtensionLevel(20).SetExtensionWord(21, 0xFF));
  // The stored 0xFF is masked by level: nothing at 18, bit 0 at 19, bits 0 and 1 from 20, which
  // gives 3. Level 25 lets no further bits through. The SFC option appears together with bit 1.
  for (const Case c : {Case{18, 0, false}, Case{19, 1, false}, Case{20, 3, true}, Case{25, 3, true}}) {
    const Built at = b.WithLevel(c.level);
    EXPECT_EQ(CodeOptionWord21(at.image()), c.bits) << c.level;
    EXPECT_EQ(CodeSfcOption(at.image()), c.sfc) << c.level;
  }
}

TEST(CodeExtensionWords, Level16ReadsHeapButNotProgramCapacity) {
  const Built b(
      CodeImageBuilder().SetExtensionLevel(17).SetHighestProgramIndex(5).SetHeapSize(-1).SetProgramCapacityWord(12));
  EXPECT_EQ(CodeHeapSize(b.image()), -1);
  EXPECT_EQ(CodeProgramCapacity(b.image()), 12u);
  const Built level16 = b.WithLevel(16);
  EXPECT_EQ(CodeHeapSize(level16.image()), -1);
  // Without word 19 the capacity is the highest program index plus one, here 5 + 1 = 6. The heap
  // word is introduced one level earlier, so its -1 survives at level 16 and turns into 0 only at
  // 15.
  EXPECT_EQ(CodeProgramCapacity(level16.image()), 6u);
  EXPECT_EQ(CodeHeapSize(b.WithLevel(15).image()), 0);
}

TEST(CodeExtensionWords, ExtensionLevelValue) {
  const Built b(CodeImageBuilder().SetExtensionLevel(25));
  // The result is not the stored level but a value that rises in steps: 0 up to level 17, 16 for
  // levels 18 and 19, and 64 from 20 on. The pairs sit on both sides of each step.
  const std::pair<uint32_t, uint32_t> cases[] = {{0, 0}, {17, 0}, {18, 16}, {19, 16}, {20, 64}, {25, 64}};
  for (const auto& [level, value] : cases) EXPECT_EQ(CodeExtensionLevel(b.WithLevel(level).image()), value) << level;
}

TEST(CodeExtensionWords, HigherLevelAcceptedExtraWordsIgnored) {
  CodeImageLayout layout;
  const ExactImage image(CodeImageBuilder().SetExtensionLevel(40).SetExtensionWord(25, 4).Build(&layout));
  EXPECT_EQ(layout.extension_words_written, 40u);
  EXPECT_EQ(CheckCodeImage(image.view()), CodeImageFault::kNone);
  EXPECT_NE(CodeExtensionWord25(image.view()), nullptr);
  uint32_t v = 0;
  // The builder wrote 40 words, so word 26 does have a slot; it is refused because of its number,
  // not because the directory ends before it.
  EXPECT_FALSE(CodeExtensionWordPresent(image.view(), 26, &v));
}

TEST(CodeExtensionWords, ZeroMeansAbsentOnlyWhereSaid) {
  // Words 9 and 10 (and 5 with 6): 0 is "none". Words 2, 4, 7: 0 is offset 0.
  const Built b(CodeImageBuilder().SetExtensionLevel(8).SetExtensionWord(2, 0));
  EXPECT_EQ(CodeRawAreaBlock(b.image()), nullptr);
  EXPECT_EQ(CodeRawAreaSize(b.image()), 0u);
  EXPECT_EQ(CodeTypeTexts(b.image()), nullptr);
  // Null outputs are accepted here, where the caller asks only whether a binding exists.
  EXPECT_FALSE(CodeBindingConfig(b.image(), nullptr, nullptr));
  EXPECT_EQ(CodeModbusMasterConfig(b.image()), b.image().data);  // offset 0 taken at face value
  EXPECT_EQ(CheckCodeImage(b.image()), CodeImageFault::kNone);
}

TEST(CodeExtensionWords, BindingNeedsBothWords) {
  const Built both(CodeImageBuilder()
                       .SetExtensionLevel(4)
                       .SetExtensionSection(5, {1, 0, 0, 0})
                       .SetExtensionSection(6, {2, 0, 0, 0}));
  const uint8_t* producers = nullptr;
  const uint8_t* bound = nullptr;
  ASSERT_TRUE(CodeBindingConfig(both.image(), &producers, &bound));
  EXPECT_EQ(producers, both.image().data + both.layout.extension_words[5]);
  EXPECT_EQ(bound, both.image().data + both.layout.extension_words[6]);
  const Built one(CodeImageBuilder().SetExtensionLevel(4).SetExtensionSection(5, {1, 0, 0, 0}));
  // Word 6 is left at "none". Both pointers still hold the results of the successful call, so the
  // null checks show that a failed call resets them and never returns half a binding.
  EXPECT_FALSE(CodeBindingConfig(one.image(), &producers, &bound));
  EXPECT_EQ(producers, nullptr);
  EXPECT_EQ(bound, nullptr);
}

TEST(CodePrograms, CallDepthAndCallStack) {
  struct Case {
    uint16_t depth_word;
    int mains;
    int others;
    uint16_t depth;
    uint32_t stack;
  };
  // A depth word of 0 stands for the default of 16. The stack is the depth times the number of
  // kind 0 programs plus one: 16 x (2 + 1) = 48 and 4 x (3 + 1) = 16. With no such program one
  // depth remains, as in 1 x (0 + 1) = 1.
  const Case cases[] = {
      {0, 0, 0, 16, 16}, {0, 2, 1, 16, 48}, {4, 3, 0, 4, 16}, {4, 3, 2, 4, 16},  // only kind 0 counts
      {1, 0, 4, 1, 1},
  };
  for (const Case& c : cases) {
    CodeImageBuilder b;
    b.SetCallDepth(c.depth_word);
    for (int i = 0; i < c.mains; ++i) b.AddProgram({0xFF}, 0);
    // Cycles through kinds 1, 2 and 3, so that none of them is counted as a main program.
    for (int i = 0; i < c.others; ++i) b.AddProgram({0xFF}, static_cast<uint16_t>(1 + i % 3));
    const Built built(b);
    EXPECT_EQ(CodeCallDepth(built.image()), c.depth);
    EXPECT_EQ(CodeMainProgramCount(built.image()), static_cast<uint32_t>(c.mains));
    EXPECT_EQ(CodeCallStackSize(built.image()), c.stack);
  }
  // No u16 wrap: 0xFFFF x (1 + 1) is given whole.
  CodeImageBuilder deep;
  deep.SetCallDepth(0xFFFF).AddProgram({1});
  EXPECT_EQ(CodeCallStackSize(Built(deep).image()), 0x1FFFEu);
}

TEST(CodePrograms, ProgramCapacity) {
  struct Case {
    uint16_t highest;
    uint32_t level;
    uint16_t word19;
    uint32_t capacity;
  };
  // From level 17 on the capacity is the larger of word 19 and the highest index plus one: 3
  // cannot push it below 6, and 12 raises it to 12. At level 16 the same 12 is ignored. The last
  // row gives 0x10000, which needs more than 16 bits.
  const Case cases[] = {
      {5, 17, 3, 6}, {5, 17, 12, 12}, {5, 17, 6, 6}, {5, 16, 12, 6}, {0, 0, 0, 1}, {0xFFFF, 0, 0, 0x10000},
  };
  for (const Case& c : cases) {
    const Built b(
        CodeImageBuilder().SetHighestProgramIndex(c.highest).SetExtensionLevel(c.level).SetProgramCapacityWord(
            c.word19));
    EXPECT_EQ(CodeProgramCapacity(b.image()), c.capacity) << c.highest << " " << c.word19;
    // The program count does not follow word 19: it stays 6 in the row whose capacity is 12.
    EXPECT_EQ(CodeProgramCount(b.image()), uint32_t{c.highest} + 1);
  }
}

TEST(CodeInitialValues, StringRecordSizeFollowsLengthParity) {
  const Built b(CodeImageBuilder()
                    .AddInitialString(1, "abc")  // odd: 5 + 3 bytes
                    .AddInitialString(2, "ab")   // even: 4 + 2 bytes
                    .AddInitialString(3, "")     // 4 bytes
                    .AddInitialString(4, "z"));
  InitialValueWalker walker(b.image(), CodeValueGroup::kString);
  // One element more than there are records: the call that ends the walk is still handed &v[4],
  // which must exist.
  std::vector<InitialValue> v(5);
  int n = 0;
  while (walker.Next(&v[n])) ++n;
  ASSERT_EQ(n, 4);
  // Next also returns false when it stops at a fault, so the count alone would not prove that the
  // walk reached its regular end.
  EXPECT_EQ(walker.fault(), CodeImageFault::kNone);
  const uint8_t* first = b.image().data + b.layout.initial_values[5];
  // The characters start 3 bytes into a record, and its size is rounded up to an even number with
  // at least one byte after the text. The sizes 8, 6 and 4 therefore put the four texts at offsets
  // 3, 11, 17 and 21. A wrong size for one record would shift all those after it.
  EXPECT_EQ(v[0].value, first + 3);
  EXPECT_EQ(v[1].value, first + 8 + 3);
  EXPECT_EQ(v[2].value, first + 8 + 6 + 3);
  EXPECT_EQ(v[3].value, first + 8 + 6 + 4 + 3);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(v[1].value), v[1].length), "ab");
  EXPECT_EQ(v[2].length, 0u);
  EXPECT_EQ(v[3].index, 4u);
}

TEST(CodeSizing, StringAreaAndLockTable) {
  const Built b(CodeImageBuilder()
                    .AddStringSize(10)
                    .AddStringSize(1)
                    .SetStringAreaMinimum(100)
                    .SetSizing(ValueTable::k16Bit, 30, 0, 0)
                    .SetSizing(ValueTable::kString, 2, 2, 0));
  uint64_t area = 0;
  EXPECT_EQ(CodeCountString(b.image(), &area), 3u);
  EXPECT_EQ(area, 100u);  // the minimum is larger than 13 + 4
  // This is the 16-bit table's 30 plus one; the three STRING entries are not added to it.
  EXPECT_EQ(CodeLockTableSize(b.image()), 31u);

  const Built sum(CodeImageBuilder().AddStringSize(255).AddStringSize(255).SetStringAreaMinimum(10));
  CodeCountString(sum.image(), &area);
  // Each string takes its maximum length plus 3 bytes, so 2 x (255 + 3) = 516. This time the sum
  // exceeds the minimum and is used.
  EXPECT_EQ(area, 516u);
}

TEST(CodeTables, StringAndSignalTableIndexes) {
  const Built b(
      CodeImageBuilder().SetExtensionLevel(14).AddStringTable({'a', 0}).AddStringTable({'b', 0}).AddSignalTable(
          {'c', 0}));
  // Table numbers start at 1, so number n is entry n - 1 of the layout, and 0 finds nothing.
  // 0xFFFFFFFF is tried because adding to it in 32 bits would wrap to a small number. Strings and
  // signals are counted separately: number 2 exists only among the strings.
  EXPECT_EQ(CodeStringTable(b.image(), 0), nullptr);
  EXPECT_EQ(CodeStringTable(b.image(), 1), b.image().data + b.layout.string_tables[0]);
  EXPECT_EQ(CodeStringTable(b.image(), 2), b.image().data + b.layout.string_tables[1]);
  EXPECT_EQ(CodeStringTable(b.image(), 3), nullptr);
  EXPECT_EQ(CodeStringTable(b.image(), 0xFFFFFFFF), nullptr);
  EXPECT_EQ(CodeSignalTable(b.image(), 0), nullptr);
  EXPECT_NE(CodeSignalTable(b.image(), 1), nullptr);
  EXPECT_EQ(CodeSignalTable(b.image(), 2), nullptr);
  // A section with no tables holds no string tables.
  const Built none(CodeImageBuilder().SetExtensionLevel(14).SetExtensionSection(15, {0, 0, 0, 0}));
  EXPECT_FALSE(CodeHasStringTables(none.image()));
}

TEST(CodeAppDescriptor, NamesAndSameApplication) {
  const Built b(CodeImageBuilder().SetName("Mixer"));
  // The bytes behind the NUL must not take part in the comparison; comparing the whole array would
  // fail on them. "Mixer2" below covers the opposite case, where a matching beginning is not
  // enough.
  char status_name[kAppNameSize] = {'M', 'i', 'x', 'e', 'r', 0, 'j', 'u', 'n', 'k'};
  EXPECT_TRUE(IsSameApplication(b.image(), status_name));
  const char other[kAppNameSize] = "Mixer2";
  EXPECT_FALSE(IsSameApplication(b.image(), other));
  EXPECT_FALSE(IsSameApplication(b.image(), nullptr));

  // A name that fills all 16 bytes is cut to 15 characters when copied.
  const Built full(CodeImageBuilder().SetName("ABCDEFGHIJKLMNOP"));
  char name[kAppNameSize];
  ASSERT_TRUE(CodeAppName(full.image(), name));
  EXPECT_STREQ(name, "ABCDEFGHIJKLMNO");
}

TEST(CodeProgramLists, EightAllowedNineRefused) {
  CodeImageBuilder b;
  b.AddProgram({1});
  for (int i = 0; i < 8; ++i) b.AddProgramList("@@" + std::to_string(i), {1});
  EXPECT_EQ(CheckCodeImage(Built(b).image()), CodeImageFault::kNone);
  // Building does not use up the builder, so the ninth list is simply added to the eight already
  // checked.
  b.AddProgramList("@@9", {1});
  const Built nine(b);
  // Nine lists are sound structure; the walker stops and the build refuses them.
  EXPECT_EQ(CheckCodeImage(nine.image()), CodeImageFault::kNone);
  ProgramListWalker walker(nine.image());
  ProgramList list;
  int n = 0;
  while (walker.Next(&list)) ++n;
  EXPECT_EQ(n, 8);
  // The walker hands out the eight lists before it reports the ninth, so a caller must look at
  // fault() after the loop before relying on the lists it has received.
  EXPECT_EQ(walker.fault(), CodeImageFault::kTooManyProgramLists);
}

TEST(CodeRawArea, RecordsMustLieInsideTheArea) {
  // The record ends exactly at the limit, 56 + 8 = 64, which is allowed; starting at 57 it would
  // end at 65.
  const Built fits(
      CodeImageBuilder().SetExtensionLevel(7).SetRawArea(64, 64).AddRawInitial(56, std::vector<uint8_t>(8, 1)));
  EXPECT_EQ(CheckCodeImage(fits.image()), CodeImageFault::kNone);
  const Built over(
      CodeImageBuilder().SetExtensionLevel(7).SetRawArea(64, 64).AddRawInitial(57, std::vector<uint8_t>(8, 1)));
  EXPECT_EQ(CheckCodeImage(over.image()), CodeImageFault::kRawAreaRecordOutsideArea);
  // In 32 bits 0xFFFFFFFF + 2 wraps to 1, which would look like an end inside the area, so the
  // bounds test must not depend on a wrapped sum.
  const Built wrap(CodeImageBuilder().SetExtensionLevel(7).SetRawArea(64, 64).AddRawInitial(0xFFFFFFFF, {1, 2}));
  EXPECT_EQ(CheckCodeImage(wrap.image()), CodeImageFault::kRawAreaRecordOutsideArea);
}

}  // namespace
}  // namespace velmora
