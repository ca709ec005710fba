#include "vm/fb_library_loader.h"

#include <dirent.h>
#include <dlfcn.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/program_dir.h"
#include "services/fb_extension.h"
#include "vm/block_registry.h"

namespace velmora {
namespace {

struct FbDllEntry {
  void* library;
  char name[kFbDllBlockNameSize];
};

struct FbDllTable {
  void* libraries[kFbDllMaxLibraries];
  FbDllEntry blocks[kFbDllMaxBlocks];
};

FbDllTable table;

bool EndsWithDll(const std::string& name) {
  if (name.size() < 4) return false;
  std::string tail = name.substr(name.size() - 4);
  std::transform(tail.begin(), tail.end(), tail.begin(), [](unsigned char c) { return std::tolower(c); });
  return tail == ".dll";
}

// The folder's "Fb_*.dll" files in name order.
std::vector<std::string> LibraryFiles(const std::string& folder) {
  std::vector<std::string> names;
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return names;
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.compare(0, 3, "Fb_") == 0 && EndsWithDll(name)) names.push_back(name);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

int LoadFbDlls() {
  UnloadFbDlls();
  const std::string folder = ProgramPath("FB\\");
  int libraries = 0;
  int blocks = 0;
  for (const std::string& file : LibraryFiles(folder)) {
    void* library = dlopen((folder + file).c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) continue;
    const auto is_valid = reinterpret_cast<FbDllIsValidFn>(dlsym(library, kFbDllIsValidExport));
    FbDllGetBlockNameFn block_name = nullptr;
    if (is_valid != nullptr && (is_valid() & 0xFF) != 0) {
      block_name = reinterpret_cast<FbDllGetBlockNameFn>(dlsym(library, kFbDllGetBlockNameExport));
    }
    if (block_name == nullptr || libraries == kFbDllMaxLibraries) {
      dlclose(library);
      continue;
    }
    table.libraries[libraries] = library;
    ++libraries;
    for (int number = 1; blocks < kFbDllMaxBlocks; ++number) {
      const char* name = block_name(number);
      if (name == nullptr) break;
      FbDllEntry& entry = table.blocks[blocks++];
      std::snprintf(entry.name, sizeof entry.name, "%s", name);
      entry.library = library;
    }
  }
  return blocks != 0 ? 1 : 0;
}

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

BlockHandler FbDllBlockHandler(uint32_t index) {
  const char* name = FbDllBlockName(index);
  if (name == nullptr) return nullptr;
  return reinterpret_cast<BlockHandler>(dlsym(table.blocks[index].library, name));
}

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
