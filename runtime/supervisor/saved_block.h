#pragma once
// A block saved at a stop ("j8.hot") is outside input: the file service can
// write it and a disk can damage it. Its values are kept; nothing the
// interpreter follows (table sizes, the call stack, resume positions, the
// pointer table, STRING slots, handles) is taken from it.
#include <cstdint>

#include "foundation/code_image.h"

namespace velmora {

struct Vmdb;

// 0 when every table of the saved directory has the element size the image
// gives it, holds at least what the image sizes and counts no more records
// than it holds; else 1. (After an online change a table may be larger than
// its code now asks for; never smaller.)
uint16_t CheckSavedDirectory(const CodeImage& image, const Vmdb* vmdb);

// Before the code is applied: the call stack and its depth, the pointer
// table, the handle table and the online-change flag are cleared.
void ForgetSavedExecutionState(Vmdb* vmdb);

// After the code is applied: every resume position is forgotten (a warm start
// refuses a block whose programs wait, so only a damaged one holds any) and
// each STRING the code names gets a current length within its maximum and its
// NUL; slots beyond the code's STRINGs point nowhere.
void SettleSavedValues(Vmdb* vmdb);

// A resume position is a byte offset into one program's code: it means
// nothing in other code, and the interpreter trusts it.
void ForgetResumePositions(Vmdb* vmdb);

}  // namespace velmora
