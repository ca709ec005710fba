#pragma once
// Registers Basic128Rsa15, Basic256 and Basic256Sha256 with the secure
// channel of every server of the process. A channel is made only for a
// client certificate that the endpoint's trust list accepts at the clock's
// time (the rejected ones are kept beside the trust list, in
// "pkiserver/rejected/", and a refusal says which file, for the trace that
// names the client) and whose key length the policy allows. User-name
// passwords then travel encrypted only (under Basic256Sha256 on policy
// None), and certificate tokens must carry the user's signature.
#include <ctime>
#include <functional>

namespace velmora::ua {

void RegisterSecuredPolicies(std::function<std::time_t()> clock = {});

}  // namespace velmora::ua
