// A Brask module library of one descriptor: the module-level requests and
// channels, and one module-level group that reads the module's name on every
// scan, so that each scan has a request to send, for the driver's runs
// against modsim.
#include <memory>

#include "family_module.h"

namespace {

using namespace velmora::modules;

constexpr char kModelId[] = "B08P";

class NameGroup final : public ModuleGroup {
 public:
  static ModuleGroup* Create() { return new NameGroup; }
  bool Init(const GroupContext& context, uint8_t) override {
    command_ = std::make_unique<ReadModuleNameCommand>(context.command_address, context.flags);
    command_->Set(kModelId);
    return true;
  }
  bool Changed() override { return true; }
  void AddInitCommands(CommandList*) override {}
  void AddCycleCommands(CommandList* list) override { list->Append(command_.get()); }
  void Exchange() override {}

 private:
  std::unique_ptr<ReadModuleNameCommand> command_;
};

const char* const kNames[] = {"Brask-Test"};
const char kModels[] = "B08P\0\0\0\0";  // one row: the id, no counts
const GroupEntry kGroups[] = {{GroupRole::kModuleLevel, &NameGroup::Create}};
const LibraryDescriptor kLibrary = {
    "1.2.4", kNames, 1, kModels, kGroups, 1,
    {Series::kBrask, "F", 'I', TypeCodeSource::kReadBack, FormatLayout::kBit5, SettingSource::kNone}};

}  // namespace

VELMORA_MODULE_LIBRARY(kLibrary)
