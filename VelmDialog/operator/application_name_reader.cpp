/*
 * A worker thread sleeps until flagged, fetches the name with the mutex released, then stores it
 * for Last.
 */
#include "application_name_reader.h"

#include "supervisor/runtime_main.h"

namespace velmora {

// thread_ is declared last, so Read finds the other fields already built.
ApplicationNameReader::ApplicationNameReader() : thread_([this] { Read(); }) {}

ApplicationNameReader::~ApplicationNameReader() {
  {
    MutexLock lock(mutex_);
    ending_ = true;
  }
  asked_.notify_one();
  thread_.join();
}

void ApplicationNameReader::Ask() {
  {
    MutexLock lock(mutex_);
    wanted_ = true;
  }
  asked_.notify_one();
}

std::string ApplicationNameReader::Last() {
  MutexLock lock(mutex_);
  return last_;
}

void ApplicationNameReader::Read() {
  MutexLock lock(mutex_);
  for (;;) {
    while (!wanted_ && !ending_) asked_.wait(lock.wait_lock());
    if (ending_) return;
    // Cleared before the read, so three Asks during it cause one more pass, not none or three.
    wanted_ = false;
    lock.Unlock();
    char name[16] = {};
    GetApplicationName(name, sizeof name);
    lock.Lock();
    last_ = name;
  }
}

}  // namespace velmora
