#pragma once
// Test support: writes code images section by section, as the workbench lays
// them out, with the CRC trailer. It is written from the format's tables and
// shares no code with the engine's reader (not even its CRC or byte-order
// helpers), so that a misreading in one shows up against the other.
//
// CodeImageBuilder().Build() is a minimal valid image: format 1, "J8RTI" /
// "1.00", application "App", no programs, every table of capacity 1, empty
// lists, extension level 0. Setters return the builder so calls chain.
// Broken images for tests: patch the built bytes (PatchU8/16/32) and, when the
// CRC should still match, RestampCrc.
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velmora::tools {

// The six value tables, in the order of the sizing groups and of the
// initial-value directory.
enum class ValueTable : uint32_t { k8Bit = 0, k16Bit = 1, k32Bit = 2, k64Bit = 3, kTime = 4, kString = 5 };

// Where Build put things, for tests that read or patch them.
struct CodeImageLayout {
  std::array<uint32_t, 17> header{};  // the 17 header words as written
  uint32_t signature = 0;
  uint32_t app_descriptor = 0;
  uint32_t program_count = 0;
  uint32_t program_descriptors = 0;
  std::vector<uint32_t> program_code;   // code offset of program 1, 2, ...
  std::vector<uint32_t> program_lists;  // offset of each chain record
  uint32_t pointer_list = 0;
  uint32_t custom_functions = 0;
  uint32_t fb_classes = 0;
  uint32_t fb_instances = 0;
  uint32_t sizing = 0;
  uint32_t initial_directory = 0;
  std::array<uint32_t, 6> initial_values{};  // list offset per ValueTable
  uint32_t string_sizes = 0;
  uint32_t aux_table = 0;
  uint32_t retain = 0;
  uint32_t extension_directory = 0;
  uint32_t extension_level = 0;
  uint32_t extension_words_written = 0;        // words after the level
  std::array<uint32_t, 26> extension_words{};  // word k as written (k = 1..25)
  uint32_t raw_records = 0;                    // first raw-area record
  std::vector<uint32_t> string_tables;         // offset of table 1, 2, ...
  std::vector<uint32_t> signal_tables;
  uint32_t library_list = 0;
  uint32_t symbols = 0;
  uint32_t size = 0;  // CRC trailer included
};

class CodeImageBuilder {
 public:
  CodeImageBuilder();

  // Header and signature block.
  CodeImageBuilder& SetFormatWord(uint32_t word);           // default 1
  CodeImageBuilder& SetSignatureText(std::string text);     // default "J8RTI" (at most 15 characters)
  CodeImageBuilder& SetVersionText(std::string text);       // default "1.00" (at most 15 characters)
  CodeImageBuilder& SetCompatibilityStamp(uint32_t stamp);  // header word 15
  CodeImageBuilder& SetHeaderWord13(uint32_t value);        // reserved

  // Application descriptor. The name fills the 16-byte field: 15 characters at
  // most for a valid image (16 leaves no NUL, for tests).
  CodeImageBuilder& SetName(std::string name);
  CodeImageBuilder& SetDescriptorWord16(uint32_t value);
  CodeImageBuilder& SetCodeStamp(uint32_t stamp);
  CodeImageBuilder& SetPeriodUs(uint32_t period);  // default 10000
  CodeImageBuilder& SetStartStopped(uint16_t flag);
  CodeImageBuilder& SetDescriptorWord34(uint16_t value);
  CodeImageBuilder& SetChangeKeys(uint32_t key, uint32_t key2);

  // Programs. AddProgram gives the program index (1, 2, ...). The highest
  // program index defaults to the number of programs added.
  uint16_t AddProgram(std::vector<uint8_t> code, uint16_t kind = 0, uint32_t word2 = 0);
  CodeImageBuilder& SetHighestProgramIndex(uint16_t index);
  CodeImageBuilder& SetCallDepth(uint16_t depth);  // 0 (the default) means 16 to the reader
  CodeImageBuilder& AddProgramList(std::string name, std::vector<uint16_t> programs);

  // Pointer-table list: pair n defines pointer-table entry n.
  CodeImageBuilder& AddPointer(uint16_t type_code, uint16_t index);

  // Custom functions and function blocks. The highest indexes default to the
  // number of entries added.
  CodeImageBuilder& AddCustomFunction(std::string name, uint32_t reserved = 0);
  CodeImageBuilder& SetHighestCustomFunctionIndex(uint16_t index);
  CodeImageBuilder& AddFbClass(int16_t class_code, int16_t required, std::string name);
  CodeImageBuilder& AddFbInstance(uint16_t class_code, uint32_t code_word, uint16_t built_in = 0);
  CodeImageBuilder& SetFbInstanceIndexes(uint16_t highest, uint16_t highest_used);
  CodeImageBuilder& SetFbInstanceDataSize(uint32_t size);

  // SizingSection.
  CodeImageBuilder& SetSizing(ValueTable table, uint16_t allocated, uint16_t used, uint16_t kept);
  CodeImageBuilder& SetTimers(uint16_t highest);
  CodeImageBuilder& SetSfcSteps(uint16_t highest);
  CodeImageBuilder& SetTransitions(uint16_t highest);
  CodeImageBuilder& SetPointerSizing(uint16_t allocated, uint16_t used);
  CodeImageBuilder& SetStringAreaMinimum(uint32_t bytes);

  // Initial values, in the order added.
  CodeImageBuilder& AddInitial8(uint16_t index, uint8_t value);
  CodeImageBuilder& AddInitial16(uint16_t index, uint16_t value);
  CodeImageBuilder& AddInitial32(uint16_t index, uint32_t value);
  CodeImageBuilder& AddInitial64(uint16_t index, uint64_t value);
  CodeImageBuilder& AddInitialTime(uint16_t index, uint32_t value);
  CodeImageBuilder& AddInitialString(uint16_t index, std::string text);  // at most 255 characters
  // The maximum length of the next STRING index (1, 2, ...).
  CodeImageBuilder& AddStringSize(uint8_t max_length);
  CodeImageBuilder& SetAuxTable(std::vector<uint8_t> bytes);  // default 4 zero bytes

  // Retain descriptor and option bits of the initial-value directory.
  CodeImageBuilder& SetRetainRange(ValueTable table, uint16_t count, uint16_t first);
  CodeImageBuilder& SetRetainSignature(uint32_t signature);
  CodeImageBuilder& SetRetainRawBlock(uint32_t size, uint32_t offset);
  CodeImageBuilder& SetInitialOptionBits(uint32_t bits);

  // Extension directory. Words whose threshold the level does not reach are
  // not written. A word given both a value and a section takes the section.
  // The section words that the runtime reads without a zero test (2, 4, 7,
  // 13, 14, 15, 16, 22, 24) point at an empty zeroed section when the level
  // includes them and they were given nothing, not even an explicit 0: an
  // empty list, no tables, an empty text.
  CodeImageBuilder& SetExtensionLevel(uint32_t level);
  CodeImageBuilder& SetExtensionWord(uint32_t k, uint32_t value);
  CodeImageBuilder& SetExtensionSection(uint32_t k, std::vector<uint8_t> bytes);
  CodeImageBuilder& SetRawArea(uint32_t allocated, uint32_t used);               // word 9
  CodeImageBuilder& AddRawInitial(uint32_t offset, std::vector<uint8_t> bytes);  // 1-255 bytes
  CodeImageBuilder& SetTypeTexts(std::vector<uint8_t> pool);                     // word 10
  CodeImageBuilder& AddStringTable(std::vector<uint8_t> table);                  // word 15
  CodeImageBuilder& AddSignalTable(std::vector<uint8_t> table);                  // word 16
  CodeImageBuilder& SetHeapSize(int32_t size);                                   // word 18
  CodeImageBuilder& SetProgramCapacityWord(uint16_t capacity);                   // word 19
  CodeImageBuilder& SetInitParameters(std::vector<std::string> texts);           // word 22
  CodeImageBuilder& SetProducerWords(std::vector<uint32_t> words);               // word 24

  // Sections the runtime hands on without reading (bytes as given).
  CodeImageBuilder& SetLibraryList(std::vector<uint8_t> bytes);    // default 4 zero bytes
  CodeImageBuilder& SetSymbolSection(std::vector<uint8_t> bytes);  // default 16 zero bytes (no symbols)

  std::vector<uint8_t> Build(CodeImageLayout* layout = nullptr) const;

 private:
  struct Program {
    std::vector<uint8_t> code;
    uint16_t kind;
    uint32_t word2;
  };
  struct ProgramListDef {
    std::string name;
    std::vector<uint16_t> programs;
  };
  struct FbClass {
    int16_t code;
    int16_t required;
    std::string name;
  };
  struct FbInstance {
    uint16_t built_in;
    uint16_t class_code;
    uint32_t code_word;
  };
  struct SizingWords {
    uint16_t allocated = 0, used = 0, kept = 0;
  };
  struct RawInitial {
    uint32_t offset;
    std::vector<uint8_t> bytes;
  };

  uint32_t format_word_ = 1;
  std::string signature_ = "J8RTI";
  std::string version_ = "1.00";
  uint32_t compatibility_stamp_ = 0;
  uint32_t header_word13_ = 0;

  std::string name_ = "App";
  uint32_t descriptor_word16_ = 0;
  uint32_t code_stamp_ = 0;
  uint32_t period_us_ = 10000;
  uint16_t start_stopped_ = 0;
  uint16_t descriptor_word34_ = 0;
  uint32_t change_key_ = 0;
  uint32_t change_key2_ = 0;

  std::vector<Program> programs_;
  std::optional<uint16_t> highest_program_;
  uint16_t call_depth_ = 0;
  std::vector<ProgramListDef> program_lists_;
  std::vector<std::array<uint16_t, 2>> pointers_;

  std::vector<std::pair<uint32_t, std::string>> custom_functions_;
  std::optional<uint16_t> highest_custom_function_;
  std::vector<FbClass> fb_classes_;
  std::vector<FbInstance> fb_instances_;
  std::optional<std::array<uint16_t, 2>> fb_instance_indexes_;
  uint32_t fb_instance_data_size_ = 0;

  std::array<SizingWords, 6> sizing_{};
  uint16_t timers_ = 0;
  uint16_t sfc_steps_ = 0;
  uint16_t transitions_ = 0;
  uint16_t pointers_allocated_ = 0;
  uint16_t pointers_used_ = 0;
  uint32_t string_area_minimum_ = 0;

  std::array<std::vector<uint8_t>, 6> initial_records_{};  // records without terminator
  std::vector<uint8_t> string_sizes_;
  std::vector<uint8_t> aux_table_ = std::vector<uint8_t>(4, 0);
  std::array<std::array<uint16_t, 2>, 6> retain_ranges_{};
  uint32_t retain_signature_ = 0;
  uint32_t retain_raw_size_ = 0;
  uint32_t retain_raw_offset_ = 0;
  uint32_t initial_option_bits_ = 0;

  uint32_t extension_level_ = 0;
  std::array<std::optional<uint32_t>, 26> extension_values_{};
  std::map<uint32_t, std::vector<uint8_t>> extension_sections_;
  std::optional<std::array<uint32_t, 2>> raw_area_;
  std::vector<RawInitial> raw_initials_;
  std::vector<std::vector<uint8_t>> string_tables_;
  std::vector<std::vector<uint8_t>> signal_tables_;
  std::optional<std::vector<std::string>> init_parameters_;
  std::optional<std::vector<uint32_t>> producer_words_;

  std::vector<uint8_t> library_list_ = std::vector<uint8_t>(4, 0);
  std::vector<uint8_t> symbols_ = std::vector<uint8_t>(16, 0);
};

// The code-file checksum, written here on its own: reflected polynomial
// 0xA000A001, start 0xFFFFFFFF, no final XOR.
uint32_t BuilderCrc(const uint8_t* data, size_t length);

// Little-endian patches of built bytes, for deliberately broken images.
void PatchU8(std::vector<uint8_t>& image, size_t at, uint8_t value);
void PatchU16(std::vector<uint8_t>& image, size_t at, uint16_t value);
void PatchU32(std::vector<uint8_t>& image, size_t at, uint32_t value);
// Reads back a little-endian u32 of built bytes.
uint32_t ReadU32(const std::vector<uint8_t>& image, size_t at);
// Writes the CRC trailer again over the bytes before it.
void RestampCrc(std::vector<uint8_t>& image);
// Sets the descriptor's total length to the image size and restamps the CRC,
// after a test grew or cut the image on purpose.
void FixTotalLength(std::vector<uint8_t>& image);

}  // namespace velmora::tools
