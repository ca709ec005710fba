/*
 * Gives the services a common vocabulary for building and parsing messages. A message body starts
 * with one of the encoding ids as a node id, followed by a request or response header and then the
 * service's own fields. The structs are plain values without checks of their own, and their encode
 * and decode functions must agree on the order of fields. Structures nested in a message as
 * extension objects are built with the template at the end, which carries the encoding id beside
 * the body.
 */
#pragma once
// Pieces shared by the services: the ids of the binary encodings of the
// messages, the request and response headers, and the descriptions of the
// server and its endpoints.
#include <cstdint>
#include <string>
#include <vector>

#include "server_config.h"
#include "ua_binary.h"
#include "ua_types.h"

namespace velmora::ua {

// Ids of the binary encodings (namespace 0) of the messages and structures.
namespace enc {
// The identity tokens are structures, not messages: they arrive as the type id of an extension
// object inside ActivateSession.
constexpr uint32_t kAnonymousIdentityToken = 321;
constexpr uint32_t kUserNameIdentityToken = 324;
constexpr uint32_t kX509IdentityToken = 327;
constexpr uint32_t kBuildInfo = 340;
// Can take the place of the regular response to a request, so a receiver must look at the type id
// before it decodes further.
constexpr uint32_t kServiceFault = 397;
constexpr uint32_t kFindServersRequest = 422;
constexpr uint32_t kFindServersResponse = 425;
constexpr uint32_t kGetEndpointsRequest = 428;
constexpr uint32_t kGetEndpointsResponse = 431;
constexpr uint32_t kOpenSecureChannelRequest = 446;
constexpr uint32_t kOpenSecureChannelResponse = 449;
constexpr uint32_t kCloseSecureChannelRequest = 452;
constexpr uint32_t kCreateSessionRequest = 461;
constexpr uint32_t kCreateSessionResponse = 464;
constexpr uint32_t kActivateSessionRequest = 467;
constexpr uint32_t kActivateSessionResponse = 470;
constexpr uint32_t kCloseSessionRequest = 473;
constexpr uint32_t kCloseSessionResponse = 476;
constexpr uint32_t kBrowseRequest = 527;
constexpr uint32_t kBrowseResponse = 530;
constexpr uint32_t kBrowseNextRequest = 533;
constexpr uint32_t kBrowseNextResponse = 536;
constexpr uint32_t kTranslateBrowsePathsRequest = 554;
constexpr uint32_t kTranslateBrowsePathsResponse = 557;
constexpr uint32_t kReadRequest = 631;
constexpr uint32_t kReadResponse = 634;
constexpr uint32_t kWriteRequest = 673;
constexpr uint32_t kWriteResponse = 676;
// The type id of a filter inside a monitored item's parameters, not of a message.
constexpr uint32_t kDataChangeFilter = 724;
constexpr uint32_t kCreateMonitoredItemsRequest = 751;
constexpr uint32_t kCreateMonitoredItemsResponse = 754;
constexpr uint32_t kDeleteMonitoredItemsRequest = 781;
constexpr uint32_t kDeleteMonitoredItemsResponse = 784;
constexpr uint32_t kCreateSubscriptionRequest = 787;
constexpr uint32_t kCreateSubscriptionResponse = 790;
constexpr uint32_t kModifySubscriptionRequest = 793;
constexpr uint32_t kModifySubscriptionResponse = 796;
constexpr uint32_t kSetPublishingModeRequest = 799;
constexpr uint32_t kSetPublishingModeResponse = 802;
// Notifications travel as extension objects inside a publish response.
constexpr uint32_t kDataChangeNotification = 811;
constexpr uint32_t kStatusChangeNotification = 820;
constexpr uint32_t kPublishRequest = 826;
constexpr uint32_t kPublishResponse = 829;
constexpr uint32_t kRepublishRequest = 832;
constexpr uint32_t kRepublishResponse = 835;
constexpr uint32_t kDeleteSubscriptionsRequest = 847;
constexpr uint32_t kDeleteSubscriptionsResponse = 850;
constexpr uint32_t kServerStatusDataType = 864;
}  // namespace enc

// Written into each endpoint description as its transport profile; EndpointDescription has no
// field for it.
inline constexpr const char* kTransportProfileUaTcp =
    "http://opcfoundation.org/UA-Profile/Transport/uatcp-uasc-uabinary";

struct RequestHeader {
  // Names the session a request belongs to; a null id where there is none yet.
  UaNodeId authenticationToken;
  UaDateTime timestamp;
  // Chosen by the client and returned unchanged in the response or fault.
  uint32_t requestHandle = 0;
  uint32_t returnDiagnostics = 0;
  std::string auditEntryId;
  uint32_t timeoutHint = 0;
};

// Leaves the decoder at the first field of the service's own parameters, so it has to run before
// those are read.
RequestHeader DecodeRequestHeader(Decoder& d);
void EncodeRequestHeader(Encoder& e, const RequestHeader& h);
void EncodeResponseHeader(Encoder& e, uint32_t requestHandle, StatusCode serviceResult);
// The whole body of a ServiceFault: its type id and header.
std::string EncodeServiceFault(uint32_t requestHandle, StatusCode status);

struct ApplicationDescription {
  std::string applicationUri;
  std::string productUri;
  UaLocalizedText applicationName;
  uint32_t applicationType = 0;  // 0 server
  std::vector<std::string> discoveryUrls;
};
void EncodeApplicationDescription(Encoder& e, const ApplicationDescription& a);
ApplicationDescription DecodeApplicationDescription(Decoder& d);

struct UserTokenPolicy {
  std::string policyId;
  // Carries the numbers of UserTokenType, for example 1 for a user name.
  uint32_t tokenType = 0;
  // Empty is sent as a null string.
  std::string securityPolicyUri;
};

struct EndpointDescription {
  std::string endpointUrl;
  ApplicationDescription server;
  // Raw certificate bytes, sent as a byte string and not as text.
  std::string serverCertificate;
  MessageSecurityMode securityMode = MessageSecurityMode::None;
  std::string securityPolicyUri;
  std::vector<UserTokenPolicy> userIdentityTokens;
  // A relative rank by which a client can compare the endpoints of one server; higher is better.
  uint8_t securityLevel = 0;
};
void EncodeEndpointDescription(Encoder& e, const EndpointDescription& d);
EndpointDescription DecodeEndpointDescription(Decoder& d);

// Encodes a structure into an extension object with a binary body.
template <typename F>
UaExtensionObject MakeExtensionObject(uint32_t encodingId, F encodeBody) {
  // encodeBody gets an encoder of its own and writes the fields only. The type id goes into
  // typeId, so writing it into the body as well would shift the fields for the reader.
  Encoder e;
  encodeBody(e);
  UaExtensionObject o;
  o.typeId = UaNodeId(encodingId);
  // 1 marks a body that is a binary byte string.
  o.encoding = 1;
  o.body = e.take();
  return o;
}

}  // namespace velmora::ua
