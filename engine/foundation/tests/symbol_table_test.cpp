/*
 * Builds code images with chosen symbol sections and checks the symbol table made from them inside
 * a VMDB block. A SymbolSectionWriter describes the records, MakeImage packs them into an image
 * and may damage them on the way, then SizeSymbolVmdb lays out the block and BuildSymbolTable
 * fills entries and hash chains. Entries refer to records, variables and each other by numbers
 * relative to the block or image, so the image must stay alive and be the one set in the VMDB
 * while names are looked up. The tests go from sizing, look-ups and descriptions through value
 * access and locks to damaged sections and rebuilding after an image change.
 */
#include "foundation/symbol_table.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "codeimage/code_image_builder.h"
#include "codeimage/symbol_section_writer.h"
#include "concat.h"
#include "foundation/byte_order.h"
#include "foundation/type_code.h"
#include "symbol_vmdb.h"

namespace velmora {
namespace {

using tools::CodeImageBuilder;
using tools::SymbolSectionWriter;
using tools::SymbolDesc;
using tools::TypeTextPool;
using tools::ValueTable;

SymbolDesc Var(uint16_t type, uint16_t index, std::string name = {}) {
  SymbolDesc s;
  s.type_code = type;
  s.index = index;
  // Without a text the optional name stays unset, which makes a record that has no name at all and
  // not one with an empty name.
  if (!name.empty()) s.name = std::move(name);
  return s;
}

// Every value table and the pointer table hold indexes 0-31; STRING 1 and 2
// hold 5 and 20 characters.
CodeImageBuilder SizedBuilder() {
  // Sizes are given as the highest index, not as a count: 31 makes 32 places, and index 32 is the
  // first outside, as the storage test uses.
  CodeImageBuilder b;
  for (ValueTable t : {ValueTable::k8Bit, ValueTable::k16Bit, ValueTable::k32Bit, ValueTable::k64Bit,
                       ValueTable::kTime, ValueTable::kString}) {
    b.SetSizing(t, 31, 31, 0);
  }
  b.AddStringSize(5).AddStringSize(20);
  b.SetPointerSizing(31, 31);
  return b;
}

struct Image {
  std::vector<uint8_t> bytes;
  tools::CodeImageLayout layout;
  std::vector<uint32_t> records;  // offsets from the section start
  // The view borrows the bytes, so the Image must outlive what reads through it. A temporary Image
  // serves within a single call, as in the tests of SymbolTableChanged, since it lives to the end
  // of the full expression.
  CodeImage view() const { return {bytes.data(), static_cast<uint32_t>(bytes.size())}; }
  uint32_t Record(size_t i) const { return layout.symbols + records[i]; }
};

// `patch` edits the section bytes before they go into the image.
Image MakeImage(const SymbolSectionWriter& symbols, CodeImageBuilder builder = SizedBuilder(),
                const std::function<void(std::vector<uint8_t>&, const std::vector<uint32_t>&)>& patch = {}) {
  Image image;
  // Bytes also reports where each record starts within the section, so a patch can damage a chosen
  // record without working out the lengths before it.
  std::vector<uint8_t> section = symbols.Bytes(&image.records);
  if (patch) patch(section, image.records);
  builder.SetSymbolSection(std::move(section));
  image.bytes = builder.Build(&image.layout);
  return image;
}

// Stores in the byte order of the image, whatever the host's is. There is no bounds check, so both
// bytes must lie inside the vector.
void Put16(std::vector<uint8_t>& v, size_t at, uint16_t value) { StoreU16(&v[at], value); }

class SymbolTableTest : public ::testing::Test {
 protected:
  void Load(const SymbolSectionWriter& symbols, CodeImageBuilder builder = SizedBuilder()) {
    // Kept in a member and not in a local, because the table goes on reading names and other
    // record data from these bytes after the build.
    image_ = MakeImage(symbols, std::move(builder));
    vmdb_ = SizeSymbolVmdb(image_.view());
    ASSERT_TRUE(vmdb_);
    ASSERT_EQ(BuildSymbolTable(vmdb_.get(), image_.view()), 0);
  }
  Vmdb* vmdb() const { return vmdb_.get(); }
  const char* Name(const SymbolEntry* e) const { return SymbolName(vmdb(), e); }
  template <class T>
  T& Value(const SymbolEntry* e) const {
    // Dereferences without a check, so use it just for entries known to have storage of at least
    // this size.
    return *static_cast<T*>(SymbolVariableData(vmdb(), e, sizeof(T)));
  }

  Image image_;
  VmdbPtr vmdb_;
};

// ---------------------------------------------------------------------------
// Sizing

TEST(SymbolTableSizing, SetsTablesFromTheSectionHeaderOrRefuses) {
  // The patches write words of the section header: at 0 the first-record word, at 4 the record
  // count, at 14 the marker. The last case claims 8 records against a capacity of 7. An entry has
  // 24 bytes, and 16 bytes of properties make it 40.
  struct Case {
    const char* what;
    bool properties;
    uint16_t capacity;
    std::function<void(std::vector<uint8_t>&)> patch;
    uint16_t result, element_size;
  } cases[] = {
      {"properties give 40-byte entries", true, 100, {}, 0, 40},
      {"plain entries are 24 bytes", false, 7, {}, 0, 24},
      {"first-record word 0: no section", false, 7, [](auto& s) { Put16(s, 0, 0); }, 1, 0},
      {"marker not 0x8000: no section", false, 7, [](auto& s) { Put16(s, 14, 0x8001); }, 1, 0},
      {"more records than capacity", false, 7, [](auto& s) { Put16(s, 4, 8); }, 1, 0},
  };
  for (const Case& c : cases) {
    SymbolSectionWriter w;
    w.SetProperties(c.properties).SetCapacity(c.capacity).Add(Var(kTypeDint, 1)).Add(Var(kTypeDint, 2));
    const Image image = MakeImage(w, SizedBuilder(), [&](auto& s, auto&) {
      if (c.patch) c.patch(s);
    });
    // Zeroed, so that an element size still 0 shows that a refused section has set nothing.
    VmdbTable dir[kVmdbTableCount]{};
    EXPECT_EQ(SymbolTableSize(dir, image.view()), c.result) << c.what;
    const VmdbTable& t24 = dir[kTableSymbols];
    const VmdbTable& t25 = dir[kTableSymbolBuckets];
    if (c.result != 0) {
      EXPECT_EQ(t24.element_size, 0) << c.what << ": nothing set";
      continue;
    }
    EXPECT_EQ(t24.element_size, c.element_size) << c.what;
    EXPECT_EQ(t24.capacity, c.capacity) << c.what;
    // The used count comes from the two records in the section and not from the capacity, which
    // may leave room for later symbols.
    EXPECT_EQ(t24.used, 2) << c.what;
    EXPECT_EQ(t24.keep_from, 2) << c.what;
    EXPECT_EQ(t25.element_size, 4);
    // The number of buckets is the same for both accepted capacities, 100 and 7, so growing the
    // symbol table does not change the bucket table.
    EXPECT_EQ(t25.capacity, 49);
    EXPECT_EQ(t25.used, 49);
    EXPECT_EQ(t25.keep_from, 49);
  }
}

TEST(SymbolTableSizing, ChangedComparesEntrySizeAndCapacityOnly) {
  SymbolSectionWriter base;
  base.SetCapacity(10).Add(Var(kTypeDint, 1, "A"));
  const Image image = MakeImage(base);
  VmdbPtr vmdb = SizeSymbolVmdb(image.view());
  ASSERT_TRUE(vmdb);

  // Record count, names and signature differ here, but capacity and entry size do not. Such an
  // image fits the existing block, so the answer is 0 and a rebuild in place is enough.
  SymbolSectionWriter more_records = base;
  more_records.Add(Var(kTypeDint, 2, "B")).SetSignature(77);
  SymbolSectionWriter other_capacity = base;
  other_capacity.SetCapacity(11);
  SymbolSectionWriter with_properties = base;
  with_properties.SetProperties(true);

  EXPECT_EQ(SymbolTableChanged(vmdb.get(), MakeImage(more_records).view()), 0);
  EXPECT_EQ(SymbolTableChanged(vmdb.get(), MakeImage(other_capacity).view()), 1);
  EXPECT_EQ(SymbolTableChanged(vmdb.get(), MakeImage(with_properties).view()), 1);
  const Image no_section = MakeImage(base, SizedBuilder(), [](auto& s, auto&) { Put16(s, 14, 0); });
  EXPECT_EQ(SymbolTableChanged(vmdb.get(), no_section.view()), 0) << "an image without symbols changes nothing";
}

// ---------------------------------------------------------------------------
// Look-ups

TEST_F(SymbolTableTest, LookupsFollowTheChains) {
  SymbolSectionWriter w;
  // A key gets into the key chains just when its record carries the index flag. The second symbol
  // below has a key without that flag: it can be read from the entry but not searched for.
  SymbolDesc keyed = Var(kTypeDint, 19, "Keyed");
  keyed.key = 0x1234;
  keyed.key_indexed = true;
  SymbolDesc unindexed_key = Var(kTypeDint, 20, "Unindexed");
  unindexed_key.key = 0x4321;
  w.Add(Var(kTypeDint, 7, "Motor_1"))   // 0
      .Add(Var(kTypeSint, 3, "Small"))   // 1: shares index bucket 3 with 19
      .Add(keyed)                        // 2
      .Add(unindexed_key)                // 3
      .Add(Var(kTypeDint | kTypeByPointer, 5, "ByPointer"))  // 4
      .Add(Var(kTypeDint, 5, "Plain5"))                      // 5
      .Add(Var(kTypeReal, 8, "MOTOR_1"))                     // 6: the same name, later
      .Add(Var(kTypeInt, 9));                                // 7: no name
  Load(w);

  EXPECT_EQ(SymbolCount(vmdb()), 8);
  // Of two records with one name the later answers, so "Motor_1" gives position 6 and not 0. An
  // index query matches the storage type and not the exact code: USINT finds a SINT, UDINT a DINT,
  // but REAL does not match DINT although both have four bytes. 0x82 is the code of DINT, 2, with
  // the by-pointer flag 0x80.
  struct {
    const char* what;
    SymbolEntry* found;
    uint16_t position;  // 0xFFFF: none
  } cases[] = {
      {"later record of a shared name", FindSymbolByName(vmdb(), "Motor_1"), 6},
      {"names are case-blind", FindSymbolByName(vmdb(), "motor_1"), 6},
      {"name in a shared bucket", FindSymbolByName(vmdb(), "Small"), 1},
      {"unknown name", FindSymbolByName(vmdb(), "Nobody"), 0xFFFF},
      {"USINT query finds SINT twin", FindSymbolByIndex(vmdb(), kTypeUsint, 3), 1},
      {"index bucket collision", FindSymbolByIndex(vmdb(), kTypeUdint, 19), 2},
      {"by-pointer code finds only the pointer variable", FindSymbolByIndex(vmdb(), 0x82, 5), 4},
      {"plain code skips the pointer variable", FindSymbolByIndex(vmdb(), kTypeDint, 5), 5},
      {"REAL is no twin of DINT", FindSymbolByIndex(vmdb(), kTypeReal, 7), 0xFFFF},
      {"unnamed record by index", FindSymbolByIndex(vmdb(), kTypeUint, 9), 7},
      {"indexed key", FindSymbolByKey(vmdb(), 0x1234), 2},
      {"key without flag 0x0002 is not indexed", FindSymbolByKey(vmdb(), 0x4321), 0xFFFF},
  };
  for (const auto& c : cases) {
    // SymbolAt gives the entry to compare with; pointer equality proves that the very record was
    // found and not a similar one.
    SymbolEntry* expected = c.position == 0xFFFF ? nullptr : SymbolAt(vmdb(), c.position);
    EXPECT_EQ(c.found, expected) << c.what;
  }
  EXPECT_EQ(SymbolKey(vmdb(), SymbolAt(vmdb(), 3)), 0x4321) << "the key is stored even when not indexed";
  EXPECT_EQ(Name(SymbolAt(vmdb(), 7)), nullptr);
  EXPECT_EQ(FindSymbolByName(vmdb(), nullptr), nullptr);
}

TEST_F(SymbolTableTest, IterationAndAddressLookup) {
  SymbolSectionWriter w;
  w.Add(Var(kTypeDint, 4, "First")).Add(Var(kTypeUdint, 4, "Twin")).Add(Var(kTypeLreal, 2, "Last"));
  Load(w);

  // Starts at a position that does not exist, to show that FirstSymbol sets it and does not
  // continue from it.
  uint16_t pos = 99;
  std::vector<std::string> names;
  for (SymbolEntry* e = FirstSymbol(vmdb(), &pos); e != nullptr; e = NextSymbol(vmdb(), &pos)) names.push_back(Name(e));
  EXPECT_EQ(names, (std::vector<std::string>{"First", "Twin", "Last"}));
  // When the walk ends, the position stays on the last entry and does not move past it.
  EXPECT_EQ(pos, 2);
  EXPECT_EQ(NextSymbol(vmdb(), nullptr), nullptr);
  EXPECT_EQ(SymbolAt(vmdb(), 3), nullptr);

  // DINT 4 and UDINT 4 share storage: the lower position answers.
  EXPECT_EQ(FindSymbolByAddress(vmdb(), &Value<int32_t>(SymbolAt(vmdb(), 1))), SymbolAt(vmdb(), 0));
  EXPECT_EQ(FindSymbolByAddress(vmdb(), &Value<double>(SymbolAt(vmdb(), 2))), SymbolAt(vmdb(), 2));
  EXPECT_EQ(FindSymbolByAddress(vmdb(), nullptr), nullptr);
  // An address on the stack lies outside the block and so belongs to no symbol.
  int outside = 0;
  EXPECT_EQ(FindSymbolByAddress(vmdb(), &outside), nullptr);
}

TEST_F(SymbolTableTest, EntryAccessorsReadTheRecord) {
  SymbolSectionWriter w;
  SymbolDesc full = Var(kTypeString, 2, "Text");
  full.string_length = 20;
  full.element_count = 3;
  full.short_text = std::array<uint8_t, 16>{'s', 'h', 'o', 'r', 't'};
  full.trailing = std::vector<uint8_t>{1, 2, 3, 4, 5};
  full.key = 9;
  SymbolDesc bare = Var(kTypeDint, 1);
  bare.string_length = 77;  // passed on only for STRING
  w.Add(full).Add(bare);
  Load(w);

  SymbolEntry* e = SymbolAt(vmdb(), 0);
  EXPECT_STREQ(Name(e), "Text");
  EXPECT_EQ(SymbolType(vmdb(), e), kTypeString);
  EXPECT_EQ(SymbolIndex(vmdb(), e), 2);
  EXPECT_EQ(SymbolElementCount(vmdb(), e), 3);
  EXPECT_EQ(SymbolStringLength(vmdb(), e), 20);
  EXPECT_EQ(SymbolKey(vmdb(), e), 9);
  ASSERT_NE(SymbolShortText(vmdb(), e), nullptr);
  EXPECT_EQ(std::memcmp(SymbolShortText(vmdb(), e), "short", 5), 0);
  ASSERT_EQ(SymbolTrailingTextSize(vmdb(), e), 5);
  EXPECT_EQ(SymbolTrailingText(vmdb(), e)[4], 5);

  SymbolEntry* b = SymbolAt(vmdb(), 1);
  // The accessor gives 0 for a scalar, whereas the written description carries an element count of
  // 1 for it; do not mix the two up.
  EXPECT_EQ(SymbolElementCount(vmdb(), b), 0) << "a scalar";
  EXPECT_EQ(SymbolStringLength(vmdb(), b), 0);
  EXPECT_EQ(SymbolShortText(vmdb(), b), nullptr);
  EXPECT_EQ(SymbolTrailingText(vmdb(), b), nullptr);
  EXPECT_EQ(SymbolTrailingTextSize(vmdb(), b), 0);

  // Accessors accept a null entry and give an empty answer, so the result of a failed look-up can
  // be passed straight on.
  EXPECT_EQ(Name(nullptr), nullptr);
  EXPECT_EQ(SymbolIndex(vmdb(), nullptr), 0);
  EXPECT_EQ(SymbolTypeName(vmdb(), nullptr), std::string("?"));
}

// ---------------------------------------------------------------------------
// Handles

TEST_F(SymbolTableTest, HandlesAreCheckedForRangeStrideAndCount) {
  SymbolSectionWriter w;
  // Capacity 5 with two records leaves room in the table that holds no symbol. A handle into that
  // room is well aligned and inside the table, yet must be refused.
  w.SetCapacity(5).Add(Var(kTypeDint, 1, "A")).Add(Var(kTypeDint, 2, "B"));
  Load(w);
  const uint32_t first = SymbolHandle(vmdb(), SymbolAt(vmdb(), 0));
  ASSERT_NE(first, 0u);
  // A handle is the entry's address within the VMDB and not a machine pointer; entries follow each
  // other every 24 bytes.
  EXPECT_EQ(first, vmdb()->tables[kTableSymbols].address);
  struct {
    uint32_t handle;
    bool valid;
  } cases[] = {
      {first, true},      {first + 24, true},           {first + 48, false},  // position 2: beyond the used count
      {first + 4, false}, {first - 24, false},          {0, false},
      {0xFFFFFFFFu, false}, {vmdb()->tables[kTableSymbolBuckets].address, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsSymbolEntry(vmdb(), c.handle), c.valid) << c.handle - first;
    EXPECT_EQ(SymbolFromHandle(vmdb(), c.handle) != nullptr, c.valid) << c.handle - first;
  }
  int outside = 0;
  // 0 is the answer for a pointer outside the table, and IsSymbolEntry refuses 0, so the two agree
  // on what no handle means.
  EXPECT_EQ(SymbolHandle(vmdb(), reinterpret_cast<SymbolEntry*>(&outside)), 0u);
}

TEST_F(SymbolTableTest, HandlesAndChainsSurviveABlockMovedElsewhere) {
  SymbolSectionWriter w;
  w.Add(Var(kTypeDint, 1, "Alpha")).Add(Var(kTypeDint, 3, "Beta"));
  Load(w);
  Value<int32_t>(FindSymbolByName(vmdb(), "Beta")) = 4711;
  const uint32_t handle = SymbolHandle(vmdb(), FindSymbolByName(vmdb(), "Beta"));

  VmdbPtr moved = CopySymbolVmdb(vmdb(), image_.view());
  ASSERT_TRUE(moved);
  // Freed before the checks, so that a machine pointer left in a chain or an entry would lead into
  // released memory and not into an intact old copy.
  vmdb_.reset();

  SymbolEntry* e = SymbolFromHandle(moved.get(), handle);
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(SymbolName(moved.get(), e), "Beta");
  EXPECT_EQ(FindSymbolByName(moved.get(), "BETA"), e);
  EXPECT_EQ(FindSymbolByIndex(moved.get(), kTypeDint, 3), e);
  // The value was written before the copy, so the moved entry must reach the variable inside the
  // new block.
  EXPECT_EQ(SymbolGetDint(moved.get(), e), 4711);
}

// ---------------------------------------------------------------------------
// Descriptions, byte for byte

using Bytes = std::vector<uint8_t>;

Bytes ShortDesc(Vmdb* vmdb, uint16_t position) {
  // The size function decides the buffer and the writer must fill exactly that much. The 0xEE
  // filling shows up in the byte comparison if a byte is skipped.
  Bytes out(SymbolDescSize(vmdb, position), 0xEE);
  EXPECT_EQ(WriteSymbolDesc(vmdb, position, out.data()), out.size());
  return out;
}

// The long form differs by a wider type-text offset, which makes it two bytes longer than the
// short one.
Bytes LongDesc(Vmdb* vmdb, uint16_t position) {
  Bytes out(SymbolDescSizeLong(vmdb, position), 0xEE);
  EXPECT_EQ(WriteSymbolDescLong(vmdb, position, out.data()), out.size());
  return out;
}

TEST_F(SymbolTableTest, DescriptionsAreByteExact) {
  SymbolSectionWriter w;
  w.Add(Var(kTypeDint, 7));  // scalar DINT, no flags
  SymbolDesc complex = Var(kTypeComplex, 0, "Cx");
  // The first number is the place in the raw area, the second the offset of the type text. 0x12345
  // needs more than 16 bits, so the two forms must differ in more than their length.
  complex.complex = std::array<uint32_t, 2>{0x102, 0x12345};
  w.Add(complex);
  SymbolDesc narrow = complex;
  // 0xFFFF is the largest offset that the short form holds in full, so this record must not get
  // the flag for a cut offset.
  narrow.complex = std::array<uint32_t, 2>{0x01020304, 0xFFFF};
  narrow.name.reset();
  w.Add(narrow);
  SymbolDesc text = Var(kTypeString, 1, "S");
  // Two different bytes, so that a wrong byte order would be seen.
  text.string_length = 0x1234;
  text.element_count = 2;
  text.other_flags = 0x4000;  // not interpreted, passed on
  w.Add(text);
  Load(w);

  // Numbers have their high byte first: type 2, index 7, string length 0, element count 1, flags
  // 0, then the name's length and a closing NUL. The long form has two further bytes before the
  // flags.
  EXPECT_EQ(ShortDesc(vmdb(), 0), (Bytes{0, 2, 0, 7, 0, 0, 0, 1, 0, 0, 0, 0}));
  EXPECT_EQ(LongDesc(vmdb(), 0), (Bytes{0, 2, 0, 7, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0}));

  // The short form keeps 16 bits of the type-text offset and flags the rest.
  EXPECT_EQ(ShortDesc(vmdb(), 1), (Bytes{0, 0x7F, 0, 0, 1, 2, 0x23, 0x45, 0x11, 0x01, 2, 'C', 'x', 0}));
  EXPECT_EQ(LongDesc(vmdb(), 1), (Bytes{0, 0x7F, 0, 0, 1, 2, 0, 1, 0x23, 0x45, 0x01, 0x01, 2, 'C', 'x', 0}));
  EXPECT_EQ(ShortDesc(vmdb(), 2), (Bytes{0, 0x7F, 1, 2, 3, 4, 0xFF, 0xFF, 0x01, 0x00, 0, 0}));

  EXPECT_EQ(ShortDesc(vmdb(), 3), (Bytes{0, 5, 0, 1, 0x12, 0x34, 0, 2, 0x40, 0x01, 1, 'S', 0}));
  EXPECT_EQ(LongDesc(vmdb(), 3), (Bytes{0, 5, 0, 1, 0x12, 0x34, 0, 2, 0, 0, 0x40, 0x01, 1, 'S', 0}));

  EXPECT_EQ(ShortDesc(vmdb(), 4), Bytes(12, 0)) << "outside the table";
  EXPECT_EQ(LongDesc(vmdb(), 4), Bytes(14, 0));
}

TEST_F(SymbolTableTest, DescriptionNamesAreCutTo255) {
  SymbolSectionWriter w;
  w.Add(Var(kTypeBool, 1, std::string(300, 'n')));
  Load(w);
  // Ten bytes of numbers, one length byte, 255 characters and a NUL make 267; the long form has
  // two more. The length is a single byte, which is why the name is cut.
  EXPECT_EQ(SymbolDescSize(vmdb(), 0), 267);
  EXPECT_EQ(SymbolDescSizeLong(vmdb(), 0), 269);
  const Bytes d = ShortDesc(vmdb(), 0);
  EXPECT_EQ(d[10], 255);
  EXPECT_EQ(d[11 + 254], 'n');
  EXPECT_EQ(d[11 + 255], 0);
  // The cut applies to the description alone: the look-up still compares all 300 characters.
  EXPECT_EQ(FindSymbolByName(vmdb(), std::string(300, 'N').c_str()), SymbolAt(vmdb(), 0));
}

// ---------------------------------------------------------------------------
// Type names and array shapes

TEST_F(SymbolTableTest, TypeNamesAndArrayShapes) {
  TypeTextPool pool;
  // Add returns the offset of the text in the pool, which the complex records below carry as their
  // second number. The two extra bytes are a descriptor stored behind the name.
  const uint32_t matrix = pool.Add("DINT[3,4]", {0xAA, 0xBB});
  const uint32_t words = pool.Add("UINT[5]");
  const uint32_t structure = pool.Add("Recipe");
  const uint32_t doubled = pool.Add("BYTE[2,,9]");
  // Builds a variable of complex type at the given raw offset. The offsets used below leave room
  // for the arrays: twelve DINT from 0 end at byte 48, before the words at 64.
  auto complex = [](uint32_t raw, uint32_t text, const char* name) {
    SymbolDesc s = Var(kTypeComplex, 0, name);
    s.complex = std::array<uint32_t, 2>{raw, text};
    return s;
  };
  SymbolDesc array = Var(kTypeInt, 4, "Ints");
  array.element_count = 6;
  SymbolDesc plain_complex = Var(kTypeComplex, 0, "NoBlock");
  SymbolSectionWriter w;
  w.Add(complex(0, matrix, "Matrix"))
      .Add(complex(64, words, "Words"))
      .Add(complex(96, structure, "Rec"))
      .Add(complex(100, doubled, "Doubled"))
      .Add(array)
      .Add(Var(kTypeLreal | kTypeByPointer, 3, "PtrLreal"))
      .Add(Var(kTypeDint, 1, "Scalar"))
      .Add(plain_complex)
      .Add(Var(42, 1, "Odd"));
  CodeImageBuilder b = SizedBuilder();
  b.SetExtensionLevel(20).SetRawArea(256, 128).SetTypeTexts(pool.Bytes());
  Load(w, b);

  uint8_t* raw = VmdbTableData(vmdb(), kTableRawArea);
  // The count is the product of the dimensions, 3 * 4 = 12 for the matrix, and "BYTE[2,,9]" gives
  // 2. For plain arrays it comes from the record: INT 4 lies 4 * 2 = 8 bytes into its table. What
  // is no array, or has no usable type text, gives a null address with count and type 0.
  struct {
    const char* name;
    const char* type_name;
    const void* address;
    uint16_t count, type;
  } cases[] = {
      {"Matrix", "DINT[3,4]", raw, 12, kTypeDint},
      {"Words", "UINT[5]", raw + 64, 5, kTypeUint},
      {"Rec", "Recipe", nullptr, 0, 0},
      {"Doubled", "BYTE[2,,9]", raw + 100, 2, kTypeUsint},  // the second ',' ends the reading
      {"Ints", "INT", VmdbTableData(vmdb(), kTable16Bit) + 8, 6, kTypeInt},
      {"PtrLreal", "LREAL", nullptr, 0, 0},
      {"Scalar", "DINT", nullptr, 0, 0},
      {"NoBlock", "?", nullptr, 0, 0},
      {"Odd", "?", nullptr, 0, 0},
  };
  for (const auto& c : cases) {
    SymbolEntry* e = FindSymbolByName(vmdb(), c.name);
    ASSERT_NE(e, nullptr) << c.name;
    EXPECT_STREQ(SymbolTypeName(vmdb(), e), c.type_name) << c.name;
    // Start values that match no case, so the zeros expected for variables that are no arrays must
    // really be written.
    uint16_t count = 99, type = 99;
    EXPECT_EQ(SymbolArrayShape(vmdb(), e, &count, &type), c.address) << c.name;
    EXPECT_EQ(count, c.count) << c.name;
    EXPECT_EQ(type, c.type) << c.name;
  }
  const char* text = SymbolTypeText(vmdb(), FindSymbolByName(vmdb(), "Matrix"));
  ASSERT_NE(text, nullptr);
  // "DINT[3,4]" has 9 characters and its NUL is at 9, so the descriptor begins at 10.
  EXPECT_EQ(static_cast<uint8_t>(text[10]), 0xAA) << "the descriptor follows the name";
  EXPECT_EQ(SymbolTypeText(vmdb(), FindSymbolByName(vmdb(), "Scalar")), nullptr);
}

TEST_F(SymbolTableTest, ComplexVariablesWithoutATypeTextPool) {
  SymbolDesc s = Var(kTypeComplex, 0, "Cx");
  s.complex = std::array<uint32_t, 2>{0, 0};
  SymbolSectionWriter w;
  w.Add(s);
  Load(w);
  SymbolEntry* e = SymbolAt(vmdb(), 0);
  EXPECT_EQ(SymbolTypeText(vmdb(), e), nullptr);
  EXPECT_STREQ(SymbolTypeName(vmdb(), e), "?");
  // Both outputs may be null for a caller that wants just the address.
  EXPECT_EQ(SymbolArrayShape(vmdb(), e, nullptr, nullptr), nullptr);
  EXPECT_EQ(e->variable, 0u) << "no raw area to live in";
}

// ---------------------------------------------------------------------------
// Storage, locks and pointer variables

TEST_F(SymbolTableTest, EntriesPointAtTheStorageOfEveryTypeGroup) {
  SymbolSectionWriter w;
  w.Add(Var(kTypeBool, 3, "B"))
      .Add(Var(kTypeUint, 3, "W"))
      .Add(Var(kTypeReal, 3, "R"))
      .Add(Var(kTypeUlint, 3, "L"))
      .Add(Var(kTypeTime, 3, "T"))
      .Add(Var(kTypeString, 2, "S"))
      .Add(Var(kTypeDint, 32, "Beyond"))  // the 32-bit table holds 0-31
      .Add(Var(7, 1, "NoType"));
  Load(w);
  struct {
    const char* name;
    int table;
    // Offsets are index times element size, so index 3 gives 3, 6, 12 or 24. The lock byte is the
    // same for all five: there is one per index, shared by the type groups, and each group has its
    // own bit in it.
    uint32_t offset;
  } cases[] = {{"B", kTable8Bit, 3}, {"W", kTable16Bit, 6}, {"R", kTable32Bit, 12}, {"L", kTable64Bit, 24},
               {"T", kTableTime, 12}};
  for (const auto& c : cases) {
    SymbolEntry* e = FindSymbolByName(vmdb(), c.name);
    EXPECT_EQ(e->variable, vmdb()->tables[c.table].address + c.offset) << c.name;
    EXPECT_EQ(e->lock_byte, vmdb()->tables[kTableLockFlags].address + 3) << c.name;
  }
  uint32_t string_slot;
  // STRING 2 has its slot at 2 * 4 = 8 bytes; the slot holds the address of the StringValue, which
  // is what the entry must point at.
  std::memcpy(&string_slot, VmdbTableData(vmdb(), kTableStringPointers) + 8, 4);
  EXPECT_EQ(FindSymbolByName(vmdb(), "S")->variable, string_slot) << "the StringValue, not its slot";
  EXPECT_EQ(FindSymbolByName(vmdb(), "Beyond")->variable, 0u);
  EXPECT_EQ(FindSymbolByName(vmdb(), "NoType")->variable, 0u);
  // An entry without storage reads as 0, but writing to it reports 1, so a setter's result tells
  // the two situations apart where a getter's does not.
  EXPECT_EQ(SymbolGetDint(vmdb(), FindSymbolByName(vmdb(), "Beyond")), 0);
  EXPECT_EQ(SymbolSetDint(vmdb(), FindSymbolByName(vmdb(), "Beyond"), 1), 1);
}

TEST_F(SymbolTableTest, LockBitsBelongToTheVariablesGroup) {
  SymbolSectionWriter w;
  // D and P both have index 4 and so share a lock byte, which makes it possible to show that they
  // test different bits of it.
  w.Add(Var(kTypeDint, 4, "D")).Add(Var(kTypeDint | kTypeByPointer, 4, "P")).Add(Var(kTypeString, 1, "S"));
  Load(w);
  SymbolEntry* d = FindSymbolByName(vmdb(), "D");
  SymbolEntry* p = FindSymbolByName(vmdb(), "P");
  SymbolEntry* s = FindSymbolByName(vmdb(), "S");
  uint8_t* locks = VmdbTableData(vmdb(), kTableLockFlags);

  locks[4] = kLock8Bit;
  EXPECT_FALSE(IsSymbolLocked(vmdb(), d)) << "another group's bit";
  EXPECT_EQ(SymbolSetDint(vmdb(), d, 5), 0);
  locks[4] = kLock32Bit;
  EXPECT_TRUE(IsSymbolLocked(vmdb(), d));
  EXPECT_FALSE(IsSymbolLocked(vmdb(), p)) << "pointer variables test 0x80";
  // A locked variable makes the setter return 1, the same answer as for a variable without storage
  // or of an unsuitable type.
  EXPECT_EQ(SymbolSetDint(vmdb(), d, 6), 1);
  EXPECT_EQ(SymbolGetDint(vmdb(), d), 5) << "a locked variable is left as it was";
  locks[4] = kLockByPointer;
  EXPECT_TRUE(IsSymbolLocked(vmdb(), p));

  locks[1] = kLockString;
  EXPECT_TRUE(IsSymbolLocked(vmdb(), s));
  EXPECT_EQ(SymbolSetString(vmdb(), s, "abc", 0), 0) << "the STRING setter does not consult the lock";
}

TEST_F(SymbolTableTest, PointerVariablesTakeTheirSlotAfterTheRefresh) {
  SymbolSectionWriter w;
  w.Add(Var(kTypeDint | kTypeByPointer, 2, "PtrDint")).Add(Var(kTypeDint, 9, "Target"));
  Load(w);
  SymbolEntry* ptr = FindSymbolByName(vmdb(), "PtrDint");
  SymbolEntry* target = FindSymbolByName(vmdb(), "Target");
  EXPECT_EQ(ptr->variable, 0u) << "the pointer table is loaded after the symbol build";
  EXPECT_EQ(SymbolGetDint(vmdb(), ptr), 0);

  // What loading the pointer table does to slot 2.
  StoreU32(VmdbTableData(vmdb(), kTablePointers) + 8, target->variable);
  // Entries keep a copy of their slot, so a change in the pointer table takes effect on them after
  // this call.
  RefreshPointerSymbols(vmdb());
  EXPECT_EQ(ptr->variable, target->variable);
  EXPECT_EQ(target->variable, vmdb()->tables[kTable32Bit].address + 36) << "other entries untouched";
  // Written through one symbol and read through the other, then the reverse, to show that both use
  // the same storage and no copy.
  Value<int32_t>(target) = -17;
  EXPECT_EQ(SymbolGetDint(vmdb(), ptr), -17);
  EXPECT_EQ(SymbolSetLint(vmdb(), ptr, 99), 0);
  EXPECT_EQ(SymbolGetDint(vmdb(), target), 99);
}

TEST_F(SymbolTableTest, BindPointerVariableWritesEverySlotOrNone) {
  SymbolSectionWriter w;
  SymbolDesc array = Var(kTypeDint | kTypeByPointer, 10, "PtrArray");
  array.element_count = 3;
  SymbolDesc at_end = Var(kTypeInt | kTypeByPointer, 30, "AtEnd");
  at_end.element_count = 3;  // slots 30, 31, 32: the table ends at 31
  SymbolDesc strings = Var(kTypeString | kTypeByPointer, 20, "PtrStrings");
  strings.element_count = 2;
  strings.string_length = 5;
  w.Add(array).Add(at_end).Add(strings).Add(Var(kTypeDint, 1, "Plain"));
  Load(w);
  // Reads the stored address of a pointer slot; slots have four bytes.
  auto slot = [&](uint32_t i) { return LoadU32(VmdbTableData(vmdb(), kTablePointers) + 4 * i); };
  uint8_t* dints = VmdbTableData(vmdb(), kTable32Bit);
  const EngineAddr base = vmdb()->tables[kTable32Bit].address;

  SymbolEntry* e = FindSymbolByName(vmdb(), "PtrArray");
  // dints counts bytes, so + 20 is DINT 5. Three elements take the slots 10 to 12, with addresses
  // four bytes apart, and the entry itself is updated without a refresh.
  ASSERT_EQ(BindPointerVariable(vmdb(), e, dints + 20), 0);
  EXPECT_EQ(slot(10), base + 20);
  EXPECT_EQ(slot(11), base + 24);
  EXPECT_EQ(slot(12), base + 28);
  EXPECT_EQ(e->variable, base + 20);

  SymbolEntry* s = FindSymbolByName(vmdb(), "PtrStrings");
  ASSERT_EQ(BindPointerVariable(vmdb(), s, dints), 0);
  // 5 + 3 = 8 bytes from one STRING to the next, here taken from the length in the record.
  EXPECT_EQ(slot(21), base + 8) << "STRING elements step by maximum + 3";

  int outside = 0;
  EXPECT_EQ(BindPointerVariable(vmdb(), FindSymbolByName(vmdb(), "Plain"), dints), 1) << "no pointer variable";
  EXPECT_EQ(BindPointerVariable(vmdb(), e, &outside), 1) << "outside the block";
  EXPECT_EQ(BindPointerVariable(vmdb(), e, nullptr), 1);
  const uint8_t* block_end = reinterpret_cast<uint8_t*>(vmdb()) + VmdbSize(vmdb());
  // Three DINT need 12 bytes and 8 are left. The first two would fit, so the whole array has to be
  // checked before the first slot is written.
  EXPECT_EQ(BindPointerVariable(vmdb(), e, block_end - 8), 1) << "the last element would leave the block";
  EXPECT_EQ(slot(10), base + 20) << "a refused bind writes nothing";
  // Slots 30 and 31 exist and 32 does not; slot 30 must stay 0, or the array would be bound in
  // part.
  EXPECT_EQ(BindPointerVariable(vmdb(), FindSymbolByName(vmdb(), "AtEnd"), dints), 1);
  EXPECT_EQ(slot(30), 0u) << "a refused bind writes nothing";
}

// ---------------------------------------------------------------------------
// Get and set

uint64_t F32(float f) { return std::bit_cast<uint32_t>(f); }
// Gives the bits of the number as an integer, so that floating and integer cases share one column
// in the tables below; F32 leaves the upper half 0.
uint64_t F64(double d) { return std::bit_cast<uint64_t>(d); }

constexpr uint16_t kAllTypes[] = {kTypeBool, kTypeSint, kTypeUsint, kTypeInt,  kTypeUint,  kTypeDint,  kTypeUdint,
                                  kTypeTime, kTypeLint, kTypeUlint, kTypeReal, kTypeLreal, kTypeString};

// Declares one variable of each type, named "V" and its type code, so that Of finds it from the
// type alone. Types of one group share storage at index 6, for example DINT and UDINT, so a case
// must store its own bits before it reads and cannot rely on those of an earlier case.
class SymbolValueTest : public SymbolTableTest {
 protected:
  void SetUp() override {
    SymbolSectionWriter w;
    for (uint16_t t : kAllTypes) {
      w.Add(Var(t, t == kTypeString ? 1 : 6, testing_support::Concat("V", std::to_string(t))));
    }
    Load(w);
  }
  SymbolEntry* Of(uint16_t type) {
    return FindSymbolByName(vmdb(), testing_support::Concat("V", std::to_string(type)).c_str());
  }
  static uint32_t Width(uint16_t type) {
    switch (type) {
      case kTypeBool: case kTypeSint: case kTypeUsint: return 1;
      case kTypeInt: case kTypeUint: return 2;
      case kTypeLint: case kTypeUlint: case kTypeLreal: return 8;
      // Covers DINT, UDINT, TIME and REAL. For STRING it is no true size and merely lets Store
      // write the first four bytes.
      default: return 4;
    }
  }
  void Store(uint16_t type, uint64_t bits) {
    // Copies the low-order bytes of the pattern, which come first in memory on a little-endian
    // host. Stored does the reverse into a zeroed number, so the unused upper bytes read as 0.
    std::memcpy(SymbolVariableData(vmdb(), Of(type), Width(type)), &bits, Width(type));
  }
  uint64_t Stored(uint16_t type) {
    uint64_t bits = 0;
    std::memcpy(&bits, SymbolVariableData(vmdb(), Of(type), Width(type)), Width(type));
    return bits;
  }
};

TEST_F(SymbolValueTest, GettersConvertByTheVariablesType) {
  // Integers are extended by their own sign and then cut: BOOL 0xFF reads as -1, and LINT
  // 0xFFFFFFFF00000005 keeps its low half, 5. Floating values are truncated towards zero and held
  // at the limits instead: -2.9 gives -2 as DINT and 0 as UDINT, 3e10 gives INT32_MAX. TIME counts
  // as unsigned, so 0x80000000 is positive as LINT. A STRING reads as 0.
  struct {
    uint16_t type;
    uint64_t bits;
    int32_t dint;
    uint32_t udint;
    int64_t lint;
    double lreal;
  } cases[] = {
      {kTypeBool, 0xFF, -1, 0xFFFFFFFFu, -1, -1.0},
      {kTypeSint, 0x80, -128, 0xFFFFFF80u, -128, -128.0},
      {kTypeUsint, 0x80, 128, 128, 128, 128.0},
      {kTypeInt, 0x8000, -32768, 0xFFFF8000u, -32768, -32768.0},
      {kTypeUint, 0x8000, 32768, 32768, 32768, 32768.0},
      {kTypeDint, 0xFFFFFFFF, -1, 0xFFFFFFFFu, -1, -1.0},
      {kTypeUdint, 0xFFFFFFFF, -1, 0xFFFFFFFFu, 0xFFFFFFFFll, 4294967295.0},
      {kTypeTime, 0x80000000, INT32_MIN, 0x80000000u, 0x80000000ll, 2147483648.0},
      {kTypeLint, 0xFFFFFFFF00000005, 5, 5, -4294967291ll, -4294967291.0},
      {kTypeUlint, ~0ull, -1, 0xFFFFFFFFu, -1, 18446744073709551615.0},
      {kTypeReal, F32(-2.9f), -2, 0, -2, double(-2.9f)},
      {kTypeLreal, F64(3e10), INT32_MAX, UINT32_MAX, 30000000000ll, 3e10},
      {kTypeLreal, F64(-1e300), INT32_MIN, 0, INT64_MIN, -1e300},
      {kTypeString, 0x41414105, 0, 0, 0, 0.0},
  };
  for (const auto& c : cases) {
    Store(c.type, c.bits);
    SymbolEntry* e = Of(c.type);
    EXPECT_EQ(SymbolGetDint(vmdb(), e), c.dint) << c.type;
    EXPECT_EQ(SymbolGetUdint(vmdb(), e), c.udint) << c.type;
    EXPECT_EQ(SymbolGetLint(vmdb(), e), c.lint) << c.type;
    EXPECT_EQ(SymbolGetLreal(vmdb(), e), c.lreal) << c.type;
  }
  // NaN lies between no limits, so holding at a limit does not cover it and it needs a rule of its
  // own.
  Store(kTypeLreal, F64(std::nan("")));
  EXPECT_EQ(SymbolGetDint(vmdb(), Of(kTypeLreal)), 0) << "NaN truncates to 0";
  EXPECT_EQ(SymbolGetLint(vmdb(), Of(kTypeLreal)), 0);
  Store(kTypeLreal, F64(0.1));
  EXPECT_EQ(SymbolGetReal(vmdb(), Of(kTypeLreal)), 0.1f) << "rounded to REAL";
  Store(kTypeUlint, ~0ull);
  // The largest ULINT must be converted as unsigned; through a signed number it would read as -1.
  EXPECT_EQ(SymbolGetReal(vmdb(), Of(kTypeUlint)), 18446744073709551615.0f);
}

TEST_F(SymbolValueTest, SettersConvertToTheVariablesType) {
  enum Setter { kDint, kUdint, kLint, kReal, kLreal };
  // Integers lose their high bits: 300 - 256 = 44 for SINT, and 4294967301 is 2^32 + 5, so DINT
  // gets 5. Floating values first go to a wider integer, which holds them at its limits, and are
  // then cut: 65543.0 becomes 7 in UINT. BOOL is 1 for anything but zero, even 0.001, which
  // truncation would lose. 2^53 + 1 has no exact LREAL and rounds to 2^53.
  struct {
    uint16_t type;
    Setter setter;
    int64_t integer;  // for the integer setters
    double real;      // for the floating setters
    uint64_t stored;
  } cases[] = {
      {kTypeBool, kDint, 5, 0, 1},
      {kTypeBool, kReal, 0, 0.0, 0},
      {kTypeBool, kLreal, 0, -0.0, 0},
      {kTypeBool, kReal, 0, 0.001, 1},
      {kTypeSint, kDint, 300, 0, 44},
      {kTypeSint, kLreal, 0, -2.9, 0xFE},
      {kTypeUsint, kReal, 0, -1.0, 0},  // unsigned intermediate: a negative value saturates at 0
      {kTypeUsint, kLint, -1, 0, 0xFF},
      {kTypeInt, kUdint, 0x12345678, 0, 0x5678},
      {kTypeUint, kReal, 0, 65543.0, 7},
      {kTypeDint, kLint, 4294967301, 0, 5},
      {kTypeDint, kLreal, 0, 1e12, 0x7FFFFFFF},
      {kTypeUdint, kDint, -1, 0, 0xFFFFFFFF},
      {kTypeTime, kReal, 0, 3e9, 3000000000u},
      {kTypeLint, kDint, -1, 0, ~0ull},
      {kTypeUlint, kUdint, 0xFFFFFFFF, 0, 0xFFFFFFFF},
      {kTypeUlint, kLreal, 0, -5.5, static_cast<uint64_t>(-5ll)},  // signed 64-bit intermediate
      {kTypeReal, kUdint, 0xFFFFFFFF, 0, F32(4294967296.0f)},
      {kTypeReal, kLreal, 0, 0.1, F32(0.1f)},
      {kTypeReal, kDint, -3, 0, F32(-3.0f)},
      {kTypeLreal, kLint, 9007199254740993, 0, F64(9007199254740992.0)},
      {kTypeLreal, kReal, 0, 0.1, F64(double(0.1f))},
      {kTypeLreal, kUdint, 0xFFFFFFFF, 0, F64(4294967295.0)},
  };
  for (const auto& c : cases) {
    // Fills the variable with a pattern first, so that a setter which writes too few bytes, or
    // none, leaves traces.
    Store(c.type, 0xA5A5A5A5A5A5A5A5ull);
    SymbolEntry* e = Of(c.type);
    uint16_t r = 9;
    switch (c.setter) {
      case kDint: r = SymbolSetDint(vmdb(), e, static_cast<int32_t>(c.integer)); break;
      case kUdint: r = SymbolSetUdint(vmdb(), e, static_cast<uint32_t>(c.integer)); break;
      case kLint: r = SymbolSetLint(vmdb(), e, c.integer); break;
      case kReal: r = SymbolSetReal(vmdb(), e, static_cast<float>(c.real)); break;
      case kLreal: r = SymbolSetLreal(vmdb(), e, c.real); break;
    }
    EXPECT_EQ(r, 0) << c.type << " setter " << c.setter;
    // Keeps the bytes the type has, for example 0xFFFF for two. Eight bytes need their own branch,
    // as shifting a 64-bit number by 64 is undefined.
    const uint64_t mask = Width(c.type) == 8 ? ~0ull : (1ull << (8 * Width(c.type))) - 1;
    EXPECT_EQ(Stored(c.type), c.stored & mask) << c.type << " setter " << c.setter;
  }
  EXPECT_EQ(SymbolSetDint(vmdb(), Of(kTypeString), 1), 1);
  EXPECT_EQ(SymbolSetLreal(vmdb(), Of(kTypeString), 1), 1);
  EXPECT_EQ(SymbolSetDint(vmdb(), nullptr, 1), 1);
}

TEST_F(SymbolValueTest, StringsAreReadInPlaceAndCutOnAssignment) {
  SymbolEntry* s = Of(kTypeString);  // STRING 1: at most 5 characters
  // A length of 0 means no limit by the caller, so the whole text is offered and the variable's
  // maximum of 5 cuts it.
  EXPECT_EQ(SymbolSetString(vmdb(), s, "Hello world", 0), 0);
  uint8_t length = 0;
  const char* chars = SymbolGetString(vmdb(), s, &length);
  ASSERT_NE(chars, nullptr);
  EXPECT_EQ(length, 5);
  EXPECT_STREQ(chars, "Hello");
  EXPECT_EQ(SymbolSetString(vmdb(), s, "abcdef", 2), 0);
  EXPECT_STREQ(SymbolGetString(vmdb(), s, nullptr), "ab");

  // A null text is refused with 1 and does not clear the variable, unlike StringAssignText, which
  // takes null as empty.
  EXPECT_EQ(SymbolSetString(vmdb(), s, nullptr, 0), 1);
  EXPECT_EQ(SymbolSetString(vmdb(), Of(kTypeDint), "1", 0), 1);
  EXPECT_EQ(SymbolGetString(vmdb(), Of(kTypeDint), &length), nullptr);
}

// ---------------------------------------------------------------------------
// Hostile sections

TEST(SymbolTableHostile, RecordsThatLeaveTheImageOrTheirTableAreRefusedWithNothingWritten) {
  // Two records in a table for four: a claimed count of 3 still fits the table and leads the
  // reader past the real records, while 5 exceeds it.
  SymbolSectionWriter good;
  good.SetCapacity(4).Add(Var(kTypeDint, 1, "Alpha")).Add(Var(kTypeDint, 2, "Beta"));
  using Patch = std::function<void(std::vector<uint8_t>&, const std::vector<uint32_t>&)>;
  // Each patch damages one rule of the format. Within a record the word at 0 is its length, at 10
  // the offset of the extra data and at 14 the flags; setting a flag announces data that the
  // record does not contain.
  struct {
    const char* what;
    Patch patch;
  } cases[] = {
      {"record runs past the image", [](auto& s, auto& r) { Put16(s, r[1], 0xFFFF); }},
      {"terminator turned into a record past the image",
       [](auto& s, auto&) {
         // With the count raised to 3 the closing word is read as a third record, whose length of
         // 0x4000 then reaches past the image.
         Put16(s, 4, 3);
         Put16(s, s.size() - 2, 0x4000);
       }},
      {"record shorter than its header", [](auto& s, auto& r) { Put16(s, r[0], 8); }},
      {"name without NUL inside its record", [](auto& s, auto& r) { s[r[1] - 1] = 'X'; }},
      {"announced short text beyond the record",
       [](auto& s, auto& r) { Put16(s, r[0] + 14, LoadU16(&s[r[0] + 14]) | kSymbolHasShortText); }},
      {"extra offset beyond the record",
       [](auto& s, auto& r) {
         Put16(s, r[0] + 14, LoadU16(&s[r[0] + 14]) | kSymbolHasTrailingText);
         Put16(s, r[0] + 10, 0x7000);
       }},
      {"property record in 24-byte entries",
       [](auto& s, auto& r) { Put16(s, r[1] + 14, LoadU16(&s[r[1] + 14]) | kSymbolHasProperties); }},
      {"more records than the table holds", [](auto& s, auto&) { Put16(s, 4, 5); }},
  };
  const Image good_image = MakeImage(good);
  for (const auto& c : cases) {
    const Image bad = MakeImage(good, SizedBuilder(), c.patch);
    // Sized for the bad image where its header allows, so that its count is
    // the table's used count.
    VmdbPtr vmdb = SizeSymbolVmdb(bad.view());
    // Where the header itself is refused there is no block for the bad image, so the good image
    // supplies the sizes.
    if (!vmdb) vmdb = SizeSymbolVmdb(good_image.view());
    ASSERT_TRUE(vmdb);
    ASSERT_EQ(BuildSymbolTable(vmdb.get(), good_image.view()), 0) << c.what;
    // Entries and buckets are compared in one stretch, which relies on the bucket table lying
    // directly behind the symbol table.
    const uint64_t bytes = VmdbTableBytes(vmdb.get(), kTableSymbols) + VmdbTableBytes(vmdb.get(), kTableSymbolBuckets);
    const std::vector<uint8_t> before(VmdbTableData(vmdb.get(), kTableSymbols),
                                      VmdbTableData(vmdb.get(), kTableSymbols) + bytes);

    // The build has to check the whole section before it writes; otherwise a fault in the second
    // record would leave the first one replaced.
    EXPECT_EQ(BuildSymbolTable(vmdb.get(), bad.view()), kSymbolTableRefused) << c.what;
    EXPECT_EQ(std::memcmp(before.data(), VmdbTableData(vmdb.get(), kTableSymbols), bytes), 0) << c.what;
    // Names are read from the image set in the VMDB, so the good one is set before asking for its
    // symbol.
    SetVmdbCode(vmdb.get(), good_image.bytes.data(), static_cast<uint32_t>(good_image.bytes.size()));
    EXPECT_NE(FindSymbolByName(vmdb.get(), "Beta"), nullptr) << c.what;

    SetVmdbCode(vmdb.get(), bad.bytes.data(), static_cast<uint32_t>(bad.bytes.size()));
    // A refused rebuild empties the table, unlike a refused build, which leaves it alone. By now
    // the VMDB refers to the new image, and old entries would point at records that are not there.
    EXPECT_EQ(RebuildSymbolTable(vmdb.get(), bad.view()), kSymbolTableRefused) << c.what;
    EXPECT_EQ(SymbolCount(vmdb.get()), 0) << c.what << ": no entry answers for the refused image";
  }
}

TEST(SymbolTableHostile, AListEndingEarlyLeavesEmptyPositions) {
  SymbolSectionWriter w;
  // The header claims four symbols but two records follow, so the positions 2 and 3 have an entry
  // without a record.
  w.SetCapacity(6).SetCount(4).Add(Var(kTypeDint, 1, "Alpha")).Add(Var(kTypeDint, 2, "Beta"));
  const Image image = MakeImage(w);
  VmdbPtr vmdb = SizeSymbolVmdb(image.view());
  ASSERT_TRUE(vmdb);
  // Leftovers of an earlier build at position 3 must not survive.
  std::memset(VmdbTableData(vmdb.get(), kTableSymbols) + 3 * 24, 0x5A, 24);
  ASSERT_EQ(BuildSymbolTable(vmdb.get(), image.view()), 0);
  EXPECT_EQ(SymbolCount(vmdb.get()), 4);
  for (uint16_t position : {2, 3}) {
    SymbolEntry* e = SymbolAt(vmdb.get(), position);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->record, 0u) << position;
    EXPECT_EQ(SymbolName(vmdb.get(), e), nullptr);
    // An empty position has the 12-byte description of a scalar without a name, so a client that
    // walks the count gets an answer for it.
    EXPECT_EQ(SymbolDescSize(vmdb.get(), position), 12);
  }
  EXPECT_NE(FindSymbolByName(vmdb.get(), "Beta"), nullptr);
}

TEST(SymbolTableHostile, DamagedChainsNeitherLeaveTheTableNorLoop) {
  SymbolSectionWriter w;
  // The indexes 1 and 17 lie 16 apart and fall into one bucket. The later record, Beta, heads the
  // chain and leads on to Alpha.
  w.Add(Var(kTypeDint, 1, "Alpha")).Add(Var(kTypeDint, 17, "Beta"));  // one index bucket
  const Image image = MakeImage(w);
  VmdbPtr vmdb = SizeSymbolVmdb(image.view());
  ASSERT_TRUE(vmdb);
  ASSERT_EQ(BuildSymbolTable(vmdb.get(), image.view()), 0);
  SymbolEntry* beta = SymbolAt(vmdb.get(), 1);
  SymbolEntry* alpha = SymbolAt(vmdb.get(), 0);
  ASSERT_EQ(FindSymbolByIndex(vmdb.get(), kTypeDint, 1), alpha);

  alpha->next_by_index = SymbolHandle(vmdb.get(), beta);  // a loop, as a damaged saved block might hold
  // 33 falls into the same bucket and matches neither entry, so without a bound the search would
  // go round the loop forever.
  EXPECT_EQ(FindSymbolByIndex(vmdb.get(), kTypeDint, 33), nullptr);
  beta->next_by_index = 0x10;  // into the directory
  // Alpha is reached through Beta, whose link now points outside the symbol table. The search ends
  // there, so Alpha is not found although its entry is intact.
  EXPECT_EQ(FindSymbolByIndex(vmdb.get(), kTypeDint, 1), nullptr);
  // The table was made for its two records, so the count answers 2 whatever the directory claims.
  vmdb->tables[kTableSymbols].used = 60000;  // beyond the table
  EXPECT_EQ(SymbolCount(vmdb.get()), 2) << "never beyond the capacity";
}

// ---------------------------------------------------------------------------
// Rebuild

TEST(SymbolTableRebuild, KeepsPropertiesOnlyForTheSameLayout) {
  // Varies just the signature and the second name, so that the outcome can be put down to one of
  // them; capacity and entry size stay equal, as a rebuild in place needs.
  auto image_with = [](uint32_t signature, const char* second_name) {
    SymbolSectionWriter w;
    w.SetProperties(true).SetSignature(signature).SetCapacity(4).Add(Var(kTypeDint, 1, "Alpha")).Add(
        Var(kTypeDint, 2, second_name));
    return MakeImage(w);
  };
  const Image first = image_with(0x1111, "Beta");
  VmdbPtr vmdb = SizeSymbolVmdb(first.view());
  ASSERT_TRUE(vmdb);
  ASSERT_EQ(BuildSymbolTable(vmdb.get(), first.view()), 0);
  EXPECT_EQ(GetVmdbAppInfo(vmdb.get())->symbol_signature, 0x1111u);
  auto properties = [&](uint16_t position) {
    // Properties are the last 16 of the 40 bytes of an entry. The address is worked out anew at
    // each call, since it depends on the block and on the entry being within the count.
    return reinterpret_cast<uint8_t*>(SymbolAt(vmdb.get(), position)) + 24;
  };
  std::memset(properties(1), 0x77, 16);

  const Image same = image_with(0x1111, "Gamma");
  // The new image is set before the rebuild, so that the names looked up afterwards come from it
  // and not from the old bytes.
  SetVmdbCode(vmdb.get(), same.bytes.data(), static_cast<uint32_t>(same.bytes.size()));
  ASSERT_EQ(RebuildSymbolTable(vmdb.get(), same.view()), 0);
  EXPECT_EQ(properties(1)[15], 0x77) << "same layout signature: kept";
  EXPECT_EQ(FindSymbolByName(vmdb.get(), "Beta"), nullptr);
  // The name changed under an equal signature: properties belong to the position and stay, while
  // the name chains are built again.
  EXPECT_EQ(FindSymbolByName(vmdb.get(), "Gamma"), SymbolAt(vmdb.get(), 1));

  const Image other = image_with(0x2222, "Gamma");
  SetVmdbCode(vmdb.get(), other.bytes.data(), static_cast<uint32_t>(other.bytes.size()));
  ASSERT_EQ(RebuildSymbolTable(vmdb.get(), other.view()), 0);
  EXPECT_EQ(properties(1)[15], 0) << "another layout: zeroed";
  // The new signature is stored with the rebuild, so the next image is compared with this one and
  // not with the first.
  EXPECT_EQ(GetVmdbAppInfo(vmdb.get())->symbol_signature, 0x2222u);
}

TEST(SymbolTableRebuild, ChangedShapeIsRefusedAndNoSectionEmptiesTheTable) {
  SymbolSectionWriter w;
  w.SetCapacity(4).Add(Var(kTypeDint, 1, "Alpha"));
  const Image first = MakeImage(w);
  VmdbPtr vmdb = SizeSymbolVmdb(first.view());
  ASSERT_TRUE(vmdb);
  ASSERT_EQ(BuildSymbolTable(vmdb.get(), first.view()), 0);

  SymbolSectionWriter bigger = w;
  bigger.SetCapacity(5);
  // Capacity 5 no longer fits the block laid out for 4, so the rebuild answers 1; such an image
  // needs a newly sized block.
  const Image changed = MakeImage(bigger);
  SetVmdbCode(vmdb.get(), changed.bytes.data(), static_cast<uint32_t>(changed.bytes.size()));
  EXPECT_EQ(RebuildSymbolTable(vmdb.get(), changed.view()), 1);
  EXPECT_EQ(FindSymbolByName(vmdb.get(), "Alpha"), nullptr) << "the chains stay empty";

  // Clearing the first-record word makes the image count as one without symbols, which is a valid
  // state: the rebuild succeeds and leaves a count of 0.
  const Image none = MakeImage(w, SizedBuilder(), [](auto& s, auto&) { Put16(s, 0, 0); });
  SetVmdbCode(vmdb.get(), none.bytes.data(), static_cast<uint32_t>(none.bytes.size()));
  EXPECT_EQ(RebuildSymbolTable(vmdb.get(), none.view()), 0);
  EXPECT_EQ(SymbolCount(vmdb.get()), 0);
  EXPECT_EQ(FirstSymbol(vmdb.get(), nullptr), nullptr);
  // Even with no symbols a description can be asked for; it has the size of the empty one.
  EXPECT_EQ(SymbolDescSize(vmdb.get(), 0), 12);
  EXPECT_EQ(BuildSymbolTable(vmdb.get(), none.view()), 0) << "the build does nothing without a section";
}

}  // namespace
}  // namespace velmora
