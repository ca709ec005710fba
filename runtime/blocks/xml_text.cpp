/*
 * Turns a node tree into XML text for a file or a text buffer, and parses such text back into
 * nodes. Writing checks the node, then walks the tree with a stack of open elements and sends each
 * piece through one writer; a buffer needs two such walks, one to count and one to fill. Parsing
 * pulls single characters from a reader that holds one character of lookahead, and creates a node
 * as soon as its name is read, so a failure has to free what was built. The parse status stays in
 * a local value until that cleanup is done.
 */
#include "blocks/xml_text.h"

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "blocks/heap_session.h"
#include "blocks/text_buffer.h"
#include "blocks/xml_document.h"
#include "foundation/file_access.h"
#include "foundation/number_text.h"
#include "foundation/program_dir.h"
#include "foundation/vmdb.h"

namespace velmora {
namespace {

constexpr std::string_view kDeclaration = "<?xml version=\"1.0\" standalone=\"yes\"?>";
constexpr uint32_t kCollectSteps = 4;
constexpr uint32_t kParseCollectSteps = 16;
constexpr size_t kToken = 511;  // characters of a name, a value or a piece of text

// ---- writer -----------------------------------------------------------------

// Sends pieces to a file, into memory, or only counts them. Empty pieces are
// skipped: a file write of 0 bytes reports failure.
class XmlWriter {
 public:
  XmlWriter(FileHandle file, char* memory, uint32_t room) : file_(file), memory_(memory), room_(room) {}

  // Plain runs go out whole with an entity between them: "a<b" becomes "a", "&lt;" and "b", six
  // characters in all. A failed piece does not stop the rest, because each call stands left of its
  // `&&`.
  bool Emit(std::string_view text, bool escape) {
    if (!escape) return Raw(text);
    bool ok = true;
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
      const char* entity = nullptr;
      switch (text[i]) {
        case '"': entity = "&quot;"; break;
        case '&': entity = "&amp;"; break;
        case '\'': entity = "&apos;"; break;
        case '<': entity = "&lt;"; break;
        case '>': entity = "&gt;"; break;
        default: continue;
      }
      ok = Raw(text.substr(start, i - start)) && ok;
      ok = Raw(entity) && ok;
      start = i + 1;
    }
    return Raw(text.substr(start)) && ok;
  }
  uint32_t count() const { return count_; }

 private:
  bool Raw(std::string_view piece) {
    if (piece.empty()) return true;
    bool ok = true;
    if (file_ != 0) ok = FileWrite(file_, piece.data(), static_cast<uint32_t>(piece.size())) != 0;
    if (memory_ != nullptr) {
      // Clips the copy to the space left: with a room of 10 and 8 counted, a piece of 5 copies 2
      // characters. The count still grows by 5, which tells the caller that the text did not fit.
      const size_t n = std::min<size_t>(piece.size(), room_ - std::min<uint64_t>(room_, count_));
      std::memcpy(memory_ + count_, piece.data(), n);
    }
    count_ += static_cast<uint32_t>(piece.size());
    return ok;
  }

  FileHandle file_;
  char* memory_;
  uint32_t room_;
  uint64_t count_ = 0;
};

bool WriteStart(const XmlNodeView& node, XmlWriter& w) {
  bool ok = w.Emit("<", false);
  ok = w.Emit(node.name, true) && ok;
  for (const auto& attribute : node.attributes) {
    ok = w.Emit(" ", false) && ok;
    ok = w.Emit(attribute.name, true) && ok;
    ok = w.Emit("=\"", false) && ok;
    ok = w.Emit(attribute.value, true) && ok;
    ok = w.Emit("\"", false) && ok;
  }
  return ok;
}

bool WriteEnd(const std::string& name, XmlWriter& w) {
  bool ok = w.Emit("</", false);
  ok = w.Emit(name, true) && ok;
  return w.Emit(">", false) && ok;
}

// The element tree below `root`, depth first without recursion: each open
// element waits on the stack with the next child it has to write. A tree
// that holds more elements than the heap has handles is damaged (its links
// loop) and fails.
bool WriteTree(HeapSession& heap, uint32_t root, XmlWriter& w) {
  struct Open {
    std::string name;
    uint32_t next_child;
  };
  std::vector<Open> stack;
  // Each pass of the loop ends one element or takes one child, so n elements need fewer than 2n
  // passes; a limit of 10 handles allows 22.
  uint64_t budget = 2 * uint64_t{heap.HandleLimit()} + 2;  // a start and an end per element
  bool ok = true;
  // Writes one element's start; an element with children stays open.
  auto start = [&](uint32_t handle) {
    XmlNodeView node;
    // A link that names no node writes nothing and is not a failure. XmlNextSibling gives 0 for it
    // too, so the chain ends there.
    if (!ReadXmlNode(heap, handle, &node)) return;
    ok = WriteStart(node, w) && ok;
    // Children take precedence: the content of an element that has both is not written.
    if (node.first_child != 0) {
      ok = w.Emit(">", false) && ok;
      stack.push_back({std::move(node.name), node.first_child});
    } else if (node.has_content) {
      ok = w.Emit(">", false) && ok;
      ok = w.Emit(node.content, true) && ok;
      ok = WriteEnd(node.name, w) && ok;
    } else {
      ok = w.Emit("/>", false) && ok;
    }
  };
  start(root);
  while (!stack.empty()) {
    if (budget-- == 0) return false;
    Open& top = stack.back();
    if (top.next_child == 0) {
      ok = WriteEnd(top.name, w) && ok;
      stack.pop_back();
      continue;
    }
    const uint32_t child = top.next_child;
    // The link must be advanced before the child starts: start() may push onto the stack, which
    // can move its elements and leave `top` dangling.
    top.next_child = XmlNextSibling(heap, child);
    start(child);
  }
  return ok;
}

// The writers' common opening: the node must name a node.
bool CheckNode(HeapSession& heap, uint32_t node) {
  if (!heap.has_heap()) return false;
  heap.Collect(kCollectSteps);
  if (IsXmlNode(heap, node)) return true;
  SetXmlStatus(heap.vmdb(), kXmlNoNode);
  return false;
}

bool WriteDocument(HeapSession& heap, uint32_t node, XmlWriter& w) {
  return w.Emit(kDeclaration, false) && WriteTree(heap, node, w);
}

FileHandle OpenFile(const char* path, uint8_t write) {
  if (path == nullptr || path[0] == '\0') return 0;
  return FileOpen(ApplicationPath(path).c_str(), write);
}

// ---- parser -----------------------------------------------------------------

class XmlReader {
 public:
  // Loads the first character, so current() is valid at once. The memory is not copied and has to
  // outlive the reader.
  XmlReader(FileHandle file, const char* memory) : file_(file), memory_(memory) { Next(); }
  char current() const { return current_; }
  // The next character; 0 at the end of the input (also at a NUL).
  char Next() {
    if (file_ != 0) {
      char c = 0;
      current_ = FileRead(file_, &c, 1) != 0 ? c : 0;
    } else {
      current_ = *memory_;
      // The pointer stays on the NUL, so further calls return 0 again instead of running past the
      // text.
      if (current_ != 0) ++memory_;
    }
    return current_;
  }
  void SkipTo(char c) {
    while (current_ != 0 && current_ != c) Next();
  }
  void SkipBlanks() {
    while (current_ == ' ' || current_ == '\t' || current_ == '\r' || current_ == '\n') Next();
  }

 private:
  FileHandle file_;
  const char* memory_;
  char current_ = 0;
};

class XmlParser {
 public:
  XmlParser(Vmdb* vmdb, XmlReader& reader) : vmdb_(vmdb), in_(reader) {}

  // One element and everything in it, under `parent` (0: a new root). 0 on
  // failure, with the status set unless the input simply ended.
  uint32_t Element(uint32_t parent, int depth, uint32_t* status) {
    // Prolog: text, declarations, instructions and comments up to their ">".
    do {
      // For a child the reader already stands on "<", so nothing is skipped. The loop ends on the
      // character behind "<", which is "/" for an end tag.
      in_.SkipTo('<');
      if (in_.current() == '<' && (in_.Next() == '?' || in_.current() == '!')) in_.SkipTo('>');
    } while (in_.current() == '>');
    if (in_.current() == 0) return 0;
    // The root has depth 0, so with a limit of 64 the depths 0 to 63 pass and a 65th nested
    // element fails. This also bounds the recursion.
    if (depth >= kXmlMaxDepth) return Fail(0, status, kXmlSyntax);
    in_.SkipBlanks();
    std::string name;
    // At an end tag ReadName stops on "/" with nothing read, so the call returns 0 without making
    // a node and with "/" still current. The parent relies on that.
    if (!ReadName(&name)) return Fail(0, status, kXmlSyntax);
    const uint32_t node = parent != 0 ? AddXmlChild(vmdb_, parent, name.c_str()) : NewXmlNode(vmdb_, name.c_str());
    if (node == 0) return Fail(0, status, kXmlNoRoom);

    for (;;) {
      in_.SkipBlanks();
      const char c = in_.current();
      if (c == '>' || c == '/' || c == 0) break;
      std::string attribute;
      std::string value;
      if (!ReadName(&attribute)) return Fail(node, status, kXmlSyntax);
      in_.SkipBlanks();
      if (in_.current() != '=') return Fail(node, status, kXmlSyntax);
      in_.Next();
      in_.SkipBlanks();
      if (in_.current() != '"') return Fail(node, status, kXmlSyntax);
      // ReadQuoted also succeeds at the end of the input; the second test tells a closed value
      // from a cut one.
      if (!ReadQuoted(&value) || in_.current() != '"') return Fail(node, status, kXmlSyntax);
      in_.Next();
      if (!SetXmlAttribute(vmdb_, node, attribute.c_str(), value)) return Fail(node, status, kXmlNoRoom);
    }
    if (in_.current() == '/') {
      if (in_.Next() != '>') return Fail(node, status, kXmlSyntax);
      in_.Next();
      return node;
    }
    if (in_.current() != '>') return Fail(node, status, kXmlSyntax);
    in_.Next();

    std::string text;
    for (;;) {
      char c = in_.current();
      if (c == 0) return Fail(node, status, kXmlSyntax);
      if (c == '<') {
        // Text on both sides of a child joins in one content: "a<b/>c" gives "ac".
        if (!text.empty() && !AppendXmlContent(vmdb_, node, text)) return Fail(node, status, kXmlNoRoom);
        text.clear();
        uint32_t child_status = kXmlOk;
        // A "<" may open a child or the end tag, and Element is tried for both. After a 0, a
        // current "/" is taken as the start of this node's end tag.
        if (Element(node, depth + 1, &child_status) != 0) continue;
        if (in_.current() != '/') return Fail(node, status, kXmlSyntax);
        in_.Next();
        std::string end;
        if (!ReadName(&end) || CompareNoCase(end.c_str(), name.c_str()) != 0) return Fail(node, status, kXmlSyntax);
        in_.SkipBlanks();
        if (in_.current() != '>') return Fail(node, status, kXmlSyntax);
        in_.Next();
        return node;
      }
      if (c == '&') {
        // ReadEntity has already moved past the ";", so only the other branch steps on. The test
        // for "<" came earlier, so a decoded "&lt;" is stored as text.
        c = ReadEntity();
        if (c == 0) return Fail(node, status, kXmlSyntax);
      } else {
        in_.Next();
      }
      // Tested before the push: 1200 characters reach the node as pieces of 511, 511 and 178, the
      // last one at the next "<".
      if (text.size() == kToken) {
        if (!AppendXmlContent(vmdb_, node, text)) return Fail(node, status, kXmlNoRoom);
        text.clear();
      }
      text.push_back(c);
    }
  }

 private:
  uint32_t Fail(uint32_t node, uint32_t* status, uint32_t value) {
    // Takes the children finished so far along with the node, so a failure that passes up to the
    // root frees the whole document.
    if (node != 0) FreeXmlNode(vmdb_, node);
    *status = value;
    return 0;
  }

  // At "&": up to 9 characters and ";", one of the five names, exact case.
  char ReadEntity() {
    std::string name;
    for (in_.Next(); in_.current() != 0 && in_.current() != ';' && name.size() < 9; in_.Next()) {
      name.push_back(in_.current());
    }
    // A tenth character in place of the ";" fails here, so a stray "&" reads only a little way
    // ahead.
    if (in_.current() != ';') return 0;
    in_.Next();
    if (name == "lt") return '<';
    if (name == "gt") return '>';
    if (name == "amp") return '&';
    if (name == "apos") return '\'';
    if (name == "quot") return '"';
    return 0;
  }

  // Leaves the delimiter current for the caller. Decoded entities bypass the delimiter test, so
  // names the writer escaped read back: "a&lt;b" gives a<b. The end of the input fails even after
  // some characters.
  bool ReadName(std::string* name) {
    name->clear();
    for (;;) {
      char c = in_.current();
      switch (c) {
        case 0: return false;
        case ' ': case '\t': case '\r': case '\n': case '<': case '>': case '/': case '=': case '\'': case '"':
          return !name->empty();
        case '&':
          c = ReadEntity();
          if (c == 0) return false;
          break;
        default:
          in_.Next();
      }
      if (name->size() == kToken) return false;
      name->push_back(c);
    }
  }

  // After the opening double quote; stops at the closing one.
  bool ReadQuoted(std::string* value) {
    value->clear();
    in_.Next();
    for (;;) {
      char c = in_.current();
      if (c == 0 || c == '"') return true;
      if (c == '&') {
        c = ReadEntity();
        if (c == 0) return false;
      } else {
        in_.Next();
      }
      if (value->size() == kToken) return false;
      value->push_back(c);
    }
  }

  Vmdb* vmdb_;
  XmlReader& in_;
};

uint32_t Parse(Vmdb* vmdb, XmlReader& reader) {
  uint32_t status = kXmlOk;
  XmlParser parser(vmdb, reader);
  // Reads one element; whatever follows the root is left unread.
  const uint32_t root = parser.Element(0, 0, &status);
  // Element leaves the status alone when the input ends before a tag, as with an empty text.
  if (root == 0 && status == kXmlOk) status = kXmlSyntax;
  // Set last, since the node operations, FreeXmlNode among them, report in the same VMDB status.
  return root != 0 ? root : (SetXmlStatus(vmdb, status), 0u);
}

void Finish(Vmdb* vmdb, uint32_t root) {
  if (root != 0) SetXmlStatus(vmdb, kXmlOk);
  HeapSession heap(vmdb);
  heap.Collect(kParseCollectSteps);
}

}  // namespace

bool WriteXmlFile(Vmdb* vmdb, uint32_t node, const char* path) {
  HeapSession heap(vmdb);
  if (!CheckNode(heap, node)) return false;
  const FileHandle file = OpenFile(path, 1);
  bool ok = false;
  if (file != 0) {
    XmlWriter w(file, nullptr, 0);
    ok = WriteDocument(heap, node, w);
    // The close stands left of the `&&`, so it also runs after a failed write; a failing close
    // fails the whole operation.
    ok = FileClose(file) == 0 && ok;
  }
  SetXmlStatus(vmdb, ok ? kXmlOk : kXmlCannotWrite);
  return ok;
}

bool WriteXmlBuffer(Vmdb* vmdb, uint32_t node, uint32_t buffer) {
  HeapSession heap(vmdb);
  if (!CheckNode(heap, node)) return false;
  XmlWriter measure(0, nullptr, 0);
  if (!WriteDocument(heap, node, measure)) {
    SetXmlStatus(vmdb, kXmlNoNode);  // a damaged tree
    return false;
  }
  const uint32_t length = measure.count();
  // The extra byte is for the NUL; with UINT32_MAX the sum would wrap to 0.
  if (length == UINT32_MAX || !TextBufferReserve(heap, buffer, length + 1)) {
    SetXmlStatus(vmdb, kXmlNoRoom);
    return false;
  }
  const uint32_t text = TextBufferTextHandle(heap, buffer);
  const HeapBlock block = heap.Pin(text);
  if (!block || block.size <= length) {
    SetXmlStatus(vmdb, kXmlNoRoom);
    return false;
  }
  XmlWriter w(0, reinterpret_cast<char*>(block.data), length);
  // The tree is read a second time here, so the counts are compared to confirm that both walks
  // gave the same length.
  const bool ok = WriteDocument(heap, node, w) && w.count() == length;
  block.data[std::min(length, w.count())] = '\0';
  return ok;
}

uint32_t ParseXmlFile(Vmdb* vmdb, const char* path) {
  {
    // Without a heap the file is not even opened. This session ends before the parse starts
    // calling the node operations.
    HeapSession heap(vmdb);
    if (!heap.has_heap()) return 0;
  }
  const FileHandle file = OpenFile(path, 0);
  if (file == 0) {
    SetXmlStatus(vmdb, kXmlCannotOpen);
    return 0;
  }
  XmlReader reader(file, nullptr);
  const uint32_t root = Parse(vmdb, reader);
  FileClose(file);
  Finish(vmdb, root);
  return root;
}

uint32_t ParseXmlBuffer(Vmdb* vmdb, uint32_t buffer) {
  // The text is copied out of the heap: the parse allocates nodes, and the
  // source stays as it was whatever happens to the heap meanwhile.
  std::string text;
  {
    HeapSession heap(vmdb);
    if (!heap.has_heap()) return 0;
    const HeapBlock block = heap.Pin(TextBufferTextHandle(heap, buffer));
    if (!block) {
      SetXmlStatus(vmdb, kXmlNoBuffer);
      return 0;
    }
    const char* chars = reinterpret_cast<const char*>(block.data);
    // The search for the NUL is bounded by the block, so a text that lacks one ends with its
    // block.
    text.assign(chars, strnlen(chars, block.size));
  }
  XmlReader reader(0, text.c_str());
  const uint32_t root = Parse(vmdb, reader);
  Finish(vmdb, root);
  return root;
}

}  // namespace velmora
