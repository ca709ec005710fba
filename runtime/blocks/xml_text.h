#pragma once
// XML node trees as text and back: the library's own small subset of XML 1.0.
// One element tree, attributes in double quotes, element text and the five
// predefined entities. Declarations, processing instructions and comments are
// skipped on input (each up to its first ">") and never produced; the output
// is the declaration followed by the tree, without line ends or indentation.
//
// Files and text buffers both come from outside (the file service, TCP
// peers): the parser nests at most kXmlMaxDepth elements (deeper fails with
// kXmlSyntax), takes names and attribute values of at most 511 characters,
// and gathers element text in pieces of 511. A failed parse leaves nothing
// behind and never changes its source.
//
// Status in XmlLastError (values in xml_document.h). Cycle thread only.
#include <cstdint>

namespace velmora {

struct Vmdb;

constexpr int kXmlMaxDepth = 64;

bool WriteXmlFile(Vmdb* vmdb, uint32_t node, const char* path);
// The buffer then holds exactly the document; its read position stays.
bool WriteXmlBuffer(Vmdb* vmdb, uint32_t node, uint32_t buffer);
// The root of a new document, or 0.
uint32_t ParseXmlFile(Vmdb* vmdb, const char* path);
uint32_t ParseXmlBuffer(Vmdb* vmdb, uint32_t buffer);

}  // namespace velmora
