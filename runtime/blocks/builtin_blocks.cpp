#include "blocks/builtin_blocks.h"

#include <array>
#include <utility>

#include "blocks/block_families.h"
#include "blocks/builtin_block_table.h"
#include "blocks/signal_table.h"
#include "redundancy/blocks/redundancy_blocks.h"
#include "vm/block_registry.h"

namespace velmora {
namespace {

// One handler per registry entry: the built-ins, then the library table.
constexpr size_t kRowCount = kBuiltinBlockCount + kLibraryTableBlockCount;

// What each registry entry runs on, filled once before any handler is given out.
std::array<const BlockDef*, kRowCount> row_defs{};
// Blocks whose family is not built yet: a built-in answers the class code
// and size of its row, a library-table block class code 0 and no data. Both
// refuse generic arguments, so a program that calls one with them stops with
// an error instead of running a block that does nothing.
std::array<BlockDef, kBuiltinBlockCount> builtin_placeholders{};
std::array<BlockDef, kLibraryTableBlockCount> library_placeholders{};

const BlockDef* FindInFamilies(std::string_view name) {
  for (const BlockFamily& family : BlockFamilies()) {
    for (const BlockDef& def : family) {
      if (name == def.name) return &def;
    }
  }
  return nullptr;
}

bool FillRows() {
  for (int i = 0; i < kBuiltinBlockCount; ++i) {
    const BlockDef* row = FindBuiltinBlockRow(kBuiltinBlockNames[i]);
    builtin_placeholders[i] = BlockDef{row->name, row->class_code, row->instance_bytes};
    const BlockDef* built = FindInFamilies(kBuiltinBlockNames[i]);
    row_defs[i] = built != nullptr ? built : &builtin_placeholders[i];
  }
  for (int i = 0; i < kLibraryTableBlockCount; ++i) {
    library_placeholders[i].name = kLibraryTableBlockNames[i];
    const BlockDef* built = FindInFamilies(kLibraryTableBlockNames[i]);
    row_defs[kBuiltinBlockCount + i] = built != nullptr ? built : &library_placeholders[i];
  }
  return true;
}

void EnsureRows() {
  static const bool filled = FillRows();
  (void)filled;
}

template <size_t Row>
int RowHandler(uint16_t command, Vmdb* vmdb, void* class_data, void* instance, const uint16_t* params) {
  return RunBlockCommand(*row_defs[Row], command, vmdb, class_data, instance, params);
}

template <size_t... Rows>
constexpr std::array<BlockHandler, kRowCount> MakeHandlers(std::index_sequence<Rows...>) {
  return {&RowHandler<Rows>...};
}
constexpr std::array<BlockHandler, kRowCount> kRowHandlers = MakeHandlers(std::make_index_sequence<kRowCount>{});

int RowOf(std::string_view name) {
  for (int i = 0; i < kBuiltinBlockCount; ++i) {
    if (name == kBuiltinBlockNames[i]) return i;
  }
  for (int i = 0; i < kLibraryTableBlockCount; ++i) {
    if (name == kLibraryTableBlockNames[i]) return kBuiltinBlockCount + i;
  }
  return -1;
}

// A block that keeps no instance data, or one that is given none (a library
// block called as a custom function), still runs; one that needs data and
// has none does nothing.
int RunStep(BlockStep step, const BlockDef& def, Vmdb* vmdb, void* instance, const BlockParams& params) {
  if (step == nullptr || vmdb == nullptr || (instance == nullptr && def.instance_bytes != 0)) return 0;
  BlockCall call{vmdb, instance, params};
  step(call);
  return 0;
}

// The execute command of a row without its handler, on the value tables the
// caller placed for the VMDB's layout.
int RunDirect(const void* block, Vmdb* vmdb, void* instance, const PlacedTables& vars, const uint16_t* params) {
  const BlockDef& def = *static_cast<const BlockDef*>(block);
  return RunStep(def.execute, def, vmdb, instance, BlockParams(vmdb, params, def.outputs, &vars));
}

class BuiltinBlocks final : public BlockLibrary {
 public:
  BlockHandler BuiltinHandler(const char* name) override {
    const int row = name != nullptr ? RowOf(name) : -1;
    return row >= 0 && row < kBuiltinBlockCount ? Handler(row) : nullptr;
  }
  BlockHandler LibraryTableHandler(const char* name) override {
    if (BlockHandler redundancy = RedundancyBlockHandler(name)) return redundancy;
    const int row = name != nullptr ? RowOf(name) : -1;
    return row >= kBuiltinBlockCount ? Handler(row) : nullptr;
  }
  const uint8_t* FindSignal(Vmdb* vmdb, int32_t number, uint32_t* last_time) override {
    return FindSignalTable(vmdb, number, last_time);
  }
  float SignalValueAt(const uint8_t* signal, uint32_t time_ms) override {
    return SignalTableValueAt(signal, time_ms);
  }
  DirectBlock DirectExecute(BlockHandler handler) override {
    if (handler == nullptr) return {};
    EnsureRows();
    for (size_t row = 0; row < kRowCount; ++row) {
      if (kRowHandlers[row] == handler) return DirectBlock{&RunDirect, row_defs[row]};
    }
    return {};
  }

 private:
  static BlockHandler Handler(int row) {
    EnsureRows();
    return kRowHandlers[row];
  }
};

}  // namespace

int RunBlockCommand(const BlockDef& def, uint16_t command, Vmdb* vmdb, void* class_data, void* instance,
                    const uint16_t* params) {
  switch (command) {
    case kBlockExecute:
      return RunStep(def.execute, def, vmdb, instance, BlockParams(vmdb, params, def.outputs));
    case kBlockClassCode:
      return def.class_code;
    case kBlockInstanceDataSize:
      return static_cast<int>(def.instance_bytes);
    case kBlockInstanceInit:
      return RunStep(def.instance_init, def, vmdb, instance, BlockParams());
    case kBlockHotRestart:
      return RunStep(def.hot_restart, def, vmdb, instance, BlockParams());
    case kBlockSupported:
      return def.generic ? 1 : 0;
    default:
      return def.other != nullptr ? def.other(command, vmdb, class_data, instance, params) : 0;
  }
}

BlockLibrary& BuiltinBlockLibrary() {
  static BuiltinBlocks library;
  return library;
}

void InstallBuiltinBlocks() { InstallBlockLibrary(&BuiltinBlockLibrary()); }

const BlockDef* FindBlockDef(std::string_view name) {
  const int row = RowOf(name);
  if (row < 0) return nullptr;
  EnsureRows();
  return row_defs[row];
}

bool BlockIsBuilt(std::string_view name) { return RowOf(name) >= 0 && FindInFamilies(name) != nullptr; }

}  // namespace velmora
