/*
 * Serializes an in-memory description of a code image into little-endian bytes with a CRC trailer.
 * Setters only store values and pre-encoded records; nothing is laid out until Build, which is
 * const, starts from a fresh Writer and can run again after more setters. Build appends the
 * sections in a fixed order and records each start offset in the header array and the
 * CodeImageLayout. Offsets and lengths known only later are written as zeros and patched
 * afterwards. Total length comes next and the CRC last, because the checksum covers everything
 * before it. The free helpers patch finished images and leave the CRC alone unless it is
 * restamped.
 */
#include "codeimage/code_image_builder.h"

#include <algorithm>
#include <utility>

namespace velmora::tools {
namespace {

// The level at which each extension word was introduced (0: reserved word,
// never written).
constexpr uint32_t kWordLevel[26] = {
    0,                               //
    1,  2,  0,  4,  4,  4,  5,  6,   // words 1-8
    7,  8,  9,  10, 12, 13, 14, 14,  // words 9-16
    0,  16, 17, 18, 19, 22, 0,  24,  // words 17-24
    25,                              // word 25
};

// 17 words make 68 bytes, the same 68 that FixTotalLength tests for. CodeImageLayout::header must
// have the same element count, or the assignment at the end of Build does not compile.
constexpr size_t kHeaderWords = 17;

// Little-endian byte sink with offsets for back-patching.
class Writer {
 public:
  // The buffer starts with the image's first byte, so this is an absolute image offset that can be
  // stored directly in a header or directory word.
  uint32_t Here() const { return static_cast<uint32_t>(bytes_.size()); }
  void U8(uint8_t v) { bytes_.push_back(v); }
  void U16(uint16_t v) {
    U8(static_cast<uint8_t>(v));
    U8(static_cast<uint8_t>(v >> 8));
  }
  void U32(uint32_t v) {
    U16(static_cast<uint16_t>(v));
    U16(static_cast<uint16_t>(v >> 16));
  }
  void U64(uint64_t v) {
    U32(static_cast<uint32_t>(v));
    U32(static_cast<uint32_t>(v >> 32));
  }
  void Bytes(const std::vector<uint8_t>& b) { bytes_.insert(bytes_.end(), b.begin(), b.end()); }
  void Zeros(size_t n) { bytes_.insert(bytes_.end(), n, 0); }
  // A text in a fixed field: cut to the field, zero-filled.
  void Field(const std::string& text, size_t width) {
    // A text of 16 or more characters in a 16-byte field leaves no room for a NUL: "App" gives 3
    // characters and 13 zeros, 20 characters give the first 16 and no zero.
    const size_t n = std::min(text.size(), width);
    bytes_.insert(bytes_.end(), text.begin(), text.begin() + static_cast<std::ptrdiff_t>(n));
    Zeros(width - n);
  }
  // Alignment is relative to the image start and adds nothing when the size is already a multiple
  // of 4, so repeated calls are harmless.
  void Align4() {
    while (bytes_.size() % 4 != 0) U8(0);
  }
  // Patching reaches only bytes already appended, so a placeholder must be written first; an
  // offset past the end throws through at().
  void Put32(uint32_t at, uint32_t v) { PatchU32(bytes_, at, v); }
  void Put16(uint32_t at, uint16_t v) { PatchU16(bytes_, at, v); }
  // Gives a mutable reference so that Build can move the buffer out instead of copying it; the
  // Writer is not used after that.
  std::vector<uint8_t>& bytes() { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
};

// Stores the low `width` bytes of value, lowest first: 0x1234 with width 2 gives 34 12. Width may
// be at most 8. The bound is checked per byte, so a write that straddles the end changes the bytes
// before it and then throws std::out_of_range.
void Put(std::vector<uint8_t>& image, size_t at, uint64_t value, int width) {
  for (int i = 0; i < width; ++i) image.at(at + static_cast<size_t>(i)) = static_cast<uint8_t>(value >> (8 * i));
}

}  // namespace

CodeImageBuilder::CodeImageBuilder() = default;

// ---- setters ---------------------------------------------------------------

CodeImageBuilder& CodeImageBuilder::SetFormatWord(uint32_t word) { return format_word_ = word, *this; }
// The one-line setters use the comma operator: the assignment runs first, and the expression's
// result is *this.
CodeImageBuilder& CodeImageBuilder::SetSignatureText(std::string text) { return signature_ = std::move(text), *this; }
CodeImageBuilder& CodeImageBuilder::SetVersionText(std::string text) { return version_ = std::move(text), *this; }
CodeImageBuilder& CodeImageBuilder::SetCompatibilityStamp(uint32_t stamp) {
  return compatibility_stamp_ = stamp, *this;
}
CodeImageBuilder& CodeImageBuilder::SetHeaderWord13(uint32_t value) { return header_word13_ = value, *this; }

CodeImageBuilder& CodeImageBuilder::SetName(std::string name) { return name_ = std::move(name), *this; }
CodeImageBuilder& CodeImageBuilder::SetDescriptorWord16(uint32_t value) { return descriptor_word16_ = value, *this; }
CodeImageBuilder& CodeImageBuilder::SetCodeStamp(uint32_t stamp) { return code_stamp_ = stamp, *this; }
CodeImageBuilder& CodeImageBuilder::SetPeriodUs(uint32_t period) { return period_us_ = period, *this; }
CodeImageBuilder& CodeImageBuilder::SetStartStopped(uint16_t flag) { return start_stopped_ = flag, *this; }
CodeImageBuilder& CodeImageBuilder::SetDescriptorWord34(uint16_t value) { return descriptor_word34_ = value, *this; }
CodeImageBuilder& CodeImageBuilder::SetChangeKeys(uint32_t key, uint32_t key2) {
  change_key_ = key;
  change_key2_ = key2;
  return *this;
}

// The size after the push is the new program's index, so the first call gives 1. Indexes are 16
// bits wide, which limits an image to 65535 programs.
uint16_t CodeImageBuilder::AddProgram(std::vector<uint8_t> code, uint16_t kind, uint32_t word2) {
  programs_.push_back(Program{std::move(code), kind, word2});
  return static_cast<uint16_t>(programs_.size());
}
// Replaces only the number written in the program-count section. It adds no descriptors and is not
// compared with the programs added, so a test can make the two disagree.
CodeImageBuilder& CodeImageBuilder::SetHighestProgramIndex(uint16_t index) { return highest_program_ = index, *this; }
CodeImageBuilder& CodeImageBuilder::SetCallDepth(uint16_t depth) { return call_depth_ = depth, *this; }
CodeImageBuilder& CodeImageBuilder::AddProgramList(std::string name, std::vector<uint16_t> programs) {
  program_lists_.push_back(ProgramListDef{std::move(name), std::move(programs)});
  return *this;
}

CodeImageBuilder& CodeImageBuilder::AddPointer(uint16_t type_code, uint16_t index) {
  pointers_.push_back({type_code, index});
  return *this;
}

CodeImageBuilder& CodeImageBuilder::AddCustomFunction(std::string name, uint32_t reserved) {
  custom_functions_.emplace_back(reserved, std::move(name));
  return *this;
}
CodeImageBuilder& CodeImageBuilder::SetHighestCustomFunctionIndex(uint16_t index) {
  return highest_custom_function_ = index, *this;
}
CodeImageBuilder& CodeImageBuilder::AddFbClass(int16_t class_code, int16_t required, std::string name) {
  fb_classes_.push_back(FbClass{class_code, required, std::move(name)});
  return *this;
}
// The struct is filled in file order, built_in first, which differs from the parameter order. A
// class code of 0 is also the list's end mark, so real instances need a nonzero one.
CodeImageBuilder& CodeImageBuilder::AddFbInstance(uint16_t class_code, uint32_t code_word, uint16_t built_in) {
  fb_instances_.push_back(FbInstance{built_in, class_code, code_word});
  return *this;
}
CodeImageBuilder& CodeImageBuilder::SetFbInstanceIndexes(uint16_t highest, uint16_t highest_used) {
  fb_instance_indexes_ = std::array<uint16_t, 2>{highest, highest_used};
  return *this;
}
CodeImageBuilder& CodeImageBuilder::SetFbInstanceDataSize(uint32_t size) {
  return fb_instance_data_size_ = size, *this;
}

// Replaces the table's whole group, so all three numbers must be given again on a second call.
CodeImageBuilder& CodeImageBuilder::SetSizing(ValueTable table, uint16_t allocated, uint16_t used, uint16_t kept) {
  sizing_[static_cast<size_t>(table)] = SizingWords{allocated, used, kept};
  return *this;
}
CodeImageBuilder& CodeImageBuilder::SetTimers(uint16_t highest) { return timers_ = highest, *this; }
CodeImageBuilder& CodeImageBuilder::SetSfcSteps(uint16_t highest) { return sfc_steps_ = highest, *this; }
CodeImageBuilder& CodeImageBuilder::SetTransitions(uint16_t highest) { return transitions_ = highest, *this; }
CodeImageBuilder& CodeImageBuilder::SetPointerSizing(uint16_t allocated, uint16_t used) {
  pointers_allocated_ = allocated;
  pointers_used_ = used;
  return *this;
}
CodeImageBuilder& CodeImageBuilder::SetStringAreaMinimum(uint32_t bytes) { return string_area_minimum_ = bytes, *this; }

// Initial-value records as the directory's table describes them.
CodeImageBuilder& CodeImageBuilder::AddInitial8(uint16_t index, uint8_t value) {
  // resize zero-fills the new record, which supplies the reserved byte. Index 3 with value 7
  // becomes 03 00 07 00. The terminator that Build adds starts with index 0, so usable indexes
  // begin at 1.
  auto& r = initial_records_[0];
  r.resize(r.size() + 4);
  Put(r, r.size() - 4, index, 2);
  r[r.size() - 2] = value;  // one value byte, one reserved byte
  return *this;
}
CodeImageBuilder& CodeImageBuilder::AddInitial16(uint16_t index, uint16_t value) {
  auto& r = initial_records_[1];
  r.resize(r.size() + 4);
  Put(r, r.size() - 4, index, 2);
  Put(r, r.size() - 2, value, 2);
  return *this;
}
CodeImageBuilder& CodeImageBuilder::AddInitial32(uint16_t index, uint32_t value) {
  // The value sits at +4, not +2: bytes 2-3 are zero padding that keeps it on a 4-byte boundary.
  // The 64-bit and TIME records pad the same way.
  auto& r = initial_records_[2];
  r.resize(r.size() + 8);
  Put(r, r.size() - 8, index, 2);
  Put(r, r.size() - 4, value, 4);
  return *this;
}
CodeImageBuilder& CodeImageBuilder::AddInitial64(uint16_t index, uint64_t value) {
  auto& r = initial_records_[3];
  r.resize(r.size() + 12);
  Put(r, r.size() - 12, index, 2);
  Put(r, r.size() - 8, value, 8);
  return *this;
}
CodeImageBuilder& CodeImageBuilder::AddInitialTime(uint16_t index, uint32_t value) {
  auto& r = initial_records_[4];
  r.resize(r.size() + 8);
  Put(r, r.size() - 8, index, 2);
  Put(r, r.size() - 4, value, 4);
  return *this;
}
CodeImageBuilder& CodeImageBuilder::AddInitialString(uint16_t index, std::string text) {
  auto& r = initial_records_[5];
  // The length is stored in one byte, so longer texts are cut to 255 characters.
  const size_t length = std::min<size_t>(text.size(), 255);
  const size_t start = r.size();
  // {u16 index, u8 L, L characters, NUL, a pad byte when L is odd}
  r.resize(start + 4 + length + (length % 2), 0);
  // The zero fill above already supplied the NUL and the pad. "abc" takes 2 + 1 + 3 + 1 + 1 = 8
  // bytes and "ab" takes 6, so records stay even but not always a multiple of 4.
  Put(r, start, index, 2);
  r[start + 2] = static_cast<uint8_t>(length);
  std::copy(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(length),
            r.begin() + static_cast<std::ptrdiff_t>(start + 3));
  return *this;
}
CodeImageBuilder& CodeImageBuilder::AddStringSize(uint8_t max_length) {
  string_sizes_.push_back(max_length);
  return *this;
}
CodeImageBuilder& CodeImageBuilder::SetAuxTable(std::vector<uint8_t> bytes) {
  return aux_table_ = std::move(bytes), *this;
}

// Stored by ValueTable number. The file uses another order, which Build applies through
// kRetainOrder.
CodeImageBuilder& CodeImageBuilder::SetRetainRange(ValueTable table, uint16_t count, uint16_t first) {
  retain_ranges_[static_cast<size_t>(table)] = {count, first};
  return *this;
}
CodeImageBuilder& CodeImageBuilder::SetRetainSignature(uint32_t signature) {
  return retain_signature_ = signature, *this;
}
CodeImageBuilder& CodeImageBuilder::SetRetainRawBlock(uint32_t size, uint32_t offset) {
  retain_raw_size_ = size;
  retain_raw_offset_ = offset;
  return *this;
}
CodeImageBuilder& CodeImageBuilder::SetInitialOptionBits(uint32_t bits) { return initial_option_bits_ = bits, *this; }

CodeImageBuilder& CodeImageBuilder::SetExtensionLevel(uint32_t level) { return extension_level_ = level, *this; }
// An index outside 1-25 is ignored without an error. A value for a reserved word, or for one the
// level does not reach, is kept here but Build does not write it.
CodeImageBuilder& CodeImageBuilder::SetExtensionWord(uint32_t k, uint32_t value) {
  if (k >= 1 && k <= 25) extension_values_[k] = value;
  return *this;
}
// The map holds one section per word, so a second call replaces the first, and sections are laid
// down by ascending k whatever the order of calls.
CodeImageBuilder& CodeImageBuilder::SetExtensionSection(uint32_t k, std::vector<uint8_t> bytes) {
  if (k >= 1 && k <= 25) extension_sections_[k] = std::move(bytes);
  return *this;
}
CodeImageBuilder& CodeImageBuilder::SetRawArea(uint32_t allocated, uint32_t used) {
  raw_area_ = std::array<uint32_t, 2>{allocated, used};
  return *this;
}
// The record's length is one byte, hence the cut at 255. An empty vector would give length 0,
// which ends the list, so pass at least one byte. Records reach the image only if SetRawArea was
// called too.
CodeImageBuilder& CodeImageBuilder::AddRawInitial(uint32_t offset, std::vector<uint8_t> bytes) {
  if (bytes.size() > 255) bytes.resize(255);
  raw_initials_.push_back(RawInitial{offset, std::move(bytes)});
  return *this;
}
CodeImageBuilder& CodeImageBuilder::SetTypeTexts(std::vector<uint8_t> pool) {
  return SetExtensionSection(10, std::move(pool));
}
CodeImageBuilder& CodeImageBuilder::AddStringTable(std::vector<uint8_t> table) {
  string_tables_.push_back(std::move(table));
  return *this;
}
CodeImageBuilder& CodeImageBuilder::AddSignalTable(std::vector<uint8_t> table) {
  signal_tables_.push_back(std::move(table));
  return *this;
}
// The cast keeps the bit pattern, so a negative size is written as its two's complement: -1
// becomes 0xFFFFFFFF.
CodeImageBuilder& CodeImageBuilder::SetHeapSize(int32_t size) {
  return SetExtensionWord(18, static_cast<uint32_t>(size));
}
CodeImageBuilder& CodeImageBuilder::SetProgramCapacityWord(uint16_t capacity) { return SetExtensionWord(19, capacity); }
// Calling this with an empty vector still counts as set: Build then writes just the closing empty
// text instead of the default zeroed section.
CodeImageBuilder& CodeImageBuilder::SetInitParameters(std::vector<std::string> texts) {
  return init_parameters_ = std::move(texts), *this;
}
CodeImageBuilder& CodeImageBuilder::SetProducerWords(std::vector<uint32_t> words) {
  return producer_words_ = std::move(words), *this;
}

CodeImageBuilder& CodeImageBuilder::SetLibraryList(std::vector<uint8_t> bytes) {
  return library_list_ = std::move(bytes), *this;
}
CodeImageBuilder& CodeImageBuilder::SetSymbolSection(std::vector<uint8_t> bytes) {
  return symbols_ = std::move(bytes), *this;
}

// ---- Build -------------------------------------------------------------------

std::vector<uint8_t> CodeImageBuilder::Build(CodeImageLayout* layout_out) const {
  // Filled locally and handed over only at the end. The offset lists therefore start empty on each
  // Build, even when the caller passes the same layout again, and a throw leaves the caller's copy
  // as it was.
  CodeImageLayout layout;
  Writer w;
  std::array<uint32_t, kHeaderWords> header{};

  // Header first; its offsets are patched in as the sections are laid down.
  w.Zeros(4 * kHeaderWords);
  // Words 0, 13 and 15 hold plain values; the other fourteen are offsets set as their sections
  // begin.
  header[0] = format_word_;
  header[13] = header_word13_;
  header[15] = compatibility_stamp_;

  // Signature block: "J8RTI" at +0, version text at +16.
  header[1] = layout.signature = w.Here();
  w.Field(signature_, 16);
  w.Field(version_, 16);

  // Application descriptor (44 bytes); total length patched at the end.
  header[2] = layout.app_descriptor = w.Here();
  w.Field(name_, 16);
  w.U32(descriptor_word16_);
  w.U32(code_stamp_);
  w.U32(period_us_);
  // This is descriptor offset 28 (16 + 3 * 4), the position FixTotalLength also uses, so fields
  // before it cannot change size without changing that helper.
  const uint32_t total_length_at = w.Here();
  w.U32(0);
  w.U16(start_stopped_);
  w.U16(descriptor_word34_);
  w.U32(change_key_);
  w.U32(change_key2_);

  // Program-count section.
  header[12] = layout.program_count = w.Here();
  w.U16(highest_program_.value_or(static_cast<uint16_t>(programs_.size())));
  w.U16(call_depth_);

  // Program descriptors (12 bytes each, then a zero record); code follows.
  header[14] = layout.program_descriptors = w.Here();
  // Code starts after the whole descriptor table, so its offsets are unknown while descriptors are
  // written. The position of each first word is remembered and patched in the loop below.
  std::vector<uint32_t> code_offset_at;
  for (const Program& p : programs_) {
    code_offset_at.push_back(w.Here());
    w.U32(0);
    w.U32(p.word2);
    w.U16(p.kind);
    w.U16(0);
  }
  w.Zeros(12);
  for (size_t i = 0; i < programs_.size(); ++i) {
    w.Align4();
    // A program with empty code still gets an offset: the aligned position where the next piece
    // begins.
    layout.program_code.push_back(w.Here());
    w.Put32(code_offset_at[i], w.Here());
    w.Bytes(programs_[i].code);
  }
  w.Align4();

  // Program-list chain: {u16 size, u16 list offset, name NUL, u16 indexes, 0}.
  header[5] = w.Here();
  for (const ProgramListDef& list : program_lists_) {
    const uint32_t start = w.Here();
    layout.program_lists.push_back(start);
    // Placeholder for the two u16 fields, patched once the name and the list have been placed.
    w.U32(0);
    w.Bytes(std::vector<uint8_t>(list.name.begin(), list.name.end()));
    w.U8(0);
    while ((w.Here() - start) % 2 != 0) w.U8(0);
    // The list offset counts from the record's start, not the image's. For name "Main" and
    // programs 1 and 2, the head, name and NUL take 9 bytes, padded to 10, so the list is at 10;
    // with its closing 0 the record ends at 16.
    const uint32_t list_at = w.Here() - start;
    for (uint16_t index : list.programs) w.U16(index);
    w.U16(0);
    // Padding comes before the size is taken, so the size is the exact distance to the next
    // record. It must fit in 16 bits.
    w.Align4();
    w.Put16(start, static_cast<uint16_t>(w.Here() - start));
    w.Put16(start + 2, static_cast<uint16_t>(list_at));
  }
  // A record size of 0 ends the chain; with no lists, header word 5 points straight at it.
  w.U16(0);
  w.Align4();

  // Pointer-table list: {type, index} pairs, then an index of 0.
  header[6] = layout.pointer_list = w.Here();
  for (const auto& pair : pointers_) {
    w.U16(pair[0]);
    w.U16(pair[1]);
  }
  w.U32(0);

  // Custom functions: {u16 highest, u16 count, {u32, char[16]}...}.
  header[3] = layout.custom_functions = w.Here();
  // An override changes only the highest index. The count after it follows the entries really
  // written.
  w.U16(highest_custom_function_.value_or(static_cast<uint16_t>(custom_functions_.size())));
  w.U16(static_cast<uint16_t>(custom_functions_.size()));
  for (const auto& [reserved, name] : custom_functions_) {
    w.U32(reserved);
    w.Field(name, 16);
  }

  // FB classes: {u16 reserved, u16 count, {i16 code, i16 required, char[16]}...}.
  header[4] = layout.fb_classes = w.Here();
  w.U16(0);
  w.U16(static_cast<uint16_t>(fb_classes_.size()));
  for (const FbClass& c : fb_classes_) {
    w.U16(static_cast<uint16_t>(c.code));
    w.U16(static_cast<uint16_t>(c.required));
    w.Field(c.name, 16);
  }

  // FB instances: 16-byte head, then {u16 built-in, u16 class, u32 word}, class 0 ends.
  header[7] = layout.fb_instances = w.Here();
  // Without an override, both indexes equal the number of instances added.
  const auto n_instances = static_cast<uint16_t>(fb_instances_.size());
  const auto indexes = fb_instance_indexes_.value_or(std::array<uint16_t, 2>{n_instances, n_instances});
  w.U16(indexes[0]);
  w.U16(indexes[1]);
  w.Zeros(8);
  w.U32(fb_instance_data_size_);
  for (const FbInstance& i : fb_instances_) {
    w.U16(i.built_in);
    w.U16(i.class_code);
    w.U32(i.code_word);
  }
  w.Zeros(8);

  // SizingSection (96 bytes).
  header[8] = layout.sizing = w.Here();
  // Six groups of 12 bytes fill offsets 0-71. The timer number is the last u16 of the TIME group,
  // at 4 * 12 + 10 = 58.
  for (size_t g = 0; g < 6; ++g) {
    w.U16(sizing_[g].allocated);
    w.U16(sizing_[g].used);
    w.U16(sizing_[g].kept);
    w.U16(0);
    w.U16(0);
    w.U16(g == static_cast<size_t>(ValueTable::kTime) ? timers_ : 0);
  }
  w.U16(sfc_steps_);            // 72
  w.Zeros(6);                   // 74-79
  w.U16(pointers_allocated_);   // 80
  w.U16(pointers_used_);        // 82
  w.U16(transitions_);          // 84
  w.Zeros(6);                   // 86-91
  w.U32(string_area_minimum_);  // 92

  // Initial-value directory (11 words), then what it locates.
  const uint32_t dir = header[9] = layout.initial_directory = w.Here();
  // Directory bytes 0-23 locate the six lists, 24 the string sizes, 28 the auxiliary table, 36 the
  // retain descriptor, and 40 holds the option bits. Bytes 32-35 are not patched and stay zero.
  w.Zeros(44);
  w.Put32(dir + 40, initial_option_bits_);
  for (size_t g = 0; g < 6; ++g) {
    // A table without records still gets an offset, to its terminator, so none of the six list
    // words is zero.
    layout.initial_values[g] = w.Here();
    w.Put32(dir + static_cast<uint32_t>(4 * g), w.Here());
    w.Bytes(initial_records_[g]);
    // Terminator: a whole record of zeros (STRING: index 0, length 0, NUL, pad).
    static constexpr size_t kTerminator[6] = {4, 4, 8, 12, 8, 4};
    w.Zeros(kTerminator[g]);
    // Needed after STRING records, which can end on a 2-byte boundary: "ab" plus the terminator is
    // 6 + 4 = 10 bytes, padded to 12.
    w.Align4();
  }
  layout.string_sizes = w.Here();
  w.Put32(dir + 24, w.Here());
  w.Bytes(string_sizes_);
  // A 0 ends the list, so a maximum length of 0 given to AddStringSize would end it early.
  w.U8(0);
  w.Align4();
  layout.aux_table = w.Here();
  w.Put32(dir + 28, w.Here());
  w.Bytes(aux_table_);
  w.Align4();

  // Retain descriptor (100 bytes; 0-63 reserved).
  layout.retain = w.Here();
  w.Put32(dir + 36, w.Here());
  w.Zeros(64);
  // Byte order of the pairs: 8-bit, 32-bit, TIME, STRING, 16-bit, 64-bit.
  static constexpr ValueTable kRetainOrder[6] = {ValueTable::k8Bit,   ValueTable::k32Bit, ValueTable::kTime,
                                                 ValueTable::kString, ValueTable::k16Bit, ValueTable::k64Bit};
  for (ValueTable t : kRetainOrder) {
    // Four bytes per pair from offset 64: the 16-bit pair is fifth, so it sits at 80 although its
    // table number is 1. The three words after the pairs bring the size to 100.
    w.U16(retain_ranges_[static_cast<size_t>(t)][0]);
    w.U16(retain_ranges_[static_cast<size_t>(t)][1]);
  }
  w.U32(retain_signature_);
  w.U32(retain_raw_size_);
  w.U32(retain_raw_offset_);

  // Extension directory: level N, then the words it holds.
  const uint32_t level = extension_level_;
  // Becomes the highest word whose threshold the level reaches. Level 4 gives 6 words, with
  // reserved word 3 left zero among them; level 3 gives only 2.
  uint32_t words = 0;
  for (uint32_t k = 1; k <= 25; ++k) {
    if (kWordLevel[k] != 0 && level >= kWordLevel[k]) words = k;
  }
  // Levels above 25 have no table entries, so one word per level is reserved, up to 255. At level
  // 30, words 26-30 are present and zero.
  if (level > 25) words = std::min<uint32_t>(level, 255);
  const uint32_t ext = header[10] = layout.extension_directory = w.Here();
  layout.extension_level = level;
  layout.extension_words_written = words;
  w.U32(level);
  w.Zeros(4 * words);
  // The single test for whether a word is emitted. Sections skip their bytes when it fails, so
  // unreached words leave nothing behind in the image.
  auto written = [&](uint32_t k) { return k <= words && kWordLevel[k] != 0 && level >= kWordLevel[k]; };
  std::array<uint32_t, 26> values{};
  // Explicit values are loaded first; laying down a section replaces the value with its offset,
  // which is why a section wins over a value.
  for (uint32_t k = 1; k <= 25; ++k) values[k] = extension_values_[k].value_or(0);
  auto section = [&](uint32_t k, const std::vector<uint8_t>& bytes) {
    w.Align4();
    values[k] = w.Here();
    w.Bytes(bytes);
    w.Align4();
  };
  for (const auto& [k, bytes] : extension_sections_) {
    if (written(k)) section(k, bytes);
  }
  // Sections built below from their own setters.
  auto generated = [&](uint32_t k) {
    // Marks words that a later step fills from its own setter, so the loop below does not also
    // give them an unused zeroed section.
    return (k == 15 && !string_tables_.empty()) || (k == 16 && !signal_tables_.empty()) ||
           (k == 22 && init_parameters_.has_value()) || (k == 24 && producer_words_.has_value());
  };
  for (uint32_t k : {2u, 4u, 7u, 13u, 14u, 15u, 16u, 22u, 24u}) {
    // Tests whether a value was set, not whether it is nonzero, so SetExtensionWord(k, 0) keeps a
    // real 0 in the word.
    if (written(k) && !extension_values_[k] && !extension_sections_.count(k) && !generated(k)) {
      section(k, std::vector<uint8_t>(24, 0));
    }
  }
  if (raw_area_ && written(9)) {
    // Raw-area block: u32 allocated, u32 used, {u8 L, u32 offset, L bytes}..., L = 0 ends.
    w.Align4();
    values[9] = w.Here();
    w.U32((*raw_area_)[0]);
    w.U32((*raw_area_)[1]);
    layout.raw_records = w.Here();
    for (const RawInitial& r : raw_initials_) {
      // Records follow each other unaligned, 5 + L bytes each: two bytes for offset 8 give 02 08
      // 00 00 00 and then the two bytes.
      w.U8(static_cast<uint8_t>(r.bytes.size()));
      w.U32(r.offset);
      w.Bytes(r.bytes);
    }
    w.U8(0);
    w.Align4();
  }
  // String and signal table sections: {u16, u16 n, u32 offset of table i at 4i}, then the tables.
  auto tables = [&](uint32_t k, const std::vector<std::vector<uint8_t>>& list, std::vector<uint32_t>* offsets) {
    // Runs after the explicit sections, so when tables were added, the word points at them even if
    // SetExtensionSection also supplied bytes for it.
    if (list.empty() || !written(k)) return;
    w.Align4();
    const uint32_t start = values[k] = w.Here();
    w.U16(0);
    w.U16(static_cast<uint16_t>(list.size()));
    w.Zeros(4 * list.size());
    for (size_t i = 0; i < list.size(); ++i) {
      w.Align4();
      offsets->push_back(w.Here());
      // The 4-byte head shifts the entries: list[0] is table 1 and its offset goes at start + 4.
      // The stored offset is absolute, not relative to the section.
      w.Put32(start + static_cast<uint32_t>(4 * (i + 1)), w.Here());
      w.Bytes(list[i]);
    }
    w.Align4();
  };
  tables(15, string_tables_, &layout.string_tables);
  tables(16, signal_tables_, &layout.signal_tables);
  if (init_parameters_ && written(22)) {
    // NUL-terminated texts, one per instance, then an empty text.
    w.Align4();
    values[22] = w.Here();
    for (const std::string& t : *init_parameters_) {
      w.Bytes(std::vector<uint8_t>(t.begin(), t.end()));
      w.U8(0);
    }
    w.U8(0);
    w.Align4();
  }
  if (producer_words_ && written(24)) {
    w.Align4();
    values[24] = w.Here();
    for (uint32_t v : *producer_words_) w.U32(v);
  }
  // Done after all sections, when their offsets are final. Word k is at ext + 4k because the level
  // takes the first word; skipped words stay zero here and in the layout.
  for (uint32_t k = 1; k <= 25; ++k) {
    if (!written(k)) continue;
    w.Put32(ext + 4 * k, values[k]);
    layout.extension_words[k] = values[k];
  }

  // Library list and symbol section, as given.
  w.Align4();
  header[11] = layout.library_list = w.Here();
  w.Bytes(library_list_);
  w.Align4();
  header[16] = layout.symbols = w.Here();
  w.Bytes(symbols_);
  w.Align4();

  for (size_t k = 0; k < kHeaderWords; ++k) w.Put32(static_cast<uint32_t>(4 * k), header[k]);
  layout.header = header;

  // Total length (trailer included), then the CRC trailer.
  layout.size = w.Here() + 4;
  // The 4 added above count the trailer, which is not yet appended. The length must be patched
  // before the CRC is computed, since the checksum covers it.
  w.Put32(total_length_at, layout.size);
  w.U32(0);
  std::vector<uint8_t> image = std::move(w.bytes());
  RestampCrc(image);
  if (layout_out) *layout_out = std::move(layout);
  return image;
}

// ---- free helpers --------------------------------------------------------------

uint32_t BuilderCrc(const uint8_t* data, size_t length) {
  // The inner step is branch-free: 0 - (crc & 1) is all ones when the low bit is set and zero
  // otherwise, so the polynomial is applied only for a 1. A single byte FF turns the start value
  // into 0xFFFFFF00, and eight plain shifts give 0x00FFFFFF. Empty input returns 0xFFFFFFFF.
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < length; ++i) {
    crc ^= data[i];
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xA000A001u & (0u - (crc & 1u)));
  }
  return crc;
}

// These three throw std::out_of_range past the end and do not touch the CRC, so a patched image
// fails its checksum until RestampCrc runs.
void PatchU8(std::vector<uint8_t>& image, size_t at, uint8_t value) { Put(image, at, value, 1); }
void PatchU16(std::vector<uint8_t>& image, size_t at, uint16_t value) { Put(image, at, value, 2); }
void PatchU32(std::vector<uint8_t>& image, size_t at, uint32_t value) { Put(image, at, value, 4); }

// Goes from the highest byte down: 78 56 34 12 reads as 0x12345678. A read past the end throws.
uint32_t ReadU32(const std::vector<uint8_t>& image, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | image.at(at + static_cast<size_t>(i));
  return v;
}

void RestampCrc(std::vector<uint8_t>& image) {
  // Without room for a trailer the image is left unchanged.
  if (image.size() < 4) return;
  PatchU32(image, image.size() - 4, BuilderCrc(image.data(), image.size() - 4));
}

void FixTotalLength(std::vector<uint8_t>& image) {
  // Shorter images lack a full header, so they are left alone and their CRC is not restamped
  // either.
  if (image.size() < 68) return;
  const uint32_t descriptor = ReadU32(image, 8);
  // Header word 2, at byte 8, locates the descriptor, and the length field spans its bytes 28-31.
  // The 64-bit sum keeps a corrupt offset such as 0xFFFFFFF0 from wrapping to 16 and passing the
  // test.
  if (uint64_t{descriptor} + 32 <= image.size()) PatchU32(image, descriptor + 28, static_cast<uint32_t>(image.size()));
  // Runs even if the descriptor offset was out of range. It overwrites the image's last four
  // bytes, so a test that appends data must leave four spare bytes at the end.
  RestampCrc(image);
}

}  // namespace velmora::tools
