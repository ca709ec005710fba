/*
 * Exercises the parameter store on blocks that ParamStoreWriter lays out byte by byte: lookup by
 * path, typed and text access, write protection, damaged blocks and attachment to a Vmdb. A
 * ParamTree holds just the address and size of a block, so the byte vector behind it must outlive
 * the tree and must not be reallocated. Operations first resolve a path or number to a node inside
 * the block and then read or write there. Writes therefore change the vector itself, and later
 * steps of a test see what earlier ones stored. The fixture builds a new block for each of its
 * tests.
 */
#include "vm/param_store.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "param_store_writer.h"
#include "std_test_vmdb.h"

namespace velmora {
namespace {

using testing::ParamStoreWriter;

// Gives the stored form of a protection text, which is a hash and not the text. Twelve characters
// hold a 31-bit number in decimal, at most ten digits, with its terminator.
std::string Protection(const char* offered) {
  char text[12];
  ParamProtectionText(offered, text);
  return text;
}

// /A (folder) /A/B (DINT 7), /Setpoint and /SETPOINT, /Line1/Oven/Name
// (STRING of 8), /Ro (read-only), /Open (protected, no text), /Guarded
// (protected with the text of "secret"), /Wide (LREAL).
class ParamStoreTest : public ::testing::Test {
 protected:
  // The writer returns node numbers, and parent 0 is the root. The numbers are kept so that tests
  // can compare a node found by path with the same node taken by number.
  void SetUp() override {
    ParamStoreWriter w;
    const uint32_t a = w.Folder(0, "A");
    b_ = w.Dint(a, "B", 7);
    setpoint_ = w.Dint(0, "Setpoint", 1);
    setpoint_caps_ = w.Dint(0, "SETPOINT", 2);
    const uint32_t line = w.Folder(0, "Line1");
    const uint32_t oven = w.Folder(line, "Oven");
    name_ = w.String(oven, "Name", "Oven", 8);
    ro_ = w.Dint(0, "Ro", 3, kParamReadOnly);
    open_ = w.Dint(0, "Open", 4, kParamProtected);
    guarded_ = w.Dint(0, "Guarded", 5, kParamProtected, Protection("secret"));
    double wide = 2.5;
    std::vector<uint8_t> bytes(8);
    std::memcpy(bytes.data(), &wide, 8);
    wide_ = w.Value(0, "Wide", kTypeLreal, bytes);
    Store(w);
  }
  // bytes_ is filled before tree_ takes its address; the other order would leave tree_ pointing at
  // the old buffer.
  void Store(const ParamStoreWriter& w) {
    bytes_ = w.Bytes();
    tree_ = {bytes_.data(), static_cast<uint32_t>(bytes_.size())};
  }
  ParamNode* Node(uint32_t number) { return ParamNodeAt(&tree_, number); }
  int32_t Dint(const char* path) {
    // No parameter in the fixture holds -999, so a read that copies nothing shows up as a
    // mismatch.
    int32_t v = -999;
    GetParamValue(&tree_, FindParamNode(&tree_, path), &v, sizeof v);
    return v;
  }

  std::vector<uint8_t> bytes_;
  ParamTree tree_{};
  uint32_t b_ = 0, setpoint_ = 0, setpoint_caps_ = 0, name_ = 0, ro_ = 0, open_ = 0, guarded_ = 0, wide_ = 0;
};

TEST_F(ParamStoreTest, PathsNameValuesExactlyAndNeverFolders) {
  // The leading separator is optional, and slash and backslash may be mixed in one path.
  for (const char* path : {"/A/B", "\\A\\B", "A/B", "/A\\B"}) EXPECT_EQ(FindParamNode(&tree_, path), Node(b_)) << path;
  // These fail on a trailing or doubled separator, a folder as the target, wrong case, a step
  // below a value, an unknown name, or no name at all.
  for (const char* path : {"A/B/", "/A", "//A/B", "/a/b", "/A/B/C", "/A/X", "", "/", "/Line1/Oven"}) {
    EXPECT_EQ(FindParamNode(&tree_, path), nullptr) << path;
  }
  EXPECT_EQ(FindParamNode(&tree_, "/Setpoint"), Node(setpoint_));
  EXPECT_EQ(FindParamNode(&tree_, "/SETPOINT"), Node(setpoint_caps_));
  EXPECT_EQ(Dint("/Setpoint"), 1);
  EXPECT_EQ(Dint("/SETPOINT"), 2);
  EXPECT_STREQ(GetParamString(&tree_, FindParamNode(&tree_, "/Line1/Oven/Name")), "Oven");
  EXPECT_EQ(FindParamNode(nullptr, "/A/B"), nullptr);
}

TEST_F(ParamStoreTest, ValuesAreReadOnlyIntoABufferLargeEnough) {
  uint8_t buffer[8];
  // The fill pattern reveals a partial copy: an LREAL needs 8 bytes, and a buffer of 4 must stay
  // untouched.
  std::memset(buffer, 0xEE, sizeof buffer);
  EXPECT_EQ(GetParamValue(&tree_, Node(wide_), buffer, 4), nullptr);
  EXPECT_EQ(buffer[0], 0xEE) << "nothing copied";
  ASSERT_NE(GetParamValue(&tree_, Node(wide_), buffer, 8), nullptr);
  double wide;
  std::memcpy(&wide, buffer, 8);
  EXPECT_EQ(wide, 2.5);
  EXPECT_NE(GetParamValue(&tree_, Node(wide_), nullptr, 0), nullptr) << "no buffer: the address only";
  EXPECT_EQ(GetParamValue(&tree_, Node(name_), buffer, 8), nullptr) << "a STRING";
  EXPECT_EQ(GetParamString(&tree_, Node(b_)), nullptr) << "not a STRING";
}

// Three barriers are tried in turn. The protection text and the read-only flag stop the plain
// setters, the forced setters pass the read-only flag, and the tree lock stops both kinds.
TEST_F(ParamStoreTest, WritesHonourLockReadOnlyAndProtection) {
  const int32_t v = 42;
  EXPECT_EQ(SetParamValue(&tree_, Node(open_), &v, 4, ""), 1) << "protected without a text";
  EXPECT_EQ(SetParamValue(&tree_, Node(guarded_), &v, 4, ""), 0);
  EXPECT_EQ(SetParamValue(&tree_, Node(guarded_), &v, 4, "Secret"), 0);
  // Still 5, so the two refused writes changed nothing.
  EXPECT_EQ(Dint("/Guarded"), 5);
  EXPECT_EQ(SetParamValue(&tree_, Node(guarded_), &v, 4, "secret"), 1);
  EXPECT_EQ(Dint("/Guarded"), 42);

  EXPECT_EQ(SetParamValue(&tree_, Node(ro_), &v, 4, ""), 0);
  EXPECT_EQ(SetParamValueForced(&tree_, Node(ro_), &v, 4), 1);
  EXPECT_EQ(Dint("/Ro"), 42);
  EXPECT_EQ(SetParamValueForced(&tree_, Node(name_), &v, 4), 0) << "a STRING takes no bytes";
  // The source size is compared with the 4 bytes of a DINT; accepting 2 would mean reading past
  // the source.
  EXPECT_EQ(SetParamValueForced(&tree_, Node(b_), &v, 2), 0) << "a source shorter than the value";

  EXPECT_EQ(IsParamTreeLocked(&tree_), 0);
  // Locking returns 1 only when it changes the state. It does not nest: after two calls a single
  // unlock frees the tree.
  EXPECT_EQ(LockParamTree(&tree_), 1);
  EXPECT_EQ(LockParamTree(&tree_), 0);
  const int32_t w = 9;
  EXPECT_EQ(SetParamValueForced(&tree_, Node(ro_), &w, 4), 0);
  EXPECT_EQ(SetParamStringForced(&tree_, Node(name_), "x"), 0);
  EXPECT_EQ(MayWriteParam(&tree_, Node(b_), ""), 0);
  EXPECT_EQ(Dint("/Ro"), 42);
  EXPECT_EQ(UnlockParamTree(&tree_), 1);
  EXPECT_EQ(UnlockParamTree(&tree_), 0);
  // The same write that failed above now succeeds, so the lock alone had stopped it.
  EXPECT_EQ(SetParamValueForced(&tree_, Node(ro_), &w, 4), 1);
}

TEST_F(ParamStoreTest, StringsAreCutToTheirSize) {
  // Twenty characters go into a STRING of 8. The first eight are kept, and the terminator has its
  // own ninth byte in the block.
  EXPECT_EQ(SetParamString(&tree_, Node(name_), "abcdefghijklmnopqrst", ""), 1);
  EXPECT_STREQ(GetParamString(&tree_, Node(name_)), "abcdefgh");
  EXPECT_EQ(SetParamString(&tree_, Node(b_), "1", ""), 0) << "not a STRING";
  EXPECT_EQ(SetParamStringForced(&tree_, Node(name_), ""), 1);
  EXPECT_STREQ(GetParamString(&tree_, Node(name_)), "");
}

TEST_F(ParamStoreTest, ProtectionTextsAreCheckedByTheirHash) {
  // An empty or null protection accepts any offered text, even a null one.
  EXPECT_EQ(CheckParamProtection(nullptr, nullptr), 1);
  EXPECT_EQ(CheckParamProtection("", "x"), 1);
  EXPECT_EQ(CheckParamProtection(Protection("pw").c_str(), ""), 0);
  EXPECT_EQ(CheckParamProtection(Protection("pw").c_str(), "pw"), 1);
  EXPECT_EQ(CheckParamProtection(Protection("pw").c_str(), "pW"), 0);
  // Bytes above 127 are negative where char is signed, which is the input most likely to upset the
  // hash.
  EXPECT_EQ(Protection("\xE9t\xE9").find('-'), std::string::npos) << "31 bits: never negative";
  EXPECT_EQ(std::string(ParamNodeProtection(&tree_, Node(guarded_))), Protection("secret"));
  // A node can carry the protected flag without a text; the reader then gives an empty string, not
  // null.
  EXPECT_STREQ(ParamNodeProtection(&tree_, Node(open_)), "");
}

TEST(ParamStoreText, ValuesToAndFromText) {
  ParamStoreWriter w;
  auto le = [](uint64_t v, int n) { return ParamStoreWriter::Le(v, n); };
  // The values are raw little-endian bytes, chosen so that the type decides the text: 0xFF is -1
  // as SINT and 255 as USINT. A BOOL of 2 is printed as 2 and not reduced to 1.
  w.Value(0, "Bool", kTypeBool, le(2, 1));
  w.Value(0, "Sint", kTypeSint, le(0xFF, 1));
  w.Value(0, "Usint", kTypeUsint, le(0xFF, 1));
  w.Value(0, "Int", kTypeInt, le(0x8000, 2));
  w.Value(0, "Uint", kTypeUint, le(0x8000, 2));
  w.Value(0, "Dint", kTypeDint, le(0xFFFFFFFF, 4));
  w.Value(0, "Udint", kTypeUdint, le(0xFFFFFFFF, 4));
  w.Value(0, "Time", kTypeTime, le(3000000000u, 4));
  w.Value(0, "Lint", kTypeLint, le(0xFFFFFFFFFFFFFFFFull, 8));
  w.Value(0, "Real", kTypeReal, le(0x3FC00000, 4));
  w.Value(0, "Lreal", kTypeLreal, le(0x412E848000000000ull, 8));  // 1e6
  w.String(0, "Text", "hello world", 20);
  w.Value(0, "Odd", 99, le(1, 1));
  std::vector<uint8_t> bytes = w.Bytes();
  ParamTree tree{bytes.data(), static_cast<uint32_t>(bytes.size())};

  const std::pair<const char*, const char*> expected[] = {
      {"Bool", "2"},          {"Sint", "-1"},           {"Usint", "255"},     {"Int", "-32768"},
      {"Uint", "32768"},      {"Dint", "-1"},           {"Udint", "4294967295"}, {"Time", "3000000000"},
      {"Lint", "-1"},         {"Real", "1.5"},          {"Lreal", "1e+06"},   {"Text", "hello world"},
  };
  char out[32];
  for (const auto& [path, text] : expected) {
    EXPECT_EQ(ParamValueText(&tree, path, out, sizeof out), 1) << path;
    EXPECT_STREQ(out, text) << path;
  }
  // Room for 6 leaves five characters and the terminator.
  EXPECT_EQ(ParamValueText(&tree, "Text", out, 6), 1);
  EXPECT_STREQ(out, "hello") << "cut to the output";
  // The old content must be gone after a failure, so a caller never shows a stale text.
  std::strcpy(out, "junk");
  EXPECT_EQ(ParamValueText(&tree, "Odd", out, sizeof out), 0);
  EXPECT_STREQ(out, "");
  EXPECT_EQ(ParamValueText(&tree, "Missing", out, sizeof out), 0);

  // Leading blanks are skipped and a number ends at the first character that does not fit, so
  // "+300x" stores 300. The LINT value lies outside 32 bits, so a narrower conversion would show.
  const struct {
    const char* path;
    const char* text;
    const char* reads;
  } writes[] = {
      {"Bool", " 2", "2"},       {"Sint", "-5", "-5"},      {"Int", "+300x", "300"},
      {"Dint", "-77", "-77"},    {"Udint", "12", "12"},     {"Lint", "-9000000000", "-9000000000"},
      {"Real", "0.25", "0.25"},  {"Lreal", "-3.5e2", "-350"}, {"Text", "new", "new"},
  };
  for (const auto& c : writes) {
    EXPECT_EQ(SetParamFromText(&tree, c.path, "", c.text), 1) << c.path;
    EXPECT_EQ(ParamValueText(&tree, c.path, out, sizeof out), 1);
    EXPECT_STREQ(out, c.reads) << c.path;
  }
  EXPECT_EQ(SetParamFromText(&tree, "Odd", "", "1"), 0) << "a type without a text form";
  EXPECT_EQ(SetParamFromText(&tree, "Missing", "", "1"), 0);
}

// Stores whose offsets and chains lie: every operation stays inside the block.
TEST(ParamStoreHostile, LyingOffsetsAndLoopingChainsAreRefused) {
  ParamStoreWriter w;
  const uint32_t a = w.Dint(0, "A", 1);
  const uint32_t b = w.Dint(0, "B", 2);
  // Set before Bytes runs, because a nonzero next replaces the link the writer would otherwise put
  // there.
  w.At(b).next = b;  // B's chain loops on itself
  std::map<uint32_t, uint32_t> value_at;
  std::vector<uint8_t> bytes = w.Bytes(&value_at);
  ParamTree tree{bytes.data(), static_cast<uint32_t>(bytes.size())};
  EXPECT_NE(FindParamNode(&tree, "B"), nullptr);
  EXPECT_EQ(FindParamNode(&tree, "C"), nullptr);

  ParamNode* node_a = ParamNodeAt(&tree, a);
  ASSERT_NE(node_a, nullptr);
  // Offset 24 of a node holds its value offset. A 4-byte value starting 2 bytes before the end has
  // its last 2 bytes outside the block.
  StoreU32(node_a->bytes + 24, static_cast<uint32_t>(bytes.size()) - 2);  // value runs past the end
  int32_t v = 0;
  EXPECT_EQ(GetParamValue(&tree, node_a, &v, 4), nullptr);
  EXPECT_EQ(SetParamValueForced(&tree, node_a, &v, 4), 0);
  // This offset is 0x100 below 2^32, so a 32-bit sum of offset and length could wrap back into the
  // block.
  StoreU32(node_a->bytes + 20, 0xFFFFFF00u);  // name outside
  EXPECT_EQ(FindParamNode(&tree, "A"), nullptr);

  EXPECT_EQ(ParamNodeAt(&tree, 3), nullptr) << "above the highest node";
  StoreU32(bytes.data() + 16, 0x10000000);  // claims more nodes than the block holds
  // Node n lies at 116 + 32 * n. In 32 bits this number would wrap to offset 84, inside the block,
  // so the claimed count alone cannot guard the access.
  EXPECT_EQ(ParamNodeAt(&tree, 0x0FFFFFFF), nullptr);
  // The false count does not spoil nodes that do lie within the block.
  EXPECT_NE(ParamNodeAt(&tree, b), nullptr);

  // 40 bytes end before the chain heads, which start at offset 48.
  ParamTree tiny{bytes.data(), 40};
  EXPECT_EQ(FindParamNode(&tiny, "B"), nullptr);
  EXPECT_EQ(IsParamTreeLocked(&tiny), 0);
}

TEST(ParamStoreAttach, TheStoreIsAttachedThroughTheContextWithATokenInTheBlock) {
  testing::TestVmdb t;
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(GetParamTree(t.vmdb), nullptr) << "the runtime attaches none";
  std::vector<uint8_t> bytes = ParamStoreWriter().Bytes();
  ParamTree tree{bytes.data(), static_cast<uint32_t>(bytes.size())};
  // SetParamTree returns the tree attached before, here none; passing null detaches. The block
  // itself records only 1 or 0, while the pointer is kept outside it.
  EXPECT_EQ(SetParamTree(t.vmdb, &tree), nullptr);
  EXPECT_EQ(GetParamTree(t.vmdb), &tree);
  EXPECT_EQ(GetVmdbAppInfo(t.vmdb)->param_tree, 1u);
  EXPECT_EQ(SetParamTree(t.vmdb, nullptr), &tree);
  EXPECT_EQ(GetParamTree(t.vmdb), nullptr);
  EXPECT_EQ(GetVmdbAppInfo(t.vmdb)->param_tree, 0u);
}

}  // namespace
}  // namespace velmora
