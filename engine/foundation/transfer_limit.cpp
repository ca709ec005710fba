/*
 * Keeps the transfer limit in an atomic, so threads can read and change it concurrently.
 */
#include "foundation/transfer_limit.h"

#include <atomic>

namespace velmora {
namespace {
std::atomic<uint64_t> limit{kDefaultTransferLimit};
}

uint64_t TransferSizeLimit() { return limit.load(); }
void SetTransferSizeLimit(uint64_t bytes) { limit.store(bytes); }

}  // namespace velmora
