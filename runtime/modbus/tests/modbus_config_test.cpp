// Table 30 from the Modbus section: its size, the records the build lays
// out, the variables the resolution finds, and what stays unused when the
// section asks for more than is safe.
#include <gtest/gtest.h>

#include <functional>

#include "codeimage/modbus_section_writer.h"
#include "codeimage/symbol_section_writer.h"
#include "foundation/byte_order.h"
#include "foundation/code_image.h"
#include "foundation/string_value.h"
#include "foundation/type_code.h"
#include "foundation/typed_access.h"
#include "foundation/vmdb.h"
#include "modbus/modbus_section.h"
#include "modbus/modbus_slave.h"
#include "modbus_fixture.h"

namespace velmora {
namespace {

using tools::CodeImageBuilder;
using tools::ModbusMappingDesc;
using tools::ModbusRequestDesc;
using tools::ModbusSectionWriter;

// The quantity stays 1 so that size and layout tests can choose data_size freely; a test of the
// quantity check sets it afterwards. Unit, trigger and the rest keep the defaults of
// ModbusRequestDesc.
ModbusRequestDesc RequestOf(uint16_t id, uint16_t connection, uint16_t function, uint16_t data_size) {
  ModbusRequestDesc r;
  r.id = id;
  r.connection = connection;
  r.function = function;
  r.quantity = 1;
  r.data_size = data_size;
  return r;
}

// The offset counts registers or bits, depending on the function of the request it names; the
// build turns it into a byte position. The default variable is INT 1, which images from ImageWith
// have.
ModbusMappingDesc MappingOf(uint16_t request, uint16_t offset, uint16_t type_code = kTypeInt, uint16_t index = 1) {
  ModbusMappingDesc m;
  m.request = request;
  m.offset = offset;
  m.type_code = type_code;
  m.index = index;
  return m;
}

// Gives the image a 16-bit table of 4, enough for INT 1. Tests that map strings or other widths
// size their own image instead.
std::vector<uint8_t> ImageWith(const ModbusSectionWriter& modbus) {
  CodeImageBuilder b = StartableImage();
  b.SetSizing(tools::ValueTable::k16Bit, 4, 4, 0);
  return modbus.BuildInto(b);
}

// The section of the size examples: one connection, a request of function 3
// with 20 bytes of data, two mappings.
ModbusSectionWriter TwoMappings(bool slave_map, uint16_t function = 3) {
  // Both forms use id 1, so the request, which names connection 1, links to the client connection
  // or to the slave map without further change.
  ModbusSectionWriter m;
  if (slave_map) {
    m.SlaveMap(1, 5, "Map");
  } else {
    m.Connection(1, 502, "10.0.0.9");
  }
  m.Request(RequestOf(7, 1, function, 20)).Mapping(MappingOf(7, 0)).Mapping(MappingOf(7, 1));
  return m;
}

// Expected sizes add 36 for the header, 404 a connection, 40 a request and 28 a mapping to the
// data and marks, then round up to a multiple of 8. The first case is 36 + 404 + 40 + 2 x 28 + 20
// = 556, hence 560. In a slave map the 20 data bytes bring 20 bytes of marks, which gives 576
// without rounding.
TEST(ModbusConfigSize, FollowsTheNodes) {
  struct Case {
    const char* name;
    std::function<ModbusSectionWriter()> section;
    uint32_t size;
  };
  // In the 440 case the walk ends at the node of length 3, so only the first connection counts: 36
  // + 404. The 40 of the unknown node type is the bare header rounded up.
  const Case cases[] = {
      {"client request with two mappings: 556 rounded up", [] { return TwoMappings(false); }, 560},
      {"the same in a slave map adds the written marks", [] { return TwoMappings(true); }, 576},
      {"discrete inputs of a slave map carry no marks", [] { return TwoMappings(true, 2); }, 560},
      {"a larger declared size wins", [] { return TwoMappings(false).SetDeclaredSize(1000); }, 1000},
      {"a smaller declared size does not", [] { return TwoMappings(false).SetDeclaredSize(100); }, 560},
      {"unknown node types take no room", [] { return ModbusSectionWriter().Node(9, {1, 2, 3, 4}); }, 40},
      {"a node shorter than its header ends the walk",
       [] { return ModbusSectionWriter().Connection(1, 0, "a").Node(2, Bytes(24, 0), 3).Connection(2, 0, "b"); },
       440},
      {"marks only for the first 32 slave maps",
       [] {
         // The size still counts the record, request and data of the 33rd map and leaves out just
         // its marks, although the build later uses only 32 maps.
         ModbusSectionWriter m;
         for (uint16_t id = 1; id <= 33; ++id) m.SlaveMap(id, 1, "M");
         for (uint16_t id = 1; id <= 33; ++id) m.Area(id, id, 3, 0, 1);
         return m;
       },
       // 36 + 33 x 404 + 33 x (40 + 2) + 32 x 2 = 14818
       14824},
      {"a declared size beyond what a table can be saturates",
       [] { return ModbusSectionWriter().SetDeclaredSize(0xFFFFFFFF); }, 0xFFFFFFF8},
      {"so does a sum of data sizes beyond it",
       [] {
         // Here the sum itself must saturate: 70000 requests of 40 + 65535 bytes come to
         // 4590250000, more than 32 bits hold. A sum that wrapped would yield a table far smaller
         // than its records. 0xFFFFFFF8 is the largest 32-bit multiple of 8.
         ModbusSectionWriter m;
         m.Connection(1, 0, "a");
         ModbusRequestDesc r = RequestOf(1, 1, 3, 0xFFFF);
         for (int i = 0; i < 70000; ++i) m.Request(r);
         return m;
       },
       0xFFFFFFF8},
  };
  // With no section the result is the header size as it is, not rounded to 8.
  EXPECT_EQ(ModbusConfigSize(nullptr, 0), kModbusHeaderSize);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes section = c.section().Section();
    EXPECT_EQ(ModbusConfigSize(section.data(), static_cast<uint32_t>(section.size())), c.size);
  }
}

// Two bounds are checked: a field past the end of its node reads as 0, and a node that claims more
// bytes than the section has left is not returned.
TEST(ModbusNodeWalker, StaysInsideNodeAndSection) {
  ModbusSectionWriter m;
  m.Node(2, {1, 0, 2, 0, 3, 0});  // a request node of 10 bytes: fields past it read 0
  m.Node(7, {}, 40);               // claims more than the section holds
  const Bytes section = m.Section();
  ModbusNodeWalker walk(section.data(), static_cast<uint32_t>(section.size()));
  ModbusNode node;
  ASSERT_TRUE(walk.Next(&node));
  EXPECT_EQ(node.type, kModbusNodeRequest);
  // The payload is little-endian words after the 4-byte node header: id 1, connection 2, then 3.
  EXPECT_EQ(node.U16(modbus_node::kRequestConnection), 2);
  // The next node's bytes follow directly, so a read bounded by the section alone would return
  // those instead of 0.
  EXPECT_EQ(node.U16(modbus_node::kDataSize), 0);
  EXPECT_EQ(node.U32(modbus_node::kUnitId), 0u);
  EXPECT_FALSE(walk.Next(&node));
  // The end is final: asking again must not step past the refused node.
  EXPECT_FALSE(walk.Next(&node));
  // Three bytes cannot hold the 32-bit declared size, so it counts as 0.
  EXPECT_EQ(ModbusDeclaredSize(section.data(), 3), 0u);
}

// An image without the section still gets table 30 with a header, so readers find counts of 0
// instead of a null table, and a slave map lookup ends in null.
TEST(ModbusConfigBuild, WithoutASectionOnlyTheHeader) {
  ModbusVmdb db(StartableImage().Build());
  ASSERT_EQ(db.result(), 0);
  const ModbusConfigHeader* h = db.Header();
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->size, kModbusHeaderSize);
  EXPECT_EQ(h->connection_count + h->diagnostics_count + h->request_count + h->mapping_count, 0);
  EXPECT_EQ(h->default_map, 0u);
  EXPECT_EQ(FindModbusSlaveMap(db.vmdb(), nullptr), nullptr);
}

// A node whose link leads nowhere keeps its place in the table, so record i still belongs to node
// i. The counts for requests and mappings cover only the linked ones, while diagnostics count
// either way.
TEST(ModbusConfigBuild, RecordsInNodeOrderWithTheirLinks) {
  ModbusSectionWriter m;
  ModbusRequestDesc polled = RequestOf(5, 1, 3, 20);
  polled.unit = 17;
  polled.trigger = 3;
  m.Connection(1, 502, "10.0.0.9")
      .Diagnostics(1, 17)
      .Diagnostics(9, 3)              // no such connection: counted, linked to none
      .Request(polled)
      .Request(RequestOf(6, 4, 3, 8))  // no such connection: stays zero
      .Mapping(MappingOf(5, 13))
      .Mapping(MappingOf(99, 0));      // no such request: stays zero
  ModbusVmdb db(ImageWith(m));
  ASSERT_EQ(db.result(), 0);
  const ModbusConfigHeader* h = db.Header();
  // The 8 bytes in the sum are the data of request 6: its size is reserved although it has no
  // connection and gets no data area.
  EXPECT_EQ(h->size, 664u);  // 36 + 404 + 2 x 28 + 2 x 40 + 2 x 28 + 20 + 8 = 660
  EXPECT_EQ(h->connection_count, 1);
  EXPECT_EQ(h->diagnostics_count, 2);
  EXPECT_EQ(h->request_count, 1);
  EXPECT_EQ(h->mapping_count, 1);
  EXPECT_EQ(db.TableOffset(db.Connection(0)), 36u);
  // These distances cover both nodes of each kind, 2 x 28, 2 x 40 and 2 x 28, even where the count
  // above is 1. Code that places a section by its count would land on the wrong record.
  EXPECT_EQ(h->first_diagnostics - h->first_connection, 404u);
  EXPECT_EQ(h->first_request - h->first_diagnostics, 56u);
  EXPECT_EQ(h->first_mapping - h->first_request, 80u);
  EXPECT_EQ(h->data_start - h->first_mapping, 56u);

  const ModbusConnection* c = db.Connection(0);
  EXPECT_EQ(c->id, 1);
  EXPECT_EQ(c->request_count, 1);
  // Only the diagnostics for unit 17 name connection 1; those of connection 9 are left out of its
  // count.
  EXPECT_EQ(c->diagnostics_count, 1);
  EXPECT_EQ(c->first_diagnostics, h->first_diagnostics);
  EXPECT_EQ(c->first_request, h->first_request);
  EXPECT_EQ(c->socket, kNoSocket);
  EXPECT_EQ(h->default_map, 0u);

  const ModbusRequest* r = db.Request(0);
  // The link is found by connection and unit together, here 1 and 17.
  EXPECT_EQ(r->diagnostics, h->first_diagnostics);
  EXPECT_EQ(r->data, h->data_start);
  // A request with trigger 3 starts out pending, so the client sends it once before any variable
  // has changed.
  EXPECT_EQ(r->pending, 1);
  EXPECT_EQ(r->no_data, 1);
  EXPECT_EQ(r->slave_area, 0);
  const ModbusRequest* missing = db.Request(1);
  EXPECT_EQ(missing->node, 0u);
  EXPECT_EQ(missing->data, 0u);

  const ModbusMapping* map = db.Mapping(0);
  EXPECT_EQ(map->request, h->first_request);
  // Register 13 starts at byte 2 x 13 = 26. That lies past the 20 data bytes, but the position is
  // computed regardless; whether a variable is attached is a separate decision, tested in
  // MappingsOutsideTheirDataStayUnused.
  EXPECT_EQ(map->byte_offset, 26);
  EXPECT_EQ(map->bit, 0);
  EXPECT_EQ(map->mask, 0xFFFF);
  EXPECT_EQ(db.Mapping(1)->node, 0u);
  // The unlinked diagnostics record is filled in from its node all the same.
  EXPECT_EQ(ModbusRecordAt<ModbusUnitDiagnostics>(db.vmdb(), h->first_diagnostics, 1)->unit, 3);
}

// Marks take as many bytes as the data they follow, and only coils and holding registers have
// them. The 16 coils need 2 + 2 bytes, the 4 registers 8 + 8 and the 8 discrete inputs 1, so the
// areas start at 0, 4 and 20 with no padding between them.
TEST(ModbusConfigBuild, SlaveAreasCarryWrittenMarksBehindTheirData) {
  ModbusSectionWriter m;
  m.SlaveMap(1, 5, "Map").Area(1, 1, 1, 0, 16).Area(2, 1, 3, 0, 4).Area(3, 1, 2, 0, 8);
  ModbusVmdb db(ImageWith(m));
  ASSERT_EQ(db.result(), 0);
  const ModbusConfigHeader* h = db.Header();
  EXPECT_EQ(h->size, 584u);  // 36 + 404 + 3 x 40 + 2 x 2 + 8 x 2 + 1 = 581
  EXPECT_EQ(h->default_map, h->first_connection);
  EXPECT_EQ(db.Request(0)->data, h->data_start);
  EXPECT_EQ(db.Request(1)->data, h->data_start + 4);
  EXPECT_EQ(db.Request(2)->data, h->data_start + 20);
  EXPECT_EQ(db.Request(0)->slave_area, 1);
  // Unlike a client request, which has no data until its first good reply, a slave area is valid
  // from the start.
  EXPECT_EQ(db.Request(0)->no_data, 0);
}

// The same offset 13 means bit 13 for function 1 and register 13 for function 3. Bit 13 is bit 5
// of byte 1, so the mask is 0x20; register 13 is bytes 26 and 27, the last two of the 28. The bit
// field only tells the two kinds apart, it is not a bit number.
TEST(ModbusConfigBuild, BitAndWordMappingsFindTheirBytes) {
  ModbusSectionWriter m;
  m.Connection(1, 502, "h").Request(RequestOf(1, 1, 1, 2)).Request(RequestOf(2, 1, 3, 28));
  m.Mapping(MappingOf(1, 13)).Mapping(MappingOf(2, 13));
  ModbusVmdb db(ImageWith(m));
  ASSERT_EQ(db.result(), 0);
  EXPECT_EQ(db.Mapping(0)->byte_offset, 1);
  EXPECT_EQ(db.Mapping(0)->mask, 0x20);
  EXPECT_EQ(db.Mapping(0)->bit, 1);
  EXPECT_EQ(db.Mapping(1)->byte_offset, 26);
  EXPECT_NE(db.Mapping(0)->variable, 0u);
  EXPECT_NE(db.Mapping(1)->variable, 0u);
}

// The default is the first slave map in section order, not the first record, which is a client
// connection, nor the first by name. An empty name counts as none, case matters, and a client
// connection is not found under its own name.
TEST(ModbusSlaveMaps, DefaultIsTheFirstAndNamesMatchExactly) {
  ModbusSectionWriter m;
  m.Connection(1, 502, "Client").SlaveMap(2, 5, "Zeta").SlaveMap(3, 6, "Alpha");
  ModbusVmdb db(ImageWith(m));
  ASSERT_EQ(db.result(), 0);
  EXPECT_EQ(FindModbusSlaveMap(db.vmdb(), nullptr), db.Connection(1));
  EXPECT_EQ(FindModbusSlaveMap(db.vmdb(), ""), db.Connection(1));
  EXPECT_EQ(FindModbusSlaveMap(db.vmdb(), "Alpha"), db.Connection(2));
  EXPECT_EQ(FindModbusSlaveMap(db.vmdb(), "alpha"), nullptr);
  EXPECT_EQ(FindModbusSlaveMap(db.vmdb(), "Client"), nullptr);
  EXPECT_EQ(FindModbusSlaveMap(nullptr, nullptr), nullptr);
}

// The variable of each kind of mapping, with its lock group.
TEST(ModbusResolve, PlacesEveryKindOfVariable) {
  // Pointer 1 leads to DINT 3, so the 32-bit table needs at least that index, and the by-pointer
  // mapping with index 1 must end at DINT 3, not DINT 1.
  CodeImageBuilder b = StartableImage();
  b.SetSizing(tools::ValueTable::k8Bit, 2, 2, 0)
      .SetSizing(tools::ValueTable::k16Bit, 2, 2, 0)
      .SetSizing(tools::ValueTable::k32Bit, 4, 4, 0)
      .SetSizing(tools::ValueTable::k64Bit, 2, 2, 0)
      .SetSizing(tools::ValueTable::kTime, 3, 2, 0)
      .SetSizing(tools::ValueTable::kString, 2, 2, 0)
      .AddStringSize(10)
      .AddStringSize(10)
      .AddPointer(kTypeDint, 3)
      .SetPointerSizing(2, 2)
      .SetRawArea(64, 64)
      .SetExtensionLevel(25);
  tools::SymbolSectionWriter symbols;
  tools::SymbolDesc named;
  named.type_code = kTypeInt;
  named.index = 1;
  named.name = "Level";
  b.SetSymbolSection(symbols.SetProperties(true).SetCapacity(4).Add(named).Bytes());

  struct Case {
    uint16_t node_type;
    uint16_t type_code;
    uint16_t index;
    uint8_t group;
  };
  // Node type 4 addresses the raw area and has lock group 0. INT 9 is beyond the two the image
  // declares, yet its lock group is still that of its type.
  const Case cases[] = {
      {3, kTypeBool, 1, kLock8Bit},       {3, kTypeUsint, 1, kLock8Bit},   {3, kTypeInt, 1, kLock16Bit},
      {3, kTypeDint, 1, kLock32Bit},      {3, kTypeReal, 1, kLock32Bit},   {3, kTypeLreal, 1, kLock64Bit},
      {3, kTypeTime, 1, kLockTime},       {3, kTypeString, 1, kLockString}, {3, kTypeDint | kTypeByPointer, 1, 0x80},
      {4, kTypeInt, 1, 0},                {3, kTypeComplex, 1, 0},          {3, kTypeInt, 9, kLock16Bit},
  };
  ModbusSectionWriter m;
  m.Connection(1, 502, "h").Request(RequestOf(1, 1, 3, 2));
  for (const Case& c : cases) {
    ModbusMappingDesc desc = MappingOf(1, 0, c.type_code, c.index);
    desc.node_type = c.node_type;
    // Set on each mapping, though only node type 4 uses it; the others must resolve as if it were
    // not there.
    desc.raw_offset = 6;
    m.Mapping(desc);
  }
  ModbusVmdb db(m.BuildInto(b));
  ASSERT_EQ(db.result(), 0);
  Vmdb* vmdb = db.vmdb();
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(i);
    // Mapping records keep node order, so index i pairs each record with its case.
    const ModbusMapping* mapping = db.Mapping(static_cast<uint32_t>(i));
    void* expected = nullptr;
    if (c.node_type == 4) {
      expected = VmdbTableData(vmdb, kTableRawArea) + 6;
    } else if ((c.type_code & kTypeByPointer) != 0) {
      expected = VarAddress(vmdb, kTypeDint, 3);
    } else {
      expected = VarAddress(vmdb, c.type_code, c.index);
    }
    EXPECT_EQ(FromEngine(vmdb, mapping->variable), expected);
    EXPECT_EQ(mapping->lock_group, c.group);
    // The lock flags are indexed by variable number, one byte each. An index such as 9 is compared
    // only when the table is long enough to hold it.
    if (c.index < VmdbTableBytes(vmdb, kTableLockFlags)) {
      EXPECT_EQ(FromEngine(vmdb, mapping->lock_flags), VmdbTableData(vmdb, kTableLockFlags) + c.index);
    }
  }
  // Mapping 7 is the STRING case; its variable is the string value itself.
  EXPECT_EQ(FromEngine(vmdb, db.Mapping(7)->variable), StringValueAt(vmdb, 1));
  // Only the named INT has a property record.
  EXPECT_NE(db.Mapping(2)->properties, 0u);
  // BOOL 1 has the same index as the named INT 1, so a lookup that ignored the type would find a
  // record here.
  EXPECT_EQ(db.Mapping(0)->properties, 0u);
}

// A mapping whose bytes reach past its request's data keeps no variable, so
// no exchange ever reads or writes there.
TEST(ModbusResolve, MappingsOutsideTheirDataStayUnused) {
  struct Case {
    const char* name;
    uint16_t function;
    uint16_t offset;
    uint16_t format;
    uint16_t mapping_type;
    bool exchanged;
  };
  // Each request holds 4 bytes, which are registers 0 and 1 or bits 0 to 31. A 32-bit value at
  // register 1 needs bytes 2 to 5 and is refused. For the string types 19 and 20 the format gives
  // the length in registers: 2 fill the data exactly, 3 need 6 bytes. Mapping type 2 carries a
  // status, so its offset of 500 does not matter.
  const Case cases[] = {
      {"last register", 3, 1, 0, 0, true},
      {"one register past", 3, 2, 0, 0, false},
      {"32-bit value over the last register", 3, 1, 2, 1, false},
      {"32-bit value that fits", 3, 0, 0x8002, 1, true},
      {"string of two registers", 3, 0, 2, 19, true},
      {"string of three registers", 3, 0, 3, 20, false},
      {"status types touch no data", 3, 500, 0, 2, true},
      {"last bit", 1, 31, 0, 0, true},
      {"first bit past", 1, 32, 0, 1, false},
  };
  ModbusSectionWriter m;
  // The request ids equal their function codes, which lets the loop pass c.function as the request
  // to map.
  m.Connection(1, 502, "h").Request(RequestOf(3, 1, 3, 4)).Request(RequestOf(1, 1, 1, 4));
  for (const Case& c : cases) {
    ModbusMappingDesc desc = MappingOf(c.function, c.offset, c.mapping_type >= 19 ? kTypeString : kTypeInt);
    desc.format = c.format;
    desc.mapping_type = c.mapping_type;
    m.Mapping(desc);
  }
  CodeImageBuilder b = StartableImage();
  b.SetSizing(tools::ValueTable::k16Bit, 4, 4, 0).SetSizing(tools::ValueTable::kString, 2, 2, 0);
  b.AddStringSize(8).AddStringSize(8);
  ModbusVmdb db(m.BuildInto(b));
  ASSERT_EQ(db.result(), 0);
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(db.Mapping(static_cast<uint32_t>(i))->variable != 0, cases[i].exchanged);
  }
}

// Ten registers need 20 bytes and the first area declares 4, so it gets no data at all instead of
// being cut to two registers. The second area then starts at data_start, as the refused one takes
// no room there.
TEST(ModbusConfigBuild, AnAreaSmallerThanItsQuantityIsNeverServed) {
  ModbusSectionWriter m;
  m.SlaveMap(1, 5, "Map").Area(1, 1, 3, 0, 10, 4).Area(2, 1, 3, 0, 2);
  ModbusVmdb db(ImageWith(m));
  ASSERT_EQ(db.result(), 0);
  EXPECT_EQ(db.Request(0)->data, 0u);
  EXPECT_EQ(db.Request(1)->data, db.Header()->data_start);
  uint8_t reply[kModbusReplyCapacity];
  // The refusal is exception 2, illegal data address: 0x83 is function 3 with the top bit set.
  const Bytes far = Hex("05 03 00 02 00 01");  // only the short area holds register 2
  EXPECT_EQ(HexOf(reply, ServeModbusDefaultMap(db.vmdb(), far.data(), 6, reply, false)), "05 83 02");
  const Bytes near = Hex("05 03 00 01 00 01");  // the second area serves it
  EXPECT_EQ(HexOf(reply, ServeModbusDefaultMap(db.vmdb(), near.data(), 6, reply, false)), "05 03 02 00 00");
}

// Such a request stays counted in its connection but has no data area, so
// the client never chooses it.
TEST(ModbusConfigBuild, ClientRequestsThatCannotGoOutGetNoData) {
  struct Case {
    uint16_t function;
    uint16_t quantity;
    uint16_t data_size;
    bool sent;
  };
  // A write needs data for its whole quantity: 10 registers take 20 bytes, 17 coils take 3, and
  // function 6 takes 2. 126 registers are refused even with 252 bytes present, so 125 is the
  // limit. Function 101 needs 98 bytes whatever its quantity. The read of 2000 registers into 20
  // bytes keeps its data area.
  const Case cases[] = {
      {16, 10, 19, false},  {16, 125, 250, true}, {16, 126, 252, false}, {15, 17, 2, false},
      {6, 1, 1, false},     {101, 0, 97, false},  {101, 0, 98, true},    {3, 2000, 20, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.function) + " x" + std::to_string(c.quantity));
    ModbusRequestDesc r = RequestOf(1, 1, c.function, c.data_size);
    r.quantity = c.quantity;
    ModbusSectionWriter m;
    m.Connection(1, 502, "10.0.0.9").Request(r);
    ModbusVmdb db(ImageWith(m));
    ASSERT_EQ(db.result(), 0);
    EXPECT_EQ(db.Connection(0)->request_count, 1);
    EXPECT_EQ(db.Request(0)->data != 0, c.sent);
  }
}

// The area of map 33 goes unused together with its map, because a request without a usable
// connection is not linked.
TEST(ModbusConfigBuild, SlaveMapsBeyondThe32ndStayUnusedAndTheTableHolds) {
  ModbusSectionWriter m;
  for (uint16_t id = 1; id <= 33; ++id) m.SlaveMap(id, 1, std::string(1, 'M').append(std::to_string(id)));
  for (uint16_t id = 1; id <= 33; ++id) m.Area(id, id, 3, 0, 1);
  ModbusVmdb db(ImageWith(m));
  ASSERT_EQ(db.result(), 0);
  const ModbusConfigHeader* h = db.Header();
  EXPECT_EQ(h->connection_count, 32);
  EXPECT_EQ(h->request_count, 32);
  EXPECT_EQ(FindModbusSlaveMap(db.vmdb(), "M32"), db.Connection(31));
  EXPECT_EQ(FindModbusSlaveMap(db.vmdb(), "M33"), nullptr);
  // Each served area holds its data and its marks: 4 bytes, all inside the table.
  const ModbusRequest* last = db.Request(31);
  // The data field is an engine offset, so the header's own offset is subtracted to get a position
  // within the table.
  EXPECT_LE(last->data + 4 - ToEngine(db.vmdb(), h), h->size);
}

// Nodes must come as connections, diagnostics, requests, mappings. Once a later kind has appeared,
// a node of an earlier kind is ignored, while those already taken keep working.
TEST(ModbusConfigBuild, NodesOutOfOrderStayUnused) {
  ModbusSectionWriter m;
  m.SlaveMap(1, 5, "Map").Area(1, 1, 3, 0, 2).Mapping(MappingOf(1, 0));
  m.Area(2, 1, 3, 10, 2);           // a request after a mapping
  m.SlaveMap(2, 6, "Late");         // a connection after both
  m.Diagnostics(1, 5);              // diagnostics after requests
  ModbusVmdb db(ImageWith(m));
  ASSERT_EQ(db.result(), 0);
  const ModbusConfigHeader* h = db.Header();
  EXPECT_EQ(h->connection_count, 1);
  EXPECT_EQ(h->request_count, 1);
  EXPECT_EQ(h->mapping_count, 1);
  EXPECT_EQ(h->diagnostics_count, 0);
  EXPECT_EQ(FindModbusSlaveMap(db.vmdb(), "Late"), nullptr);
}

// A changed section may reuse the existing table only if it fits the bytes allocated for it. The
// added area of 50 registers needs a record, 100 data bytes and 100 bytes of marks, so it does
// not. Without a VMDB there is no table to fit, so the check reports too large and the rebuild
// returns 1.
TEST(ModbusConfigChange, LargerSectionIsRefusedAndRebuildStartsAfresh) {
  ModbusSectionWriter small;
  small.SlaveMap(1, 5, "Map").Area(1, 1, 3, 0, 4);
  ModbusVmdb db(ImageWith(small));
  ASSERT_EQ(db.result(), 0);
  const Bytes same = small.Section();
  ModbusSectionWriter large = small;
  large.Area(2, 1, 3, 100, 50);
  const Bytes larger = large.Section();
  EXPECT_FALSE(ModbusConfigTooLarge(db.vmdb(), same.data(), static_cast<uint32_t>(same.size())));
  EXPECT_TRUE(ModbusConfigTooLarge(db.vmdb(), larger.data(), static_cast<uint32_t>(larger.size())));
  EXPECT_TRUE(ModbusConfigTooLarge(nullptr, same.data(), static_cast<uint32_t>(same.size())));
  EXPECT_EQ(RebuildModbusConfig(nullptr, same.data(), 0), 1);

  // A write leaves data and marks; the rebuild from the image's own section
  // starts them from zero. A header that lies about the size is not believed.
  uint8_t reply[kModbusReplyCapacity];
  const Bytes write = Hex("05 06 00 01 12 34");
  ASSERT_EQ(ServeModbusDefaultMap(db.vmdb(), write.data(), 6, reply, false), 6u);
  const uint8_t* data = static_cast<uint8_t*>(FromEngine(db.vmdb(), db.Request(0)->data));
  EXPECT_EQ(LoadU16(data + 2), 0x1234);
  // The rebuild must take its limit from the table's byte_size in the VMDB. Trusting this header
  // value would let it write past the table.
  db.Header()->size = 0xFFFFFFFF;
  const uint8_t* section = CodeModbusMasterConfig(db.image());
  // The size runs to the end of the image, an upper bound on the section rather than its exact
  // length.
  const auto section_size = static_cast<uint32_t>(db.image().data + db.image().size - section);
  EXPECT_EQ(RebuildModbusConfig(db.vmdb(), section, section_size), 0);
  EXPECT_EQ(db.Header()->size, db.vmdb()->tables[kTableModbus].byte_size);
  // The address is looked up again because the rebuild lays the records out anew.
  data = static_cast<uint8_t*>(FromEngine(db.vmdb(), db.Request(0)->data));
  EXPECT_EQ(LoadU16(data + 2), 0);
  // The 4 registers take 8 bytes and their marks follow, so register 1 has its mark at 8 + 2.
  EXPECT_EQ(LoadU16(data + 8 + 2), 0);  // the mark
}

}  // namespace
}  // namespace velmora
