#pragma once
// Whether new code can take over a VMDB that already holds values (an online
// change, or a warm start from the saved block), and the adjustments of the
// running tables that the new code needs. The tables cannot be resized in
// place, so the new image must fit them exactly; every refusal names the
// first incompatibility with its engine error code (error_queue.h).
//
// All of this runs under the VMDB lock, between two cycles.
#include <cstdint>

#include "foundation/code_image.h"

namespace velmora {

struct Vmdb;

// Table by table: the six value tables, the STRING area, the block instances,
// the custom functions, the programs and the pointer table. True when every
// step passes (code 0); else false with the code of the first failing step.
// The check pass (adopt false) changes nothing. The adopt pass makes the
// running tables ready for the new code: it zeroes the newly kept values,
// moves the keep-from indexes and used counts, and lays out the added STRING
// variables; it skips the instance, custom-function and program steps.
bool CheckOnlineChange(const CodeImage& image, Vmdb* vmdb, bool adopt, uint16_t* code);

// The refusals shared by the compatibility check and the code application,
// each 0 or its code, nothing posted:
//   change keys and program state: 26, 72 or 73, 27 in that order;
//   resources the new code cannot take over: 23 (a run-time resource is
//   open), then 25 (more running timers than the table holds).
uint16_t CheckChangeKeysAndState(const CodeImage& image, Vmdb* vmdb);
uint16_t CheckChangeResources(const CodeImage& image, Vmdb* vmdb);
// 37 when the new code calls deeper than the call-stack table or the depth
// the running VMDB was built for.
uint16_t CheckChangeCallDepth(const CodeImage& image, Vmdb* vmdb);

// The whole compatibility check of new code against a VMDB, in its order:
// 43 (code invalid), 29, 76, 44 (another application), 26, 72/73, 27, the
// table steps above, 23, 25, 45, 46, 47, 28, 48, 49, 37, 50, 52. Every
// refusal but 43 is posted as an engine error (44 as error 1).
uint16_t CheckCodeCompatible(const CodeImage& image, Vmdb* vmdb);

// Refusal codes of the compatibility check that have no engine error of
// their own.
enum : uint16_t {
  kChangeRefusedInvalidCode = 43,
  kChangeRefusedOtherApplication = 44,
};

}  // namespace velmora
