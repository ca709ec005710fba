// The binding sections read from the image, the tables built from them as a
// cold start builds them, the pairs checked, the variables resolved, and the
// capacity an online change is held to.
#include <gtest/gtest.h>

#include "binding/binding_sections.h"
#include "binding_fixture.h"
#include "foundation/variable_properties.h"

namespace velmora {
namespace {

using tools::BindingSectionWriter;

// Three images share the counting functions and differ only in their sections or in one record's
// size. Counting walks the records without building any tables, so the test needs no consumer
// VMDB.
TEST(BindingSections, CountsNeedBothSectionsAndStopAtTheFirstBrokenRecord) {
  BindingSectionWriter two;
  // The first producer brings one variable and the second two, so the counts expected below are 2
  // producers and 3 variables. Key 7 appears under both producers and is counted twice: variables
  // are counted as list entries, not as distinct keys.
  two.Producer("10.0.0.1", 9000).Bind(kTypeDint, 1, 1, 7).Producer("10.0.0.2", 9000).Bind(kTypeDint, 1, 2, 7).Bind(
      kTypeDint, 2, 3);
  InstalledBinding installed;
  const auto image = two.BuildInto(ConsumerImage());
  const CodeImage code{image.data(), static_cast<uint32_t>(image.size())};
  EXPECT_EQ(CountBindingProducers(code), 2u);
  EXPECT_EQ(CountBoundVariables(code), 3u);

  // Only one of the two sections: the application has no binding.
  for (uint32_t word : {5u, 6u}) {
    tools::CodeImageBuilder b = ConsumerImage();
    // Section word 5 carries the producers and word 6 the bound variables. Each pass sets just one
    // of them, and both counts must be 0, including the count whose own section is there.
    b.SetExtensionSection(word, word == 5 ? two.ProducerSection() : two.BoundSection());
    const auto one = b.Build();
    const CodeImage half{one.data(), static_cast<uint32_t>(one.size())};
    EXPECT_EQ(CountBindingProducers(half), 0u) << word;
    EXPECT_EQ(CountBoundVariables(half), 0u) << word;
  }

  // A record shorter than its fixed fields ends the list.
  BindingSectionWriter short_record;
  short_record.Producer("10.0.0.1", 9000).Bind(kTypeDint, 1, 1, 7).Producer("10.0.0.2", 9000);
  // A size of 8 lies below the ten bytes that size, port, flags, first and count take up. The
  // sound producer added after it must not be counted, so the walk ends here instead of skipping
  // ahead, and the result stays 2.
  short_record.Add({}).record_size = 8;
  short_record.Producer("10.0.0.3", 9000);
  const auto cut = short_record.BuildInto(ConsumerImage());
  EXPECT_EQ(CountBindingProducers(CodeImage{cut.data(), static_cast<uint32_t>(cut.size())}), 2u);
}

TEST(BindingSections, ARecordIsReadWithinItsSizeAndTheSection) {
  // size 14, port 0x2328, flags 0x10, first 2, count 3, host "abc" without its NUL
  const Bytes record{14, 0, 0x28, 0x23, 0x10, 0, 2, 0, 3, 0, 'a', 'b', 'c', 'd', 'x', 'y'};
  ProducerView view;
  // Of the 14 bytes the record claims, 10 are fixed fields, which leaves 4 for the host; 'x' and
  // 'y' lie past the record and must not show up in it. Fields are little-endian: 0x28, 0x23 reads
  // as 0x2328, which is 9000.
  ASSERT_TRUE(ReadProducerRecord(record.data(), record.data() + record.size(), &view));
  EXPECT_EQ(view.port, 9000);
  EXPECT_EQ(view.flags, 0x10);
  EXPECT_EQ(view.first, 2);
  EXPECT_EQ(view.count, 3);
  EXPECT_EQ(std::string(view.host, view.host_length), "abcd");  // cut at the record's end
  // The same record where the section (here: the image) ends before it does.
  EXPECT_FALSE(ReadProducerRecord(record.data(), record.data() + 13, &view));
  // A single byte cannot even hold the two-byte size field, so the reader has to check the room
  // left before it reads the size.
  EXPECT_FALSE(ReadProducerRecord(record.data(), record.data() + 1, &view));
}

// Two producers with three and one variables give one connection each and a single variable table,
// in which the lists follow one another in the order of the producers.
TEST(BindingBuild, FillsTheTablesInCodeOrder) {
  BindingSectionWriter binding;
  binding.Producer("127.0.0.1", 9100)
      .Bind(kTypeDint, 2, 7)            // status
      .Bind(kTypeDint, 1, 1, 5)         // value of key 5
      .Bind(kTypeDint, 0x81, 0, 6, 8);  // raw offset 8, key 6
  binding.Producer("127.0.0.2", 9200).Bind(kTypeReal, 1, 5, 5);
  Consumer consumer(binding);
  ASSERT_TRUE(consumer.ok());
  const BindingTables t = consumer.tables();
  ASSERT_EQ(t.connection_count, 2u);
  ASSERT_EQ(t.variable_count, 4u);
  // The table headers have to agree with the tables: 2 connections in use, and 3 + 1 = 4 variables
  // as the boundary in the second header.
  EXPECT_EQ(consumer.vmdb()->tables[kTableBindingConnections].used, 2);
  EXPECT_EQ(consumer.vmdb()->tables[kTableBoundVariables].keep_from, 4);

  const BindingConnection& first = t.connections[0];
  EXPECT_NE(first.record, 0u);
  EXPECT_EQ(first.socket, kNoSocket);
  EXPECT_EQ(first.state, kBindingIdle);
  EXPECT_EQ(first.count, 3);
  EXPECT_EQ(first.port, 9100);
  // A connection refers to its list by the engine form of the address of its first variable. The
  // first list takes positions 0 to 2, so the second connection's list must begin at position 3.
  EXPECT_EQ(first.own, ToEngine(consumer.vmdb(), &t.variables[0]));
  EXPECT_EQ(first.partner, 0u);
  // The request that answers a producer's frames is already in the connection after the build,
  // byte for byte.
  EXPECT_EQ(Bytes(first.request, first.request + kBindingRequestSize), BindingRequest());
  EXPECT_EQ(t.connections[1].own, ToEngine(consumer.vmdb(), &t.variables[3]));

  // Bound with 0x81 as its kind, this variable reads back as kind 1, so the upper bit does not
  // reach the table. Index 0 goes with a raw offset, here 8, in place of a variable number.
  const BindingVariable& raw = t.variables[2];
  EXPECT_EQ(raw.kind, 1);
  EXPECT_EQ(raw.key, 6);
  EXPECT_EQ(raw.index, 0);
  EXPECT_EQ(raw.raw_offset, 8u);
  EXPECT_EQ(t.variables[3].type, kTypeReal);
  EXPECT_EQ(t.variables[3].index, 5);
}

// Flag 0x10 marks the first of a pair and 0x20 the second. Two neighbours become partners only if
// each carries exactly its own mark, their counts are equal and the second list starts where the
// first ends. The further bit 0x40 in the second case does not affect the pairing.
TEST(BindingBuild, PairsThatDoNotMatchUpAreBuiltAlone) {
  struct Case {
    const char* what;
    uint16_t flags[3];
    uint16_t counts[3];
    int moved_first;  // producer whose list is said to start one later, or -1
    bool paired;      // producers 1 and 2 form a pair
  } cases[] = {
      {"a sound pair", {0x10, 0x20, 0}, {2, 2, 1}, -1, true},
      {"a sound pair taking values in arrival order", {0x50, 0x60, 0}, {2, 2, 1}, -1, true},
      {"different counts", {0x10, 0x20, 0}, {2, 1, 1}, -1, false},
      {"first without a second", {0x10, 0, 0}, {2, 2, 1}, -1, false},
      {"second without a first", {0, 0x20, 0}, {2, 2, 1}, -1, false},
      {"both flags on one producer", {0x30, 0x20, 0}, {2, 2, 1}, -1, false},
      {"lists not side by side", {0x10, 0x20, 0}, {2, 2, 1}, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BindingSectionWriter binding;
    // Running position at which the next producer's list begins, kept here so that a case can
    // state a wrong one.
    uint16_t first = 0;
    for (int p = 0; p < 3; ++p) {
      tools::ProducerDesc& desc = binding.Add({});
      desc.host = "127.0.0.1";
      desc.flags = c.flags[p];
      // With counts 2, 2 and 1 the second list belongs at position 2 and is said to begin at 3. It
      // then ends at 5, still inside the table of five, so the gap between the lists is the only
      // thing that can stop the pairing.
      if (p == c.moved_first) desc.first = static_cast<uint16_t>(first + 1);
      // Every variable is the same, so a case can differ only in flags, counts or position.
      for (uint16_t k = 0; k < c.counts[p]; ++k) desc.variables.push_back({kTypeDint, 1, 1, 7, std::nullopt});
      first = static_cast<uint16_t>(first + c.counts[p]);
    }
    // The capture has to start before the consumer is built, because the message about a missing
    // partner is written during the build.
    TraceCapture trace;
    Consumer consumer(binding);
    ASSERT_TRUE(consumer.ok());
    const BindingTables t = consumer.tables();
    if (c.paired) {
      // The link is crossed: each connection's partner refers to the other's own list, and
      // PartnerConnection finds the way back from it.
      EXPECT_EQ(t.connections[0].partner, t.connections[1].own);
      EXPECT_EQ(t.connections[1].partner, t.connections[0].own);
      EXPECT_EQ(PartnerConnection(t, 0), &t.connections[1]);
      EXPECT_EQ(PartnerConnection(t, 1), &t.connections[0]);
      EXPECT_EQ(trace.All(), "");
    } else {
      // A failed pairing must leave both sides without a partner; the consumer itself is still
      // built and works with single connections.
      EXPECT_EQ(t.connections[0].partner, 0u);
      EXPECT_EQ(t.connections[1].partner, 0u);
      EXPECT_EQ(PartnerConnection(t, 0), nullptr);
      EXPECT_EQ(PartnerConnection(t, 1), nullptr);
      EXPECT_NE(trace.All().find("no matching partner"), std::string::npos);
    }
  }
}

TEST(BindingBuild, AProducerWhoseListLeavesTheTableGetsNoVariables) {
  BindingSectionWriter binding;
  binding.Producer("127.0.0.1", 9000).Bind(kTypeDint, 1, 1, 7);
  // Says its two variables begin at position 1: the list holds two in all.
  tools::ProducerDesc& last = binding.Add({});
  last.host = "127.0.0.1";
  last.first = 1;
  last.variables.push_back({kTypeDint, 1, 2, 7, std::nullopt});
  // The stated count replaces the real one. Position 1 plus 2 variables ends at 3, while the list
  // holds only 2, one from each of the first two producers.
  last.count = 2;
  // The last one of a pair, with its partner's list running past the table.
  tools::ProducerDesc& paired = binding.Add({});
  paired.host = "127.0.0.1";
  paired.flags = 0x10;
  paired.first = 0;
  // Its own positions 0 and 1 fit the table, but a partner's list would take 2 and 3, past the
  // end, so partner must stay 0.
  paired.count = 2;
  TraceCapture trace;
  Consumer consumer(binding);
  ASSERT_TRUE(consumer.ok());
  const BindingTables t = consumer.tables();
  // The count is cleared along with the reference, so a loop over this connection's variables runs
  // zero times. The message counts producers from 1, which makes connection 1 "Producer 2".
  EXPECT_EQ(t.connections[1].count, 0);
  EXPECT_EQ(t.connections[1].own, 0u);
  EXPECT_EQ(t.connections[2].partner, 0u);
  EXPECT_NE(trace.All().find("Producer 2 names bound variables beyond the list"), std::string::npos);
}

TEST(BindingBuild, ResolvesEveryPlaceAVariableCanLive) {
  BindingSectionWriter binding;
  binding.Producer("127.0.0.1", 9000)
      .Bind(kTypeBool, 2, 1)
      .Bind(kTypeInt, 2, 1)
      .Bind(kTypeDint, 1, 4, 1)                  // Speed, with its property record
      .Bind(kTypeLreal, 1, 2, 2)
      .Bind(kTypeTime, 4, 1, 3)
      .Bind(kTypeString, 1, 1, 4)
      .Bind(kTypeDint | kTypeByPointer, 1, 1, 5)
      .Bind(kTypeDint, 1, 0, 6, 8)               // raw offset 8
      .Bind(kTypeDint, 1, 200, 7)                // beyond its table
      .Bind(kTypeDint | kTypeByPointer, 1, 9, 8)  // beyond the pointer table
      .Bind(kTypeLint, 1, 0, 9, 60)              // raw, running past the area
      .Bind(kTypeComplex, 1, 1, 10);             // no storage
  Consumer consumer(binding);
  ASSERT_TRUE(consumer.ok());
  Vmdb* vmdb = consumer.vmdb();
  uint8_t* locks = VmdbTableData(vmdb, kTableLockFlags);
  uint8_t* raw = VmdbTableData(vmdb, kTableRawArea);
  // One row for each Bind above, in the same order. Types share one lock byte per variable index
  // and differ by bit: BOOL 1 and INT 1 both use locks + 1. A pointer variable is locked under the
  // pointer's index, so pointer 1 leads to DINT 3 but uses locks + 1. Raw variables have no lock
  // bit. The LINT at raw offset 60 would end at 68, outside the area, and gets no address. A null
  // lock_byte means that lock_flags is not compared.
  struct Expect {
    void* address;
    uint8_t lock_bit;
    uint8_t* lock_byte;
  } expected[] = {
      {VarAddress(vmdb, kTypeBool, 1), kLock8Bit, locks + 1},
      {VarAddress(vmdb, kTypeInt, 1), kLock16Bit, locks + 1},
      {VarAddress(vmdb, kTypeDint, 4), kLock32Bit, locks + 4},
      {VarAddress(vmdb, kTypeLreal, 2), kLock64Bit, locks + 2},
      {VarAddress(vmdb, kTypeTime, 1), kLockTime, locks + 1},
      {StringValueAt(vmdb, 1), kLockString, locks + 1},
      {VarAddress(vmdb, kTypeDint, 3), kLockByPointer, locks + 1},
      {raw + 8, 0, locks},
      {nullptr, kLock32Bit, nullptr},
      {nullptr, kLockByPointer, locks + 9},
      {nullptr, 0, locks},
      {nullptr, 0, locks + 1},
  };
  for (size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(i);
    const BindingVariable& v = consumer.variable(static_cast<uint32_t>(i));
    EXPECT_EQ(v.address, ToEngine(vmdb, expected[i].address));
    EXPECT_EQ(v.lock_bit, expected[i].lock_bit);
    if (expected[i].lock_byte != nullptr) {
      EXPECT_EQ(v.lock_flags, ToEngine(vmdb, expected[i].lock_byte));
    }
    // Only the DINT 4 bound third has a property record, so every other variable must show 0
    // there.
    const bool speed = i == 2;
    EXPECT_EQ(v.properties != 0, speed);
  }
  // The record has to be the same one that a look-up by the variable's address finds.
  EXPECT_EQ(EngineAs<PropertyRecord>(vmdb, consumer.variable(2).properties),
            VariablePropertiesByAddress(vmdb, VarAddress(vmdb, kTypeDint, 4)));
}

TEST(BindingBuild, CapacityHoldsAnOnlineChangeToTheTablesBuilt) {
  BindingSectionWriter small;
  small.Producer("127.0.0.1", 9000).Bind(kTypeDint, 1, 1, 7).Bind(kTypeDint, 2, 2);
  Consumer consumer(small);
  ASSERT_TRUE(consumer.ok());
  // CodeImage is a pointer and a length, so the bytes have to outlive the lambda call that makes
  // them; the static list holds them.
  auto code_of = [](const BindingSectionWriter& w) {
    static std::vector<Bytes> kept;  // the images live as long as the test
    kept.push_back(w.BuildInto(ConsumerImage()));
    return CodeImage{kept.back().data(), static_cast<uint32_t>(kept.back().size())};
  };
  // Each copy goes over one limit only: this one has 2 producers for 1 connection with the 2
  // variables unchanged, the next one 3 variables for 2 places with the producer unchanged.
  BindingSectionWriter more_producers = small;
  more_producers.Producer("127.0.0.2", 9000);
  BindingSectionWriter more_variables = small;
  more_variables.Bind(kTypeDint, 1, 3, 8);
  BindingSectionWriter fewer;
  fewer.Producer("127.0.0.3", 9300).Bind(kTypeReal, 1, 5, 9);

  EXPECT_FALSE(BindingCapacityExceeded(code_of(small), consumer.vmdb()));
  EXPECT_TRUE(BindingCapacityExceeded(code_of(more_producers), consumer.vmdb()));
  EXPECT_TRUE(BindingCapacityExceeded(code_of(more_variables), consumer.vmdb()));
  // Without a VMDB there are no tables to build into, which counts as exceeded even for the
  // smallest image.
  EXPECT_TRUE(BindingCapacityExceeded(code_of(small), nullptr));
  // The build applies the limit itself and returns 1, so it does not depend on the caller having
  // asked first.
  EXPECT_EQ(BuildBinding(code_of(more_variables), consumer.vmdb()), 1);

  // A smaller list is built into the same tables; the rest reads as unused.
  EXPECT_EQ(BuildBinding(code_of(fewer), consumer.vmdb()), 0);
  const BindingTables t = consumer.tables();
  EXPECT_EQ(t.connections[0].port, 9300);
  EXPECT_EQ(t.connections[0].count, 1);
  EXPECT_EQ(t.variables[0].type, kTypeReal);
  // Position 1 held a DINT from the earlier list. Type 0 shows that the rebuild clears what the
  // shorter list no longer covers.
  EXPECT_EQ(t.variables[1].type, 0);
}

}  // namespace
}  // namespace velmora
