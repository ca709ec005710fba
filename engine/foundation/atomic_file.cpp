#include "foundation/atomic_file.h"

#include <cerrno>

#include "foundation/trace_print.h"

namespace velmora {

bool ReadWholeFile(const std::string& path, std::vector<uint8_t>* contents) {
  if (ReadRegularFile(path, contents)) return true;
  const int error = errno;  // the trace may change it; the caller may read it
  if (const char* refusal = OwnFileRefusal(error)) {
    TracePrint("File %s not read: %s\n", TraceShown(path.c_str()).c_str(), refusal);
  }
  errno = error;
  return false;
}

}  // namespace velmora
