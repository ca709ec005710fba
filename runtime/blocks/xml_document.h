#pragma once
// XML documents as node trees in the application's handle heap, named by the
// handle of a node; a document is a node without a parent. Every field is a
// little-endian u32 and every link a heap handle (0: none).
//
//   node, 28 bytes:   "XML" NUL, name text, content text, first child,
//                     parent, next sibling, first attribute
//   attribute, 12:    next attribute, name text, value text
//   text:             u32 capacity, then the characters and a NUL
//                     (the block is capacity + 4 bytes)
//
// Children and attributes keep the order they were added in. Names compare
// case-blind. Every operation reports in the VMDB status: XmlNodeCount (nodes
// alive) and XmlLastError (kXml* below); without a heap every operation
// returns 0 or false and sets no status.
//
// The blocks come from the application and from "j8.hot": every field is
// checked against its block's size, and every walk along links (chains,
// subtrees) is bounded by the heap's handle limit, so a damaged or forged
// tree ends a walk instead of looping or reaching outside a block. No walk
// recurses: freeing and writing a tree of any depth take heap memory, not
// stack.
//
// Runs on the cycle thread inside block executions; no locks of its own.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

class HeapSession;
struct Vmdb;

enum XmlStatus : uint32_t {
  kXmlOk = 0,
  kXmlNoNode = 4,     // the handle names no node, or the child has another parent
  kXmlNoRoom = 5,     // the heap has no room; or a content would pass kXmlMaxText
  kXmlNoBuffer = 6,   // the text buffer to parse names none
  kXmlSyntax = 7,     // the text breaks the grammar, or nests deeper than kXmlMaxDepth
  kXmlCannotOpen = 8, // the file to parse does not open
  kXmlCannotWrite = 9,
};

// The longest content AppendXmlContent builds.
constexpr uint32_t kXmlMaxText = 65534;

uint32_t NewXmlNode(Vmdb* vmdb, const char* name);
uint32_t AddXmlChild(Vmdb* vmdb, uint32_t parent, const char* name);
// The node and everything below it; unlinked from its parent first.
bool FreeXmlNode(Vmdb* vmdb, uint32_t node);
// Copy min(length, size - 1) characters and a NUL; false for size 0.
bool GetXmlName(Vmdb* vmdb, uint32_t node, char* buffer, uint32_t size);
bool GetXmlContent(Vmdb* vmdb, uint32_t node, char* buffer, uint32_t size);
bool SetXmlContent(Vmdb* vmdb, uint32_t node, std::string_view text);
// Past kXmlMaxText characters the content stays as it was and the result is
// false with kXmlNoRoom.
bool AppendXmlContent(Vmdb* vmdb, uint32_t node, std::string_view text);
bool SetXmlAttribute(Vmdb* vmdb, uint32_t node, const char* name, std::string_view value);
// False with an empty text when the attribute is missing (the status is left
// as it was when the node has no attributes at all).
bool GetXmlAttribute(Vmdb* vmdb, uint32_t node, const char* name, char* buffer, uint32_t size);
// An empty or null filter takes any name.
uint32_t FirstXmlChild(Vmdb* vmdb, uint32_t node, const char* filter);
uint32_t NextXmlChild(Vmdb* vmdb, uint32_t parent, uint32_t child, const char* filter);
uint32_t XmlParent(Vmdb* vmdb, uint32_t node);
// Sets TextBufferLastError 6 when the buffer names none.
bool SetXmlContentFromBuffer(Vmdb* vmdb, uint32_t node, uint32_t buffer);
uint32_t NewBufferFromXmlContent(Vmdb* vmdb, uint32_t node);

// For the writer and the parser.
void SetXmlStatus(Vmdb* vmdb, uint32_t status);

// One node read out of the heap inside a session: its fields, its name and
// content, and its attributes as name/value pairs, or false when the handle
// names no node.
struct XmlNodeView {
  uint32_t first_child = 0;
  uint32_t parent = 0;
  uint32_t next_sibling = 0;
  std::string name;
  std::string content;
  bool has_content = false;
  struct Attribute {
    std::string name;
    std::string value;
  };
  std::vector<Attribute> attributes;  // those with a name, in chain order
};
bool ReadXmlNode(HeapSession& heap, uint32_t node, XmlNodeView* view);
// The next sibling of a node, 0 when it has none or is no node.
uint32_t XmlNextSibling(HeapSession& heap, uint32_t node);
// True when the handle names a node.
bool IsXmlNode(HeapSession& heap, uint32_t node);

}  // namespace velmora
