/*
 * Loads the block libraries of the FB folder, lists the blocks each one names, and hands these
 * with their handlers to the block registry. LoadFbDlls fills the shared `table`, which the cursor
 * functions, the name and handler lookups and RegisterFbDllBlocks then read, so registering must
 * follow loading. What the load found is kept apart in `findings` for the two report functions.
 * Neither is guarded by a lock, so loading or unloading must not run beside a reader.
 */
#include "vm/fb_library_loader.h"

#include <dirent.h>
#include <dlfcn.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/library_file.h"
#include "foundation/program_dir.h"
#include "foundation/trace_print.h"
#include "services/fb_extension.h"
#include "vm/block_registry.h"

namespace velmora {
namespace {

// One listed block. The handle is borrowed from FbDllTable::libraries, and the name is also the
// symbol under which the handler is looked up.
struct FbDllEntry {
  void* library;
  char name[kFbDllBlockNameSize];
};

// `libraries` owns the open handles. `blocks` is filled from index 0 on, library after library,
// and an empty name is read as the end of the list.
struct FbDllTable {
  void* libraries[kFbDllMaxLibraries];
  FbDllEntry blocks[kFbDllMaxBlocks];
};

FbDllTable table;

// Only the ending ignores case, so "Fb_X.DLL" is taken. The unsigned char parameter matters:
// tolower is undefined for negative values, which bytes above 127 would give as plain char.
bool EndsWithDll(const std::string& name) {
  if (name.size() < 4) return false;
  std::string tail = name.substr(name.size() - 4);
  std::transform(tail.begin(), tail.end(), tail.begin(), [](unsigned char c) { return std::tolower(c); });
  return tail == ".dll";
}

struct PassedOver {
  std::string file;  // "fb_kov.dll"
  std::string why;   // "not named Fb_*"
};

// What the last load found in the folder, for FbDllFolderReport.
struct FolderFindings {
  std::string folder;                   // as the operator finds it: "FB/" in the program directory
  std::string unreadable;               // "is missing" or "cannot be read (...)"; empty when it was read
  std::vector<std::string> used;        // "Fb_Hold.dll (2 blocks)"
  std::vector<PassedOver> passed_over;  // in name order
};

// Replaced at each load but not cleared by UnloadFbDlls, so the reports still describe the last
// load once its libraries are closed. An empty `folder` means that no load has run yet.
FolderFindings findings;

// The folder's "*.dll" files in name order; false, with errno, when the
// folder cannot be read.
bool DllFiles(const std::string& folder, std::vector<std::string>* names) {
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return false;
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (EndsWithDll(name)) names->push_back(name);
  }
  closedir(dir);
  // readdir gives no fixed order. Sorting keeps the block indexes, and the choice of libraries
  // that fall beyond the limit, the same from one start to the next.
  std::sort(names->begin(), names->end());
  return true;
}

// The library's block-name export once it has declared itself valid; null,
// with the library unloaded and `why` said, otherwise.
FbDllGetBlockNameFn ValidLibrary(void* library, std::string* why) {
  const auto is_valid = reinterpret_cast<FbDllIsValidFn>(dlsym(library, kFbDllIsValidExport));
  FbDllGetBlockNameFn block_name = nullptr;
  if (is_valid == nullptr) {
    *why = std::string("exports no ") + kFbDllIsValidExport;
  } else if ((is_valid() & 0xFF) == 0) {
    *why = "declares itself not valid";
  } else if ((block_name = reinterpret_cast<FbDllGetBlockNameFn>(dlsym(library, kFbDllGetBlockNameExport))) ==
             nullptr) {
    *why = std::string("exports no ") + kFbDllGetBlockNameExport;
  }
  // A refused library is closed here, so the caller must not close it again; an accepted one stays
  // open and is the caller's to keep or close.
  if (block_name == nullptr) dlclose(library);
  return block_name;
}

// Lists the library's blocks from entry `*blocks` on; the number it listed.
int ListBlocks(void* library, FbDllGetBlockNameFn block_name, int* blocks) {
  int listed = 0;
  // Libraries number their blocks from 1 and end with null: null for number 3 means two blocks.
  // `*blocks` runs on across libraries, and once the table is full the remaining blocks are left
  // unlisted. A name too long for its entry is cut.
  for (int number = 1; *blocks < kFbDllMaxBlocks; ++number) {
    const char* name = block_name(number);
    if (name == nullptr) break;
    FbDllEntry& entry = table.blocks[(*blocks)++];
    std::snprintf(entry.name, sizeof entry.name, "%s", name);
    entry.library = library;
    ++listed;
  }
  return listed;
}

std::string Listing(const std::vector<std::string>& items) {
  std::string text;
  for (const std::string& item : items) text += (text.empty() ? "" : ", ") + item;
  return text;
}

// The library's line at start, in the form of a refused I/O driver's.
void TracePassedOver(const PassedOver& file) {
  const std::string shown = TraceShown(file.file.c_str());
  TracePrint("Block library %s: \"FB/%s\" in \"%s\": %s\n", shown.substr(0, shown.size() - 4).c_str(), shown.c_str(),
             ProgramDirectory().c_str(), file.why.c_str());
}

void PassOver(const std::string& file, const std::string& why) {
  findings.passed_over.push_back(PassedOver{file, why});
  TracePassedOver(findings.passed_over.back());
}

}  // namespace

// Starts by unloading, so it can be called again. The result is 1 only when some block was listed;
// a library that names none still stays loaded and counts towards the limit.
int LoadFbDlls() {
  UnloadFbDlls();
  const std::string folder = ProgramPath("FB\\");
  findings = FolderFindings{};
  findings.folder = "\"FB/\" in \"" + ProgramDirectory() + "\"";
  std::vector<std::string> files;
  if (!DllFiles(folder, &files)) {
    findings.unreadable = errno == ENOENT ? "is missing" : std::string("cannot be read (") + std::strerror(errno) + ")";
    return 0;
  }
  int libraries = 0;
  int blocks = 0;
  for (const std::string& file : files) {
    // The name is tested before the file is opened, because opening a library already runs its
    // initialisers. The prefix is case-sensitive, so "fb_kov.dll" is passed over.
    if (file.compare(0, 3, "Fb_") != 0) {
      PassOver(file, "not named Fb_*");
      continue;
    }
    std::string why;
    void* library = OpenLibrary(folder + file, &why);
    FbDllGetBlockNameFn block_name = nullptr;
    // The limit is tested last, so an unusable file past it is still reported with its own reason.
    // ValidLibrary leaves an accepted library open, hence the dlclose here.
    if (library != nullptr && (block_name = ValidLibrary(library, &why)) != nullptr &&
        libraries == kFbDllMaxLibraries) {
      dlclose(library);
      why = "beyond 32 libraries";
    }
    // An empty `why` is what marks success, so this relies on OpenLibrary giving a reason whenever
    // it returns null.
    if (!why.empty()) {
      PassOver(file, why);
      continue;
    }
    table.libraries[libraries] = library;
    ++libraries;
    const int listed = ListBlocks(library, block_name, &blocks);
    findings.used.push_back(TraceShown(file.c_str()) + " (" + std::to_string(listed) +
                            (listed == 1 ? " block)" : " blocks)"));
  }
  return blocks != 0 ? 1 : 0;
}

std::string FbDllFolderReport() {
  if (findings.folder.empty()) return "no block library loaded";
  if (!findings.unreadable.empty()) return findings.folder + " " + findings.unreadable;
  std::string report =
      findings.folder + (findings.used.empty() ? " holds no block library" : " holds " + Listing(findings.used));
  std::vector<std::string> passed_over;
  for (const PassedOver& file : findings.passed_over) passed_over.push_back(TraceShown(file.file.c_str()) + " (" + file.why + ")");
  if (!passed_over.empty()) report += "; passed over: " + Listing(passed_over);
  return report;
}

// The name must match exactly, case included. The empty result covers a library in use as well as
// a file the load did not see.
std::string FbDllPassedOver(const std::string& file) {
  for (const PassedOver& passed : findings.passed_over) {
    if (passed.file == file) return passed.why;
  }
  return "";
}

// Handlers obtained earlier point into the closed libraries and must not be called afterwards.
// Clearing the names makes the lookups and cursor functions report no blocks.
void UnloadFbDlls() {
  for (int i = 0; i < kFbDllMaxLibraries; ++i) {
    if (table.libraries[i] != nullptr) dlclose(table.libraries[i]);
    table.libraries[i] = nullptr;
  }
  for (FbDllEntry& entry : table.blocks) entry = FbDllEntry{};
}

int HasFbDllBlocks() { return table.blocks[0].name[0] != '\0' ? 1 : 0; }

int FirstFbDllBlock(uint32_t* cursor) {
  if (!HasFbDllBlocks()) return 0;
  *cursor = 0;
  return 1;
}

// The cursor moves on even when the answer is 0 at the end of the list. With three blocks it goes
// 0, 1, 2 with answer 1, then 3 with answer 0.
int NextFbDllBlock(uint32_t* cursor) {
  if (!HasFbDllBlocks()) return 0;
  *cursor += 1;
  return *cursor < kFbDllMaxBlocks && table.blocks[*cursor].name[0] != '\0' ? 1 : 0;
}

int EndFbDllBlocks(int value) { return value; }

const char* FbDllBlockName(uint32_t index) {
  if (index >= kFbDllMaxBlocks || table.blocks[index].name[0] == '\0') return nullptr;
  return table.blocks[index].name;
}

// Looked up afresh on each call; null for an index without a block, and also when the library
// exports no symbol of the block's name.
BlockHandler FbDllBlockHandler(uint32_t index) {
  const char* name = FbDllBlockName(index);
  if (name == nullptr) return nullptr;
  return reinterpret_cast<BlockHandler>(dlsym(table.blocks[index].library, name));
}

// Clears the earlier registration first, so a repeat does not add blocks twice. Blocks are handed
// over in one call per library, in load order, and a library without blocks still gets its call,
// with a count of 0.
void RegisterFbDllBlocks() {
  ClearFbDllBlocks();
  for (void* library : table.libraries) {
    if (library == nullptr) continue;
    std::vector<FbDllBlock> blocks;
    for (uint32_t i = 0; i < kFbDllMaxBlocks && table.blocks[i].name[0] != '\0'; ++i) {
      if (table.blocks[i].library == library) blocks.push_back(FbDllBlock{table.blocks[i].name, FbDllBlockHandler(i)});
    }
    AddFbDllBlocks(blocks.data(), static_cast<uint32_t>(blocks.size()));
  }
}

int FbDllsInitHook() { return 0; }
int FbDllsExitHook(int value) { return value; }

}  // namespace velmora
