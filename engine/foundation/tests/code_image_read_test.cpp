// Builder-made images read back field by field.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <string>
#include <vector>

#include "code_image_exercise.h"
#include "codeimage/code_image_builder.h"
#include "codeimage/sample_images.h"
#include "foundation/byte_order.h"
#include "foundation/code_image.h"

namespace velmora {
namespace {

using testing::ExactImage;
using tools::CodeImageBuilder;
using tools::CodeImageLayout;
using tools::ValueTable;

std::string Str(const uint8_t* p) { return reinterpret_cast<const char*>(p); }

template <class Walker, class Record>
std::vector<Record> Collect(Walker walker) {
  std::vector<Record> out;
  Record r;
  while (walker.Next(&r)) out.push_back(r);
  EXPECT_EQ(walker.fault(), CodeImageFault::kNone);
  return out;
}

class DemoImage : public ::testing::Test {
 protected:
  DemoImage() : bytes_(tools::DemoApplication().Build(&layout_)), exact_(bytes_) {}
  CodeImage image() const { return exact_.view(); }

  CodeImageLayout layout_;
  std::vector<uint8_t> bytes_;
  ExactImage exact_;
};

TEST_F(DemoImage, IsValidWithMatchingCrc) {
  EXPECT_EQ(image().size, layout_.size);
  EXPECT_EQ(CheckCodeSignature(image()), kCodeSignatureOk);
  EXPECT_EQ(CheckCodeImage(image()), CodeImageFault::kNone);
  EXPECT_TRUE(CodeCrcMatches(image()));
  EXPECT_EQ(CodeTrailerCrc(image()), tools::BuilderCrc(bytes_.data(), bytes_.size() - 4));
  for (uint32_t k = 0; k < kCodeHeaderWordCount; ++k) EXPECT_EQ(CodeHeaderWord(image(), k), layout_.header[k]) << k;
}

TEST_F(DemoImage, ApplicationDescriptor) {
  const uint8_t* d = CodeAppDescriptor(image());
  ASSERT_EQ(d, image().data + layout_.app_descriptor);
  char name[kAppNameSize];
  ASSERT_TRUE(CodeAppName(image(), name));
  EXPECT_STREQ(name, "Demo");
  EXPECT_EQ(LoadU32(d + kAppDescWord16), 0x10u);
  EXPECT_EQ(LoadU32(d + kAppDescCodeStamp), 0x20240611u);
  EXPECT_EQ(LoadU32(d + kAppDescPeriod), 20000u);
  EXPECT_EQ(LoadU32(d + kAppDescTotalLength), layout_.size);
  EXPECT_EQ(LoadU16(d + kAppDescStartStopped), 0u);
  EXPECT_EQ(LoadU16(d + kAppDescWord34), 2u);
  EXPECT_EQ(CodeChangeKey(image()), 0x1111AAAAu);
  EXPECT_EQ(CodeChangeKey2(image()), 0x2222BBBBu);
  EXPECT_EQ(CodeHeaderWord(image(), kCodeWordCompatibilityStamp), 0x00010002u);
  char status_name[kAppNameSize] = "Demo";
  EXPECT_TRUE(IsSameApplication(image(), status_name));
  std::strcpy(status_name, "Demo2");
  EXPECT_FALSE(IsSameApplication(image(), status_name));
}

TEST_F(DemoImage, Programs) {
  EXPECT_EQ(CodeProgramCount(image()), 3u);     // highest index 2
  EXPECT_EQ(CodeProgramCapacity(image()), 8u);  // word 19 is larger
  EXPECT_EQ(CodeCallDepth(image()), 4u);
  EXPECT_EQ(CodeMainProgramCount(image()), 1u);
  EXPECT_EQ(CodeCallStackSize(image()), 8u);

  const auto programs = Collect<ProgramDescriptorWalker, ProgramDescriptor>(ProgramDescriptorWalker(image()));
  ASSERT_EQ(programs.size(), 2u);
  EXPECT_EQ(programs[0].index, 1u);
  EXPECT_EQ(programs[0].code_offset, layout_.program_code[0]);
  EXPECT_EQ(programs[0].code, image().data + layout_.program_code[0]);
  EXPECT_EQ(programs[0].code[0], 0x10);
  EXPECT_EQ(programs[0].word2, 0x100u);
  EXPECT_EQ(programs[0].kind, 0u);
  EXPECT_EQ(programs[1].index, 2u);
  EXPECT_EQ(programs[1].code[0], 0x30);
  EXPECT_EQ(programs[1].kind, 1u);

  const auto lists = Collect<ProgramListWalker, ProgramList>(ProgramListWalker(image()));
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_EQ(lists[0].number, 1u);
  EXPECT_EQ(lists[0].offset, layout_.program_lists[0]);
  EXPECT_EQ(lists[0].name, "@@B");
  ASSERT_EQ(lists[0].count, 1u);
  EXPECT_EQ(lists[0].ProgramAt(0), 1u);

  const auto pointers = Collect<PointerPairWalker, PointerPair>(PointerPairWalker(image()));
  ASSERT_EQ(pointers.size(), 2u);
  EXPECT_EQ(pointers[0].number, 1u);
  EXPECT_EQ(pointers[0].type_code, 2u);
  EXPECT_EQ(pointers[0].index, 1u);
  EXPECT_EQ(pointers[1].type_code, 5u);
}

TEST_F(DemoImage, BlocksAndCustomFunctions) {
  EXPECT_EQ(CodeCountCustomFunctions(image()), 2u);
  uint32_t count = 0;
  const uint8_t* functions = CodeCustomFunctionList(image(), &count);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(functions, image().data + layout_.custom_functions + 4);
  EXPECT_EQ(CustomFunctionAt(functions, 0).name, "SCALE");

  const uint8_t* classes = CodeFbClassList(image(), &count);
  ASSERT_EQ(count, 2u);
  const FbClassEntry ton = FbClassAt(classes, 0);
  EXPECT_EQ(ton.number, 1u);
  EXPECT_EQ(ton.class_code, 3);
  EXPECT_EQ(ton.required, 1);
  EXPECT_EQ(ton.name, "TON");
  EXPECT_EQ(FbClassAt(classes, 1).name, "CTU");
  EXPECT_EQ(FbClassAt(classes, 1).required, 0);

  EXPECT_EQ(CodeCountFbInstances(image()), 2u);
  EXPECT_EQ(CodeHighestUsedFbInstance(image()), 1u);
  EXPECT_EQ(CodeFbInstanceDataSize(image()), 64u);
  EXPECT_EQ(CodeFbInstanceList(image()), image().data + layout_.fb_instances + 16);
  const auto instances = Collect<FbInstanceWalker, FbInstanceEntry>(FbInstanceWalker(image()));
  ASSERT_EQ(instances.size(), 1u);
  EXPECT_EQ(instances[0].index, 1u);
  EXPECT_EQ(instances[0].built_in, 1u);
  EXPECT_EQ(instances[0].class_code, 3u);
  EXPECT_EQ(instances[0].code_word, 0x0300u);
}

TEST_F(DemoImage, Sizing) {
  EXPECT_EQ(CodeSizingSection(image()), image().data + layout_.sizing);
  EXPECT_EQ(CodeCount8Bit(image()), 21u);
  EXPECT_EQ(CodeCount16Bit(image()), 11u);
  EXPECT_EQ(CodeCount32Bit(image()), 11u);
  EXPECT_EQ(CodeCount64Bit(image()), 6u);
  EXPECT_EQ(CodeCountTime(image()), 7u);
  uint64_t area = 0;
  EXPECT_EQ(CodeCountString(image(), &area), 6u);
  EXPECT_EQ(area, (20u + 3) + (10u + 3));  // above the minimum of 16
  EXPECT_EQ(CodeLockTableSize(image()), 21u);
  EXPECT_EQ(CodeCountTimers(image()), 3u);
  EXPECT_EQ(CodeCountSfcSteps(image()), 4u);
  EXPECT_EQ(CodeCountTransitions(image()), 5u);
  EXPECT_EQ(CodeCountPointers(image()), 5u);
  EXPECT_EQ(CodeUsedPointers(image()), 2u);
  const SizingGroup g8 = CodeSizingGroup(image(), CodeValueGroup::k8Bit);
  EXPECT_EQ(g8.allocated, 20u);
  EXPECT_EQ(g8.used, 4u);
  EXPECT_EQ(g8.kept, 2u);
  EXPECT_EQ(CodeSizingGroup(image(), CodeValueGroup::kTime).timers, 2u);
  EXPECT_EQ(CodeSizingGroup(image(), CodeValueGroup::kString).kept, 1u);
}

TEST_F(DemoImage, InitialValues) {
  auto values = [&](CodeValueGroup g) {
    return Collect<InitialValueWalker, InitialValue>(InitialValueWalker(image(), g));
  };
  const auto v8 = values(CodeValueGroup::k8Bit);
  ASSERT_EQ(v8.size(), 2u);
  EXPECT_EQ(v8[0].index, 1u);
  EXPECT_EQ(v8[0].U32(), 1u);
  EXPECT_EQ(v8[1].index, 2u);
  EXPECT_EQ(v8[1].U32(), 0x7Fu);
  EXPECT_EQ(v8[1].value, image().data + layout_.initial_values[0] + 4 + 2);

  const auto v16 = values(CodeValueGroup::k16Bit);
  ASSERT_EQ(v16.size(), 1u);
  EXPECT_EQ(v16[0].U32(), 1000u);

  const auto v32 = values(CodeValueGroup::k32Bit);
  ASSERT_EQ(v32.size(), 2u);
  EXPECT_EQ(v32[0].U32(), 123456u);
  EXPECT_EQ(std::bit_cast<float>(v32[1].U32()), 1.5f);

  const auto v64 = values(CodeValueGroup::k64Bit);
  ASSERT_EQ(v64.size(), 1u);
  EXPECT_EQ(v64[0].length, 8u);
  EXPECT_EQ(v64[0].U64(), 0x0102030405060708ull);

  const auto time = values(CodeValueGroup::kTime);
  ASSERT_EQ(time.size(), 1u);
  EXPECT_EQ(time[0].U32(), 5000u);

  const auto strings = values(CodeValueGroup::kString);
  ASSERT_EQ(strings.size(), 2u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(strings[0].value), strings[0].length), "Hello");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(strings[1].value), strings[1].length), "Velm");
  EXPECT_EQ(strings[1].index, 2u);

  const auto sizes = Collect<StringSizeWalker, StringSize>(StringSizeWalker(image()));
  ASSERT_EQ(sizes.size(), 2u);
  EXPECT_EQ(sizes[0].index, 1u);
  EXPECT_EQ(sizes[0].max_length, 20u);
  EXPECT_EQ(sizes[1].max_length, 10u);

  EXPECT_EQ(CodeAuxTable(image()), image().data + layout_.aux_table);
  const uint8_t* retain = CodeRetainDescriptor(image());
  ASSERT_EQ(retain, image().data + layout_.retain);
  EXPECT_EQ(LoadU16(retain + kRetain8Bit), 2u);
  EXPECT_EQ(LoadU16(retain + kRetain8Bit + 2), 1u);
  EXPECT_EQ(LoadU32(retain + kRetainSignature), 0xC0DE0001u);
}

TEST_F(DemoImage, ExtensionWords) {
  EXPECT_EQ(CodeExtensionDirectoryLevel(image()), 25u);
  EXPECT_EQ(CodeExtensionLevel(image()), 64u);
  for (uint32_t k = 1; k <= 25; ++k) {
    uint32_t value = 0;
    const bool present = CodeExtensionWordPresent(image(), k, &value);
    EXPECT_EQ(present, CodeExtensionWordThreshold(k) != 0) << k;
    EXPECT_EQ(value, layout_.extension_words[k]) << k;
  }
  EXPECT_EQ(CodeExtensionWord1(image()), 0x4A38u);
  uint32_t word8 = 0;
  EXPECT_TRUE(CodeExtensionWord8(image(), &word8));
  EXPECT_EQ(word8, 77u);
  EXPECT_EQ(CodeExtensionWord3(image()), nullptr);
  EXPECT_EQ(CodeModbusMasterConfig(image()), image().data + layout_.extension_words[2]);
  EXPECT_EQ(CodeIoConfig(image()), image().data + layout_.extension_words[7]);
  EXPECT_FALSE(CodeBindingConfig(image(), nullptr, nullptr));  // words 5 and 6 are 0
  EXPECT_EQ(CodeOptionWord12(image()), 1u);
  EXPECT_EQ(CodeHeapSize(image()), 4096);
  EXPECT_EQ(CodeOptionWord21(image()), 3u);
  EXPECT_TRUE(CodeSfcOption(image()));
  EXPECT_STREQ(CodeInitParameters(image()), "P=1");
  EXPECT_EQ(CodeProducerWord(image(), 0), 7u);
  EXPECT_EQ(CodeProducerWord(image(), 1), 0u);  // past the one-word table: the library list's zeros
  EXPECT_EQ(Str(CodeTypeTexts(image())), "REAL[3]");

  EXPECT_EQ(CodeRawAreaSize(image()), 64u);
  EXPECT_EQ(CodeRawAreaUsed(image()), 16u);
  const auto raw = Collect<RawAreaWalker, RawAreaRecord>(RawAreaWalker(image()));
  ASSERT_EQ(raw.size(), 2u);
  EXPECT_EQ(raw[0].offset, 0u);
  EXPECT_EQ(raw[0].length, 4u);
  EXPECT_EQ(raw[0].bytes, image().data + layout_.raw_records + 5);
  EXPECT_EQ(raw[0].bytes[3], 4u);
  EXPECT_EQ(raw[1].offset, 8u);
  EXPECT_EQ(raw[1].bytes[2], 0xCCu);

  EXPECT_TRUE(CodeHasStringTables(image()));
  EXPECT_EQ(CodeStringTableCount(image()), 2u);
  EXPECT_EQ(CodeStringTable(image(), 1), image().data + layout_.string_tables[0]);
  EXPECT_EQ(Str(CodeStringTable(image(), 2)), "Start\tHalt");
  EXPECT_EQ(CodeSignalTableCount(image()), 1u);
  EXPECT_EQ(CodeSignalTable(image(), 1), image().data + layout_.signal_tables[0]);

  const auto texts = Collect<InitParameterWalker, std::string_view>(InitParameterWalker(image()));
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0], "P=1");
}

TEST(MinimalImage, DefaultsReadBack) {
  CodeImageLayout layout;
  const ExactImage exact(CodeImageBuilder().Build(&layout));
  const CodeImage image = exact.view();
  EXPECT_EQ(CheckCodeImage(image), CodeImageFault::kNone);
  EXPECT_TRUE(CodeCrcMatches(image));
  char name[kAppNameSize];
  CodeAppName(image, name);
  EXPECT_STREQ(name, "App");
  EXPECT_EQ(CodeProgramCount(image), 1u);
  EXPECT_EQ(CodeProgramCapacity(image), 1u);
  EXPECT_EQ(CodeCallDepth(image), 16u);
  EXPECT_EQ(CodeMainProgramCount(image), 0u);
  EXPECT_EQ(CodeCallStackSize(image), 16u);
  EXPECT_EQ(CodeLockTableSize(image), 1u);
  uint64_t area = 99;
  EXPECT_EQ(CodeCountString(image, &area), 1u);
  EXPECT_EQ(area, 0u);
  EXPECT_EQ(CodeExtensionDirectoryLevel(image), 0u);
  EXPECT_EQ(layout.extension_words_written, 0u);
  EXPECT_EQ(CodeExtensionWord1(image), 0u);
  EXPECT_EQ(CodeModbusMasterConfig(image), nullptr);
  EXPECT_EQ(CodeRawAreaBlock(image), nullptr);
  EXPECT_EQ(CodeHeapSize(image), 0);
  EXPECT_STREQ(CodeInitParameters(image), "");
  EXPECT_FALSE(CodeHasStringTables(image));
  uint32_t count = 7;
  EXPECT_NE(CodeFbClassList(image, &count), nullptr);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(CodeSymbolSection(image), image.data + layout.symbols);
  EXPECT_EQ(CodeLibraryList(image), image.data + layout.library_list);
}

// Every sample image that make_sample_images writes is valid and readable.
TEST(SampleImages, AllValid) {
  for (const auto& sample : tools::SampleImages()) {
    const ExactImage exact(sample.builder.Build());
    EXPECT_EQ(CheckCodeImage(exact.view()), CodeImageFault::kNone) << sample.file_name;
    EXPECT_TRUE(CodeCrcMatches(exact.view())) << sample.file_name;
    EXPECT_TRUE(testing::ValidImageReadsCleanly(exact.view())) << sample.file_name;
    testing::ExerciseCodeImage(exact.view());
  }
}

}  // namespace
}  // namespace velmora
