// The XML blocks of the library table: node trees built, walked, written and
// parsed, with node handles in DINT variables, and variables of the
// application read and set by path as texts. Every block does its whole
// work in one execution and keeps no state; outputs are written whatever the
// lock bits say.
#include <algorithm>
#include <cstring>
#include <string>

#include "blocks/block_args.h"
#include "blocks/block_families.h"
#include "blocks/block_text_args.h"
#include "blocks/heap_session.h"
#include "blocks/xml_document.h"
#include "blocks/xml_text.h"
#include "foundation/number_text.h"
#include "foundation/string_value.h"
#include "foundation/type_code.h"
#include "foundation/value_convert.h"
#include "foundation/vmdb.h"
#include "vm/symbol_path.h"

namespace velmora {
namespace {

constexpr uint32_t kValueText = 128;

uint32_t Handle(const BlockCall& c, int i) { return static_cast<uint32_t>(c.params.Dint(i)); }
int32_t Dint(uint32_t handle) { return static_cast<int32_t>(handle); }

// The STRING of parameter i's maximum length, 0 when it names none.
uint32_t MaxLength(const BlockCall& c, int i) {
  const StringValue* s = ArgString(c, i);
  return s != nullptr ? s->max : 0;
}

void Manager(BlockCall& c) {
  HeapSession heap(c.vmdb);
  const int32_t count = heap.status() != nullptr ? static_cast<int32_t>(heap.status()->xml_node_count) : 0;
  c.params.SetBool(0, heap.has_heap());
  c.params.SetDint(1, count);
  c.params.SetDint(2, count);
}

void LastError(BlockCall& c) {
  const VmdbStatus* status = GetVmdbStatus(c.vmdb);
  c.params.SetDint(0, status != nullptr ? static_cast<int32_t>(status->xml_error) : 0);
}

void NewDoc(BlockCall& c) { c.params.SetDint(1, Dint(NewXmlNode(c.vmdb, ArgText(c, 0).c_str()))); }
void FreeDoc(BlockCall& c) { c.params.SetBool(1, FreeXmlNode(c.vmdb, Handle(c, 0))); }

void GetTagName(BlockCall& c) {
  char name[257];
  const bool done = GetXmlName(c.vmdb, Handle(c, 0), name, MaxLength(c, 1) + 1);
  SetStringArg(c, 1, done ? name : "");
}

void CheckTagName(BlockCall& c) {
  char name[256];
  const bool done = GetXmlName(c.vmdb, Handle(c, 0), name, sizeof name);
  c.params.SetBool(2, done && CompareNoCase(name, ArgText(c, 1).c_str()) == 0);
}

void SetTagCont(BlockCall& c) { c.params.SetBool(3, SetXmlContent(c.vmdb, Handle(c, 1), AnyArgText(c, 0, 2))); }

// XMLGETTAGCONT and XMLGETTAGATTRIB: a STRING gets at most its maximum length
// minus 1 characters (empty on failure); any other type is converted from at
// most 127 characters and left alone on failure.
template <class Read>
bool GetIntoAny(BlockCall& c, int value, Read read) {
  const bool is_string = AnyArgIsString(c, 0);
  char text[257];
  const uint32_t size = is_string ? MaxLength(c, value) : kValueText;
  const bool done = size != 0 && read(text, size);
  if (is_string) {
    SetStringArg(c, value, done ? text : "");
  } else if (done) {
    SetAnyArgText(c, 0, value, text);
  }
  return done;
}

void GetTagCont(BlockCall& c) {
  c.params.SetBool(3, GetIntoAny(c, 2, [&](char* text, uint32_t size) {
    return GetXmlContent(c.vmdb, Handle(c, 1), text, size);
  }));
}

void SetTagContT(BlockCall& c) { c.params.SetBool(2, SetXmlContentFromBuffer(c.vmdb, Handle(c, 0), Handle(c, 1))); }
void GetTagContT(BlockCall& c) { c.params.SetDint(1, Dint(NewBufferFromXmlContent(c.vmdb, Handle(c, 0)))); }

void AddChild(BlockCall& c) { c.params.SetDint(2, Dint(AddXmlChild(c.vmdb, Handle(c, 0), ArgText(c, 1).c_str()))); }
void FirstChild(BlockCall& c) {
  c.params.SetDint(2, Dint(FirstXmlChild(c.vmdb, Handle(c, 0), ArgText(c, 1).c_str())));
}
void NextChild(BlockCall& c) {
  c.params.SetDint(3, Dint(NextXmlChild(c.vmdb, Handle(c, 0), Handle(c, 1), ArgText(c, 2).c_str())));
}

void GetTagAttrib(BlockCall& c) {
  const ArgText name(c, 2);
  c.params.SetBool(4, GetIntoAny(c, 3, [&](char* text, uint32_t size) {
    return GetXmlAttribute(c.vmdb, Handle(c, 1), name.c_str(), text, size);
  }));
}

void SetTagAttrib(BlockCall& c) {
  c.params.SetBool(4, SetXmlAttribute(c.vmdb, Handle(c, 1), ArgText(c, 2).c_str(), AnyArgText(c, 0, 3)));
}

void WriteDocFile(BlockCall& c) { c.params.SetBool(2, WriteXmlFile(c.vmdb, Handle(c, 0), ArgText(c, 1).c_str())); }
void WriteDocTxb(BlockCall& c) { c.params.SetBool(2, WriteXmlBuffer(c.vmdb, Handle(c, 0), Handle(c, 1))); }
void ParseDocFile(BlockCall& c) { c.params.SetDint(1, Dint(ParseXmlFile(c.vmdb, ArgText(c, 0).c_str()))); }
void ParseDocTxb(BlockCall& c) { c.params.SetDint(1, Dint(ParseXmlBuffer(c.vmdb, Handle(c, 0)))); }
void GetParent(BlockCall& c) { c.params.SetDint(1, Dint(XmlParent(c.vmdb, Handle(c, 0)))); }

// The variable a path parameter names, its type code without the pointer bit.
void* SymbolValue(const BlockCall& c, int path, uint8_t* type) {
  void* value = ResolveSymbolPath(c.vmdb, ArgText(c, path).c_str(), type);
  *type &= static_cast<uint8_t>(~kTypeByPointer);
  return value;
}

// The text is taken whole before the output is written: the output may be
// the variable the path names.
void GetSymbolValue(BlockCall& c) {
  uint8_t type = 0;
  const void* value = SymbolValue(c, 0, &type);
  std::string text;
  if (value != nullptr && type == kTypeString) {
    const auto* s = static_cast<const StringValue*>(value);
    text.assign(s->chars(), StringValueLength(s));
  } else if (value != nullptr && type != kTypeComplex) {
    char buffer[kValueText];
    ValueToText(value, type, buffer);
    text = buffer;
  }
  SetStringArg(c, 2, text);
}

// Written whatever the variable's LockFlags say, as a download of values would.
void SetSymbolValue(BlockCall& c) {
  c.params.SetDint(3, 1);
  uint8_t type = 0;
  void* value = SymbolValue(c, 0, &type);
  if (value == nullptr || type == kTypeComplex) {
    c.params.SetDint(3, 0);
    return;
  }
  const StringValue* source = ArgString(c, 1);
  const std::string text = source != nullptr ? std::string(source->chars(), StringValueLength(source)) : "";
  if (type == kTypeString) {
    auto* target = static_cast<StringValue*>(value);
    StringAssignBytes(target, text.data(), static_cast<uint32_t>(std::min<size_t>(text.size(), target->max)));
  } else {
    TextToValue(value, type, text.c_str());
  }
}

constexpr BlockDef Def(const char* name, BlockStep step) {
  return {.name = name, .class_code = 0, .instance_bytes = 0, .generic = true, .execute = step,
          .outputs = OutputRule::kAlways};
}

constexpr BlockDef kBlocks[] = {
    Def("XMLMANAGER", Manager),         Def("XMLLASTERROR", LastError),       Def("XMLNEWDOC", NewDoc),
    Def("XMLFREEDOC", FreeDoc),         Def("XMLGETTAGNAME", GetTagName),     Def("XMLCHECKTAGNAME", CheckTagName),
    Def("XMLSETTAGCONT", SetTagCont),   Def("XMLGETTAGCONT", GetTagCont),     Def("XMLSETTAGCONTT", SetTagContT),
    Def("XMLGETTAGCONTT", GetTagContT), Def("XMLADDCHILD", AddChild),         Def("XMLFIRSTCHILD", FirstChild),
    Def("XMLNEXTCHILD", NextChild),     Def("XMLGETTAGATTRIB", GetTagAttrib), Def("XMLSETTAGATTRIB", SetTagAttrib),
    Def("XMLWRITEDOCFILE", WriteDocFile), Def("XMLWRITEDOCTXB", WriteDocTxb), Def("XMLPARSEDOCFILE", ParseDocFile),
    Def("XMLPARSEDOCTXB", ParseDocTxb), Def("XMLGETSYBVALUE", GetSymbolValue), Def("XMLSETSYBVALUE", SetSymbolValue),
    Def("XMLGETPARENT", GetParent),
};

}  // namespace

BlockFamily XmlBlocks() { return kBlocks; }

}  // namespace velmora
