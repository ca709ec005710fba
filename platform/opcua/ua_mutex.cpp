/*
 * Wraps std::mutex behind an untyped handle; the owner must unlock it before Delete, as destroying
 * a locked mutex is undefined.
 */
#include "ua_mutex.h"

#include <mutex>
#include <new>

namespace velmora::ua {

StatusCode OpcUa_Mutex_Create(OpcUa_Mutex* mutex) {
  if (!mutex) return kBadInvalidArgument;
  *mutex = new (std::nothrow) std::mutex;
  return *mutex ? kGood : kBadOutOfMemory;
}

void OpcUa_Mutex_Delete(OpcUa_Mutex* mutex) {
  if (!mutex || !*mutex) return;
  // Deleting through void* is undefined, so the cast comes first.
  delete static_cast<std::mutex*>(*mutex);
  *mutex = nullptr;
}

void OpcUa_Mutex_Lock(OpcUa_Mutex mutex) {
  if (mutex) static_cast<std::mutex*>(mutex)->lock();
}

void OpcUa_Mutex_Unlock(OpcUa_Mutex mutex) {
  if (mutex) static_cast<std::mutex*>(mutex)->unlock();
}

}  // namespace velmora::ua
