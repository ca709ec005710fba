// The slave service on a map of unit 5 with the four kinds of area: every
// function code with its limits and exceptions, the unit rules of both
// forms, requests cut short, the request history and the identification.
#include "modbus/modbus_slave.h"

#include <gtest/gtest.h>

#include <string>

#include "codeimage/modbus_section_writer.h"
#include "foundation/byte_order.h"
#include "modbus/modbus_identity.h"
#include "modbus_fixture.h"

namespace velmora {
namespace {

// Coils 100-115, discrete inputs 0-1999, holding registers 0-199, input
// registers 65534-65535.
std::vector<uint8_t> PlantImage() {
  tools::ModbusSectionWriter m;
  m.SlaveMap(1, 5, "Plant").Area(10, 1, 1, 100, 16).Area(11, 1, 2, 0, 2000).Area(12, 1, 3, 0, 200);
  m.Area(13, 1, 4, 65534, 2);
  return m.BuildInto(StartableImage());
}

class SlaveService : public ::testing::Test {
 protected:
  // The reply to an RTU-form request, as hex ("" for none).
  std::string Rtu(const std::string& request, uint16_t unit = 0) {
    const Bytes bytes = Hex(request);
    uint8_t reply[kModbusReplyCapacity];
    const uint32_t n = ServeModbusUnit(db_.vmdb(), bytes.data(), static_cast<uint32_t>(bytes.size()), reply, false, unit);
    return HexOf(reply, n);
  }
  std::string Tcp(const std::string& request) {
    const Bytes bytes = Hex(request);
    uint8_t reply[kModbusReplyCapacity];
    return HexOf(reply, ServeModbusDefaultMap(db_.vmdb(), bytes.data(), static_cast<uint32_t>(bytes.size()), reply, true));
  }
  uint8_t* AreaData(uint32_t area) { return static_cast<uint8_t*>(FromEngine(db_.vmdb(), db_.Request(area)->data)); }
  ModbusSlaveMap* Map() { return db_.Connection(0); }

  ModbusVmdb db_{PlantImage()};
};

TEST_F(SlaveService, AnswersEveryFunctionWithItsLimits) {
  ASSERT_EQ(db_.result(), 0);
  StoreU16(AreaData(2) + 0, 0x1234);  // holding register 0
  StoreU16(AreaData(3) + 2, 0xBEEF);  // input register 65535
  AreaData(0)[1] = 0x05;              // coils 108 and 110
  struct Case {
    const char* name;
    const char* request;
    const char* reply;  // a prefix of the whole reply when it ends in "..."
  };
  const Case cases[] = {
      {"read holding registers", "05 03 00 00 00 02", "05 03 04 12 34 00 00"},
      {"125 registers are the limit", "05 03 00 00 00 7D", "05 03 FA 12 34 ..."},
      {"126 are refused though the area holds them", "05 03 00 00 00 7E", "05 83 02"},
      {"past the area's end", "05 03 00 C7 00 02", "05 83 02"},
      {"input registers", "05 04 FF FF 00 01", "05 04 02 BE EF"},
      {"start 65535 plus a quantity does not wrap", "05 04 FF FF 00 02", "05 84 02"},
      {"holding registers are not input registers", "05 04 00 00 00 01", "05 84 02"},
      {"coils, the first in bit 0", "05 01 00 6A 00 05", "05 01 01 14"},
      {"10 coils at 108 overrun 16 from 100", "05 01 00 6C 00 0A", "05 81 02"},
      {"10 coils at 106 fit", "05 01 00 6A 00 0A", "05 01 02 14 00"},
      {"2000 discrete inputs", "05 02 00 00 07 D0", "05 02 FA 00 ..."},
      {"2001 are refused", "05 02 00 00 07 D1", "05 82 02"},
      {"write single register", "05 06 00 05 AB CD", "05 06 00 05 AB CD"},
      {"write single coil with value 1", "05 05 00 64 00 01", "05 05 00 64 00 01"},
      {"write multiple registers", "05 10 00 14 00 02 04 00 0A 00 0B", "05 10 00 14 00 02"},
      {"write multiple coils", "05 0F 00 70 00 04 01 0F", "05 0F 00 70 00 04"},
      {"writes go to holding registers only", "05 06 FF FF 00 01", "05 86 02"},
      {"diagnostics echo", "05 08 00 00 A5 37", "05 08 00 00 A5 37"},
      {"other diagnostics", "05 08 00 01 00 00", "05 88 01"},
      {"report server id", "05 11", "05 11 01 FF"},
      {"unknown function", "05 41 00 00", "05 C1 01"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string reply = Rtu(c.request);
    std::string expected = c.reply;
    if (expected.size() > 3 && expected.substr(expected.size() - 3) == "...") {
      expected.resize(expected.size() - 4);
      EXPECT_EQ(reply.substr(0, expected.size()), expected);
    } else {
      EXPECT_EQ(reply, expected);
    }
  }
  EXPECT_EQ(Rtu("05 03 00 00 00 7D").size(), 3 * 253 - 1);
  EXPECT_EQ(Rtu("05 02 00 00 07 D0").size(), 3 * 253 - 1);
}

TEST_F(SlaveService, WritesLandInTheAreaAndAreMarked) {
  ASSERT_EQ(Rtu("05 06 00 05 AB CD"), "05 06 00 05 AB CD");
  ASSERT_EQ(Rtu("05 10 00 14 00 02 04 00 0A 00 0B"), "05 10 00 14 00 02");
  ASSERT_EQ(Rtu("05 05 00 64 00 01"), "05 05 00 64 00 01");  // any non-zero value sets the coil
  ASSERT_EQ(Rtu("05 0F 00 70 00 04 01 0A"), "05 0F 00 70 00 04");
  const uint8_t* registers = AreaData(2);
  const uint8_t* register_marks = registers + 400;
  EXPECT_EQ(LoadU16(registers + 10), 0xABCD);
  EXPECT_EQ(LoadU16(registers + 40), 10);
  EXPECT_EQ(LoadU16(registers + 42), 11);
  EXPECT_EQ(LoadU16(register_marks + 10), 0xFFFF);
  EXPECT_EQ(LoadU16(register_marks + 42), 0xFFFF);
  EXPECT_EQ(LoadU16(register_marks + 12), 0);
  const uint8_t* coils = AreaData(0);
  EXPECT_EQ(coils[0], 0x01);
  EXPECT_EQ(coils[1], 0xA0);   // coils 112..115 from 0b1010
  EXPECT_EQ(coils[2], 0x01);   // the marks: coil 100
  EXPECT_EQ(coils[3], 0xF0);   // coils 112..115
  EXPECT_EQ(Rtu("05 01 00 64 00 10"), "05 01 02 01 A0");
  EXPECT_EQ(Rtu("05 05 00 64 00 00"), "05 05 00 64 00 00");
  EXPECT_EQ(coils[0], 0x00);
  EXPECT_NE(db_.Request(2)->date, 0u);
}

// Fields or data missing, or a byte count that disagrees with the quantity:
// exception 3, nothing read past the request and nothing written.
TEST_F(SlaveService, RequestsCutShortGetIllegalDataValue) {
  const char* requests[] = {
      "05 03 00 00 00",                  // quantity cut
      "05 06 00 05",                     // value missing
      "05 10 00 00 00 02 04 00 01 00",   // one data byte short
      "05 10 00 00 00 02 03 00 01 00",   // byte count 3 for 2 registers
      "05 10 00 00 00 80 00",            // 128 registers cannot have a byte count
      "05 0F 00 64 00 09 01 FF",         // 9 coils need 2 bytes
      "05 0F 00 64 00 08",               // byte count missing
      "05 08 00 00",                     // diagnostics data missing
      "05 2B 0E 01",                     // object id missing
  };
  for (const char* request : requests) {
    SCOPED_TRACE(request);
    const std::string reply = Rtu(request);
    ASSERT_EQ(reply.size(), 8u);
    EXPECT_EQ(reply.substr(6), "03");
  }
  EXPECT_EQ(LoadU16(AreaData(2)), 0);
  EXPECT_EQ(AreaData(0)[0], 0);
  EXPECT_EQ(Rtu("05"), "");
}

TEST_F(SlaveService, UnitRulesOfBothForms) {
  // TCP form: unit 0 is answered by the map of unit 5; unit 7 gets nothing.
  EXPECT_EQ(Tcp("00 07 00 00 00 06 00 03 00 00 00 01"), "00 07 00 00 00 05 00 03 02 00 00");
  EXPECT_EQ(Tcp("00 08 00 00 00 06 05 11"), "00 08 00 00 00 04 05 11 01 FF");
  EXPECT_EQ(Tcp("00 09 00 00 00 06 07 06 00 00 00 09"), "");
  EXPECT_EQ(Tcp("00 09 00 00 00 06 FF 03 00 00 00 01"), "");
  // The MBAP length delimits the request: 4 bytes leave the quantity out.
  EXPECT_EQ(Tcp("00 0A 00 00 00 04 05 03 00 00 00 01"), "00 0A 00 00 00 03 05 83 03");
  // RTU form: a broadcast is carried out without a reply.
  EXPECT_EQ(Rtu("00 06 00 01 00 2A"), "");
  EXPECT_EQ(LoadU16(AreaData(2) + 2), 42);
  EXPECT_EQ(Rtu("07 06 00 01 00 09"), "");
  EXPECT_EQ(LoadU16(AreaData(2) + 2), 42);
  // A unit given by the caller replaces the map's own.
  EXPECT_EQ(Rtu("09 11", 9), "09 11 01 FF");
  EXPECT_EQ(Rtu("05 11", 9), "");
}

TEST_F(SlaveService, HistoryKeepsTheLastFourNewestFirst) {
  Rtu("05 03 00 0A 00 02");
  Rtu("05 10 00 14 00 01 02 00 01");
  Rtu("05 11");                 // not a data request: not remembered
  Rtu("05 03 01 00 00 01");     // refused, remembered all the same
  Rtu("05 05 00 64 FF 00");
  Rtu("05 01 00 64 00 03");
  const ModbusHistoryEntry* h = Map()->history;
  EXPECT_EQ(h[0].function, 1);
  EXPECT_EQ(h[0].address, 100);
  EXPECT_EQ(h[0].quantity, 3);
  EXPECT_EQ(h[1].function, 5);
  EXPECT_EQ(h[1].quantity, 1);
  EXPECT_EQ(h[2].function, 3);
  EXPECT_EQ(h[2].address, 256);
  EXPECT_EQ(h[3].function, 16);
  EXPECT_EQ(h[3].address, 20);
}

TEST_F(SlaveService, DeviceIdentification) {
  db_.services().CloseModbusClients(db_.vmdb());
  EXPECT_EQ(Rtu("05 2B 0E 01 00"),
            "05 2B 0E 01 01 00 00 03 00 0E 43 6F 72 76 61 74 68 20 46 72 61 6E 63 65 01 02 4A 38 02 0A 39 2E 34 2E "
            "32 30 30 32 31 30");
  EXPECT_EQ(Rtu("05 2B 0E 01 01"), "05 2B 0E 01 01 00 00 02 01 02 4A 38 02 0A 39 2E 34 2E 32 30 30 32 31 30");
  EXPECT_EQ(Rtu("05 2B 0E 01 03"), "05 AB 01");
  EXPECT_EQ(Rtu("05 2B 0E 02 00"), "05 AB 01");
  EXPECT_EQ(Rtu("05 2B 0D 01 00"), "05 AB 01");
  EXPECT_EQ(Rtu("05 2B 0E 04 88"), "05 AB 01");

  const uint16_t values[] = {1, 2, 0x1234};
  const std::string vendor(60, 'V');
  EXPECT_EQ(db_.services().SetModbusDeviceIdentity(vendor.c_str(), "P", "R", values, 3), 1);
  EXPECT_EQ(Rtu("05 2B 0E 04 82"), "05 2B 0E 04 83 00 00 01 82 02 12 34");
  EXPECT_EQ(Rtu("05 2B 0E 04 87"), "05 2B 0E 04 83 00 00 01 87 02 00 00");
  const std::string objects = Rtu("05 2B 0E 01 00");
  EXPECT_EQ(objects.substr(24, 5), "00 33");  // VendorName cut to 51 characters
  // Every stop of the application restores the built-in texts.
  db_.services().CloseModbusClients(db_.vmdb());
  EXPECT_EQ(Rtu("05 2B 0E 04 82"), "05 2B 0E 04 83 00 00 01 82 02 00 00");
  EXPECT_EQ(Rtu("05 2B 0E 01 00").substr(24, 5), "00 0E");
}

TEST(SlaveServiceWithout, ConfigOrMapGivesNoReply) {
  ModbusVmdb db(StartableImage().Build());
  const Bytes request = Hex("05 11");
  uint8_t reply[kModbusReplyCapacity];
  EXPECT_EQ(ServeModbusDefaultMap(db.vmdb(), request.data(), 2, reply, false), 0u);
  EXPECT_EQ(ServeModbusDefaultMap(nullptr, request.data(), 2, reply, false), 0u);
  ModbusVmdb plant(PlantImage());
  EXPECT_EQ(ServeModbusRequest(plant.vmdb(), request.data(), 2, reply, false, 0, "Other"), 0u);
  EXPECT_EQ(ServeModbusRequest(plant.vmdb(), request.data(), 2, reply, false, 0, "Plant"), 4u);
}

}  // namespace
}  // namespace velmora
