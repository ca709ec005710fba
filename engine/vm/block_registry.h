#pragma once
// The function-block registry: every block the runtime knows (the built-in
// blocks, the library table and the blocks of the function-block libraries),
// and the binding of an application's block classes, block instances and
// custom functions to their handlers when the VMDB is sized, built, changed
// on line and released.
//
// A registry entry whose handler is null (a block library that is not part
// of the program, or a library export that is missing) is not registered:
// walks pass it by, and an application that needs it gets an unresolved name.
#include <cstdint>
#include <string_view>

#include "foundation/block_handler.h"
#include "foundation/engine_address.h"

namespace velmora {

struct CodeImage;
struct Vmdb;

// ---------------------------------------------------------------------------
// The fixed tables, in walk order

constexpr int kBuiltinBlockCount = 59;
constexpr int kLibraryTableBlockCount = 66;
constexpr int kLibraryTableSize = kLibraryTableBlockCount + 1;  // ended by an empty entry

extern const char* const kBuiltinBlockNames[kBuiltinBlockCount];
extern const char* const kLibraryTableBlockNames[kLibraryTableBlockCount];

// The redundancy layer's blocks, walked right after the library table (and
// asked for by name like its blocks), so that an application may declare
// them whether or not the layer runs.
constexpr int kRedundancyBlockCount = 4;
extern const char* const kRedundancyBlockNames[kRedundancyBlockCount];

// Walk of the library table: the cursor runs over the 67 entries; the answer
// says whether the entry at the cursor has a handler.
bool FirstLibraryBlock(int* cursor);
bool NextLibraryBlock(int* cursor);
// Name and handler of entry i; null for the empty entry and beyond.
const char* LibraryBlockName(int i);
BlockHandler LibraryBlockHandler(int i);

// ---------------------------------------------------------------------------
// Blocks of the function-block libraries, filled once when the engine starts

constexpr uint32_t kFbDllLibraryCapacity = 32;
constexpr uint32_t kFbDllBlockCapacity = 200;

struct FbDllBlock {
  const char* name;  // cut to 15 characters
  BlockHandler handler;
};

// Adds the blocks of one loaded library, in its block order. False when 32
// libraries are registered already (nothing is added); blocks beyond 200 in
// all are dropped.
bool AddFbDllBlocks(const FbDllBlock* blocks, uint32_t count);
void ClearFbDllBlocks();
uint32_t FbDllBlockCount();
uint32_t FbDllLibraryCount();

// ---------------------------------------------------------------------------
// Walks

enum RegistryOperation : uint16_t {
  kRegistryCount = 1,           // record.count grows by one per block
  kRegistryAppendClass = 2,     // the block becomes the next entry of table 12 of record.vmdb
  kRegistryClassDataSize = 4,   // record.total grows by the rounded class-data size
  kRegistryInstanceSize = 6,    // the first match adds its rounded instance size and ends the walk
  kRegistryHandlerByName = 7,   // the first block of record.name gives record.handler and ends the walk
};

struct RegistryRecord {
  Vmdb* vmdb = nullptr;
  uint16_t count = 0;
  uint64_t total = 0;  // 64-bit: a sum near 2^32 must fail the sizing, not wrap
  bool by_class_code = false;  // operation 6: match the answer to command 1, not the name
  uint16_t class_code = 0;
  std::string_view name;
  BlockHandler handler = nullptr;
};

// One operation on one block; clears *go_on to end the walk.
void RegistryOp(const char* name, BlockHandler handler, uint16_t operation, RegistryRecord* record,
                uint8_t* go_on);

// Runs the operation on the built-ins (builtins set) or on the library table,
// the redundancy blocks and then the function-block-library blocks. 1 when it walked to the end.
uint8_t WalkBlockRegistry(uint16_t operation, RegistryRecord* record, bool builtins);

// A size rounded up to a multiple of 8.
constexpr uint64_t RoundBlockSize(uint64_t size) { return (size + 7) & ~uint64_t{7}; }

// ---------------------------------------------------------------------------
// Sizing (sizes beyond 32 bits come back as 0xFFFFFFFF, which the sizing refuses)

uint32_t CountRegisteredBlocks();   // capacity of table 12
uint32_t SumBlockClassDataSize();   // bytes of table 14
// Bytes of table 15: the larger of the summed instance sizes of the code's
// instances and the instance-data size the code declares.
uint32_t BlockInstanceDataSize(const CodeImage& image);

// ---------------------------------------------------------------------------
// Binding (results 0)

// Fills table 12 from the registry, built-ins first, matches the code's
// classes by name, places and initialises the class data. A required class
// that nothing provides is listed as unresolved.
uint16_t BindBlockClasses(const CodeImage& image, Vmdb* vmdb);
// Fills table 13 from the code's instance list. With `init`, every bound
// instance gets commands 6, 12 (when its initial text is not empty) and 11.
// An instance whose class is not bound gets MissingBlockHandler and no data,
// and marks the application unresolved.
uint16_t BindBlockInstances(const CodeImage& image, Vmdb* vmdb, bool init);
// Fills table 16: each custom function by name from the library table and
// the function-block-library blocks (never the built-ins).
uint16_t BindCustomFunctions(const CodeImage& image, Vmdb* vmdb);

// Online change: command 8 to the kept instances 1 .. kept, 6 to the rest.
void HotRestartBlockInstances(Vmdb* vmdb, uint16_t kept);
// Stop: command 7 to every instance, then 5 to every class.
void ExitBlocks(Vmdb* vmdb);
// After every I/O exchange: command 10 to the instances that asked for it.
void RunBlockCycleHooks(Vmdb* vmdb);
// Instances bound to the class of that name; 0 for an unknown name.
uint16_t CountClassInstances(Vmdb* vmdb, const char* class_name);

// Bound where nothing provides the block or the custom function: executing
// does nothing (the custom function zeroes its result), the supported query
// says yes.
int MissingBlockHandler(uint16_t command, Vmdb* vmdb, void* class_data, void* instance_data,
                        const uint16_t* params);
int MissingFunctionHandler(uint16_t command, Vmdb* vmdb, void* class_data, void* instance_data,
                           const uint16_t* params);

// ---------------------------------------------------------------------------
// Extension points kept at their places in the application's life; they do
// nothing and answer 0.

enum LibraryHookOperation : uint16_t {
  kLibraryHookSize = 1,
  kLibraryHookOpen = 2,
  kLibraryHookCheckChange = 3,
  kLibraryHookApplyChange = 4,
  kLibraryHookClose = 5,
  kLibraryHookCycle = 6,
};

uint32_t LibraryHook(uint16_t operation, const CodeImage* image, Vmdb* vmdb, EngineAddr library_area);
uint32_t LibraryHookSize();
uint16_t LibraryHookOpen(const CodeImage& image, Vmdb* vmdb);
uint16_t LibraryHookCheckChange(const CodeImage& image, Vmdb* vmdb);
uint16_t LibraryHookApplyChange(const CodeImage& image, Vmdb* vmdb);
void LibraryHookClose(Vmdb* vmdb);
uint16_t LibraryHookCycle(Vmdb* vmdb);
uint16_t AfterBuildHook(const CodeImage& image, Vmdb* vmdb);
void BeforeReleaseHook(Vmdb* vmdb);

}  // namespace velmora
