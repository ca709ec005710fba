#pragma once
// The modules of one scan class of a port, served in turn: each round gives
// out at most `budget` due modules, the search continuing after the last one
// given out. The list owns its modules and ends each with its Release.
//
// Threads: NextDue on the poll thread and ExchangeAll on the cycle thread,
// both under the port's DriverLock; Add and the destructor while no poll
// thread runs.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "remote_module.h"

namespace velmora::serialio {

class PollList {
 public:
  explicit PollList(int32_t budget) : budget_(budget), remaining_(budget) {}
  ~PollList();
  PollList(const PollList&) = delete;
  PollList& operator=(const PollList&) = delete;

  // Appends a module (null is ignored); the search starts again at the first.
  void Add(modules::RemoteModule* module);
  // The next due module of this round, or null when the budget is spent or
  // none is due.
  modules::RemoteModule* NextDue();
  void ResetBudget() { remaining_ = budget_; }
  void ExchangeAll();
  size_t size() const { return modules_.size(); }

 private:
  int32_t budget_;
  int32_t remaining_;
  std::vector<modules::RemoteModule*> modules_;
  size_t cursor_ = 0;
};

}  // namespace velmora::serialio
