#pragma once
// The mutex calls node managers use for their own data. A handle is a
// pointer to a mutex made by OpcUa_Mutex_Create; Delete frees it and clears
// the handle.
#include "ua_status.h"

namespace velmora::ua {

using OpcUa_Mutex = void*;

StatusCode OpcUa_Mutex_Create(OpcUa_Mutex* mutex);
void OpcUa_Mutex_Delete(OpcUa_Mutex* mutex);
void OpcUa_Mutex_Lock(OpcUa_Mutex mutex);
void OpcUa_Mutex_Unlock(OpcUa_Mutex mutex);

}  // namespace velmora::ua
