#include "life_cycle_job.h"

namespace velmora {

bool LifeCycleJob::Run(const char* name, void (*operation)()) {
  if (running_.load() != nullptr) return false;
  Wait();  // the last one has ended; its thread is collected
  running_ = name;
  thread_ = std::thread([this, operation] {
    operation();
    running_ = nullptr;
  });
  return true;
}

void LifeCycleJob::Wait() {
  if (thread_.joinable()) thread_.join();
}

}  // namespace velmora
