#include "application_name_reader.h"

#include "supervisor/runtime_main.h"

namespace velmora {

ApplicationNameReader::ApplicationNameReader() : thread_([this] { Read(); }) {}

ApplicationNameReader::~ApplicationNameReader() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ending_ = true;
  }
  asked_.notify_one();
  thread_.join();
}

void ApplicationNameReader::Ask() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    wanted_ = true;
  }
  asked_.notify_one();
}

std::string ApplicationNameReader::Last() {
  std::lock_guard<std::mutex> lock(mutex_);
  return last_;
}

void ApplicationNameReader::Read() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    asked_.wait(lock, [this] { return wanted_ || ending_; });
    if (ending_) return;
    wanted_ = false;
    lock.unlock();
    char name[16] = {};
    GetApplicationName(name, sizeof name);
    lock.lock();
    last_ = name;
  }
}

}  // namespace velmora
