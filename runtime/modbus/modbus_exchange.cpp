// The data exchange: every mapping moves one value between an application
// variable and its request's data area (or publishes a status, a counter or
// a unit's diagnostics, or turns a variable into a trigger or a command).
// The resolution placed every mapping that touches data inside its request's
// data area; what it could not place has no variable and is skipped here.
#include <cstring>

#include "foundation/byte_order.h"
#include "foundation/date_time.h"
#include "foundation/string_value.h"
#include "foundation/type_code.h"
#include "foundation/value_convert.h"
#include "foundation/variable_properties.h"
#include "foundation/vmdb.h"
#include "modbus/modbus_client.h"
#include "modbus/modbus_config.h"
#include "modbus/modbus_section.h"
#include "modbus/modbus_transport.h"

namespace velmora {
namespace {

namespace node_field = modbus_node;

enum MappingType : uint16_t {
  kDataToVariable = 0,
  kVariableToData = 1,
  kLastError = 2,
  kTrigger = 3,
  kRetriesDone = 4,
  kTriggerOnce = 5,
  kGoodCount = 6,
  kFailedCount = 7,
  kClearCounts = 8,
  kBusy = 9,
  kStickyError = 10,
  kUnitLastError = 11,
  kUnitFailures = 17,
  kUnitReset = 18,
  kRegistersToString = 19,
  kStringToRegisters = 20,
};

constexpr uint16_t kTriggerOnChange = 3;
constexpr uint8_t kTriggerIdle = 0;
constexpr uint8_t kTriggerSent = 1;
constexpr uint8_t kTriggerFinished = 255;
constexpr uint16_t kHighWordFirst = 0x0002;
constexpr uint16_t kLowWordFirst = 0x8002;
constexpr uint32_t kMaxStringRegisters = 127;
constexpr uint32_t kStringPad = 256;
// Status bit of a variable's properties: its request's last exchange failed.
constexpr uint32_t kPropertyModbusError = 0x40000;

enum class Pass { kAll, kSlaveAreas, kClientRequests };

bool Wide(uint16_t format) { return (format & 0xF) == 2; }

float RealOf(uint32_t bits) {
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

uint32_t BitsOf(float f) {
  uint32_t bits;
  std::memcpy(&bits, &f, sizeof bits);
  return bits;
}

template <class T>
T Load(const void* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <class T>
void Store(void* p, T v) {
  std::memcpy(p, &v, sizeof v);
}

// A floating value truncated toward zero, saturating, NaN as 0.
int64_t Truncated(float value) {
  int64_t out = 0;
  ConvertValue(&out, &value, kTypeLint, kTypeReal);
  return out;
}

// The variable's value as an integer: BOOL 0 or 1, the integer types as
// they are (the 64-bit ones by their low 32 bits), REAL and LREAL truncated.
int64_t IntegerOf(const void* var, uint16_t type) {
  switch (type) {
    case kTypeBool:
      return Load<uint8_t>(var) != 0 ? 1 : 0;
    case kTypeSint:
      return Load<int8_t>(var);
    case kTypeUsint:
      return Load<uint8_t>(var);
    case kTypeInt:
      return Load<int16_t>(var);
    case kTypeUint:
      return Load<uint16_t>(var);
    case kTypeDint:
      return Load<int32_t>(var);
    case kTypeTime:
    case kTypeUdint:
    case kTypeLint:
    case kTypeUlint:
      return Load<uint32_t>(var);
    case kTypeReal:
      return Truncated(Load<float>(var));
    case kTypeLreal: {
      int64_t out = 0;
      ConvertValue(&out, var, kTypeLint, kTypeLreal);
      return out;
    }
    default:
      return 0;
  }
}

// A 0 written by a command or a finished trigger; LREAL and STRING keep
// their value.
void WriteZero(void* var, uint16_t type) {
  const uint32_t width = type == kTypeLreal ? 0 : ModbusValueWidth(type);
  if (width != 0) std::memset(var, 0, width);
}

// One mapping with everything its exchange reads.
struct Exchange {
  Vmdb* vmdb;
  ModbusMapping* m;
  ModbusRequest* r;
  ModbusNode node;          // the mapping's
  ModbusNode request_node;  // its request's
  uint8_t* data = nullptr;  // the request's data area
  uint8_t* marks = nullptr; // its written marks (slave areas of coils and holding registers)
  uint32_t data_size = 0;
  void* var = nullptr;
  uint16_t type = 0;  // the variable's elementary type
  uint16_t format = 0;
  uint16_t function = 0;
  bool scaled = false;
  float gain = 0;
  float zero = 0;
  Pass pass = Pass::kAll;

  bool Locked() const {
    const auto* flags = static_cast<const uint8_t*>(FromEngine(vmdb, m->lock_flags, 1));
    return flags != nullptr && (*flags & m->lock_group) != 0;
  }
  // Writes of variables into the data: in state 0 or 7; the variants only in state 0.
  bool WritesAllowed() const {
    return r->state == kModbusIdle || (pass == Pass::kAll && r->state == kModbusConnectionError);
  }
  bool CommandsAllowed() const { return r->state == kModbusIdle || r->state == kModbusConnectionError; }
  uint16_t Register(uint32_t at) const { return LoadU16(data + m->byte_offset + at); }

  void StoreRead(uint16_t v, uint32_t w, bool wide) const;
  void ReadData() const;
  void WriteData();
  void ReadString() const;
  void WriteString();
  bool Marked() const;
  void MarkQuality() const;
  void Status(uint16_t value) const { StoreRead(value, value, false); }
  void Diagnostics(uint16_t type);
  void Commands(uint16_t type);
  void Run();
};

// A value read into the variable: v the 16-bit value, w the 32-bit one of a
// wide mapping.
void Exchange::StoreRead(uint16_t v, uint32_t w, bool wide) const {
  if (scaled) {
    float x = static_cast<float>(v);
    if (wide) x = type == kTypeReal || type == kTypeLreal ? RealOf(w) : static_cast<float>(w);
    if (gain != 0) x = (x - zero) / gain;
    ConvertValue(var, &x, type, kTypeReal);
    return;
  }
  switch (type) {
    case kTypeBool:
      Store<uint8_t>(var, v != 0 ? 1 : 0);
      break;
    case kTypeSint:
    case kTypeUsint:
      Store<uint8_t>(var, static_cast<uint8_t>(v));
      break;
    case kTypeInt:
    case kTypeUint:
      Store<uint16_t>(var, v);
      break;
    case kTypeDint:
    case kTypeTime:
    case kTypeUdint:
      Store<uint32_t>(var, wide ? w : v);
      break;
    case kTypeReal:
      Store<float>(var, wide ? RealOf(w) : static_cast<float>(v));
      break;
    case kTypeLint:
    case kTypeUlint:
      Store<uint64_t>(var, wide ? w : v);
      break;
    case kTypeLreal:
      Store<double>(var, wide ? static_cast<double>(RealOf(w)) : static_cast<double>(v));
      break;
    default:
      break;
  }
}

void Exchange::ReadData() const {
  if (function == kModbusFunctionSixBytes) {
    const uint16_t n = node.U16(node_field::kMappingOffset);
    if (m->bit != 0 || n == 0) return;
    const uint8_t* six = data + 2 + 6 * (n - 1);  // stored least significant byte first
    uint64_t value = 0;
    for (int k = 5; k >= 0; --k) value = value << 8 | six[k];
    ConvertValue(var, &value, type, kTypeUlint);
    return;
  }
  if (m->bit != 0) {
    // A coil or an input reads as 0 or 1 whatever its bit number.
    StoreRead((data[m->byte_offset] & m->mask) != 0 ? 1 : 0, 0, false);
    return;
  }
  const bool wide = Wide(format);
  uint32_t w = 0;
  if (wide && format == kHighWordFirst) w = uint32_t{Register(0)} << 16 | Register(2);
  if (wide && format == kLowWordFirst) w = uint32_t{Register(2)} << 16 | Register(0);
  StoreRead(static_cast<uint16_t>(Register(0) & m->mask), w, wide);
}

void Exchange::WriteData() {
  if (ModbusValueWidth(type) == 0) return;  // a STRING has no number to write
  int64_t value = IntegerOf(var, type);
  float raw = 0;
  if (scaled) {
    float x = 0;
    ConvertValue(&x, var, kTypeReal, type);
    // Gain 0 means unscaled, as it does for reads.
    raw = gain != 0 ? x * gain + zero : x;
    value = Truncated(raw);
  }
  bool changed = false;
  if (m->bit != 0) {
    uint8_t& byte = data[m->byte_offset];
    const auto next = static_cast<uint8_t>(value != 0 ? byte | m->mask : byte & ~m->mask);
    changed = next != byte;
    byte = next;
  } else if (!Wide(format)) {
    if (type == kTypeBool && m->mask != 0xFFFF) value = value != 0 ? m->mask : 0;
    const uint16_t old = Register(0);
    const auto next = static_cast<uint16_t>((old & ~m->mask) | (static_cast<uint16_t>(value) & m->mask));
    changed = next != old;
    StoreU16(data + m->byte_offset, next);
  } else {
    uint32_t bits = static_cast<uint32_t>(value);
    if (scaled && (type == kTypeReal || type == kTypeLreal)) {
      bits = BitsOf(raw);
    } else if (!scaled && type == kTypeReal) {
      bits = Load<uint32_t>(var);
    } else if (!scaled && type == kTypeLreal) {
      bits = BitsOf(static_cast<float>(Load<double>(var)));
    }
    const auto high = static_cast<uint16_t>(bits >> 16);
    const auto low = static_cast<uint16_t>(bits);
    const uint16_t first = format == kLowWordFirst ? low : high;
    const uint16_t second = format == kLowWordFirst ? high : low;
    changed = Register(0) != first || Register(2) != second;
    StoreU16(data + m->byte_offset, first);
    StoreU16(data + m->byte_offset + 2, second);
  }
  if (changed && request_node.U16(node_field::kTrigger) == kTriggerOnChange) r->pending = 1;
}

uint32_t StringRegisters(uint16_t format) { return format < kMaxStringRegisters ? format : kMaxStringRegisters; }

void Exchange::ReadString() const {
  char text[2 * kMaxStringRegisters];
  const uint32_t registers = StringRegisters(format);
  uint32_t length = 0;
  for (uint32_t i = 0; i < registers; ++i) {
    const uint16_t reg = Register(2 * i);
    text[2 * i] = static_cast<char>(reg >> 8);
    text[2 * i + 1] = static_cast<char>(reg);
  }
  while (length < 2 * registers && text[length] != '\0') ++length;
  StringAssignBytes(static_cast<StringValue*>(var), text, length);
}

void Exchange::WriteString() {
  uint8_t padded[kStringPad] = {};
  const auto* value = static_cast<const StringValue*>(var);
  std::memcpy(padded, value->chars(), StringValueLength(value));
  bool changed = false;
  for (uint32_t i = 0; i < StringRegisters(format); ++i) {
    const auto reg = static_cast<uint16_t>(padded[2 * i] << 8 | padded[2 * i + 1]);
    if (Register(2 * i) == reg) continue;
    StoreU16(data + m->byte_offset + 2 * i, reg);
    changed = true;
  }
  if (changed && request_node.U16(node_field::kTrigger) == kTriggerOnChange) r->pending = 1;
}

// Whether a master wrote the mapped bit or register(s) since the last exchange.
bool Exchange::Marked() const {
  if (m->bit != 0) return (marks[m->byte_offset] & m->mask) != 0;
  const bool wide = Wide(format) && m->type == kDataToVariable;
  return marks[m->byte_offset] != 0 || (wide && marks[m->byte_offset + 2] != 0);
}

// The variable's properties tell whether its request's last exchange failed,
// and when it was.
void Exchange::MarkQuality() const {
  if (function == kModbusFunctionSixBytes) return;
  auto* p = EngineAs<PropertyRecord>(vmdb, m->properties);
  if (p == nullptr) return;
  p->status_low = r->error != 0 ? p->status_low | kPropertyModbusError : p->status_low & ~kPropertyModbusError;
  p->date = r->date;
  p->time_of_day = r->time_of_day;
}

void Exchange::Diagnostics(uint16_t mapping_type) {
  auto* d = EngineAs<ModbusUnitDiagnostics>(vmdb, r->diagnostics);
  if (d == nullptr) return;
  if (mapping_type == kUnitReset) {
    uint8_t command = 0;
    ConvertValue(&command, var, kTypeUsint, type);
    if (command == 0) return;
    *d = ModbusUnitDiagnostics{d->unit, 0, 0, 0, 0, 0, 0, 0};
    CurrentDateTime(1, &d->reset_date, &d->reset_time, nullptr);
    WriteZero(var, type);
    return;
  }
  if (Locked() || r->no_data != 0) return;
  if (mapping_type == kUnitLastError) {
    ConvertValue(var, &d->last_error, type, kTypeUint);
    return;
  }
  const uint32_t fields[] = {d->error_date, d->error_time, d->reset_date, d->reset_time, d->exchanges, d->failures};
  ConvertValue(var, &fields[mapping_type - kUnitLastError - 1], type, kTypeUdint);
}

void Exchange::Commands(uint16_t mapping_type) {
  if (!CommandsAllowed()) return;
  const bool set = IntegerOf(var, type) != 0;
  if (mapping_type == kTrigger) {
    if (set) r->pending = 1;
  } else if (mapping_type == kTriggerOnce) {
    if (set && r->trigger_state == kTriggerIdle) {
      r->pending = 1;
      r->trigger_state = kTriggerSent;
    } else if (r->trigger_state == kTriggerFinished) {
      r->trigger_state = kTriggerIdle;
      WriteZero(var, type);
    }
  } else if (set) {  // clear the counts
    r->good = r->failed = 0;
    WriteZero(var, type);
  }
}

void Exchange::Run() {
  const uint16_t mapping_type = m->type;
  const bool slave = r->slave_area != 0;
  if ((pass == Pass::kSlaveAreas && !slave) || (pass == Pass::kClientRequests && slave)) return;
  if (slave && mapping_type >= kUnitLastError && mapping_type <= kUnitReset) return;
  switch (mapping_type) {
    case kDataToVariable:
    case kRegistersToString: {
      const bool text = mapping_type == kRegistersToString;
      if (text && (type != kTypeString || m->bit != 0)) return;
      if (marks != nullptr && !Marked()) {
        // A master has not written it: the area shows the variable's value.
        if (text) {
          WriteString();
        } else {
          WriteData();
        }
        return;
      }
      if (Locked() || r->no_data != 0) return;
      if (r->state == kModbusIdle) {
        if (text) {
          ReadString();
        } else {
          ReadData();
        }
      }
      // A client request's variable shows every cycle how its request fares;
      // a slave area's only when a master's value was copied.
      if (!slave || r->state == kModbusIdle) MarkQuality();
      return;
    }
    case kVariableToData:
      if (WritesAllowed() || r->no_data != 0) WriteData();
      return;
    case kStringToRegisters:
      if (type == kTypeString && m->bit == 0 && WritesAllowed()) WriteString();
      return;
    case kTrigger:
    case kTriggerOnce:
    case kClearCounts:
      Commands(mapping_type);
      return;
    default:
      break;
  }
  if (mapping_type >= kUnitLastError && mapping_type <= kUnitReset) {
    Diagnostics(mapping_type);
    return;
  }
  if (Locked() || r->no_data != 0) return;
  switch (mapping_type) {
    case kLastError:
      Status(r->error);
      break;
    case kRetriesDone:
      Status(r->retries);
      break;
    case kGoodCount:
      Status(r->good);
      break;
    case kFailedCount:
      Status(r->failed);
      break;
    case kBusy:
      Status(r->state == kModbusSending || r->state == kModbusWaiting ? 1 : 0);
      break;
    case kStickyError:
      if (r->error != 0) Status(r->error);
      break;
    default:  // above 20: no mapping type of ours
      break;
  }
}

// Fills everything one mapping's exchange reads; false when it has nothing
// to exchange.
bool Prepare(Vmdb* vmdb, ModbusMapping* m, Exchange* x) {
  if (m->request == 0 || m->variable == 0) return false;
  x->vmdb = vmdb;
  x->m = m;
  x->r = EngineAs<ModbusRequest>(vmdb, m->request);
  if (x->r == nullptr || !ModbusNodeAt(vmdb, m->node, &x->node) ||
      !ModbusNodeAt(vmdb, x->r->node, &x->request_node)) {
    return false;
  }
  x->type = x->node.U16(node_field::kMappingTypeCode) & 0x7F;
  x->format = x->node.U16(node_field::kMappingFormat);
  x->function = x->request_node.U16(node_field::kFunction);
  x->scaled = x->node.type == kModbusNodeMappingScaled || x->node.type == kModbusNodeMappingScaledRaw;
  if (x->scaled) {
    x->gain = x->node.Real(node_field::kMappingGain);
    x->zero = x->node.Real(node_field::kMappingZero);
  }
  if (x->type == kTypeString) {
    const auto* head = static_cast<const uint8_t*>(FromEngine(vmdb, m->variable, 2));
    x->var = head != nullptr ? FromEngine(vmdb, m->variable, head[0] + 3u) : nullptr;
  } else {
    const uint32_t width = ModbusValueWidth(x->type);
    x->var = width != 0 ? FromEngine(vmdb, m->variable, width) : nullptr;
  }
  if (x->var == nullptr) return false;
  x->data_size = x->request_node.U16(node_field::kDataSize);
  const bool marked = x->r->slave_area != 0 && ModbusAreaHasMarks(x->function);
  if (x->r->data != 0) {
    x->data = static_cast<uint8_t*>(FromEngine(vmdb, x->r->data, x->data_size * (marked ? 2 : 1)));
    if (x->data != nullptr && marked) x->marks = x->data + x->data_size;
  }
  // Mappings that move data have it placed inside the area by the resolution.
  const uint16_t t = m->type;
  const bool moves_data =
      t == kDataToVariable || t == kVariableToData || t == kRegistersToString || t == kStringToRegisters;
  return !moves_data || x->data != nullptr;
}

void ClearWrittenMarks(Vmdb* vmdb) {
  const ModbusConfigHeader* config = GetModbusConfig(vmdb);
  for (uint32_t i = 0; config != nullptr && i < config->request_count; ++i) {
    auto* r = ModbusRecordAt<ModbusRequest>(vmdb, config->first_request, i);
    if (r == nullptr) return;
    ModbusNode node;
    if (r->slave_area == 0 || r->data == 0 || !ModbusNodeAt(vmdb, r->node, &node) ||
        !ModbusAreaHasMarks(node.U16(node_field::kFunction))) {
      continue;
    }
    const uint16_t size = node.U16(node_field::kDataSize);
    if (auto* data = static_cast<uint8_t*>(FromEngine(vmdb, r->data, 2u * size))) std::memset(data + size, 0, size);
  }
}

void ExchangeAll(Vmdb* vmdb, Pass pass) {
  const ModbusConfigHeader* config = GetModbusConfig(vmdb);
  if (config == nullptr) return;
  for (uint32_t i = 0; i < config->mapping_count; ++i) {
    auto* m = ModbusRecordAt<ModbusMapping>(vmdb, config->first_mapping, i);
    if (m == nullptr) break;
    Exchange x{vmdb, m, nullptr, {}, {}};
    x.pass = pass;
    if (Prepare(vmdb, m, &x)) x.Run();
  }
  if (pass != Pass::kClientRequests) ClearWrittenMarks(vmdb);
}

}  // namespace

void ExchangeModbusData(Vmdb* vmdb) { ExchangeAll(vmdb, Pass::kAll); }
void ExchangeModbusSlaveData(Vmdb* vmdb) { ExchangeAll(vmdb, Pass::kSlaveAreas); }
void ExchangeModbusClientData(Vmdb* vmdb) { ExchangeAll(vmdb, Pass::kClientRequests); }

}  // namespace velmora
