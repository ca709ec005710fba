// The array blocks on every type they serve: the Parts' cases, the sort
// against the exchange sort that defines its result, STRING elements and
// arrays in the raw data area.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "block_test_support.h"
#include "foundation/string_value.h"
#include "foundation/typed_access.h"

namespace velmora {
namespace {

constexpr uint64_t kTwo63 = 1ull << 63;

// Variables: the array from index 10 of its type's table (or, with a raw
// area, at the raw offset its DINT 10 holds), the value at 1 and the
// ARMIN/ARMAX output at 3 of that table; DINT 4 the ARCOUNT/ARFIND result,
// BOOL 5 done, DINT 6 the start index.
class ArrayBench {
 public:
  static constexpr uint16_t kArray = 10;

  explicit ArrayBench(const char* block, uint16_t type, tools::BlockBenchLayout layout = {20, 16, 10})
      : block_(block), type_(type), bench_(testing::HandlerOf(block), layout) {}

  tools::BlockBench& bench() { return bench_; }

  // Element k as the bytes of a u64 (the low `width` bytes count).
  void SetElements(const std::vector<uint64_t>& values) {
    count_ = static_cast<uint16_t>(values.size());
    for (uint16_t k = 0; k < count_; ++k) Store(Element(k), values[k]);
  }
  std::vector<uint64_t> Elements() {
    std::vector<uint64_t> out;
    for (uint16_t k = 0; k < count_; ++k) out.push_back(LoadElement(Element(k)));
    return out;
  }
  void SetTexts(const std::vector<std::string>& texts) {
    count_ = static_cast<uint16_t>(texts.size());
    for (uint16_t k = 0; k < count_; ++k) bench_.SetText(kArray + k, texts[k]);
  }
  std::vector<std::string> Texts() const {
    std::vector<std::string> out;
    for (uint16_t k = 0; k < count_; ++k) out.push_back(bench_.Text(kArray + k));
    return out;
  }
  void SetValue(uint64_t value) { Store(VarAddress(bench_.vmdb(), type_, 1), value); }
  uint64_t Output() { return LoadElement(VarAddress(bench_.vmdb(), type_, 3)); }
  void SetCount(uint16_t count) { count_ = count; }

  // Runs the block with its parameter list.
  void Run(int32_t start = 0) {
    bench_.SetDint(6, start);
    const std::string name = block_;
    std::vector<uint16_t> words{type_, kArray, count_};
    if (name == "ARCOUNT" || name == "ARFIND") words.insert(words.end(), {1, 6, 4});
    if (name == "ARFILL") words.insert(words.end(), {1, 5});
    if (name == "ARMIN" || name == "ARMAX") words.push_back(3);
    if (name == "ARSORT") words.push_back(5);
    bench_.Execute(words);
  }
  int32_t Result() const { return bench_.Dint(4); }
  bool Done() const { return bench_.Bool(5) != 0; }

  uint32_t Width() const {
    switch (type_) {
      case kTypeBool: case kTypeSint: case kTypeUsint: return 1;
      case kTypeInt: case kTypeUint: return 2;
      case kTypeDint: case kTypeReal: case kTypeTime: case kTypeUdint: return 4;
      default: return 8;
    }
  }

 private:
  uint8_t* Element(uint16_t k) {
    if (bench_.raw() != nullptr) return bench_.raw() + bench_.Dint(kArray) + k * Width();
    return static_cast<uint8_t*>(VarAddress(bench_.vmdb(), type_, static_cast<uint16_t>(kArray + k)));
  }
  void Store(void* at, uint64_t value) { std::memcpy(at, &value, Width()); }
  uint64_t LoadElement(const void* at) const {
    uint64_t value = 0;
    std::memcpy(&value, at, Width());
    return value;
  }

  const char* block_;
  uint16_t type_;
  uint16_t count_ = 0;
  tools::BlockBench bench_;
};

uint64_t Bits(float v) {
  uint32_t b;
  std::memcpy(&b, &v, 4);
  return b;
}
uint64_t Bits(double v) {
  uint64_t b;
  std::memcpy(&b, &v, 8);
  return b;
}
// A negative value as the bits of an element of that width.
uint64_t Signed(int64_t v, uint32_t width) {
  return static_cast<uint64_t>(v) & (width == 8 ? ~0ull : (1ull << (8 * width)) - 1);
}

TEST(ArrayBlocks, CountAndFindFromAStartIndex) {
  struct Case {
    const char* block;
    uint16_t type;
    std::vector<uint64_t> elements;
    uint64_t value;
    int32_t start;
    int32_t result;
  };
  const std::vector<uint64_t> dints{3, 1, 3, 3};
  const Case cases[] = {
      {"ARCOUNT", kTypeDint, dints, 3, 1, 2},
      {"ARCOUNT", kTypeDint, dints, 3, 0, 3},
      {"ARCOUNT", kTypeDint, dints, 3, 4, 0},
      {"ARCOUNT", kTypeDint, dints, 3, -1, 0},
      {"ARFIND", kTypeDint, dints, 3, 1, 2},
      {"ARFIND", kTypeDint, dints, 7, 0, -1},
      {"ARFIND", kTypeDint, dints, 3, 4, -1},
      {"ARFIND", kTypeLint, {Signed(-1, 8), 5}, Signed(-1, 8), 0, 0},
      {"ARFIND", kTypeUlint, {1, kTwo63}, kTwo63, 0, 1},
      {"ARCOUNT", kTypeBool, {1, 0, 1}, 1, 0, 2},
      {"ARCOUNT", kTypeSint, {0xFF, 0x7F, 0xFF}, 0xFF, 0, 2},
      {"ARCOUNT", kTypeUint, {0xFFFF, 1}, 0xFFFF, 0, 1},
      {"ARCOUNT", kTypeTime, {86399999, 0}, 86399999, 0, 1},
      // REAL compares bits: -0.0 is not 0.0; LREAL compares values: it is.
      {"ARCOUNT", kTypeReal, {Bits(0.0f), Bits(-0.0f), Bits(2.5f)}, Bits(0.0f), 0, 1},
      {"ARCOUNT", kTypeLreal, {Bits(0.0), Bits(-0.0), Bits(2.5)}, Bits(0.0), 0, 2},
      {"ARCOUNT", kTypeLreal, {Bits(std::nan("")), Bits(1.0)}, Bits(std::nan("")), 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.block) + " type " + std::to_string(c.type) + " start " + std::to_string(c.start));
    ArrayBench a(c.block, c.type);
    a.SetElements(c.elements);
    a.SetValue(c.value);
    a.Run(c.start);
    EXPECT_EQ(a.Result(), c.result);
  }
}

TEST(ArrayBlocks, MinimumMaximumAndSortOnEveryWidthAndSign) {
  struct Case {
    uint16_t type;
    std::vector<uint64_t> elements;
    std::vector<uint64_t> sorted;
  };
  const Case cases[] = {
      {kTypeUlint, {kTwo63, 5, 0}, {0, 5, kTwo63}},
      {kTypeUlint, {kTwo63, 1}, {1, kTwo63}},
      {kTypeLint, {kTwo63, 5, 0}, {kTwo63, 0, 5}},  // 2^63 is the most negative LINT
      {kTypeSint, {5, Signed(-1, 1), 0}, {Signed(-1, 1), 0, 5}},
      {kTypeUsint, {255, 1}, {1, 255}},
      {kTypeBool, {1, 0, 1}, {0, 1, 1}},
      {kTypeInt, {Signed(-300, 2), 300, 0}, {Signed(-300, 2), 0, 300}},
      {kTypeUint, {0xFFFF, 300, 0}, {0, 300, 0xFFFF}},
      {kTypeDint, {Signed(-5, 4), 0x7FFFFFFF, 0}, {Signed(-5, 4), 0, 0x7FFFFFFF}},
      {kTypeUdint, {0xFFFFFFFF, 7}, {7, 0xFFFFFFFF}},
      {kTypeTime, {86399999, 0, 1000}, {0, 1000, 86399999}},
      {kTypeReal, {Bits(2.5f), Bits(-1e30f), Bits(0.5f)}, {Bits(-1e30f), Bits(0.5f), Bits(2.5f)}},
      {kTypeLreal, {Bits(1e300), Bits(-2.0), Bits(0.0)}, {Bits(-2.0), Bits(0.0), Bits(1e300)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    ArrayBench min("ARMIN", c.type);
    min.SetElements(c.elements);
    min.Run();
    EXPECT_EQ(min.Output(), c.sorted.front());
    ArrayBench max("ARMAX", c.type);
    max.SetElements(c.elements);
    max.Run();
    EXPECT_EQ(max.Output(), c.sorted.back());
    ArrayBench sort("ARSORT", c.type);
    sort.SetElements(c.elements);
    sort.Run();
    EXPECT_EQ(sort.Elements(), c.sorted);
    EXPECT_TRUE(sort.Done());
  }
}

TEST(ArrayBlocks, FillSetsEveryElement) {
  ArrayBench a("ARFILL", kTypeUlint);
  a.SetElements({1, 2, 3});
  a.SetValue(kTwo63);
  a.Run();
  EXPECT_TRUE(a.Done());
  EXPECT_EQ(a.Elements(), (std::vector<uint64_t>{kTwo63, kTwo63, kTwo63}));
}

// STRING elements lie the first element's maximum length + 3 apart; they
// order by unsigned bytes, then by length.
TEST(ArrayBlocks, StringElements) {
  ArrayBench sort("ARSORT", kTypeString);
  sort.SetTexts({"B", "AB", "A", "\xE4", ""});
  sort.Run();
  EXPECT_EQ(sort.Texts(), (std::vector<std::string>{"", "A", "AB", "B", "\xE4"}));

  ArrayBench find("ARFIND", kTypeString);
  find.SetTexts({"AB", "ABC", "ABC"});
  find.bench().SetText(1, "ABC");
  find.Run();
  EXPECT_EQ(find.Result(), 1) << "same length and characters";

  // The first element says 4 characters: the elements lie 7 bytes apart and
  // a longer value is cut to 4.
  ArrayBench fill("ARFILL", kTypeString);
  fill.SetTexts({"x", "y"});
  fill.bench().SetText(1, "0123456789");
  auto* first = reinterpret_cast<uint8_t*>(StringValueAt(fill.bench().vmdb(), ArrayBench::kArray));
  first[0] = 4;
  fill.Run();
  EXPECT_TRUE(fill.Done());
  const uint8_t* second = first + 7;
  EXPECT_EQ(second[1], 4);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(second + 2), 4), "0123");
  EXPECT_EQ(second[6], 0);

  ArrayBench min("ARMIN", kTypeString);
  min.SetTexts({"zz", "0123456789", "5"});
  StringValueAt(min.bench().vmdb(), 3)->max = 4;  // an output of maximum length 4
  min.Run();
  EXPECT_EQ(min.bench().Text(3), "0123");
  EXPECT_EQ(StringValueAt(min.bench().vmdb(), 3)->chars()[4], '\0');

  ArrayBench max("ARMAX", kTypeString);
  max.SetTexts({"", "b", "ab", "b"});
  max.Run();
  EXPECT_EQ(max.bench().Text(3), "b");
}

// A type code that names no elementary type is refused: nothing is read or
// written, done is FALSE, the counts are their initial results.
TEST(ArrayBlocks, UnsupportedTypeCodesAndShortArrays) {
  for (uint16_t type : {uint16_t{6}, uint16_t{0}, uint16_t{127}}) {
    SCOPED_TRACE(type);
    for (const char* block : {"ARFILL", "ARSORT"}) {
      ArrayBench a(block, type);
      a.SetCount(3);
      a.bench().SetBool(5, true);
      a.Run();
      EXPECT_FALSE(a.Done()) << block;
    }
    ArrayBench find("ARFIND", type);
    find.SetCount(3);
    find.Run();
    EXPECT_EQ(find.Result(), -1);
  }
  ArrayBench one("ARSORT", kTypeDint);
  one.SetElements({9});
  one.Run();
  EXPECT_TRUE(one.Done()) << "a one-element array is sorted";

  // Elements 10 .. 29 of a 20-slot table: the array does not fit and has no address.
  ArrayBench past("ARFILL", kTypeDint);
  past.SetCount(20);
  past.SetValue(7);
  const std::vector<uint8_t> before = past.bench().Snapshot();
  past.Run();
  EXPECT_FALSE(past.Done());
  past.bench().SetBool(5, false);
  EXPECT_EQ(past.bench().Snapshot(), before);
}

// With a raw data area every array lies there, at any alignment.
TEST(ArrayBlocks, ArraysInTheRawAreaAtAnUnalignedOffset) {
  ArrayBench sort("ARSORT", kTypeLreal, {20, 4, 10, 64});
  sort.bench().SetDint(ArrayBench::kArray, 3);
  sort.SetElements({Bits(3.0), Bits(-1.0), Bits(2.0)});
  sort.Run();
  EXPECT_EQ(sort.Elements(), (std::vector<uint64_t>{Bits(-1.0), Bits(2.0), Bits(3.0)}));

  ArrayBench past("ARFILL", kTypeLreal, {20, 4, 10, 64});
  past.bench().SetDint(ArrayBench::kArray, 60);  // 3 elements from byte 60 of 64
  past.SetCount(3);
  past.Run();
  EXPECT_FALSE(past.Done());
}

// The sort's result is the exchange sort's, also for the REAL and LREAL
// arrays where equal elements differ (zeros of both signs) or never move (NaN).
template <class T>
std::vector<T> ExchangeSorted(std::vector<T> v) {
  for (size_t i = 0; i + 1 < v.size(); ++i) {
    for (size_t j = i + 1; j < v.size(); ++j) {
      if (v[j] < v[i]) std::swap(v[i], v[j]);
    }
  }
  return v;
}

template <class T>
void SortAgreesWithTheExchangeSort(uint16_t type, const std::vector<T>& pool) {
  std::mt19937 random(7);
  for (int round = 0; round < 40; ++round) {
    std::vector<T> values(1 + random() % 60);
    for (T& v : values) v = pool.empty() ? static_cast<T>(random()) : pool[random() % pool.size()];
    ArrayBench a("ARSORT", type, {80, 4, 10});
    std::vector<uint64_t> bits;
    for (T v : values) {
      uint64_t b = 0;
      std::memcpy(&b, &v, sizeof v);
      bits.push_back(b);
    }
    a.SetElements(bits);
    a.Run();
    std::vector<uint64_t> expected;
    for (T v : ExchangeSorted(values)) {
      uint64_t b = 0;
      std::memcpy(&b, &v, sizeof v);
      expected.push_back(b);
    }
    ASSERT_EQ(a.Elements(), expected) << "round " << round;
  }
}

TEST(ArrayBlocks, SortAgreesWithTheExchangeSort) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  SortAgreesWithTheExchangeSort<int16_t>(kTypeInt, {});
  SortAgreesWithTheExchangeSort<uint8_t>(kTypeUsint, {0, 1, 2, 255, 128});
  SortAgreesWithTheExchangeSort<float>(kTypeReal, {1.5f, -2.0f, 0.0f, 3.0f, 1e9f});
  SortAgreesWithTheExchangeSort<float>(kTypeReal, {0.0f, -0.0f, 1.0f, -1.0f});
  SortAgreesWithTheExchangeSort<float>(kTypeReal, {nan, 0.0f, 2.0f, -3.0f});
  SortAgreesWithTheExchangeSort<double>(kTypeLreal, {0.0, -0.0, std::nan(""), 5.0, -5.0});
}

}  // namespace
}  // namespace velmora
