#pragma once
// The OPC UA status codes the driver answers with (the standard's values).
#include <cstdint>

namespace velmora::vada::ua {

constexpr uint32_t kGood = 0;
constexpr uint32_t kBad = 0x80000000;
constexpr uint32_t kBadInternalError = 0x80020000;
constexpr uint32_t kBadUserAccessDenied = 0x801F0000;
constexpr uint32_t kBadIdentityTokenInvalid = 0x80200000;
constexpr uint32_t kBadIdentityTokenRejected = 0x80210000;
constexpr uint32_t kBadNotWritable = 0x803B0000;

// Access level bits of a variable.
constexpr uint8_t kCurrentRead = 1;
constexpr uint8_t kCurrentWrite = 2;

}  // namespace velmora::vada::ua
