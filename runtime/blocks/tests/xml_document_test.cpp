/*
 * Checks building, walking, reading and freeing XML node trees by calling the node functions
 * directly on a bench VMDB. Nodes and text buffers are handled as 32-bit handles, with 0 meaning
 * none, and the outcome of a call is read back from xml_error, xml_node_count and
 * text_buffer_error in the bench status. The parameterised tests run once per heap setting, and a
 * last test uses a bench given no heap size.
 */
#include "blocks/xml_document.h"

#include <gtest/gtest.h>

#include <string>

#include "block_bench/block_bench.h"
#include "blocks/text_buffer.h"
#include "concat.h"
#include "foundation/vmdb.h"

namespace velmora {
namespace {

// Satisfies the bench's need for a handler; these tests call the XML functions themselves.
int NoBlock(uint16_t, Vmdb*, void*, void*, const uint16_t*) { return 0; }

class XmlDocumentTest : public ::testing::TestWithParam<int32_t> {
 protected:
  XmlDocumentTest() : bench_(NoBlock, {.heap_bytes = GetParam()}) {}
  Vmdb* vmdb() { return bench_.vmdb(); }
  uint32_t Status() { return bench_.status().xml_error; }
  uint32_t Nodes() { return bench_.status().xml_node_count; }
  std::string Name(uint32_t node) {
    char text[600] = "?";
    GetXmlName(vmdb(), node, text, sizeof text);
    return text;
  }
  // Going through c_str() ends the result at the first zero byte, so its size is that of the text
  // and not the 70000 of the buffer.
  std::string Content(uint32_t node) {
    std::string text(70000, '\0');
    GetXmlContent(vmdb(), node, text.data(), static_cast<uint32_t>(text.size()));
    return text.c_str();
  }
  // An empty name matches any child. Names are joined without a separator, so children a, b, c
  // give "abc" and the order is checked too.
  std::string Children(uint32_t node) {
    std::string names;
    for (uint32_t c = FirstXmlChild(vmdb(), node, ""); c != 0; c = NextXmlChild(vmdb(), node, c, "")) {
      names += Name(c);
    }
    return names;
  }

  tools::BlockBench bench_;
};

// The sign of the heap parameter picks the test suffix: 262144 runs as Fixed, -1 as Growable.
INSTANTIATE_TEST_SUITE_P(Heaps, XmlDocumentTest, ::testing::Values(262144, -1),
                         [](const auto& info) { return info.param > 0 ? "Fixed" : "Growable"; });

// Frees the first, middle and last child in turn. The root, three children, x and y make 6 nodes;
// freeing the victim takes x and y along and leaves 3. Freeing the root at the end brings the
// count back to 0, which the next pass relies on.
TEST_P(XmlDocumentTest, FreeingUnlinksAndCountsTheSubtree) {
  for (const char* freed : {"a", "b", "c"}) {
    const uint32_t root = NewXmlNode(vmdb(), "root");
    uint32_t child[3];
    const char* names[] = {"a", "b", "c"};
    for (int i = 0; i < 3; ++i) child[i] = AddXmlChild(vmdb(), root, names[i]);
    const uint32_t victim = child[freed[0] - 'a'];
    AddXmlChild(vmdb(), AddXmlChild(vmdb(), victim, "x"), "y");
    EXPECT_EQ(Nodes(), 6u);
    EXPECT_TRUE(FreeXmlNode(vmdb(), victim));
    EXPECT_EQ(Nodes(), 3u) << freed;
    std::string rest = "abc";
    rest.erase(rest.find(freed[0]), 1);
    EXPECT_EQ(Children(root), rest);
    EXPECT_EQ(XmlParent(vmdb(), child[freed[0] == 'a' ? 1 : 0]), root);
    EXPECT_TRUE(FreeXmlNode(vmdb(), root));
    EXPECT_EQ(Nodes(), 0u);
    EXPECT_FALSE(FreeXmlNode(vmdb(), root));
    EXPECT_EQ(Status(), kXmlNoNode);
  }
}

TEST_P(XmlDocumentTest, AttributesAndChildrenByNameIgnoreCase) {
  const uint32_t root = NewXmlNode(vmdb(), "root");
  char value[16] = "?";
  // 42 is a marker: finding it afterwards proves that the call did not write the status.
  bench_.status().xml_error = 42;
  EXPECT_FALSE(GetXmlAttribute(vmdb(), root, "id", value, sizeof value));
  EXPECT_STREQ(value, "");
  EXPECT_EQ(Status(), 42u) << "no attributes at all: status left alone";
  EXPECT_TRUE(SetXmlAttribute(vmdb(), root, "Id", "1"));
  EXPECT_TRUE(SetXmlAttribute(vmdb(), root, "kind", "k"));
  // "ID" replaces the value stored under "Id", so the lookup of "id" below gives 22 and not 1.
  EXPECT_TRUE(SetXmlAttribute(vmdb(), root, "ID", "22"));
  EXPECT_TRUE(GetXmlAttribute(vmdb(), root, "id", value, sizeof value));
  EXPECT_STREQ(value, "22");
  EXPECT_FALSE(GetXmlAttribute(vmdb(), root, "missing", value, sizeof value));
  EXPECT_STREQ(value, "");
  EXPECT_EQ(Status(), kXmlOk);

  const uint32_t first = AddXmlChild(vmdb(), root, "other");
  const uint32_t item = AddXmlChild(vmdb(), root, "ITEM");
  const uint32_t item2 = AddXmlChild(vmdb(), root, "Item");
  EXPECT_EQ(FirstXmlChild(vmdb(), root, ""), first);
  EXPECT_EQ(FirstXmlChild(vmdb(), root, "item"), item);
  EXPECT_EQ(NextXmlChild(vmdb(), root, item, "item"), item2);
  EXPECT_EQ(NextXmlChild(vmdb(), root, item2, "item"), 0u);
  // item2 is a child of root, not of item, so the walk gives 0.
  EXPECT_EQ(NextXmlChild(vmdb(), item, item2, ""), 0u);
  EXPECT_EQ(Status(), kXmlNoNode);
  EXPECT_EQ(XmlParent(vmdb(), root), 0u);
}

TEST_P(XmlDocumentTest, ContentInPlaceGrowingAndCapped) {
  const uint32_t node = NewXmlNode(vmdb(), "n");
  char text[8] = "?";
  EXPECT_TRUE(GetXmlContent(vmdb(), node, text, sizeof text));
  EXPECT_STREQ(text, "");
  EXPECT_TRUE(SetXmlContent(vmdb(), node, "123456789"));
  // The buffer holds its own copy: it still gives "123456789" near the end of the test, after the
  // node's content has been replaced several times.
  const uint32_t buffer = NewBufferFromXmlContent(vmdb(), node);
  ASSERT_NE(buffer, 0u);
  EXPECT_EQ(TextBufferLength(vmdb(), buffer), 9u);
  EXPECT_TRUE(SetXmlContent(vmdb(), node, "abc"));
  EXPECT_EQ(Content(node), "abc");
  EXPECT_TRUE(SetXmlContent(vmdb(), node, std::string(20, 'z')));
  EXPECT_EQ(Content(node), std::string(20, 'z'));
  EXPECT_TRUE(AppendXmlContent(vmdb(), node, "++"));
  EXPECT_EQ(Content(node).size(), 22u);
  // Past the cap nothing is added, and it is reported.
  EXPECT_TRUE(SetXmlContent(vmdb(), node, std::string(kXmlMaxText - 1, 'q')));
  // The content is one short of kXmlMaxText, so "r" fills it exactly and "s" is refused.
  EXPECT_TRUE(AppendXmlContent(vmdb(), node, "r"));
  EXPECT_FALSE(AppendXmlContent(vmdb(), node, "s"));
  EXPECT_EQ(Status(), kXmlNoRoom);
  EXPECT_EQ(Content(node), testing_support::Concat(std::string(kXmlMaxText - 1, 'q'), "r"));

  EXPECT_TRUE(SetXmlContentFromBuffer(vmdb(), node, buffer));
  EXPECT_EQ(Content(node), "123456789");
  // A node handle is not accepted as a text buffer, and the error goes to text_buffer_error
  // instead of xml_error.
  EXPECT_FALSE(SetXmlContentFromBuffer(vmdb(), node, node));
  EXPECT_EQ(bench_.status().text_buffer_error, kTxbCannotRead);
  const uint32_t empty = NewXmlNode(vmdb(), "e");
  // A node without content still yields a valid buffer, of length 0.
  const uint32_t from_empty = NewBufferFromXmlContent(vmdb(), empty);
  EXPECT_NE(from_empty, 0u);
  EXPECT_EQ(TextBufferLength(vmdb(), from_empty), 0u);
  // A text buffer is no node.
  EXPECT_FALSE(SetXmlContent(vmdb(), buffer, "x"));
  EXPECT_EQ(Status(), kXmlNoNode);
}

// With no heap the calls return 0 or false and leave xml_error at its marker 42.
TEST(XmlDocumentNoHeap, FailsWithoutStatus) {
  tools::BlockBench bench(NoBlock);
  bench.status().xml_error = 42;
  EXPECT_EQ(NewXmlNode(bench.vmdb(), "a"), 0u);
  EXPECT_FALSE(FreeXmlNode(bench.vmdb(), 1));
  EXPECT_EQ(FirstXmlChild(bench.vmdb(), 1, ""), 0u);
  EXPECT_EQ(bench.status().xml_error, 42u);
}

}  // namespace
}  // namespace velmora
