/*
 * Keeps XML trees as blocks of the Vmdb's heap, joined by handles in which 0 means none. A node
 * names its text blocks, its first child, its parent, its next sibling and its first attribute;
 * children and attributes are singly linked chains. The public functions open a HeapSession, pin
 * the node they are given, read or change its fields and mostly report through xml_error in the
 * heap's status. Handles are looked up again at each step of a chain, and walks are bounded by the
 * number of handles, so a damaged link or a loop ends a walk.
 */
#include "blocks/xml_document.h"

#include <algorithm>
#include <cstring>

#include "blocks/heap_session.h"
#include "blocks/text_buffer.h"
#include "foundation/byte_order.h"
#include "foundation/number_text.h"
#include "foundation/vmdb.h"

namespace velmora {
namespace {

// All four bytes, the NUL included, stand at the start of a node. NewNode writes them, PinNode
// demands them and FreeSubtree erases them.
constexpr char kTag[4] = {'X', 'M', 'L', '\0'};
// The tag and the six 4-byte fields below: the last one starts at 24 and ends at 28.
constexpr uint32_t kNodeSize = 28;
constexpr uint32_t kAttributeSize = 12;
// Node fields.
constexpr uint32_t kName = 4;
// Handle of a text block, 0 while the node has no content. An empty text has a handle, so the two
// can be told apart.
constexpr uint32_t kContent = 8;
constexpr uint32_t kFirstChild = 12;
constexpr uint32_t kParent = 16;
constexpr uint32_t kNextSibling = 20;
constexpr uint32_t kFirstAttribute = 24;
// Attribute fields.
constexpr uint32_t kAttrNext = 0;
constexpr uint32_t kAttrName = 4;
constexpr uint32_t kAttrValue = 8;

constexpr uint32_t kCollectSteps = 4;
constexpr uint32_t kFreeCollectSteps = 16;

// The offset is not checked here: the block must come from PinNode or PinAttribute, which
// guarantee the size for their fields.
uint32_t Field(const HeapBlock& b, uint32_t at) { return LoadU32(b.data + at); }
void SetField(const HeapBlock& b, uint32_t at, uint32_t value) { StoreU32(b.data + at, value); }

void SetStatus(HeapSession& heap, uint32_t status) {
  if (VmdbStatus* s = heap.status()) s->xml_error = status;
}

// The sum is made in signed 64 bits so that it can be clamped: a count of 2 with a delta of -5
// becomes 0 instead of wrapping to a huge number.
void CountNodes(HeapSession& heap, int64_t delta) {
  VmdbStatus* s = heap.status();
  if (s == nullptr) return;
  const int64_t count = std::max<int64_t>(0, int64_t{s->xml_node_count} + delta);
  s->xml_node_count = static_cast<uint32_t>(std::min<int64_t>(count, UINT32_MAX));
}

// A walk along links never takes more steps than there are handles.
uint32_t WalkLimit(HeapSession& heap) { return heap.HandleLimit() + 1; }

// On success the node stays pinned and the caller has to release it; on failure no pin is left
// behind. The size is tested before the tag, so a short block is not read past its end.
HeapBlock PinNode(HeapSession& heap, uint32_t handle) {
  const HeapBlock block = heap.Pin(handle);
  if (block && block.size >= kNodeSize && std::memcmp(block.data, kTag, sizeof kTag) == 0) return block;
  if (block) heap.Unpin(handle);
  return {};
}

// Same pin rule as PinNode, but attributes carry no tag, so the size is the only test.
HeapBlock PinAttribute(HeapSession& heap, uint32_t handle) {
  const HeapBlock block = heap.Pin(handle);
  if (block && block.size >= kAttributeSize) return block;
  if (block) heap.Unpin(handle);
  return {};
}

// ---- texts ----------------------------------------------------------------

// A text's characters: within its capacity and its block, up to the NUL.
struct TextView {
  // Points into the pinned block, so it may be used only until the text is unpinned.
  char* chars = nullptr;
  uint32_t capacity = 0;  // usable bytes, NUL included
  // Without the NUL; after PinText it is less than the capacity.
  uint32_t length = 0;
};

// A text block is a 4-byte capacity followed by the characters. True leaves the block pinned;
// false leaves no pin.
bool PinText(HeapSession& heap, uint32_t handle, TextView* view) {
  const HeapBlock block = heap.Pin(handle);
  if (!block) return false;
  // Four bytes of capacity and one for the NUL are the least a text can have.
  if (block.size < 5) {
    heap.Unpin(handle);
    return false;
  }
  view->chars = reinterpret_cast<char*>(block.data + 4);
  // The stored capacity is not believed beyond the block: 10 stored in a 10-byte block gives 6
  // usable bytes.
  view->capacity = std::min(LoadU32(block.data), block.size - 4);
  if (view->capacity == 0) {
    heap.Unpin(handle);
    return false;
  }
  view->length = static_cast<uint32_t>(strnlen(view->chars, view->capacity));
  // With no NUL inside the capacity the last byte becomes one: six characters in a capacity of 6
  // are cut to a length of 5. Even a reader may therefore write to the block.
  if (view->length == view->capacity) view->chars[--view->length] = '\0';
  return true;
}

// Returns a copy, which outlives the pin. An empty result can mean an empty text or none at all;
// only `exists` tells them apart.
std::string ReadText(HeapSession& heap, uint32_t handle, bool* exists = nullptr) {
  TextView view;
  const bool ok = handle != 0 && PinText(heap, handle, &view);
  if (exists != nullptr) *exists = ok;
  if (!ok) return {};
  std::string text(view.chars, view.length);
  heap.Unpin(handle);
  return text;
}

// The size must be at least 1, or size - 1 would wrap. A size of 4 turns "value" into "val".
void CopyOut(std::string_view text, char* buffer, uint32_t size) {
  const size_t count = std::min<size_t>(text.size(), size - 1);
  std::memcpy(buffer, text.data(), count);
  buffer[count] = '\0';
}

uint32_t NewXmlText(HeapSession& heap, std::string_view text) {
  // Leaves room in 32 bits for the NUL and the 4-byte capacity added below.
  if (text.size() > UINT32_MAX - 8) return 0;
  const uint32_t capacity = static_cast<uint32_t>(text.size()) + 1;
  const uint32_t handle = heap.Alloc(capacity + 4);
  const HeapBlock block = heap.Pin(handle);
  if (!block) {
    if (handle != 0) heap.Free(handle);
    return 0;
  }
  StoreU32(block.data, capacity);
  // The NUL is not copied: if the last byte is not already 0, PinText sets it when the text is
  // first pinned.
  std::memcpy(block.data + 4, text.data(), text.size());
  heap.Unpin(handle);
  return handle;
}

// In place when it fits; otherwise a new text, and the old one is freed even
// when no new one can be made (the owner is then left without text).
uint32_t SetXmlText(HeapSession& heap, uint32_t old, std::string_view text) {
  TextView view;
  if (old != 0 && PinText(heap, old, &view)) {
    // The capacity counts the NUL, hence strictly less: 5 characters fit a capacity of 6, and 6 do
    // not. The capacity is kept when a shorter text goes in, so a longer one can use the room
    // later.
    if (text.size() < view.capacity) {
      std::memmove(view.chars, text.data(), text.size());
      view.chars[text.size()] = '\0';
      heap.Unpin(old);
      return old;
    }
    heap.Unpin(old);
  }
  if (old != 0) heap.Free(old);
  return NewXmlText(heap, text);
}

// Appends, growing to the exact size. A total past kXmlMaxText leaves the
// text and its handle as they were and reports it.
uint32_t AppendXmlText(HeapSession& heap, uint32_t old, std::string_view addition, bool* too_long) {
  *too_long = false;
  TextView view;
  // With no readable old text the addition alone becomes the text, and the limit applies to it
  // alone.
  if (old == 0 || !PinText(heap, old, &view)) {
    if (old != 0) heap.Free(old);
    if (addition.size() > kXmlMaxText) {
      *too_long = true;
      return 0;
    }
    return NewXmlText(heap, addition);
  }
  // Added in 64 bits so that the sum cannot wrap below the limit.
  const uint64_t total = uint64_t{view.length} + addition.size();
  if (total > kXmlMaxText) {
    heap.Unpin(old);
    *too_long = true;
    return old;
  }
  if (total < view.capacity) {
    std::memmove(view.chars + view.length, addition.data(), addition.size());
    view.chars[total] = '\0';
    heap.Unpin(old);
    return old;
  }
  // The old characters must be copied out before their block is freed. Length 5 plus 3 in a
  // capacity of 6 gives a new text of capacity 9. If that cannot be made, the result is 0 and the
  // old text is gone too.
  std::string joined(view.chars, view.length);
  joined.append(addition);
  heap.Unpin(old);
  heap.Free(old);
  return NewXmlText(heap, joined);
}

bool NameEquals(const std::string& name, const char* other) { return CompareNoCase(name.c_str(), other) == 0; }

// ---- nodes ----------------------------------------------------------------

uint32_t NewNode(HeapSession& heap, const char* name) {
  // Each step is tried only if the one before succeeded, so a single test of the pin covers all
  // failures, and whatever was made by then is freed.
  const uint32_t text = NewXmlText(heap, name != nullptr ? name : "");
  const uint32_t handle = text != 0 ? heap.Alloc(kNodeSize) : 0;
  const HeapBlock node = heap.Pin(handle);
  if (!node) {
    if (handle != 0) heap.Free(handle);
    if (text != 0) heap.Free(text);
    SetStatus(heap, kXmlNoRoom);
    return 0;
  }
  std::memcpy(node.data, kTag, sizeof kTag);
  // Only the tag and the name are stored here; the content and the links keep the bytes Alloc
  // returned. Linking the node into a tree is left to the caller.
  SetField(node, kName, text);
  heap.Unpin(handle);
  CountNodes(heap, +1);
  SetStatus(heap, kXmlOk);
  return handle;
}

// The common opening: no heap, nothing; a few compaction steps; the node.
HeapBlock Begin(HeapSession& heap, uint32_t handle) {
  // Without a heap no status is set. A missing node sets kXmlNoNode; success sets nothing, so the
  // caller reports its own result.
  if (!heap.has_heap()) return {};
  // Compaction runs before the pin, so the address used afterwards is taken from the heap as
  // compaction left it.
  heap.Collect(kCollectSteps);
  const HeapBlock node = PinNode(heap, handle);
  if (!node) SetStatus(heap, kXmlNoNode);
  return node;
}

// The first node of the chain from `from` on whose name equals the filter.
uint32_t FindSibling(HeapSession& heap, uint32_t from, const char* filter) {
  // Without a filter the first link is returned as it stands, without checking that it names a
  // node.
  if (filter == nullptr || filter[0] == '\0') return from;
  const uint32_t limit = WalkLimit(heap);
  for (uint32_t node = from, steps = 0; node != 0 && steps < limit; ++steps) {
    const HeapBlock block = PinNode(heap, node);
    if (!block) return 0;
    const bool match = NameEquals(ReadText(heap, Field(block, kName)), filter);
    const uint32_t next = Field(block, kNextSibling);
    heap.Unpin(node);
    if (match) return node;
    node = next;
  }
  return 0;
}

// Frees a node that is no longer linked from anywhere, with its subtree and
// attributes; the number of nodes freed. A node already freed, or a block
// that is no node, is skipped, so links of a damaged tree that meet again
// free nothing twice.
uint32_t FreeSubtree(HeapSession& heap, uint32_t root) {
  // Uses a list of pending handles instead of recursion, so a deep tree does not exhaust the call
  // stack. The budget is charged once for each child listed and once for each node freed: an
  // intact tree of 3 nodes uses 5.
  const uint32_t limit = WalkLimit(heap);
  std::vector<uint32_t> pending{root};
  uint32_t freed = 0;
  uint64_t budget = uint64_t{limit} * 4;
  while (!pending.empty() && budget > 0) {
    const uint32_t handle = pending.back();
    pending.pop_back();
    const HeapBlock node = PinNode(heap, handle);
    if (!node) continue;
    // All children are listed before any of them is freed, because the way to the next one leads
    // through the sibling link of the one before.
    for (uint32_t child = Field(node, kFirstChild), steps = 0; child != 0 && steps < limit && budget > 0;
         ++steps, --budget) {
      pending.push_back(child);
      child = XmlNextSibling(heap, child);
    }
    uint32_t attribute = Field(node, kFirstAttribute);
    for (uint32_t steps = 0; attribute != 0 && steps < limit; ++steps) {
      const HeapBlock block = PinAttribute(heap, attribute);
      if (!block) break;
      // The link and both text handles have to be read before the attribute is freed.
      const uint32_t next = Field(block, kAttrNext);
      const uint32_t name = Field(block, kAttrName);
      const uint32_t value = Field(block, kAttrValue);
      heap.Free(attribute);
      for (uint32_t text : {name, value}) {
        // A damaged link could name the node itself; freeing it here would take away the block
        // whose fields are still read below.
        if (text != 0 && text != handle) heap.Free(text);
      }
      attribute = next;
    }
    const uint32_t name = Field(node, kName);
    const uint32_t content = Field(node, kContent);
    std::memset(node.data, 0, kNodeSize);  // a second visit finds no node
    heap.Free(handle);
    for (uint32_t text : {name, content}) {
      if (text != 0 && text != handle) heap.Free(text);
    }
    ++freed;
    --budget;
  }
  return freed;
}

// Sets the content of a pinned node; the status of the setting.
uint32_t SetContent(HeapSession& heap, const HeapBlock& node, std::string_view text) {
  // The field is rewritten in every case, since SetXmlText may have freed the old text. On failure
  // it becomes 0, so the node does not keep a handle to a freed block.
  const uint32_t handle = SetXmlText(heap, Field(node, kContent), text);
  SetField(node, kContent, handle);
  return handle != 0 ? kXmlOk : kXmlNoRoom;
}

// Built in steps like NewNode, but it sets no status and links nothing; SetXmlAttribute does both.
uint32_t NewAttribute(HeapSession& heap, const char* name, std::string_view value) {
  const uint32_t name_text = NewXmlText(heap, name);
  const uint32_t value_text = name_text != 0 ? NewXmlText(heap, value) : 0;
  const uint32_t handle = value_text != 0 ? heap.Alloc(kAttributeSize) : 0;
  const HeapBlock block = heap.Pin(handle);
  if (!block) {
    for (uint32_t made : {handle, value_text, name_text}) {
      if (made != 0) heap.Free(made);
    }
    return 0;
  }
  SetField(block, kAttrName, name_text);
  SetField(block, kAttrValue, value_text);
  heap.Unpin(handle);
  return handle;
}

}  // namespace

void SetXmlStatus(Vmdb* vmdb, uint32_t status) {
  if (VmdbStatus* s = vmdb != nullptr ? GetVmdbStatus(vmdb) : nullptr) s->xml_error = status;
}

bool IsXmlNode(HeapSession& heap, uint32_t node) {
  const HeapBlock block = PinNode(heap, node);
  if (block) heap.Unpin(node);
  return static_cast<bool>(block);
}

// Gives 0 both at the end of a chain and for a handle that is no node.
uint32_t XmlNextSibling(HeapSession& heap, uint32_t node) {
  const HeapBlock block = PinNode(heap, node);
  if (!block) return 0;
  const uint32_t next = Field(block, kNextSibling);
  heap.Unpin(node);
  return next;
}

// Copies everything into the view, which stays valid after the session. If the node cannot be
// pinned the view is untouched; no status is set either way.
bool ReadXmlNode(HeapSession& heap, uint32_t node, XmlNodeView* view) {
  const HeapBlock block = PinNode(heap, node);
  if (!block) return false;
  view->first_child = Field(block, kFirstChild);
  view->parent = Field(block, kParent);
  view->next_sibling = Field(block, kNextSibling);
  view->name = ReadText(heap, Field(block, kName));
  view->content = ReadText(heap, Field(block, kContent), &view->has_content);
  view->attributes.clear();
  uint32_t attribute = Field(block, kFirstAttribute);
  heap.Unpin(node);
  const uint32_t limit = WalkLimit(heap);
  for (uint32_t steps = 0; attribute != 0 && steps < limit; ++steps) {
    const HeapBlock a = PinAttribute(heap, attribute);
    if (!a) break;
    bool named = false;
    std::string name = ReadText(heap, Field(a, kAttrName), &named);
    std::string value = ReadText(heap, Field(a, kAttrValue));
    const uint32_t next = Field(a, kAttrNext);
    heap.Unpin(attribute);
    // An attribute without a readable name is left out; one without a readable value is listed
    // with an empty value.
    if (named) view->attributes.push_back({std::move(name), std::move(value)});
    attribute = next;
  }
  return true;
}

uint32_t NewXmlNode(Vmdb* vmdb, const char* name) {
  HeapSession heap(vmdb);
  if (!heap.has_heap()) return 0;
  heap.Collect(kCollectSteps);
  return NewNode(heap, name);
}

uint32_t AddXmlChild(Vmdb* vmdb, uint32_t parent, const char* name) {
  HeapSession heap(vmdb);
  const HeapBlock p = Begin(heap, parent);
  if (!p) return 0;
  const uint32_t child = NewNode(heap, name);
  // NewNode has already set kXmlNoRoom.
  if (child == 0) return 0;
  // Behind the last child; a chain longer than the handles can make is a
  // loop, and the walk stops at the node it last reached.
  uint32_t last = Field(p, kFirstChild);
  // A first-child link that names no node is replaced as if the parent had no children.
  if (last == 0 || !IsXmlNode(heap, last)) {
    SetField(p, kFirstChild, child);
  } else {
    const uint32_t limit = WalkLimit(heap);
    for (uint32_t steps = 0; steps < limit; ++steps) {
      const uint32_t next = XmlNextSibling(heap, last);
      // Stops in front of a link that leads to no node, which the new link then overwrites. A
      // stale link may equal the new child's handle; following it would end with the child linked
      // to itself.
      if (next == 0 || next == child || !IsXmlNode(heap, next)) break;
      last = next;
    }
    const HeapBlock l = PinNode(heap, last);
    if (l) {
      SetField(l, kNextSibling, child);
      heap.Unpin(last);
    }
  }
  const HeapBlock c = PinNode(heap, child);
  if (c) {
    SetField(c, kParent, parent);
    heap.Unpin(child);
  }
  SetStatus(heap, kXmlOk);
  return child;
}

bool FreeXmlNode(Vmdb* vmdb, uint32_t node) {
  HeapSession heap(vmdb);
  if (!heap.has_heap()) return false;
  const HeapBlock n = PinNode(heap, node);
  if (!n) {
    SetStatus(heap, kXmlNoNode);
    return false;
  }
  // Both links are saved here, because the node's own are no longer available once it is cut out
  // and freed.
  const uint32_t parent = Field(n, kParent);
  const uint32_t next = Field(n, kNextSibling);
  SetField(n, kNextSibling, 0);
  heap.Unpin(node);
  // Unlink: the parent's first-child link or the link of the sibling before.
  if (const HeapBlock p = parent != node ? PinNode(heap, parent) : HeapBlock{}) {
    // With the children A, B and C, freeing A makes B the parent's first child; freeing B walks to
    // A and points its sibling link at C.
    if (Field(p, kFirstChild) == node) {
      SetField(p, kFirstChild, next);
    } else {
      const uint32_t limit = WalkLimit(heap);
      uint32_t at = Field(p, kFirstChild);
      for (uint32_t steps = 0; at != 0 && steps < limit; ++steps) {
        const HeapBlock s = PinNode(heap, at);
        if (!s) break;
        const uint32_t following = Field(s, kNextSibling);
        if (following == node) SetField(s, kNextSibling, next);
        heap.Unpin(at);
        if (following == node) break;
        at = following;
      }
    }
    heap.Unpin(parent);
  }
  // Only after the unlinking, so that neither the parent nor a sibling still leads to the freed
  // node.
  const uint32_t freed = FreeSubtree(heap, node);
  SetStatus(heap, kXmlOk);
  CountNodes(heap, -int64_t{freed});
  heap.Collect(kFreeCollectSteps);
  return true;
}

namespace {

// GetXmlName and GetXmlContent.
bool GetText(Vmdb* vmdb, uint32_t node, uint32_t field, char* buffer, uint32_t size) {
  // CopyOut needs room for at least the NUL. On any false result the buffer is left as it was.
  if (buffer == nullptr || size == 0) return false;
  HeapSession heap(vmdb);
  const HeapBlock n = Begin(heap, node);
  if (!n) return false;
  // A node without content succeeds with an empty string.
  CopyOut(ReadText(heap, Field(n, field)), buffer, size);
  SetStatus(heap, kXmlOk);
  return true;
}

}  // namespace

bool GetXmlName(Vmdb* vmdb, uint32_t node, char* buffer, uint32_t size) {
  return GetText(vmdb, node, kName, buffer, size);
}

bool GetXmlContent(Vmdb* vmdb, uint32_t node, char* buffer, uint32_t size) {
  return GetText(vmdb, node, kContent, buffer, size);
}

bool SetXmlContent(Vmdb* vmdb, uint32_t node, std::string_view text) {
  HeapSession heap(vmdb);
  const HeapBlock n = Begin(heap, node);
  if (!n) return false;
  // When there is no room the former content is lost as well, not kept.
  const uint32_t status = SetContent(heap, n, text);
  SetStatus(heap, status);
  return status == kXmlOk;
}

bool AppendXmlContent(Vmdb* vmdb, uint32_t node, std::string_view text) {
  HeapSession heap(vmdb);
  const HeapBlock n = Begin(heap, node);
  if (!n) return false;
  bool too_long = false;
  const uint32_t handle = AppendXmlText(heap, Field(n, kContent), text, &too_long);
  // Stored in every case: the handle may be the old one, a new one or 0. A text that would be too
  // long keeps the old handle, yet the call returns false with kXmlNoRoom.
  SetField(n, kContent, handle);
  const bool done = handle != 0 && !too_long;
  SetStatus(heap, done ? kXmlOk : kXmlNoRoom);
  return done;
}

bool SetXmlAttribute(Vmdb* vmdb, uint32_t node, const char* name, std::string_view value) {
  if (name == nullptr) name = "";
  HeapSession heap(vmdb);
  const HeapBlock n = Begin(heap, node);
  if (!n) return false;
  const uint32_t limit = WalkLimit(heap);
  uint32_t last = 0;
  uint32_t attribute = Field(n, kFirstAttribute);
  for (uint32_t steps = 0; attribute != 0 && steps < limit; ++steps) {
    const HeapBlock a = PinAttribute(heap, attribute);
    if (!a) break;
    // The first attribute of that name gets the new value in its place in the chain, so setting a
    // name twice adds no second entry.
    if (NameEquals(ReadText(heap, Field(a, kAttrName)), name)) {
      const uint32_t text = SetXmlText(heap, Field(a, kAttrValue), value);
      SetField(a, kAttrValue, text);
      heap.Unpin(attribute);
      SetStatus(heap, text != 0 ? kXmlOk : kXmlNoRoom);
      return text != 0;
    }
    // Remembers the last attribute reached, since a new one is appended behind it. The next link
    // is read before the pin is released.
    last = attribute;
    attribute = Field(a, kAttrNext);
    heap.Unpin(last);
  }
  const uint32_t made = NewAttribute(heap, name, value);
  if (made == 0) {
    SetStatus(heap, kXmlNoRoom);
    return false;
  }
  const HeapBlock l = last != 0 ? PinAttribute(heap, last) : HeapBlock{};
  if (l) {
    SetField(l, kAttrNext, made);
    heap.Unpin(last);
  } else {
    SetField(n, kFirstAttribute, made);
  }
  SetStatus(heap, kXmlOk);
  return true;
}

bool GetXmlAttribute(Vmdb* vmdb, uint32_t node, const char* name, char* buffer, uint32_t size) {
  if (buffer == nullptr || size == 0) return false;
  if (name == nullptr) name = "";
  // Emptied first, so the caller finds an empty string on each failure from here on.
  buffer[0] = '\0';
  HeapSession heap(vmdb);
  const HeapBlock n = Begin(heap, node);
  if (!n) return false;
  uint32_t attribute = Field(n, kFirstAttribute);
  if (attribute == 0) return false;
  // Set before the search: a name that is not found returns false with kXmlOk, while a missing
  // node gives kXmlNoNode.
  SetStatus(heap, kXmlOk);
  const uint32_t limit = WalkLimit(heap);
  for (uint32_t steps = 0; attribute != 0 && steps < limit; ++steps) {
    const HeapBlock a = PinAttribute(heap, attribute);
    if (!a) break;
    const bool match = NameEquals(ReadText(heap, Field(a, kAttrName)), name);
    if (match) CopyOut(ReadText(heap, Field(a, kAttrValue)), buffer, size);
    const uint32_t next = Field(a, kAttrNext);
    heap.Unpin(attribute);
    if (match) return true;
    attribute = next;
  }
  return false;
}

uint32_t FirstXmlChild(Vmdb* vmdb, uint32_t node, const char* filter) {
  HeapSession heap(vmdb);
  const HeapBlock n = Begin(heap, node);
  if (!n) return 0;
  SetStatus(heap, kXmlOk);
  const uint32_t first = Field(n, kFirstChild);
  // The link is already read, and FindSibling pins the nodes it visits by itself.
  heap.Unpin(node);
  return first != 0 ? FindSibling(heap, first, filter) : 0;
}

uint32_t NextXmlChild(Vmdb* vmdb, uint32_t parent, uint32_t child, const char* filter) {
  HeapSession heap(vmdb);
  const HeapBlock c = Begin(heap, child);
  if (!c) return 0;
  // A child that belongs to another parent is refused as if it were no node.
  if (Field(c, kParent) != parent) {
    SetStatus(heap, kXmlNoNode);
    return 0;
  }
  SetStatus(heap, kXmlOk);
  const uint32_t next = Field(c, kNextSibling);
  heap.Unpin(child);
  // A node whose sibling link names itself ends the chain here.
  return next != 0 && next != child ? FindSibling(heap, next, filter) : 0;
}

uint32_t XmlParent(Vmdb* vmdb, uint32_t node) {
  HeapSession heap(vmdb);
  const HeapBlock n = Begin(heap, node);
  if (!n) return 0;
  SetStatus(heap, kXmlOk);
  // A node without a parent gives 0 with kXmlOk.
  return Field(n, kParent);
}

bool SetXmlContentFromBuffer(Vmdb* vmdb, uint32_t node, uint32_t buffer) {
  std::string text;
  {
    // The inner scope closes this session before SetXmlContent opens its own; the text is carried
    // across as a copy.
    HeapSession heap(vmdb);
    if (!heap.has_heap()) return false;
    heap.Collect(kCollectSteps);
    const uint32_t handle = TextBufferTextHandle(heap, buffer);
    const HeapBlock block = heap.Pin(handle);
    if (!block) {
      // An unreadable source is reported in the text buffer status, not in the XML one.
      SetTextBufferStatus(heap, kTxbCannotRead);
      return false;
    }
    // Unlike an XML text, this block has no capacity in front: the characters start at its first
    // byte and end at a NUL or at the block's end.
    text.assign(reinterpret_cast<const char*>(block.data), strnlen(reinterpret_cast<const char*>(block.data), block.size));
  }
  return SetXmlContent(vmdb, node, text);
}

uint32_t NewBufferFromXmlContent(Vmdb* vmdb, uint32_t node) {
  HeapSession heap(vmdb);
  const HeapBlock n = Begin(heap, node);
  if (!n) return 0;
  bool has_content = false;
  const std::string content = ReadText(heap, Field(n, kContent), &has_content);
  // Content that exists but is empty takes the first call; only a node with no readable content
  // text takes the second.
  const uint32_t buffer = has_content ? NewTextBuffer(heap, 0, content, true) : NewTextBuffer(heap, 32, {}, false);
  SetStatus(heap, buffer != 0 ? kXmlOk : kXmlNoRoom);
  return buffer;
}

}  // namespace velmora
