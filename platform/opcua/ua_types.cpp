/*
 * Implements the behaviour of the built-in types: node id identity, conversion between ticks and
 * calendar text, and the filling, reading and comparing of variants. Time stamps pass through Unix
 * time, with a pair of day-count functions doing the calendar work in each direction. Variant
 * setters end in setScalar or setItems, which clear the old state first, and the type tag they
 * store decides which field of an Item the conversions read. A conversion that fails leaves its
 * output untouched.
 */
#include "ua_types.h"

#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>

namespace velmora::ua {

namespace {
// Ticks between 1601-01-01 and 1970-01-01.
constexpr int64_t kUnixEpochTicks = 116444736000000000LL;
// One tick is 100 ns, so a second has 10^7 ticks and a millisecond 10^4.
constexpr int64_t kTicksPerSecond = 10000000;

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // January and February count as months of the previous year, which puts the leap day at the end
  // of the counted year.
  y -= m <= 2;
  // An era is 400 years, or 146097 days. Subtracting 399 first makes the division round down for
  // negative years, which keeps yoe within 0 to 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Months run from March = 0, and (153 * month + 2) / 5 gives the days before each one. For
  // 1970-01-01 the month is 10, so doy is 306.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 is the day count from 0000-03-01 to 1970-01-01. For 1970-01-01, era 4 and doe 135080
  // give 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The inverse of DaysFromCivil, using the same March-based years and 400-year eras. Day 0 becomes
// 719468, hence era 4, doe 135080, yoe 369, doy 306 and mp 10, which is January 1; the year gets 1
// added back for January and February, giving 1970.
void CivilFromDays(int64_t z, int64_t* y, unsigned* m, unsigned* d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out before dividing by 365; without these corrections the last days of a
  // year could land in the next one.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = static_cast<int64_t>(yoe) + era * 400 + (*m <= 2);
}

// True for the types whose value sits in Item::s as a number. DateTime also uses that field but is
// left out, so the numeric conversions refuse it.
bool IsSignedInteger(BuiltInType t) {
  return t == BuiltInType::SByte || t == BuiltInType::Int16 || t == BuiltInType::Int32 ||
         t == BuiltInType::Int64;
}
bool IsUnsignedInteger(BuiltInType t) {
  return t == BuiltInType::Byte || t == BuiltInType::UInt16 || t == BuiltInType::UInt32 ||
         t == BuiltInType::UInt64;
}
}  // namespace

UaNodeId UaNodeId::Opaque(std::string bytes, uint16_t ns) {
  // Built as a string id and then retagged. The kind takes part in equality, so an opaque id never
  // equals a string id with the same bytes.
  UaNodeId id(std::move(bytes), ns);
  id.kind_ = Kind::Opaque;
  return id;
}

UaNodeId UaNodeId::Guid(std::string sixteen_bytes, uint16_t ns) {
  UaNodeId id(std::move(sixteen_bytes), ns);
  id.kind_ = Kind::Guid;
  return id;
}

bool UaNodeId::isNull() const {
  // Null ids exist only in namespace 0; "ns=2;i=0" is not null.
  if (ns_ != 0) return false;
  switch (kind_) {
    case Kind::Numeric: return numeric_ == 0;
    // A GUID is null when all its bytes are zero; an empty one counts as well.
    case Kind::Guid: return text_.find_first_not_of('\0') == std::string::npos;
    default: return text_.empty();
  }
}

std::string UaNodeId::toString() const {
  std::string out = ns_ ? "ns=" + std::to_string(ns_) + ";" : std::string();
  switch (kind_) {
    case Kind::Numeric: return out + "i=" + std::to_string(numeric_);
    case Kind::String: return out + "s=" + text_;
    case Kind::Guid: return out + "g=" + std::to_string(text_.size()) + "bytes";
    case Kind::Opaque: return out + "b=" + std::to_string(text_.size()) + "bytes";
  }
  return out;
}

size_t UaNodeId::hash() const {
  // Mixes the same four fields that operator== compares, so equal ids hash alike, as unordered
  // containers require. A field added to one must not contradict the other.
  size_t h = std::hash<std::string>()(text_);
  return h ^ (static_cast<size_t>(numeric_) * 0x9E3779B97F4A7C15ULL) ^
         (static_cast<size_t>(ns_) << 48) ^ static_cast<size_t>(kind_);
}

UaDateTime UaDateTime::now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const int64_t ticks = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() / 100;
  return UaDateTime(ticks + kUnixEpochTicks);
}

UaDateTime UaDateTime::fromUnixSeconds(int64_t seconds, int32_t milliseconds) {
  // The milliseconds are widened first, because 32-bit arithmetic would overflow above 214748 ms.
  return UaDateTime(kUnixEpochTicks + seconds * kTicksPerSecond + int64_t{milliseconds} * 10000);
}

std::string UaDateTime::toString() const {
  const int64_t unix_ticks = ticks_ - kUnixEpochTicks;
  int64_t seconds = unix_ticks / kTicksPerSecond;
  int64_t rest = unix_ticks % kTicksPerSecond;
  // C++ division truncates toward zero, so times before 1970 need a borrow. One tick before the
  // epoch gives seconds 0 and rest -1, corrected to -1 and 9999999; the day split below borrows
  // likewise and yields 1969-12-31T23:59:59.999Z.
  if (rest < 0) {
    rest += kTicksPerSecond;
    --seconds;
  }
  int64_t days = seconds / 86400;
  int64_t sod = seconds % 86400;
  if (sod < 0) {
    sod += 86400;
    --days;
  }
  int64_t y;
  unsigned m, d;
  CivilFromDays(days, &y, &m, &d);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<long long>(y), m, d,
                static_cast<int>(sod / 3600), static_cast<int>(sod / 60 % 60), static_cast<int>(sod % 60),
                static_cast<int>(rest / 10000));
  return buf;
}

StatusCode OpcUa_DateTime_GetDateTimeFromString(const char* text, UaDateTime* out) {
  if (!text || !out) return kBadInvalidArgument;
  int y, mo, d, h, mi, s;
  int used = 0;
  // %n stores how many characters were read. Requiring 19 forces each field to its full width, so
  // "2026-1-2T3:4:5" is refused.
  if (std::sscanf(text, "%4d-%2d-%2dT%2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &s, &used) != 6 || used != 19)
    return kBadInvalidArgument;
  const char* rest = text + used;
  int64_t fraction_ticks = 0;
  if (*rest == '.') {
    ++rest;
    // The first digit is worth 1000000 ticks and each later one a tenth of that: ".25" gives
    // 2000000 + 500000. After seven digits scale reaches 0, so further digits are accepted but add
    // nothing.
    int64_t scale = kTicksPerSecond / 10;
    if (!std::isdigit(static_cast<unsigned char>(*rest))) return kBadInvalidArgument;
    while (std::isdigit(static_cast<unsigned char>(*rest))) {
      fraction_ticks += (*rest - '0') * scale;
      scale /= 10;
      ++rest;
    }
  }
  if (*rest == 'Z') ++rest;
  if (*rest != '\0') return kBadInvalidArgument;
  // %2d also reads a sign, so "-5" can arrive as a negative hour, which is why the lower bounds
  // are checked. Second 60 is let through for leap seconds and counts as the first second of the
  // next minute.
  if (y < 1601 || y > 9999 || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60 ||
      h < 0 || mi < 0 || s < 0)
    return kBadInvalidArgument;
  const int64_t days = DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
  const int64_t seconds = days * 86400 + h * 3600 + mi * 60 + s;
  *out = UaDateTime(kUnixEpochTicks + seconds * kTicksPerSecond + fraction_ticks);
  return kGood;
}

void UaVariant::clear() {
  type_ = BuiltInType::Null;
  array_ = false;
  items_.clear();
  dimensions_.clear();
}

void UaVariant::setScalar(BuiltInType t, Item item) {
  clear();
  type_ = t;
  items_.push_back(std::move(item));
}

void UaVariant::setItems(BuiltInType type, bool array, std::vector<Item> items) {
  // Clearing also drops the array dimensions, so setArrayDimensions has to be called after this.
  clear();
  type_ = type;
  array_ = array;
  items_ = std::move(items);
  // A scalar without an item becomes Null, whereas an empty array keeps its element type.
  if (!array && items_.empty()) type_ = BuiltInType::Null;
}

void UaVariant::setNodeId(const UaNodeId& v) {
  Item i;
  i.kind = Item::Kind::NodeId;
  // The value is copied into a shared object; copies of the variant then point to that same
  // object, which is const and so never changes under them.
  i.object = std::make_shared<UaNodeId>(v);
  setScalar(BuiltInType::NodeId, std::move(i));
}

void UaVariant::setQualifiedName(const UaQualifiedName& v) {
  Item i;
  i.kind = Item::Kind::QualifiedName;
  i.object = std::make_shared<UaQualifiedName>(v);
  setScalar(BuiltInType::QualifiedName, std::move(i));
}

void UaVariant::setLocalizedText(const UaLocalizedText& v) {
  Item i;
  i.kind = Item::Kind::LocalizedText;
  i.object = std::make_shared<UaLocalizedText>(v);
  setScalar(BuiltInType::LocalizedText, std::move(i));
}

void UaVariant::setExtensionObject(const UaExtensionObject& v) {
  Item i;
  i.kind = Item::Kind::ExtensionObject;
  i.object = std::make_shared<UaExtensionObject>(v);
  setScalar(BuiltInType::ExtensionObject, std::move(i));
}

void UaVariant::setStringArray(const std::vector<std::string>& v) {
  std::vector<Item> items;
  for (const auto& s : v) items.push_back(Item::Text(s));
  setItems(BuiltInType::String, true, std::move(items));
}

void UaVariant::setUInt32Array(const std::vector<uint32_t>& v) {
  std::vector<Item> items;
  for (uint32_t x : v) items.push_back(Item::Unsigned(x));
  setItems(BuiltInType::UInt32, true, std::move(items));
}

void UaVariant::setDoubleArray(const std::vector<double>& v) {
  std::vector<Item> items;
  for (double x : v) items.push_back(Item::Real(x));
  setItems(BuiltInType::Double, true, std::move(items));
}

StatusCode UaVariant::toBool(bool* out) const {
  if (array_ || items_.size() != 1) return kBadTypeMismatch;
  const Item& i = items_[0];
  if (type_ == BuiltInType::Boolean) {
    *out = i.u != 0;
    return kGood;
  }
  // Only 0 and 1 convert to a Boolean; an Int32 of 2 is a mismatch, and floats are not accepted at
  // all.
  if (IsSignedInteger(type_) && (i.s == 0 || i.s == 1)) {
    *out = i.s != 0;
    return kGood;
  }
  if (IsUnsignedInteger(type_) && i.u <= 1) {
    *out = i.u != 0;
    return kGood;
  }
  return kBadTypeMismatch;
}

StatusCode UaVariant::toInt64(int64_t* out) const {
  if (array_ || items_.size() != 1) return kBadTypeMismatch;
  const Item& i = items_[0];
  if (IsSignedInteger(type_)) {
    *out = i.s;
    return kGood;
  }
  if (IsUnsignedInteger(type_) || type_ == BuiltInType::Boolean) {
    if (i.u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return kBadTypeMismatch;
    *out = static_cast<int64_t>(i.u);
    return kGood;
  }
  if (type_ == BuiltInType::Float || type_ == BuiltInType::Double) {
    // Rounds by the current mode, by default halves to even: 2.5 becomes 2 and 3.5 becomes 4.
    const double r = std::nearbyint(i.d);
    // The upper bound is exclusive because 2^63 does not fit in int64_t. The negated form also
    // refuses NaN, for which every comparison is false; casting such values would be undefined.
    if (!(r >= -9223372036854775808.0 && r < 9223372036854775808.0)) return kBadTypeMismatch;
    *out = static_cast<int64_t>(r);
    return kGood;
  }
  return kBadTypeMismatch;
}

StatusCode UaVariant::toUInt64(uint64_t* out) const {
  if (array_ || items_.size() != 1) return kBadTypeMismatch;
  const Item& i = items_[0];
  if (IsUnsignedInteger(type_) || type_ == BuiltInType::Boolean) {
    *out = i.u;
    return kGood;
  }
  if (IsSignedInteger(type_)) {
    if (i.s < 0) return kBadTypeMismatch;
    *out = static_cast<uint64_t>(i.s);
    return kGood;
  }
  if (type_ == BuiltInType::Float || type_ == BuiltInType::Double) {
    const double r = std::nearbyint(i.d);
    // The check follows the rounding, so -0.4 becomes negative zero and converts to 0, while -0.6
    // becomes -1 and is refused.
    if (!(r >= 0 && r < 18446744073709551616.0)) return kBadTypeMismatch;
    *out = static_cast<uint64_t>(r);
    return kGood;
  }
  return kBadTypeMismatch;
}

StatusCode UaVariant::toInt32(int32_t* out) const {
  int64_t v;
  // The range is tested on the rounded value: a Double of 2147483647.4 fits, but 2147483647.5
  // rounds to 2147483648 and does not. v is read only after toInt64 has succeeded.
  if (toInt64(&v) != kGood || v < INT32_MIN || v > INT32_MAX) return kBadTypeMismatch;
  *out = static_cast<int32_t>(v);
  return kGood;
}

StatusCode UaVariant::toUInt32(uint32_t* out) const {
  uint64_t v;
  if (toUInt64(&v) != kGood || v > UINT32_MAX) return kBadTypeMismatch;
  *out = static_cast<uint32_t>(v);
  return kGood;
}

StatusCode UaVariant::toDouble(double* out) const {
  if (array_ || items_.size() != 1) return kBadTypeMismatch;
  const Item& i = items_[0];
  // Integers beyond 2^53 may lose their lowest digits here without an error.
  if (type_ == BuiltInType::Float || type_ == BuiltInType::Double) *out = i.d;
  else if (IsSignedInteger(type_)) *out = static_cast<double>(i.s);
  else if (IsUnsignedInteger(type_) || type_ == BuiltInType::Boolean) *out = static_cast<double>(i.u);
  else return kBadTypeMismatch;
  return kGood;
}

StatusCode UaVariant::toFloat(float* out) const {
  double d;
  if (toDouble(&d) != kGood) return kBadTypeMismatch;
  // Refuses finite values too large for a float, such as 1e39, but lets infinities and NaN
  // through, since a float can hold them.
  if (std::isfinite(d) && std::fabs(d) > std::numeric_limits<float>::max()) return kBadTypeMismatch;
  *out = static_cast<float>(d);
  return kGood;
}

StatusCode UaVariant::toDateTime(UaDateTime* out) const {
  if (array_ || items_.size() != 1 || type_ != BuiltInType::DateTime) return kBadTypeMismatch;
  *out = UaDateTime(items_[0].s);
  return kGood;
}

std::string UaVariant::toString() const {
  if (array_ || items_.size() != 1) return {};
  if (type_ == BuiltInType::String || type_ == BuiltInType::ByteString || type_ == BuiltInType::XmlElement)
    return items_[0].text;
  return {};
}

bool UaVariant::Item::operator==(const Item& o) const {
  if (kind != o.kind || s != o.s || u != o.u || text != o.text) return false;
  // NaN equals NaN here, unlike in plain C++, so a value that stays NaN compares as unchanged.
  if (kind == Kind::Real) return d == o.d || (std::isnan(d) && std::isnan(o.d));
  switch (kind) {
    // The kinds already match, so each cast relies on the setter having stored an object of the
    // type its kind names.
    case Kind::NodeId: return *static_cast<const UaNodeId*>(object.get()) == *static_cast<const UaNodeId*>(o.object.get());
    case Kind::ExpandedNodeId:
      return *static_cast<const UaExpandedNodeId*>(object.get()) == *static_cast<const UaExpandedNodeId*>(o.object.get());
    case Kind::QualifiedName:
      return *static_cast<const UaQualifiedName*>(object.get()) == *static_cast<const UaQualifiedName*>(o.object.get());
    case Kind::LocalizedText:
      return *static_cast<const UaLocalizedText*>(object.get()) == *static_cast<const UaLocalizedText*>(o.object.get());
    case Kind::ExtensionObject:
      return *static_cast<const UaExtensionObject*>(object.get()) ==
             *static_cast<const UaExtensionObject*>(o.object.get());
    case Kind::DataValue:
      return *static_cast<const UaDataValue*>(object.get()) == *static_cast<const UaDataValue*>(o.object.get());
    case Kind::Variant:
      return *static_cast<const UaVariant*>(object.get()) == *static_cast<const UaVariant*>(o.object.get());
    default: return true;
  }
}

bool UaVariant::operator==(const UaVariant& o) const {
  // The tag and array flag count too: Int32 5 differs from Int64 5, and a scalar from a
  // one-element array. Nested variants come back here through Item::operator==.
  return type_ == o.type_ && array_ == o.array_ && items_ == o.items_ && dimensions_ == o.dimensions_;
}

}  // namespace velmora::ua
