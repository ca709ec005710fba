#pragma once
// The application's name for the General page, read off the window's thread:
// the name is read under the runtime's life-cycle lock, which a start or a
// stop holds for as long as it takes (a stop up to its limit), and the window
// must not wait there. The page asks once a tick and shows the last name read.
//
// Threading: Ask and Last from the window's thread; the read runs on the
// reader's own thread. mutex_ guards the fields below it and is never held
// while the name is read, nor is any other lock taken under it.
#include <condition_variable>
#include <string>
#include <thread>

#include "sync/annotated_mutex.h"

namespace velmora {

class ApplicationNameReader {
 public:
  ApplicationNameReader();
  // Waits for a read under way: the runtime has ended by then, or ends it.
  ~ApplicationNameReader();
  ApplicationNameReader(const ApplicationNameReader&) = delete;
  ApplicationNameReader& operator=(const ApplicationNameReader&) = delete;

  // Asks for a fresh read; one that is asked while another runs follows it.
  void Ask();
  // The last name read; empty before the first read.
  std::string Last();

 private:
  void Read();

  Mutex mutex_;
  std::condition_variable asked_;
  bool wanted_ TSA_GUARDED_BY(mutex_) = false;
  bool ending_ TSA_GUARDED_BY(mutex_) = false;
  std::string last_ TSA_GUARDED_BY(mutex_);
  std::thread thread_;
};

}  // namespace velmora
