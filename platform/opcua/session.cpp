/*
 * Constructs a session whose id is its own number, cast to unsigned, in namespace 1.
 */
#include "session.h"

namespace velmora::ua {

UaSession::UaSession(int32_t sessionNumber, const UaNodeId& authenticationToken)
    : sessionNumber_(sessionNumber),
      sessionId_(static_cast<uint32_t>(sessionNumber), 1),
      authenticationToken_(authenticationToken) {}

UaSession::~UaSession() = default;

}  // namespace velmora::ua
