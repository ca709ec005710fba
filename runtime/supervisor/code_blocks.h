#pragma once
// The supervisor's block manager: the code block ("j8.cod"), the data block
// (the VMDB, saved to and loaded from "j8.hot") and the update block
// ("j8.upd", the code of an online change), one CodeBuffer each, with one
// operation per block and purpose. An online change swaps the update block
// into the code slot; the code is then written back to "j8.cod" at the next
// stop, so the next cold start runs the changed application.
//
// No lock of its own: the supervisor's life-cycle operations use it, and the
// swap runs under the VMDB lock, so the cycle thread never sees a half-swapped
// code slot.
#include <cstdint>
#include <string>

#include "vm/code_files.h"

namespace velmora {

struct Vmdb;

struct BlockManager {
  uint32_t context;  // handed on by the original design; always 0
  CodeBuffer code;    // kind 1
  CodeBuffer data;    // kind 2
  CodeBuffer update;  // kind 3
};

// Every operation gives 0 for success and 1 for failure unless stated.

// Zeroes the manager, stores the context value and sets the three kinds.
void InitBlockManager(BlockManager* manager, uint32_t context);
// Frees the code and data blocks; the update block is left alone.
void ReleaseBlockManager(BlockManager* manager);

// `why`, when given, says what was wrong with "j8.cod" when it failed.
uint16_t CodeBlockLoad(BlockManager* manager, std::string* why = nullptr);
// The code image, or null.
uint8_t* CodeBlockLock(BlockManager* manager);
uint16_t CodeBlockUnlock(BlockManager* manager);
uint16_t CodeBlockFree(BlockManager* manager);
// Writes the code back to "j8.cod" after an online change replaced it; 0
// (writing nothing) otherwise.
uint16_t CodeBlockSaveIfChanged(BlockManager* manager);
// Download steps of the workbench: 2 begin, 3 data, 4 end; any other kind 1.
// The end refuses (and drops) a download whose image is empty, fails the
// code-file CRC (1) or would not build at a cold start (the build's status,
// CheckImageBuilds): the status a cold start of that image would give.
uint16_t CodeDownloadStep(BlockManager* manager, uint8_t kind, const uint8_t* data, uint32_t length);

uint16_t UpdateDownloadStep(BlockManager* manager, uint8_t kind, const uint8_t* data, uint32_t length);
uint16_t UpdateBlockLoad(BlockManager* manager);
uint8_t* UpdateBlockLock(BlockManager* manager);
uint16_t UpdateBlockUnlock(BlockManager* manager);
uint16_t UpdateBlockFree(BlockManager* manager);

// A zeroed VMDB block of `size` bytes.
uint16_t DataBlockCreate(BlockManager* manager, uint32_t size);
uint16_t DataBlockLoad(BlockManager* manager);
Vmdb* DataBlockLock(BlockManager* manager);
uint16_t DataBlockUnlock(BlockManager* manager);
uint16_t DataBlockFree(BlockManager* manager);
uint16_t DataBlockSave(BlockManager* manager);

// Moves the loaded update block into the unlocked code slot and marks it for
// the write-back; 1, changing nothing, when there is no update block or the
// code block is still locked.
uint16_t SwapInUpdateBlock(BlockManager* manager);

}  // namespace velmora
