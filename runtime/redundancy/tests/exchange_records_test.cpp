// The follower's reading of a data exchange: records must lie inside an
// exchanged table of the prepared application, or the exchange fails.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "foundation/engine_address.h"
#include "foundation/vmdb.h"
#include "redundancy/redundancy_follower.h"

namespace velmora {
namespace {

struct Stream {
  std::string bytes;
  size_t at = 0;
};

bool ReadStream(void* context, uint8_t* out, uint32_t n) {
  auto* s = static_cast<Stream*>(context);
  if (s->bytes.size() - s->at < n) return false;
  std::memcpy(out, s->bytes.data() + s->at, n);
  s->at += n;
  return true;
}

std::string Record(uint8_t table, uint32_t length, uint32_t offset, const std::string& data) {
  std::string r(1, static_cast<char>(table));
  for (uint32_t v : {length, offset}) {
    for (int i = 3; i >= 0; --i) r += static_cast<char>(v >> (8 * i));
  }
  return r + data;
}

class ExchangeRecordsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VmdbTable dir[kVmdbTableCount]{};
    dir[kTableStatus] = {0, 0, 248, 0, 0, 1};
    dir[kTable32Bit] = {0, 0, 4, 0, 16, 16};
    dir[kTableSymbols] = {0, 64, 1, 0, 0, 0};
    vmdb_ = AllocateVmdb(ComputeVmdbSize(dir));
    std::memcpy(vmdb_->tables, dir, sizeof dir);
    AssignVmdbAddresses(vmdb_, VmdbSize(vmdb_));
  }
  void TearDown() override { FreeVmdb(vmdb_); }
  bool Apply(const std::string& bytes) {
    Stream s{bytes};
    return ApplyExchangeRecords(vmdb_, ReadStream, &s);
  }
  Vmdb* vmdb_ = nullptr;
};

TEST_F(ExchangeRecordsTest, RecordsInsideExchangedTablesAreWritten) {
  ASSERT_TRUE(Apply(Record(kTable32Bit, 4, 8, std::string("\x2A\0\0\0", 4)) + "\xFF"));
  EXPECT_EQ(VmdbTableAs<int32_t>(vmdb_, kTable32Bit)[2], 42);
  EXPECT_TRUE(Apply("\xFF")) << "an exchange without a change";
}

TEST_F(ExchangeRecordsTest, RecordsOutsideTheirTableFailTheExchange) {
  const std::string four(4, 'x');
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"past the table's end", Record(kTable32Bit, 4, 64, four) + "\xFF"},
      {"offset wrapping", Record(kTable32Bit, 4, 0xFFFFFFFEu, four) + "\xFF"},
      {"a table not exchanged", Record(kTableSymbols, 4, 0, four) + "\xFF"},
      {"a table number beyond the directory", Record(40, 4, 0, four) + "\xFF"},
      {"an empty record", Record(kTable32Bit, 0, 0, "") + "\xFF"},
      {"a record over 2048 bytes", Record(kTable32Bit, 4096, 0, "") + "\xFF"},
      {"no end byte", Record(kTable32Bit, 4, 0, four)},
      {"a short record", Record(kTable32Bit, 4, 0, "xy")},
  };
  for (const auto& c : cases) EXPECT_FALSE(Apply(c.bytes)) << c.what;
  EXPECT_EQ(VmdbTableAs<int32_t>(vmdb_, kTable32Bit)[15], 0);
}

}  // namespace
}  // namespace velmora
