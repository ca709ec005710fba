// The follower's reading of a data exchange: records must lie inside an
// exchanged table of the prepared application, or the exchange fails; taken
// in whatever pieces the link delivers, it reads what it reads whole; and
// only a whole exchange writes into the copy: one refused, or broken off
// before its end byte, leaves the copy as it was.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <algorithm>
#include <functional>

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
  std::vector<uint8_t> Bytes() const {
    const auto* b = reinterpret_cast<const uint8_t*>(vmdb_);
    return std::vector<uint8_t>(b, b + VmdbSize(vmdb_));
  }
  Vmdb* vmdb_ = nullptr;
};

// The stream's cases: good exchanges and each kind of bad record.
struct StreamCase {
  const char* what;
  std::string bytes;
  bool good;  // applied whole to the prepared application
};

std::vector<StreamCase> StreamCases() {
  const std::string four(4, 'x');
  std::string values;
  for (int i = 0; i < 64; ++i) values += static_cast<char>(i + 1);
  return {
      {"one record", Record(kTable32Bit, 4, 8, std::string("\x2A\0\0\0", 4)) + "\xFF", true},
      {"a whole table and the status",
       Record(kTable32Bit, 64, 0, values) + Record(kTableStatus, 4, 4, four) + "\xFF", true},
      {"an exchange without a change", "\xFF", true},
      {"bytes after the end byte", Record(kTable32Bit, 4, 0, four) + "\xFF" + Record(kTable32Bit, 4, 4, four), true},
      {"past the table's end", Record(kTable32Bit, 4, 0, four) + Record(kTable32Bit, 4, 64, four) + "\xFF", false},
      {"offset wrapping", Record(kTable32Bit, 4, 0xFFFFFFFEu, four) + "\xFF", false},
      {"a table not exchanged", Record(kTableSymbols, 4, 0, four) + "\xFF", false},
      {"a table number beyond the directory", Record(40, 4, 0, four) + "\xFF", false},
      {"an empty record", Record(kTable32Bit, 0, 0, "") + "\xFF", false},
      {"a record over 2048 bytes", Record(kTable32Bit, 4096, 0, "") + "\xFF", false},
      {"no end byte", Record(kTable32Bit, 4, 0, four), false},
      {"a short record", Record(kTable32Bit, 4, 0, "xy"), false},
      {"the same bytes over and over", [&] {
         std::string again;
         for (int i = 0; i < 400; ++i) again += Record(kTable32Bit, 4, 0, four);
         return again + "\xFF";
       }(), false},
  };
}

enum class Outcome { kDone, kBad, kShort };

// The stream offered in the pieces `sizes` gives, one after the other,
// as the follower's passes offer what each receive brought.
Outcome ReadInPieces(Vmdb* vmdb, const std::string& bytes, const std::function<size_t()>& size) {
  ExchangeRecordReader reader;
  reader.Begin(vmdb);
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  for (size_t at = 0; at < bytes.size();) {
    const uint32_t n = static_cast<uint32_t>(std::min(size(), bytes.size() - at));
    uint32_t used = 0;
    const auto r = reader.Take(data + at, n, &used);
    if (r == ExchangeRecordReader::Result::kDone) return Outcome::kDone;
    if (r == ExchangeRecordReader::Result::kBad) return Outcome::kBad;
    if (used != n) ADD_FAILURE() << "a reader that wants more took only " << used << " of " << n;
    at += used;
  }
  return Outcome::kShort;
}

TEST_F(ExchangeRecordsTest, RecordsInsideExchangedTablesAreWritten) {
  ASSERT_TRUE(Apply(Record(kTable32Bit, 4, 8, std::string("\x2A\0\0\0", 4)) + "\xFF"));
  EXPECT_EQ(VmdbTableAs<int32_t>(vmdb_, kTable32Bit)[2], 42);
  EXPECT_TRUE(Apply("\xFF")) << "an exchange without a change";
}

TEST_F(ExchangeRecordsTest, RecordsOutsideTheirTableFailTheExchangeAndWriteNothing) {
  const std::vector<uint8_t> clean = Bytes();
  for (const StreamCase& c : StreamCases()) {
    if (!c.good) {
      EXPECT_FALSE(Apply(c.bytes)) << c.what;
      EXPECT_EQ(Bytes(), clean) << c.what << ": the copy as it was";
    }
  }
}

// Whole, the stream reads as ApplyExchangeRecords reads it; in pieces of one
// byte, of what the reader wants, and of random sizes, it reads the same:
// the same bytes written, the same records refused.
TEST_F(ExchangeRecordsTest, PiecesOfAnySizeReadAsTheWhole) {
  std::mt19937 random(20261225);
  const std::vector<uint8_t> clean = Bytes();
  for (const StreamCase& c : StreamCases()) {
    SCOPED_TRACE(c.what);
    std::memcpy(reinterpret_cast<uint8_t*>(vmdb_), clean.data(), clean.size());
    const bool whole_done = Apply(c.bytes);
    const std::vector<uint8_t> whole = Bytes();
    const struct {
      const char* how;
      std::function<size_t()> size;
    } splits[] = {
        {"whole", [&] { return c.bytes.size(); }},
        {"one byte at a time", [] { return size_t{1}; }},
        {"two bytes at a time", [] { return size_t{2}; }},
        {"random pieces", [&] { return size_t{1} + random() % 13; }},
        {"random large pieces", [&] { return size_t{1} + random() % 80; }},
    };
    for (const auto& split : splits) {
      for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(split.how);
        std::memcpy(reinterpret_cast<uint8_t*>(vmdb_), clean.data(), clean.size());
        const Outcome o = ReadInPieces(vmdb_, c.bytes, split.size);
        EXPECT_EQ(o == Outcome::kDone, whole_done);
        EXPECT_EQ(Bytes(), whole_done ? whole : clean) << "the same bytes written, or none";
      }
    }
  }
}

// Without a copy the records are read past to the end byte, whole or in
// pieces alike; only a stream that cannot be read as records is refused.
TEST_F(ExchangeRecordsTest, WithoutACopyTheRecordsAreReadPast) {
  const std::vector<uint8_t> clean = Bytes();
  for (const StreamCase& c : StreamCases()) {
    SCOPED_TRACE(c.what);
    Stream s{c.bytes};
    const bool skipped = SkipExchangeRecords(ReadStream, &s);
    EXPECT_EQ(ReadInPieces(nullptr, c.bytes, [] { return size_t{1}; }) == Outcome::kDone, skipped);
  }
  EXPECT_EQ(Bytes(), clean);
  Stream past{Record(kTableSymbols, 4, 0, "abcd") + Record(kTable32Bit, 4, 64, "abcd") + "\xFF"};
  EXPECT_TRUE(SkipExchangeRecords(ReadStream, &past)) << "tables and offsets matter only to a copy";
}

}  // namespace
}  // namespace velmora
