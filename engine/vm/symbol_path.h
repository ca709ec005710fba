#pragma once
// Variables by path: a text such as Recipe.Steps[3].Speed or Matrix[1,2]
// names an elementary value inside the application's variables. The name part
// is found in the symbol table, the steps inside a complex variable in the
// image's type-text pool.
//
//   path       = name { "." member | "[" subscripts "]" }      no blanks
//   subscripts = number [ "," number [ "," number ] ]           decimal
//
// Names and members match case-blind. A name may contain dots: the shortest
// leading part that names a symbol wins, so a symbol TON1.Q is found whole
// while, with a symbol A, A.B is member B of A. A plain array variable takes
// exactly one subscript and nothing after it.
//
// Paths come from outside (the workbench's path query, the text of an XML
// node), and so do the type texts (the downloaded image). Nothing here reads
// past the path's bytes or past the image, a subscript that overflows is
// refused, and every address given lies, with its whole value, inside the
// table that holds the variable. No routine allocates or posts an error;
// failures give null or 0.
//
// Callers run under VmdbLock (the workbench request) or on the cycle thread.
#include <cstdint>
#include <string_view>

namespace velmora {

struct Vmdb;
struct SymbolEntry;

// The path ends at its first NUL or at the end of the view, whichever comes first.

// The elementary value the path names, with its TypeCode in `type_code` (0
// first, left 0 on failure): for a plain array element the array's code, for
// a pointer variable its code with bit 0x80. Null when the path names nothing
// elementary.
void* ResolveSymbolPath(Vmdb* vmdb, std::string_view path, uint8_t* type_code);

// As ResolveSymbolPath, but a complex end point (a structure or a whole array
// inside a complex variable) is accepted with type code 127. `type_text`
// (cleared first; may be null) receives the TypeText of the end point inside
// a complex variable, the type name of an elementary scalar variable, and
// stays null for a plain array element.
void* ResolveSymbolPathTyped(Vmdb* vmdb, std::string_view path, uint8_t* type_code, const char** type_text);

// The 8-byte description the workbench's path query answers with; 1, or 0
// with the 8 bytes zero.
//   complex variable, elementary end point inside it:
//     [0] TypeCode  [1] STRING maximum length or 0  [2..3] 0
//     [4..7] byte offset of the end point in the raw data area, big-endian
//   any other variable (the path after the name is not looked at):
//     [0] low byte of the type code  [1] low byte of the STRING maximum length
//     [2..3] variable index, big-endian (for a plain array: see the source)  [4..7] 0
inline constexpr uint32_t kPathDescriptionSize = 8;
int DescribeSymbolPath(Vmdb* vmdb, std::string_view path, uint8_t* description);

// Called once per elementary member, with its path relative to the variable
// (".Speed", "[2].Limits[0,1]").
using MemberCallback = void (*)(const char* member_path, uint8_t type_code, void* context);

// Hands every elementary member of a complex variable to the callback, in
// storage order (arrays row-major, structures in member order). `buffer` of
// `size` bytes holds the path being built. 1 when every member was handed
// over; 0 when a member path did not fit, or the variable is not complex or
// has no TypeText.
int EnumerateSymbolMembers(Vmdb* vmdb, const SymbolEntry* entry, char* buffer, uint16_t size,
                           MemberCallback callback, void* context);

}  // namespace velmora
