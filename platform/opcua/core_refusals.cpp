// The clients the server turns away, traced with their address: a channel
// refused for its security policy, mode or certificate, a session asked for
// on a channel that serves discovery only, a logon refused. A peer that
// retries in a loop gets one line, not one for each try (RefusalTrace).
#include <cstdio>

#include "core_module.h"
#include "foundation/trace_print.h"

namespace velmora::ua {

namespace {

// Room for the certificate's names and the file it was kept as within one
// trace text (kTraceBufferSize).
constexpr size_t kShownWhyLength = 360;
constexpr size_t kShownUserLength = 64;

// The address without the port: every retry comes from a new port.
std::string PeerHost(const std::string& peer) { return peer.substr(0, peer.rfind(':')); }

std::string Hex(StatusCode status) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", status);
  return text;
}

}  // namespace

void UaCoreModule::channelRefused(ResponseSink* sink, StatusCode status, const std::string& why) {
  traceRefusal(sink, "secure channel", status, why);
}

void UaCoreModule::traceRefusal(const ResponseSink* sink, const std::string& what, StatusCode status,
                                const std::string& why) {
  const std::string peer = sink && !sink->peer().empty() ? sink->peer() : std::string("an unknown peer");
  const std::string shownWhy = TraceShown(why.c_str(), kShownWhyLength);
  std::string line = "OPC UA port " + std::to_string(port_.load()) + ": " + what + " from " + peer + " refused (" +
                     Hex(status) + ")";
  if (!shownWhy.empty()) line += ": " + shownWhy;
  refusals_.trace(what + '\n' + PeerHost(peer) + '\n' + Hex(status) + '\n' + shownWhy, line, monotonicMs());
}

// Names the user, never the secret.
void UaCoreModule::traceLogonRefused(const ResponseSink* sink, const UaUserIdentityToken& token, StatusCode status) {
  std::string who;
  switch (token.type) {
    case UserTokenType::Anonymous: who = "anonymous logon"; break;
    case UserTokenType::UserName:
      who = "logon of user \"" + TraceShown(token.userName.c_str(), kShownUserLength) + "\"";
      break;
    case UserTokenType::Certificate: who = "logon with a user certificate"; break;
    default: who = "logon"; break;
  }
  traceRefusal(sink, who, status, {});
}

}  // namespace velmora::ua
