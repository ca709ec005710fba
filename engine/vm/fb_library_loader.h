#pragma once
// Function-block libraries: every "*.dll" of the program directory's "FB\"
// folder whose name begins with "Fb_", that loads (a truncated file or
// anything but a regular file is passed over before loading: see
// OpenLibrary), exports FbDll_IsValid and FbDll_GetBlockName and declares
// itself valid. Their blocks are listed in a
// process-wide table (at most 32 libraries and 200 blocks) that the block
// registry walks; each block's handler is the library's export of the
// block's name.
//
// Loaded once at engine start on the runtime main thread, before any
// application is built, and unloaded at engine end; read-only in between, so
// no lock is taken.
#include <cstdint>
#include <string>

#include "foundation/block_handler.h"

namespace velmora {

constexpr int kFbDllMaxLibraries = 32;
constexpr int kFbDllMaxBlocks = 200;
constexpr int kFbDllBlockNameSize = 16;  // NUL included: at most 15 characters

// Loads the libraries (the folder is read in name order) and fills the table;
// 1 when at least one block is listed, else 0. Unloads what an earlier call
// loaded first.
int LoadFbDlls();
// Frees every loaded library and empties the table.
void UnloadFbDlls();

// 1 when the table lists a block.
int HasFbDllBlocks();
// A walk over the listed blocks: First sets the cursor to 0, Next advances it;
// both give 1 while the cursor is on a listed block, 0 for an empty table.
int FirstFbDllBlock(uint32_t* cursor);
int NextFbDllBlock(uint32_t* cursor);
int EndFbDllBlocks(int value);
// The block's name, or null when the table is empty or the entry unused.
const char* FbDllBlockName(uint32_t index);
// The library's export named as the block, looked up afresh; null when the
// entry is unused or the library lacks the export.
BlockHandler FbDllBlockHandler(uint32_t index);

// Hands the listed blocks to the block registry's library-block table, one
// library at a time in load order (after emptying it); the engine start
// calls it after LoadFbDlls.
void RegisterFbDllBlocks();

// What the last LoadFbDlls found, for the trace of a block that no library
// provides: the folder and the program directory, the libraries in use with
// their block counts, and every "*.dll" passed over with why, e.g.
// "\"FB/\" in \"/srv/velmora/\" holds Fb_Hold.dll (2 blocks); passed over:
// fb_kov.dll (not named Fb_*)". The load itself traces one line for each file
// it passes over, as it passes it, in the form of a refused I/O driver's:
// "Block library fb_kov: \"FB/fb_kov.dll\" in \"/srv/velmora/\": not named
// Fb_*".
std::string FbDllFolderReport();

// Why the last LoadFbDlls passed over `file` of the folder ("Fb_Hold.dll");
// "" when it did not, so that another loader of the file need not say it
// again.
std::string FbDllPassedOver(const std::string& file);

// Engine start and end hooks; they do nothing (0, and the argument).
int FbDllsInitHook();
int FbDllsExitHook(int value);

}  // namespace velmora
