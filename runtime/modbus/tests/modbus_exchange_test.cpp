// The data exchange between variables and data areas, by mapping type, word
// order, scaling and lock; status, counters, commands and unit diagnostics;
// and the slave-map areas that masters write.
#include <gtest/gtest.h>

#include <cmath>

#include "codeimage/symbol_section_writer.h"
#include "foundation/string_value.h"
#include "foundation/type_code.h"
#include "foundation/typed_access.h"
#include "foundation/value_convert.h"
#include "foundation/variable_properties.h"
#include "foundation/vmdb.h"
#include "modbus/modbus_client.h"
#include "modbus/modbus_slave.h"
#include "modbus_client_rig.h"

namespace velmora {
namespace {

using tools::ModbusMappingDesc;
using tools::ModbusRequestDesc;
using tools::ModbusSectionWriter;

// Mapping type 0 carries data into the variable and type 1 the variable into data. `request` is 1
// because the fixture has a single request; the slave-map test overrides it to reach a second
// area.
ModbusMappingDesc Map(uint16_t mapping_type, uint16_t type_code, uint16_t index = 1, uint16_t offset = 0) {
  ModbusMappingDesc m;
  m.request = 1;
  m.mapping_type = mapping_type;
  m.type_code = type_code;
  m.index = index;
  m.offset = offset;
  return m;
}

// One client request (unit 17, function and data size as given, on change)
// with its unit's diagnostics and the mappings given, as after a good reply;
// INT 1 has a property record.
class ExchangeTest : public ::testing::Test {
 protected:
  // Replaces the whole database, so a test may call it repeatedly and start each time from fresh
  // variables and data. Pointers taken from an earlier call, `r_` included, belong to the database
  // that is destroyed here.
  void Build(uint16_t function, uint16_t data_size, const std::vector<ModbusMappingDesc>& mappings) {
    ModbusSectionWriter m;
    ModbusRequestDesc r;
    r.id = 1;
    r.connection = 1;
    r.unit = 17;
    r.trigger = 3;
    r.function = function;
    // Functions 1 and 2 count bits, so 4 data bytes become a quantity of 32; for registers 4 bytes
    // become 2.
    r.quantity = static_cast<uint16_t>(function <= 2 ? data_size * 8 : data_size / 2);
    r.data_size = data_size;
    m.Connection(1, 502, "10.0.0.9").Diagnostics(1, 17).Request(r);
    for (const ModbusMappingDesc& desc : mappings) m.Mapping(desc);
    tools::SymbolDesc level;
    level.type_code = kTypeInt;
    level.index = 1;
    level.name = "Level";
    level.properties = true;
    tools::CodeImageBuilder b = StartableImage();
    b.SetSymbolSection(tools::SymbolSectionWriter().SetProperties(true).SetCapacity(4).Add(level).Bytes());
    db_ = std::make_unique<ModbusVmdb>(ClientImage(m, b));
    ASSERT_EQ(db_->result(), 0);
    r_ = db_->Request(0);
    // With `no_data` set, reads would leave the variables alone. Clearing `pending` lets a test
    // attribute a later 1 to its own exchange, and idle is the state in which both directions
    // move.
    r_->no_data = 0;
    r_->pending = 0;
    r_->state = kModbusIdle;
  }
  Vmdb* vmdb() const { return db_->vmdb(); }
  uint8_t* Data(uint32_t size) const { return static_cast<uint8_t*>(FromEngine(vmdb(), r_->data, size)); }
  // Bytes go in memory order, low byte of a register first: "34 12" is register value 0x1234. Data
  // beyond the given bytes stays as it was.
  void SetData(const std::string& hex) {
    const Bytes bytes = Hex(hex);
    std::memcpy(Data(static_cast<uint32_t>(bytes.size())), bytes.data(), bytes.size());
  }
  std::string DataHex(uint32_t size) const { return HexOf(Data(size), size); }
  // Converting to LREAL lets one comparison serve integer, BOOL and REAL variables; a double holds
  // 32-bit integers exactly.
  double Value(uint16_t type, uint16_t index = 1) {
    double out = 0;
    ConvertValue(&out, VarAddress(vmdb(), type, index), kTypeLreal, type);
    return out;
  }
  void Set(uint16_t type, const char* text, uint16_t index = 1) { TextToVar(vmdb(), type, index, text); }
  // The flag byte is shared by all types with the same index, and the group bit tells them apart:
  // INT 3 and DINT 3 use byte 3 but different bits.
  void Lock(uint16_t index, uint8_t group) { VmdbTableData(vmdb(), kTableLockFlags)[index] |= group; }
  void Exchange() { ExchangeModbusData(vmdb()); }
  // Found through the request's own link, which relies on `Build` giving the diagnostics record
  // the same connection 1 and unit 17 as the request.
  ModbusUnitDiagnostics* Unit() const { return EngineAs<ModbusUnitDiagnostics>(vmdb(), r_->diagnostics); }

  // Owns the memory that `r_` points into, so the two must be replaced together.
  std::unique_ptr<ModbusVmdb> db_;
  ModbusRequest* r_ = nullptr;
};

TEST_F(ExchangeTest, DataIntoVariables) {
  struct Case {
    const char* name;
    uint16_t function;
    const char* data;
    ModbusMappingDesc mapping;
    double value;
  };
  auto with = [](ModbusMappingDesc m, uint16_t format, uint16_t mask = 0xFFFF) {
    m.format = format;
    m.mask = mask;
    return m;
  };
  // Node type 5 selects scaling. A gain of 0 is not a divisor but switches the calculation off,
  // offset included: raw 300 with offset 10 stays 300.
  auto scaled = [](ModbusMappingDesc m, float gain, float zero, uint16_t format = 0) {
    m.node_type = 5;
    m.gain = gain;
    m.zero = zero;
    m.format = format;
    return m;
  };
  // Registers 1 and 2 give 2 x 65536 + 1 = 131073 with the low half first, and 1 x 65536 + 2 =
  // 65538 with the high half first. The mask keeps 0x1234 & 0x00F0 = 0x30. Coil 13 is bit 5 of
  // byte 1, hence 0x20. Scaling gives (300 - 10) / 2 = 145. In the last case 0x4120 and 0x0000
  // form the bits of 10.0, and 10 / 2 = 5.
  const Case cases[] = {
      {"registers 1, 2 with 0x8002: first the low half", 3, "01 00 02 00", with(Map(0, kTypeDint), 0x8002), 131073},
      {"registers 1, 2 with 0x0002: first the high half", 3, "01 00 02 00", with(Map(0, kTypeDint), 0x0002), 65538},
      {"another format with low bits 2 gives 0", 3, "01 00 02 00", with(Map(0, kTypeDint), 0x0012), 0},
      {"a REAL from its bits", 4, "C0 3F 00 00", with(Map(0, kTypeReal), 0x0002), 1.5},
      {"an LREAL from a REAL's bits", 4, "00 00 C0 3F", with(Map(0, kTypeLreal), 0x8002), 1.5},
      {"the mask applies to the register", 3, "34 12", with(Map(0, kTypeInt), 0, 0x00F0), 0x30},
      {"INT takes the register's bits", 3, "FF FF", Map(0, kTypeInt), -1},
      {"UINT", 3, "FF FF", Map(0, kTypeUint), 65535},
      {"SINT takes the low byte", 3, "FF 01", Map(0, kTypeSint), -1},
      {"DINT zero-extends 16 bits", 3, "FF FF", Map(0, kTypeDint), 65535},
      {"REAL converts 16 bits", 3, "07 00", Map(0, kTypeReal), 7},
      {"coil 13 into a BOOL", 1, "00 20", Map(0, kTypeBool, 1, 13), 1},
      {"coil 13 into an INT reads 1, not its bit's weight", 1, "00 20", Map(0, kTypeInt, 1, 13), 1},
      {"coil 12 is clear", 1, "00 20", Map(0, kTypeBool, 1, 12), 0},
      {"scaled with gain 0 stores the raw value", 3, "2C 01", scaled(Map(0, kTypeReal), 0, 10), 300},
      {"scaled: (raw - offset) / gain", 3, "2C 01", scaled(Map(0, kTypeReal), 2, 10), 145},
      {"scaled 32 bits unsigned into a DINT", 3, "01 00 00 00", scaled(Map(0, kTypeDint), 0, 0, 2), 65536},
      {"scaled 32 bits as REAL bits into a REAL", 3, "20 41 00 00", scaled(Map(0, kTypeReal), 2, 0, 2), 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new database per case keeps one case's result from passing as the next one's.
    Build(c.function, 4, {c.mapping});
    SetData(c.data);
    Exchange();
    EXPECT_EQ(Value(c.mapping.type_code), c.value);
  }
}

TEST_F(ExchangeTest, SixByteValuesByTheirNumber) {
  Build(101, 98, {Map(0, kTypeUlint, 1, 2), Map(0, kTypeLreal, 2, 0)});
  // Value 2 occupies bytes 8 to 13, low byte first, so 0x80 in byte 13 contributes 0x80 x 2^40 and
  // the sum is 0x800000000001.
  Data(98)[8] = 0x01;
  Data(98)[13] = 0x80;  // the top byte of the second value
  // A non-zero start value tells a variable left alone from one overwritten with 0.
  Set(kTypeLreal, "3.5", 2);
  Exchange();
  EXPECT_EQ(*static_cast<uint64_t*>(VarAddress(vmdb(), kTypeUlint, 1)), 0x800000000001u);
  EXPECT_EQ(Value(kTypeLreal, 2), 3.5);  // offset 0 reads nothing
}

TEST_F(ExchangeTest, VariablesIntoData) {
  struct Case {
    const char* name;
    uint16_t function;
    ModbusMappingDesc mapping;
    const char* value;
    const char* data;
  };
  auto with = [](ModbusMappingDesc m, uint16_t format, uint16_t mask = 0xFFFF) {
    m.format = format;
    m.mask = mask;
    return m;
  };
  auto scaled = [](ModbusMappingDesc m, float gain, float zero, uint16_t format = 0) {
    m.node_type = 5;
    m.gain = gain;
    m.zero = zero;
    m.format = format;
    return m;
  };
  // The mask 0x0F00 turns register 0xAAAA into 0xAFAA or 0xA0AA, leaving the other bits. -3.7
  // truncates to -3, which is 0xFFFD. 4294967301 is 2^32 + 5, so its low 32 bits are 5, written
  // high half first. Scaling gives 10 x 2 + 1 = 21 = 0x15, and 1.25 x 2 = 2.5, whose REAL bits are
  // 0x40200000.
  const Case cases[] = {
      {"INT", 16, Map(1, kTypeInt), "-2", "FE FF AA AA"},
      {"a TRUE BOOL sets every mask bit", 16, with(Map(1, kTypeBool), 0, 0x0F00), "1", "AA AF AA AA"},
      {"a FALSE BOOL clears them", 16, with(Map(1, kTypeBool), 0, 0x0F00), "0", "AA A0 AA AA"},
      {"DINT low half first", 16, with(Map(1, kTypeDint), 0x8002), "131073", "01 00 02 00"},
      {"DINT high half first", 16, with(Map(1, kTypeDint), 0x0002), "131073", "02 00 01 00"},
      {"REAL as its bits", 16, with(Map(1, kTypeReal), 0x0002), "1.5", "C0 3F 00 00"},
      {"LREAL as a REAL's bits", 16, with(Map(1, kTypeLreal), 0x8002), "2.5", "00 00 20 40"},
      {"REAL truncated into one register", 16, Map(1, kTypeReal), "-3.7", "FD FF AA AA"},
      {"LINT by its low 32 bits", 16, with(Map(1, kTypeLint), 0x0002), "4294967301", "00 00 05 00"},
      {"scaled: value x gain + offset", 16, scaled(Map(1, kTypeInt), 2, 1), "10", "15 00 AA AA"},
      {"scaled with gain 0 writes the value", 16, scaled(Map(1, kTypeInt), 0, 1), "10", "0A 00 AA AA"},
      {"scaled REAL keeps the result's bits", 16, scaled(Map(1, kTypeReal), 2, 0, 2), "1.25", "20 40 00 00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Build(c.function, 4, {c.mapping});
    // The 0xAA background shows which bits and bytes a mapping leaves untouched.
    SetData("AA AA AA AA");
    Set(c.mapping.type_code, c.value);
    Exchange();
    EXPECT_EQ(DataHex(4), c.data);
  }
  // Coils: bit 9 set and bit 8 cleared in their byte.
  Build(15, 2, {Map(1, kTypeBool, 1, 9), Map(1, kTypeBool, 2, 8)});
  // Bit 8 starts set, so BOOL 2, still FALSE, has something to clear. Bits 8 and 9 are bits 0 and
  // 1 of the second byte: 0x01 becomes 0x02.
  SetData("00 01");
  Set(kTypeBool, "1", 1);
  Exchange();
  EXPECT_EQ(DataHex(2), "00 02");
}

TEST_F(ExchangeTest, WhenValuesMove) {
  Build(3, 4, {Map(0, kTypeInt, 1), Map(1, kTypeInt, 2, 1)});
  SetData("05 00 00 00");
  Set(kTypeInt, "9", 2);
  r_->no_data = 1;  // before the first exchange: writes go out, nothing is read
  Exchange();
  EXPECT_EQ(Value(kTypeInt, 1), 0);
  EXPECT_EQ(DataHex(4), "05 00 09 00");
  EXPECT_EQ(r_->pending, 1);  // on change: the write makes it pending
  r_->no_data = 0;
  r_->pending = 0;
  for (const uint16_t state : {kModbusSending, kModbusWaiting, kModbusPausing}) {
    r_->state = state;
    // The 10 is held back in these states but not lost: it reaches the data at the first exchange
    // in a state that allows writes, below as 0A.
    Set(kTypeInt, "10", 2);
    Exchange();
    EXPECT_EQ(Value(kTypeInt, 1), 0) << state;
    EXPECT_EQ(DataHex(4), "05 00 09 00") << state;
  }
  r_->state = kModbusConnectionError;  // writes, no reads
  Exchange();
  EXPECT_EQ(Value(kTypeInt, 1), 0);
  EXPECT_EQ(DataHex(4), "05 00 0A 00");
  r_->state = kModbusIdle;
  // The previous exchange already wrote the 10, so this one finds equal data and an on-change
  // request has no reason to send.
  r_->pending = 0;
  Exchange();
  EXPECT_EQ(Value(kTypeInt, 1), 5);
  EXPECT_EQ(r_->pending, 0);  // unchanged data: not pending
  // The variants write only in state 0.
  r_->state = kModbusConnectionError;
  Set(kTypeInt, "11", 2);
  ExchangeModbusClientData(vmdb());
  EXPECT_EQ(DataHex(4), "05 00 0A 00");
}

TEST_F(ExchangeTest, AForcedVariableKeepsItsValue) {
  // Covers a data read and a status mapping (type 2, the error) under a lock, and a DINT whose own
  // group is not locked.
  Build(3, 4, {Map(0, kTypeInt, 1), Map(2, kTypeInt, 2), Map(0, kTypeDint, 3)});
  SetData("05 00 00 00");
  Lock(1, kLock16Bit);
  Lock(2, kLock16Bit);
  Lock(3, kLock16Bit);  // another group's bit: DINT 3 is not forced
  Set(kTypeInt, "77", 1);
  // Gives the status mapping a non-zero value to store, so INT 2 staying at 0 proves that the lock
  // held it.
  r_->error = 3;
  Exchange();
  EXPECT_EQ(Value(kTypeInt, 1), 77);
  EXPECT_EQ(Value(kTypeInt, 2), 0);
  EXPECT_EQ(Value(kTypeDint, 3), 5);
}

TEST_F(ExchangeTest, ReadsShowTheRequestsQualityInTheProperties) {
  Build(3, 2, {Map(0, kTypeInt, 1)});
  // The record exists because `Build` declares INT 1 as a symbol with properties.
  PropertyRecord* p = VariablePropertiesByAddress(vmdb(), VarAddress(vmdb(), kTypeInt, 1));
  ASSERT_NE(p, nullptr);
  r_->date = 1234;
  r_->time_of_day = 5678;
  // In this state the data itself is not read into the variable, yet the request's quality and
  // time stamp must still reach the properties.
  r_->state = kModbusConnectionError;
  r_->error = kModbusTimedOut;
  Exchange();
  EXPECT_EQ(p->status_low, 0x40000u);
  EXPECT_EQ(p->date, 1234u);
  EXPECT_EQ(p->time_of_day, 5678u);
  r_->state = kModbusIdle;
  r_->error = 0;
  Exchange();
  EXPECT_EQ(p->status_low, 0u);
}

TEST_F(ExchangeTest, StatusIntoVariables) {
  struct Case {
    uint16_t mapping_type;
    double value;
  };
  // Types 2 and 10 both deliver error 130 here; they part when there is no error, where type 10
  // leaves its variable alone. Type 9 gives 1 because the state is waiting.
  const Case cases[] = {{2, 130}, {4, 2}, {6, 40}, {7, 9}, {9, 1}, {10, 130}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mapping_type);
    Build(3, 2, {Map(c.mapping_type, kTypeDint)});
    r_->error = 130;
    r_->retries = 2;
    r_->good = 40;
    r_->failed = 9;
    r_->state = kModbusWaiting;
    Exchange();
    EXPECT_EQ(Value(kTypeDint), c.value);
  }
  // Busy only while sending or waiting; the last error only when there is one.
  Build(3, 2, {Map(9, kTypeBool), Map(10, kTypeInt)});
  Set(kTypeInt, "4");
  r_->state = kModbusPausing;
  Exchange();
  EXPECT_EQ(Value(kTypeBool), 0);
  EXPECT_EQ(Value(kTypeInt), 4);
}

TEST_F(ExchangeTest, TriggersAndCommands) {
  Build(3, 2, {Map(3, kTypeBool, 1), Map(5, kTypeInt, 2), Map(8, kTypeDint, 3)});
  // Type 3: pending while non-zero.
  Set(kTypeBool, "1", 1);
  Exchange();
  EXPECT_EQ(r_->pending, 1);
  // Type 3 would set `pending` again at the next exchange, so its variable is cleared before type
  // 5 is tested alone.
  Set(kTypeBool, "0", 1);
  r_->pending = 0;
  // Type 5: a non-zero variable sends once; a finished exchange clears it.
  Set(kTypeInt, "1", 2);
  Exchange();
  EXPECT_EQ(r_->pending, 1);
  EXPECT_EQ(r_->trigger_state, 1);
  r_->pending = 0;
  // The variable is still 1, but `trigger_state` 1 records that this command was already taken, so
  // one command causes one request.
  Exchange();
  EXPECT_EQ(r_->pending, 0);
  EXPECT_EQ(Value(kTypeInt, 2), 1);
  // 255 marks the finished exchange. The next pass returns both the state and the variable to 0,
  // which readies the command for another use.
  r_->trigger_state = 255;
  Exchange();
  EXPECT_EQ(r_->trigger_state, 0);
  EXPECT_EQ(Value(kTypeInt, 2), 0);
  // Type 8 clears the counts and itself; not while an exchange runs.
  r_->good = 5;
  r_->failed = 6;
  Set(kTypeDint, "1", 3);
  // The command is deferred, not dropped: DINT 3 keeps its 1 and takes effect below once the state
  // has changed, without being set again.
  r_->state = kModbusWaiting;
  Exchange();
  EXPECT_EQ(r_->good, 5);
  r_->state = kModbusConnectionError;
  Exchange();
  EXPECT_EQ(r_->good + r_->failed, 0);
  EXPECT_EQ(Value(kTypeDint, 3), 0);
}

TEST_F(ExchangeTest, UnitDiagnostics) {
  std::vector<ModbusMappingDesc> maps;
  // Types 11 to 17 land in UDINT 1 to 7 in order, so type 14 is read from UDINT 4.
  for (uint16_t type = 11; type <= 17; ++type) maps.push_back(Map(type, kTypeUdint, type - 10));
  maps.push_back(Map(18, kTypeBool, 1));
  Build(3, 2, maps);
  ModbusUnitDiagnostics* d = Unit();
  ASSERT_NE(d, nullptr);
  *d = ModbusUnitDiagnostics{17, 128, 20240101, 3600000, 20230101, 60000, 12, 3};
  Exchange();
  // Follows the record's field order after the leading unit number.
  const double expected[] = {128, 20240101, 3600000, 20230101, 60000, 12, 3};
  for (uint16_t i = 0; i < 7; ++i) EXPECT_EQ(Value(kTypeUdint, i + 1), expected[i]) << i + 11;
  // Type 18 resets them, forced or not, and clears itself.
  Lock(1, kLock8Bit);
  Set(kTypeBool, "1", 1);
  Exchange();
  EXPECT_EQ(d->exchanges + d->failures + d->last_error + d->error_date + d->error_time, 0u);
  // A reset stamps its own date while clearing the counts and the last error; the unit number must
  // survive because it identifies the record.
  EXPECT_NE(d->reset_date, 0u);
  EXPECT_EQ(d->unit, 17);
  EXPECT_EQ(Value(kTypeBool, 1), 0);
}

TEST_F(ExchangeTest, StringsInRegisters) {
  // The high byte of a register holds the earlier character, so bytes 42 41 read as "AB". The NUL
  // after "C" ends the text, and 44 45 behind it is ignored.
  ModbusMappingDesc read = Map(19, kTypeString, 1, 0);
  read.format = 3;
  ModbusMappingDesc write = Map(20, kTypeString, 2, 3);
  // With format 2 the three characters and a NUL fill registers 3 and 4, bytes 6 to 9. The string
  // write counts as a change and makes the request pending.
  write.format = 2;
  Build(3, 10, {read, write});
  SetData("42 41 00 43 44 45 AA AA AA AA");  // "AB" "C" NUL ...
  StringAssignText(vmdb(), 2, "xyz");
  Exchange();
  EXPECT_STREQ(StringValueAt(vmdb(), 1)->chars(), "ABC");
  EXPECT_EQ(DataHex(10), "42 41 00 43 44 45 79 78 00 7A");
  EXPECT_EQ(r_->pending, 1);
}

// A slave map whose holding registers 0-1 and coils 0-7 meet INT 1, INT 2
// and BOOL 1, as a master writes them.
TEST(ExchangeSlaveMap, OnlyWhatAMasterWroteReachesTheVariable) {
  ModbusSectionWriter m;
  m.SlaveMap(1, 5, "Plant").Area(1, 1, 3, 0, 2).Area(2, 1, 1, 0, 8);
  ModbusMappingDesc level = Map(0, kTypeInt, 1, 0);
  ModbusMappingDesc setpoint = Map(0, kTypeInt, 2, 1);
  ModbusMappingDesc coil = Map(0, kTypeBool, 1, 3);
  // In a slave map this number selects an area instead of a client request: 1 is the holding
  // registers, 2 the coils.
  coil.request = 2;
  m.Mapping(level).Mapping(setpoint).Mapping(coil);
  ModbusVmdb db(ClientImage(m));
  ASSERT_EQ(db.result(), 0);
  Vmdb* vmdb = db.vmdb();
  TextToVar(vmdb, kTypeInt, 1, "11");
  TextToVar(vmdb, kTypeInt, 2, "22");
  ExchangeModbusData(vmdb);
  // The two registers take bytes 0 to 3; the bytes after them are compared as well to see that no
  // write mark remains.
  auto* area = static_cast<uint8_t*>(FromEngine(vmdb, db.Request(0)->data, 8));
  EXPECT_EQ(HexOf(area, 8), "0B 00 16 00 00 00 00 00");  // the master reads the variables

  // Takes a frame from the unit number on, without a checksum. Functions 5 and 6 echo their
  // request, hence the 6-byte replies expected below.
  auto serve = [&](const std::string& rtu) {
    const Bytes request = Hex(rtu);
    uint8_t reply[kModbusReplyCapacity];
    return ServeModbusRequest(vmdb, request.data(), static_cast<uint32_t>(request.size()), reply, false, 0, nullptr);
  };
  ASSERT_EQ(serve("05 06 00 01 01 2C"), 6u);  // register 1 := 300
  ASSERT_EQ(serve("05 05 00 03 FF 00"), 6u);  // coil 3 := 1
  // The master wrote only register 1, so in the same exchange INT 1 must still go out (0C) while
  // INT 2 takes 300, which is 2C 01 in the data.
  TextToVar(vmdb, kTypeInt, 1, "12");
  ExchangeModbusData(vmdb);
  char text[32];
  VarToText(vmdb, kTypeInt, 2, text);
  EXPECT_STREQ(text, "300");
  VarToText(vmdb, kTypeBool, 1, text);
  EXPECT_STREQ(text, "1");
  EXPECT_EQ(HexOf(area, 8), "0C 00 2C 01 00 00 00 00");  // marks cleared
  // With the marks gone the variables lead again.
  TextToVar(vmdb, kTypeInt, 2, "23");
  // If a mark had survived, the old 300 would overwrite INT 2; instead 23 goes out as 17.
  ExchangeModbusData(vmdb);
  EXPECT_EQ(HexOf(area, 4), "0C 00 17 00");
}

}  // namespace
}  // namespace velmora
