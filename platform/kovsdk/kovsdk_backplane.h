#pragma once
// The simulated backplane behind the SDK's slot functions: a slot table
// (model names of at most 15 characters, the backplane's length), the digital
// input and output word of each slot, free words per slot for the per-card
// library stand-ins, answers injected into the next calls of a function, and a
// log of the calls. It knows nothing of the runtime that calls it.
//
// The backplane starts from the file the setting KOVSDK_BACKPLANE names
// (kovsdk_settings.h); its live state is a file beside it, mapped by every
// process that has the same setting, so a test in a process of its own sets
// inputs, reads outputs and pulls cards while the runtime runs. Without the
// setting the backplane lives in this process only and starts as nine empty
// slots.
//
// Backplane file, one statement a line ('#' starts a comment):
//   length N          slots 0 to N-1 exist (N at most 16; default 9)
//   slot S MODEL      a card of that model in slot S
//
// The slot functions of kovsdk.h answer from it: a slot without a card
// names itself "Invalid slot", a slot beyond the backplane gives no name.
//
// Every function takes the backplane's lock (shared between processes) for
// its own work only.
#include <stdint.h>

#include "kovsdk/kovsdk.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KOVSIM_MAX_SLOTS 16
#define KOVSIM_MODEL_SIZE 16   /* a model name of at most 15 characters and its NUL */
#define KOVSIM_SLOT_WORDS 64   /* free words per slot for card library stand-ins */

// Back to the backplane file (or nine empty slots): cards, words, injected
// answers and the call log.
KOVSDK_API void kovsim_BackplaneReset(void);

// Slot table. Functions taking a slot answer 0 for a slot beyond
// KOVSIM_MAX_SLOTS, 1 when done.
KOVSDK_API int32_t kovsim_SetBackplaneLength(uint32_t length);
KOVSDK_API uint32_t kovsim_BackplaneLength(void);
// Puts a card of the model in the slot (outputs and words cleared); null or
// "" empties it. 0 for a name of more than 15 characters.
KOVSDK_API int32_t kovsim_SetCard(uint32_t slot, const char* model);
// Hot-plug: the card leaves the slot (its outputs drop) and can be put back.
KOVSDK_API int32_t kovsim_PullCard(uint32_t slot);
KOVSDK_API int32_t kovsim_PutBackCard(uint32_t slot);
// 1 while a card is in the slot; its model into `model` (KOVSIM_MODEL_SIZE
// bytes) when given.
KOVSDK_API int32_t kovsim_CardInPlace(uint32_t slot, char* model);

// The slot the last kov_ChangeSlot selected, -1 before any: what a module
// simulator on the backplane line answers for.
KOVSDK_API int32_t kovsim_SelectedSlot(void);

// The field side of the digital words: inputs the card will read, outputs
// the card drives (bit i = point i).
KOVSDK_API int32_t kovsim_SetInputs(uint32_t slot, uint32_t bits);
KOVSDK_API uint32_t kovsim_GetOutputs(uint32_t slot);
KOVSDK_API int32_t kovsim_SetOutputs(uint32_t slot, uint32_t bits);

// Free words of a slot (0 beyond the slot or the words).
KOVSDK_API int32_t kovsim_SetSlotWord(uint32_t slot, uint32_t index, uint32_t value);
KOVSDK_API uint32_t kovsim_GetSlotWord(uint32_t slot, uint32_t index);

// The next `count` calls of the named function (for `slot`, or any slot when
// it is -1) do nothing and answer `result`. A later rule for the same function
// and slot replaces the earlier; count 0 removes it. 0 when no room is left.
KOVSDK_API int32_t kovsim_FailNext(const char* function, int32_t slot, uint32_t count, int32_t result);

// The call log keeps the last 1024 calls: function, slot, two arguments and
// the result. Lines of the text: "<function> <slot> <a> 0x<b> -> <result>",
// with " injected" after an injected answer; oldest first. Returns the text's
// length (cut to fit `size` with its NUL).
KOVSDK_API void kovsim_ClearCallLog(void);
KOVSDK_API uint32_t kovsim_CallLog(char* buffer, uint32_t size);
// Calls of the function in the log (any slot when `slot` is -1).
KOVSDK_API uint32_t kovsim_CallCount(const char* function, int32_t slot);

// For stand-ins of libraries built on the backplane: 1 when an injected
// answer applies to this call of the function (it is then in *answer and the
// rule has one call less), else 0; and the log entry of a call, marked when
// its answer was injected.
KOVSDK_API int32_t kovsim_InjectedAnswer(const char* function, int32_t slot, int32_t* answer);
KOVSDK_API void kovsim_LogCall(const char* function, int32_t slot, uint32_t a, uint32_t b, int32_t result,
                               int32_t injected);

#ifdef __cplusplus
}
#endif
