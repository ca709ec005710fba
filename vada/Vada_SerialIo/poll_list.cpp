/*
 * Serves due modules in rotation from a cursor that keeps its place between calls and budget
 * resets.
 */
#include "poll_list.h"

namespace velmora::serialio {

PollList::~PollList() {
  for (modules::RemoteModule* module : modules_) module->Release();
  modules_.clear();
}

void PollList::Add(modules::RemoteModule* module) {
  if (module == nullptr) return;
  modules_.push_back(module);
  cursor_ = 0;
}

modules::RemoteModule* PollList::NextDue() {
  if (remaining_ <= 0 || modules_.empty()) return nullptr;
  const size_t start = cursor_;
  // One full circle at most: with 3 modules and the cursor at 2 the order is 2, 0, 1. The cursor
  // moves on before the return, so the module just served is looked at last next time.
  do {
    modules::RemoteModule* module = modules_[cursor_];
    const bool due = module->IsDue();
    cursor_ = (cursor_ + 1) % modules_.size();
    if (due) {
      --remaining_;
      return module;
    }
  } while (cursor_ != start);
  return nullptr;
}

void PollList::ExchangeAll() {
  for (modules::RemoteModule* module : modules_) module->Exchange();
}

}  // namespace velmora::serialio
