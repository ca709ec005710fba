// The array blocks of the library table: count, find, fill, minimum, maximum
// and sort of a whole array of any elementary type, STRING included. Each
// reads the type code at the head of its parameters and works through the
// equality and order of that type.
#include <cmath>
#include <cstdint>
#include <cstring>

#include "blocks/block_args.h"
#include "blocks/block_families.h"
#include "foundation/string_value.h"
#include "foundation/type_code.h"

namespace velmora {
namespace {

// How the elements of one type compare. STRING elements are StringValues
// whose maximum length is the first element's.
struct ElementType {
  uint16_t code = 0;
  bool (*equal)(const uint8_t* a, const uint8_t* b, uint32_t max) = nullptr;
  bool (*less)(const uint8_t* a, const uint8_t* b, uint32_t max) = nullptr;
};

template <class T>
T Load(const uint8_t* at) {
  T value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

template <class T>
bool Equal(const uint8_t* a, const uint8_t* b, uint32_t) {
  return Load<T>(a) == Load<T>(b);
}

template <class T>
bool Less(const uint8_t* a, const uint8_t* b, uint32_t) {
  return Load<T>(a) < Load<T>(b);
}

// The text of a STRING element, its length held to the array's maximum.
struct Text {
  const uint8_t* chars;
  uint32_t length;
};
Text TextOf(const uint8_t* element, uint32_t max) {
  return Text{element + 2, element[1] < max ? element[1] : max};
}

// By characters as unsigned bytes over the shorter length; then the longer is the greater.
int CompareTexts(const uint8_t* a, const uint8_t* b, uint32_t max) {
  const Text x = TextOf(a, max);
  const Text y = TextOf(b, max);
  const int common = std::memcmp(x.chars, y.chars, x.length < y.length ? x.length : y.length);
  if (common != 0) return common;
  return x.length < y.length ? -1 : x.length > y.length ? 1 : 0;
}

bool EqualTexts(const uint8_t* a, const uint8_t* b, uint32_t max) { return CompareTexts(a, b, max) == 0; }
bool LessText(const uint8_t* a, const uint8_t* b, uint32_t max) { return CompareTexts(a, b, max) < 0; }

// Equality is the same bits for every integer width and for REAL (so 0.0 and
// -0.0 differ), the value's equality for LREAL (0.0 equals -0.0).
ElementType TypeOf(uint16_t code) {
  switch (code) {
    case kTypeBool: case kTypeUsint: return {code, Equal<uint8_t>, Less<uint8_t>};
    case kTypeSint: return {code, Equal<uint8_t>, Less<int8_t>};
    case kTypeInt: return {code, Equal<uint16_t>, Less<int16_t>};
    case kTypeUint: return {code, Equal<uint16_t>, Less<uint16_t>};
    case kTypeDint: return {code, Equal<uint32_t>, Less<int32_t>};
    case kTypeTime: case kTypeUdint: return {code, Equal<uint32_t>, Less<uint32_t>};
    case kTypeReal: return {code, Equal<uint32_t>, Less<float>};
    case kTypeLint: return {code, Equal<uint64_t>, Less<int64_t>};
    case kTypeUlint: return {code, Equal<uint64_t>, Less<uint64_t>};
    case kTypeLreal: return {code, Equal<double>, Less<double>};
    case kTypeString: return {code, EqualTexts, LessText};
    default: return {};
  }
}

// The array of parameters 1-2 and the type of parameter 0. An array of a
// type code that names no elementary type has no address.
struct ArrayCall {
  ElementType type;
  ArrayArg array;
  uint32_t max = 0;  // STRING: the elements' maximum length

  explicit ArrayCall(const BlockCall& c) : type(TypeOf(ArgConstant(c, 0))) {
    if (type.equal == nullptr) return;
    array = TypedArrayArg(c, 1, type.code);
    if (array.first != nullptr && type.code == kTypeString) max = array.first[0];
  }
  bool Less(uint32_t i, uint32_t j) const { return type.less(array.At(i), array.At(j), max); }
  // The value argument of the call, or null.
  const uint8_t* Value(const BlockCall& c, int i) const {
    return type.equal != nullptr ? static_cast<const uint8_t*>(ArgAddress(c, i, type.code)) : nullptr;
  }
  // A value compared with an element: a STRING value by its own maximum length.
  bool Matches(uint32_t k, const uint8_t* value) const {
    if (type.code != kTypeString) return type.equal(array.At(k), value, 0);
    const Text e = TextOf(array.At(k), max);
    const Text v = TextOf(value, value[0]);
    return e.length == v.length && std::memcmp(e.chars, v.chars, e.length) == 0;
  }
};

// 0 type; 1-2 array; 3 value; 4 DINT start index; 5 out DINT.
template <bool kFind>
void CountOrFind(BlockCall& c) {
  const ArrayCall a(c);
  const uint8_t* value = a.Value(c, 3);
  int32_t result = kFind ? -1 : 0;
  const int32_t start = c.params.Dint(4);
  if (a.array.first != nullptr && value != nullptr && start >= 0 && static_cast<uint32_t>(start) < a.array.count) {
    for (uint32_t k = static_cast<uint32_t>(start); k < a.array.count; ++k) {
      if (!a.Matches(k, value)) continue;
      if (kFind) {
        result = static_cast<int32_t>(k);
        break;
      }
      ++result;
    }
  }
  c.params.SetDint(5, result);
}

// 0 type; 1-2 array; 3 value; 4 out BOOL done.
void ArFill(BlockCall& c) {
  const ArrayCall a(c);
  const uint8_t* value = a.Value(c, 3);
  const bool done = a.array.first != nullptr && value != nullptr;
  if (done) {
    for (uint32_t k = 0; k < a.array.count; ++k) {
      uint8_t* element = a.array.At(k);
      if (a.type.code != kTypeString) {
        std::memmove(element, value, a.array.stride);
        continue;
      }
      const Text v = TextOf(value, value[0]);
      const uint32_t length = v.length < a.max ? v.length : a.max;
      std::memmove(element + 2, v.chars, length);
      element[1] = static_cast<uint8_t>(length);
      element[2 + length] = 0;
    }
  }
  c.params.SetBool(4, done);
}

// 0 type; 1-2 array; 3 out value. The first of equal extremes wins.
template <bool kMax>
void MinOrMax(BlockCall& c) {
  const ArrayCall a(c);
  uint16_t size = 0;
  void* out = a.type.equal != nullptr ? ArgAddress(c, 3, a.type.code, &size) : nullptr;
  if (a.array.first == nullptr || a.array.count == 0 || out == nullptr) return;
  uint32_t best = 0;
  for (uint32_t k = 1; k < a.array.count; ++k) {
    if (kMax ? a.Less(best, k) : a.Less(k, best)) best = k;
  }
  if (a.type.code == kTypeString) {
    const Text t = TextOf(a.array.At(best), a.max);
    StringAssignBytes(static_cast<StringValue*>(out), t.chars, t.length);
  } else {
    std::memmove(out, a.array.At(best), a.array.stride);
  }
}

// Element exchange through a buffer as large as the largest element (a
// STRING of 255 characters).
void Exchange(const ArrayArg& array, uint32_t i, uint32_t j) {
  uint8_t held[258];
  std::memcpy(held, array.At(i), array.stride);
  std::memcpy(array.At(i), array.At(j), array.stride);
  std::memcpy(array.At(j), held, array.stride);
}

// For i < j in order, elements i and j are exchanged when j is smaller.
void ExchangeSort(const ArrayCall& a) {
  for (uint32_t i = 0; i + 1 < a.array.count; ++i) {
    for (uint32_t j = i + 1; j < a.array.count; ++j) {
      if (a.Less(j, i)) Exchange(a.array, i, j);
    }
  }
}

// An in-place heap sort: O(n log n) comparisons, no allocation.
void HeapSort(const ArrayCall& a) {
  const uint32_t n = a.array.count;
  auto sift = [&](uint32_t root, uint32_t end) {
    for (uint32_t child = 2 * root + 1; child < end; child = 2 * root + 1) {
      if (child + 1 < end && a.Less(child, child + 1)) ++child;
      if (!a.Less(root, child)) return;
      Exchange(a.array, root, child);
      root = child;
    }
  };
  for (uint32_t i = n / 2; i-- > 0;) sift(i, n);
  for (uint32_t end = n; end-- > 1;) {
    Exchange(a.array, 0, end);
    sift(0, end);
  }
}

// Whether any sort gives the exchange sort's result: true when elements that
// compare equal are the same value, which holds for every type but REAL and
// LREAL arrays that hold a NaN (never exchanged) or zeros of both signs.
bool AnySortAgrees(const ArrayCall& a) {
  if (a.type.code != kTypeReal && a.type.code != kTypeLreal) return true;
  bool positive_zero = false;
  bool negative_zero = false;
  for (uint32_t k = 0; k < a.array.count; ++k) {
    const double v = a.type.code == kTypeReal ? Load<float>(a.array.At(k)) : Load<double>(a.array.At(k));
    if (std::isnan(v)) return false;
    if (v == 0) (std::signbit(v) ? negative_zero : positive_zero) = true;
  }
  return !(positive_zero && negative_zero);
}

// 0 type; 1-2 array; 3 out BOOL done. Ascending; the exchange sort's order
// whatever method runs.
void ArSort(BlockCall& c) {
  const ArrayCall a(c);
  if (a.array.first != nullptr && a.array.count > 1) {
    if (AnySortAgrees(a)) {
      HeapSort(a);
    } else {
      ExchangeSort(a);
    }
  }
  c.params.SetBool(3, a.array.first != nullptr);
}

constexpr BlockDef kBlocks[] = {
    {.name = "ARCOUNT", .class_code = 0, .instance_bytes = 0, .generic = true, .execute = CountOrFind<false>,
     .outputs = OutputRule::kAlways},
    {.name = "ARFIND", .class_code = 0, .instance_bytes = 0, .generic = true, .execute = CountOrFind<true>,
     .outputs = OutputRule::kAlways},
    {.name = "ARFILL", .class_code = 0, .instance_bytes = 0, .generic = true, .execute = ArFill,
     .outputs = OutputRule::kAlways},
    {.name = "ARMIN", .class_code = 0, .instance_bytes = 0, .generic = true, .execute = MinOrMax<false>,
     .outputs = OutputRule::kAlways},
    {.name = "ARMAX", .class_code = 0, .instance_bytes = 0, .generic = true, .execute = MinOrMax<true>,
     .outputs = OutputRule::kAlways},
    {.name = "ARSORT", .class_code = 0, .instance_bytes = 0, .generic = true, .execute = ArSort,
     .outputs = OutputRule::kAlways},
};

}  // namespace

BlockFamily ArrayBlocks() { return kBlocks; }

}  // namespace velmora
