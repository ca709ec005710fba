/*
 * Checks the XML writer and parser through text buffers and files, running each parameterised test
 * on a fixed and on a growable heap. The fixture owns a bench with its VMDB; Written and ParseText
 * carry strings through a temporary text buffer and free it again. Status and Nodes read the VMDB
 * status, so a check on the error has to follow its operation before another one overwrites it.
 * When libxml2 is available, a document it saved is parsed, written and compared with the original
 * tree.
 */
#include "blocks/xml_text.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "block_bench/block_bench.h"
#include "blocks/text_buffer.h"
#include "blocks/xml_document.h"
#include "foundation/tests/os_test_support.h"
#include "foundation/vmdb.h"

#ifdef VELMORA_HAVE_LIBXML2
#include <libxml/parser.h>
#include <libxml/tree.h>
#endif

namespace velmora {
namespace {

// The tests call the XML functions directly, so the bench gets a block function that does nothing.
int NoBlock(uint16_t, Vmdb*, void*, void*, const uint16_t*) { return 0; }

constexpr const char* kDecl = "<?xml version=\"1.0\" standalone=\"yes\"?>";

class XmlTextTest : public ::testing::TestWithParam<int32_t> {
 protected:
  XmlTextTest() : bench_(NoBlock, {.heap_bytes = GetParam()}) {}
  Vmdb* vmdb() { return bench_.vmdb(); }
  uint32_t Status() { return bench_.status().xml_error; }
  uint32_t Nodes() { return bench_.status().xml_node_count; }

  // The document below `node` as the writer puts it into a text buffer.
  std::string Written(uint32_t node) {
    // Eight bytes are too few even for the declaration, so writing a document always makes the
    // buffer grow.
    const uint32_t buffer = NewTextBuffer(vmdb(), 8, nullptr);
    EXPECT_TRUE(WriteXmlBuffer(vmdb(), node, buffer));
    // One extra character gives TextBufferGetText room for the NUL, which pop_back then removes.
    // Without it the last character of the document would be cut.
    std::string text(TextBufferLength(vmdb(), buffer) + 1, '\0');
    TextBufferGetText(vmdb(), buffer, text.data(), static_cast<uint32_t>(text.size()));
    text.pop_back();
    FreeTextBuffer(vmdb(), buffer);
    return text;
  }
  uint32_t ParseText(const std::string& text) {
    const uint32_t buffer = NewTextBuffer(vmdb(), 0, text.c_str());
    const uint32_t root = ParseXmlBuffer(vmdb(), buffer);
    // The buffer goes before the tree is used, so the callers also show that the nodes do not
    // depend on the source text.
    FreeTextBuffer(vmdb(), buffer);
    return root;
  }

  tools::BlockBench bench_;
  OsScratchDir dir_;
};

INSTANTIATE_TEST_SUITE_P(Heaps, XmlTextTest, ::testing::Values(262144, -1),
                         [](const auto& info) { return info.param > 0 ? "Fixed" : "Growable"; });

TEST_P(XmlTextTest, WriterFormat) {
  const uint32_t root = NewXmlNode(vmdb(), "root");
  EXPECT_EQ(Written(root), std::string(kDecl) + "<root/>");
  SetXmlAttribute(vmdb(), root, "q", "say \"hi\" & 'bye'");
  const uint32_t text = AddXmlChild(vmdb(), root, "t");
  SetXmlContent(vmdb(), text, "a<b>c");
  // Once a node has children, its own content stays out of the written form, and the expected text
  // below has no trace of it.
  SetXmlContent(vmdb(), root, "dropped: the root has children");
  const uint32_t inner = AddXmlChild(vmdb(), root, "inner");
  AddXmlChild(vmdb(), inner, "leaf");
  EXPECT_EQ(Written(root), std::string(kDecl) +
                               "<root q=\"say &quot;hi&quot; &amp; &apos;bye&apos;\"><t>a&lt;b&gt;c</t>"
                               "<inner><leaf/></inner></root>");
  EXPECT_EQ(Written(inner), std::string(kDecl) + "<inner><leaf/></inner>");

  // A buffer that held a longer text holds exactly the document afterwards.
  const uint32_t buffer = NewTextBuffer(vmdb(), 0, std::string(500, 'x').c_str());
  EXPECT_TRUE(WriteXmlBuffer(vmdb(), inner, buffer));
  // The 22 are <inner> with 7, <leaf/> with 7 and </inner> with 8 characters. Any rest of the 500
  // x would make the length larger.
  EXPECT_EQ(TextBufferLength(vmdb(), buffer), std::string(kDecl).size() + 22);

  EXPECT_TRUE(WriteXmlFile(vmdb(), root, (dir_ / "doc.xml").c_str()));
  EXPECT_EQ(Status(), kXmlOk);
  // The command gives 0 only when xmllint can be run and finds the file well-formed.
  EXPECT_EQ(std::system(("xmllint --noout " + (dir_ / "doc.xml") + " 2>/dev/null").c_str()), 0);
  EXPECT_FALSE(WriteXmlFile(vmdb(), root, (dir_ / "no/dir.xml").c_str()));
  EXPECT_EQ(Status(), kXmlCannotWrite);
  // A text buffer's handle is a live heap handle but no XML node, so the writer must tell the
  // kinds of block apart.
  EXPECT_FALSE(WriteXmlFile(vmdb(), buffer, (dir_ / "x.xml").c_str()));
  EXPECT_EQ(Status(), kXmlNoNode);
}

// What the parser takes, and what writing it back gives.
TEST_P(XmlTextTest, ParserAccepts) {
  const std::string name511(511, 'n');
  struct Case {
    std::string input;
    std::string written;
  };
  // Among the rules pinned here: a declaration, comments and blanks before the root are skipped,
  // an end tag matches in either case, text after the root is ignored, and a name may have 511
  // characters.
  const Case cases[] = {
      {"<?xml version=\"1.0\"?>\r\n<!-- note -->\r\n\r\n<a/>", "<a/>"},
      {"<a x = \"1 &lt;2&gt;\" y=\"\"></A>", "<a x=\"1 &lt;2&gt;\" y=\"\"/>"},
      {"<a>x &amp; &quot;y&quot; &apos;</a>trailing <junk", "<a>x &amp; &quot;y&quot; &apos;</a>"},
      {"<a><b>1</b><c><d/></c></a>", "<a><b>1</b><c><d/></c></a>"},
      {"<" + name511 + "/>", "<" + name511 + "/>"},
      {"<a>\n  <b/>\n</a>", "<a><b/></a>"},  // blanks between children go to the parent's content
  };
  for (const Case& c : cases) {
    const uint32_t root = ParseText(c.input);
    ASSERT_NE(root, 0u) << c.input;
    EXPECT_EQ(Status(), kXmlOk);
    EXPECT_EQ(Written(root), kDecl + c.written) << c.input;
    FreeXmlNode(vmdb(), root);
  }
  // Each pass frees its root, so a count above 0 means that freeing a root left descendants
  // behind.
  EXPECT_EQ(Nodes(), 0u);

  // Content is not bound by the 511 characters that limit a name; 1200 must come through whole.
  const std::string long_text(1200, 'w');
  const uint32_t root = ParseText("<a>" + long_text + "</a>");
  char content[1300];
  GetXmlContent(vmdb(), root, content, sizeof content);
  EXPECT_EQ(content, long_text);
}

TEST_P(XmlTextTest, ParserRefuses) {
  std::string deep;
  // The <= makes this one level more than the parser takes, while the loops for nested stop
  // exactly at the limit.
  for (int i = 0; i <= kXmlMaxDepth; ++i) deep += "<d>";
  std::string nested;  // as deep as allowed, and whole
  for (int i = 0; i < kXmlMaxDepth; ++i) nested += "<d>";
  for (int i = 0; i < kXmlMaxDepth; ++i) nested += "</d>";
  const std::string refused[] = {
      "",
      "just text",
      "<a x='1'/>",
      "<a>fish & chips</a>",
      "<a>&nbsp;</a>",
      "<a>&#65;</a>",
      "<a></b>",
      "<a><b></a>",
      "<a>",
      "<a x=\"1\"",
      "<a x=1/>",
      "<" + std::string(512, 'n') + "/>",
      "<a x=\"" + std::string(512, 'v') + "\"/>",
      deep + std::string(kXmlMaxDepth + 1, 'x'),
  };
  // Nodes created before the error must be gone too: in <a><b></a> two elements are open when the
  // mismatch shows.
  for (const std::string& input : refused) {
    EXPECT_EQ(ParseText(input), 0u) << input.substr(0, 40);
    EXPECT_EQ(Status(), kXmlSyntax) << input.substr(0, 40);
    EXPECT_EQ(Nodes(), 0u) << "a failed parse leaves nothing behind";
  }
  const uint32_t root = ParseText(nested);
  EXPECT_NE(root, 0u);
  EXPECT_EQ(Nodes(), static_cast<uint32_t>(kXmlMaxDepth));

  // The reverse mix-up of handles: an XML node given as text buffer.
  EXPECT_EQ(ParseXmlBuffer(vmdb(), root), 0u);
  EXPECT_EQ(Status(), kXmlNoBuffer);
  EXPECT_EQ(ParseXmlFile(vmdb(), (dir_ / "missing.xml").c_str()), 0u);
  EXPECT_EQ(Status(), kXmlCannotOpen);
}

// A tree deeper than the parser takes, built by the application, is written
// and freed without recursion.
TEST_P(XmlTextTest, DeepTreesWriteAndFree) {
  const uint32_t root = NewXmlNode(vmdb(), "d");
  uint32_t node = root;
  for (int i = 0; i < 2000; ++i) node = AddXmlChild(vmdb(), node, "d");
  ASSERT_NE(node, 0u);
  const std::string written = Written(root);
  // The root and 1999 descendants each add <d> and </d>, 7 characters, and the innermost node adds
  // <d/>, 4 characters.
  EXPECT_EQ(written.size(), std::string(kDecl).size() + 2000 * 7 + 4);
  EXPECT_TRUE(FreeXmlNode(vmdb(), root));
  EXPECT_EQ(Nodes(), 0u);
}

#ifdef VELMORA_HAVE_LIBXML2

// Element names, attributes in order, and the text of elements without
// element children.
bool SameTree(xmlNode* a, xmlNode* b, std::string* why) {
  auto elements = [](xmlNode* n) {
    std::vector<xmlNode*> out;
    // Text nodes are passed over, so blanks between elements do not count as a difference.
    for (xmlNode* c = n->children; c != nullptr; c = c->next) {
      if (c->type == XML_ELEMENT_NODE) out.push_back(c);
    }
    return out;
  };
  auto text = [](xmlNode* n) {
    // libxml2 returns an allocated copy that the caller must release with xmlFree, hence the move
    // into a string first.
    xmlChar* t = xmlNodeGetContent(n);
    std::string s = t != nullptr ? reinterpret_cast<char*>(t) : "";
    xmlFree(t);
    return s;
  };
  if (xmlStrcmp(a->name, b->name) != 0) return *why = "names", false;
  xmlAttr* pa = a->properties;
  xmlAttr* pb = b->properties;
  for (; pa != nullptr && pb != nullptr; pa = pa->next, pb = pb->next) {
    // xmlAttr begins with the same fields as xmlNode, and xmlNodeGetContent goes by the type
    // field, so the cast gives the attribute's value.
    if (xmlStrcmp(pa->name, pb->name) != 0 || text(reinterpret_cast<xmlNode*>(pa)) != text(reinterpret_cast<xmlNode*>(pb))) {
      return *why = "attribute of " + std::string(reinterpret_cast<const char*>(a->name)), false;
    }
  }
  // The loop ends when either list does; both pointers are null only if the lists were equally
  // long.
  if (pa != pb) return *why = "attribute count", false;
  const auto ca = elements(a);
  const auto cb = elements(b);
  if (ca.size() != cb.size()) return *why = "children of " + std::string(reinterpret_cast<const char*>(a->name)), false;
  if (ca.empty()) return text(a) == text(b) || (*why = "text of " + text(a), false);
  for (size_t i = 0; i < ca.size(); ++i) {
    if (!SameTree(ca[i], cb[i], why)) return false;
  }
  return true;
}

// Documents libxml2 writes parse, write again and read back in libxml2 as
// the same tree.
TEST_P(XmlTextTest, RoundTripsWithLibxml2) {
  xmlDocPtr doc = xmlNewDoc(BAD_CAST "1.0");
  xmlNodePtr root = xmlNewNode(nullptr, BAD_CAST "Plant");
  xmlDocSetRootElement(doc, root);
  xmlNewProp(root, BAD_CAST "name", BAD_CAST "Line <1> & \"A\"");
  xmlNewProp(root, BAD_CAST "version", BAD_CAST "3");
  for (int i = 0; i < 20; ++i) {
    xmlNodePtr tag = xmlNewChild(root, nullptr, BAD_CAST "Tag", nullptr);
    xmlNewProp(tag, BAD_CAST "id", BAD_CAST std::to_string(i).c_str());
    // xmlNewTextChild takes raw text and escapes it on saving, whereas xmlNewChild would read the
    // & as the start of an entity reference.
    xmlNewTextChild(tag, nullptr, BAD_CAST "Value", BAD_CAST(std::to_string(i * 7) + " <&> '").c_str());
    xmlNewChild(tag, nullptr, BAD_CAST "Empty", nullptr);
  }
  xmlNewTextChild(root, nullptr, BAD_CAST "Long", BAD_CAST std::string(3000, 'L').c_str());
  const std::string source = dir_ / "libxml2.xml";
  ASSERT_GT(xmlSaveFile(source.c_str(), doc), 0);

  const uint32_t parsed = ParseXmlFile(vmdb(), source.c_str());
  ASSERT_NE(parsed, 0u) << Status();
  const std::string again = dir_ / "again.xml";
  ASSERT_TRUE(WriteXmlFile(vmdb(), parsed, again.c_str()));
  xmlDocPtr back = xmlReadFile(again.c_str(), nullptr, XML_PARSE_NONET);
  ASSERT_NE(back, nullptr);
  std::string why;
  EXPECT_TRUE(SameTree(xmlDocGetRootElement(doc), xmlDocGetRootElement(back), &why)) << why;
  xmlFreeDoc(back);
  xmlFreeDoc(doc);
}

#endif

}  // namespace
}  // namespace velmora
