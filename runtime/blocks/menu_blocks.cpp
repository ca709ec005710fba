// Operator menus: a tree of menus and command items kept as XML nodes named
// "MNU" (content: the display text; attribute "ID": "M" for a menu, the
// command number for an item), and HMIMENU, which walks it with four buttons
// on a small display.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "blocks/block_args.h"
#include "blocks/block_families.h"
#include "blocks/block_text_args.h"
#include "blocks/xml_document.h"
#include "foundation/byte_order.h"

namespace velmora {
namespace {

constexpr const char* kMenuNode = "MNU";
constexpr const char* kIdAttribute = "ID";
constexpr const char* kMenuId = "M";
constexpr uint32_t kMaxEntries = 32;
constexpr uint32_t kTextField = 256;

// The HMIMENU instance. It lives in the saved block across a warm start, so
// every field is checked before use.
constexpr uint32_t kPreviousButtons = 0;  // UP, DOWN, ENTER, BACK: one byte each
constexpr uint32_t kCurrent = 4;
constexpr uint32_t kRoot = 8;
constexpr uint32_t kEntries = 12;
constexpr uint32_t kEntryCount = 140;
constexpr uint32_t kSelected = 144;
constexpr uint32_t kTitle = 148;
constexpr uint32_t kItems = 404;
constexpr uint32_t kMenuStateSize = 660;

uint32_t Handle(const BlockCall& c, int i) { return static_cast<uint32_t>(c.params.Dint(i)); }

// A decimal number as a command: leading blanks and a sign, then digits up to
// the first other character; 0 without digits. Clamped to the DINT range
// instead of overflowing.
int32_t ParseCommand(const char* text) {
  while (*text == ' ' || *text == '\t') ++text;
  bool negative = false;
  if (*text == '+' || *text == '-') negative = *text++ == '-';
  int64_t value = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    value = std::min<int64_t>(value * 10 + (*text - '0'), int64_t{INT32_MAX} + 1);
  }
  if (negative) value = -value;
  return static_cast<int32_t>(std::clamp<int64_t>(value, INT32_MIN, INT32_MAX));
}

// The "ID" of a node; false when it has none.
bool ReadId(Vmdb* vmdb, uint32_t node, char (&id)[128]) {
  return GetXmlAttribute(vmdb, node, kIdAttribute, id, sizeof id);
}

void NewMenu(BlockCall& c) {
  const uint32_t parent = Handle(c, 0);
  const uint32_t menu = parent != 0 ? AddXmlChild(c.vmdb, parent, kMenuNode) : NewXmlNode(c.vmdb, kMenuNode);
  if (menu != 0) {
    SetXmlContent(c.vmdb, menu, ArgText(c, 1).c_str());
    SetXmlAttribute(c.vmdb, menu, kIdAttribute, kMenuId);
  }
  c.params.SetDint(2, static_cast<int32_t>(menu));
}

void NewMenuItem(BlockCall& c) {
  const uint32_t item = AddXmlChild(c.vmdb, Handle(c, 0), kMenuNode);
  if (item != 0) {
    SetXmlContent(c.vmdb, item, ArgText(c, 1).c_str());
    SetXmlAttribute(c.vmdb, item, kIdAttribute, std::to_string(c.params.Dint(2)));
  }
  c.params.SetDint(3, static_cast<int32_t>(item));
}

void DeleteMenu(BlockCall& c) { c.params.SetBool(1, FreeXmlNode(c.vmdb, Handle(c, 0))); }
void RenameMenu(BlockCall& c) { c.params.SetBool(2, SetXmlContent(c.vmdb, Handle(c, 0), ArgText(c, 1).c_str())); }

class MenuState {
 public:
  explicit MenuState(uint8_t* bytes) : b_(bytes) {
    // A saved block may hold anything: counts in range, texts terminated.
    if (EntryCount() > kMaxEntries) Set(kEntryCount, 0);
    if (Selected() >= std::max<uint32_t>(EntryCount(), 1)) Set(kSelected, 0);
    b_[kTitle + kTextField - 1] = '\0';
    b_[kItems + kTextField - 1] = '\0';
  }
  uint32_t Get(uint32_t at) const { return LoadU32(b_ + at); }
  void Set(uint32_t at, uint32_t value) { StoreU32(b_ + at, value); }
  bool Previous(int button) const { return b_[kPreviousButtons + button] != 0; }
  void SetPrevious(int button, bool value) { b_[kPreviousButtons + button] = value ? 1 : 0; }
  uint32_t EntryCount() const { return Get(kEntryCount); }
  uint32_t Selected() const { return Get(kSelected); }
  uint32_t Entry(uint32_t i) const { return Get(kEntries + 4 * i); }
  char* Title() { return reinterpret_cast<char*>(b_ + kTitle); }
  char* Items() { return reinterpret_cast<char*>(b_ + kItems); }

  // The current menu's title and entries, read anew.
  void Build(Vmdb* vmdb) {
    const uint32_t menu = Get(kCurrent);
    char title[kTextField];
    if (GetXmlContent(vmdb, menu, title, sizeof title)) std::memcpy(Title(), title, sizeof title);
    Set(kSelected, 0);
    Set(kEntryCount, 0);
    std::string items;
    uint32_t count = 0;
    for (uint32_t child = FirstXmlChild(vmdb, menu, ""); child != 0 && count < kMaxEntries;
         child = NextXmlChild(vmdb, menu, child, "")) {
      Set(kEntries + 4 * count++, child);
      char text[128] = "";
      GetXmlContent(vmdb, child, text, sizeof text);
      if (!items.empty() && items.size() < kTextField - 1) items += '|';
      if (std::strlen(text) + items.size() < kTextField) items += text;
    }
    Set(kEntryCount, count);
    std::memcpy(Items(), items.c_str(), items.size() + 1);
  }

 private:
  uint8_t* b_;
};

enum Button { kUp, kDown, kEnter, kBack };

void Menu(BlockCall& c) {
  MenuState s(static_cast<uint8_t*>(c.instance));
  bool now[4];
  bool rises[4];
  for (int b = 0; b < 4; ++b) {
    now[b] = c.params.Bool(b);
    rises[b] = now[b] && !s.Previous(b);
  }
  const uint32_t menu = Handle(c, 4);
  c.params.SetDint(5, 0);

  bool build = false;
  char id[128];
  if (s.Get(kCurrent) == 0 || s.Get(kRoot) != menu) {
    s.Set(kCurrent, menu);
    s.Set(kRoot, menu);
    build = true;
  } else if (rises[kEnter]) {
    if (s.EntryCount() > 0) {
      const uint32_t entry = s.Entry(s.Selected());
      if (ReadId(c.vmdb, entry, id) && std::strcmp(id, kMenuId) == 0) {
        s.Set(kCurrent, entry);
        build = true;
      }
    }
  } else if (rises[kBack] && s.Get(kCurrent) != s.Get(kRoot)) {
    if (const uint32_t parent = XmlParent(c.vmdb, s.Get(kCurrent))) {
      s.Set(kCurrent, parent);
      build = true;
    }
  }
  if (build) {
    s.Build(c.vmdb);
  } else if (const uint32_t count = s.EntryCount(); count > 0) {
    if (rises[kUp]) {
      s.Set(kSelected, s.Selected() == 0 ? count - 1 : s.Selected() - 1);
    } else if (rises[kDown]) {
      s.Set(kSelected, s.Selected() + 1 == count ? 0 : s.Selected() + 1);
    } else if (rises[kEnter]) {
      if (ReadId(c.vmdb, s.Entry(s.Selected()), id) && std::strcmp(id, kMenuId) != 0) {
        c.params.SetDint(5, ParseCommand(id));
      }
    }
  }
  for (int b = 0; b < 4; ++b) s.SetPrevious(b, now[b]);
  c.params.SetDint(6, static_cast<int32_t>(s.Selected() + 1));
  SetStringArg(c, 7, s.Title());
  SetStringArg(c, 8, s.Items());
}

constexpr BlockDef Def(const char* name, BlockStep step, uint32_t instance = 0) {
  return {.name = name, .class_code = 0, .instance_bytes = instance, .generic = true, .execute = step,
          .outputs = OutputRule::kAlways};
}

constexpr BlockDef kBlocks[] = {
    Def("HMINEWMENU", NewMenu),       Def("HMINEWMENUITEM", NewMenuItem), Def("HMIDELMENU", DeleteMenu),
    Def("HMIRENAMEMENU", RenameMenu), Def("HMIMENU", Menu, kMenuStateSize),
};

}  // namespace

BlockFamily MenuBlocks() { return kBlocks; }

}  // namespace velmora
