/*
 * Writes and reads the headers and descriptions that the services share, field by field in the
 * order of the OPC UA binary encoding. That encoding carries no field names or tags, so the order
 * of the calls is the format: a field left out or swapped shifts what follows it. Fields the
 * structs don't hold are therefore still written as nulls and still read and dropped.
 */
#include "service_types.h"

namespace velmora::ua {

RequestHeader DecodeRequestHeader(Decoder& d) {
  RequestHeader h;
  h.authenticationToken = d.nodeId();
  h.timestamp = d.dateTime();
  h.requestHandle = d.uint32();
  h.returnDiagnostics = d.uint32();
  h.auditEntryId = d.string();
  h.timeoutHint = d.uint32();
  // It has to be consumed all the same, because the service's own parameters start right behind
  // it.
  d.extensionObject();  // additional header: not used
  return h;
}

void EncodeRequestHeader(Encoder& e, const RequestHeader& h) {
  e.nodeId(h.authenticationToken);
  e.dateTime(h.timestamp);
  e.uint32(h.requestHandle);
  e.uint32(h.returnDiagnostics);
  e.string(h.auditEntryId);
  e.uint32(h.timeoutHint);
  e.extensionObject(UaExtensionObject{});
}

// Repeats the caller's requestHandle, by which a client matches the answer to its request. The
// timestamp is the moment of encoding.
void EncodeResponseHeader(Encoder& e, uint32_t requestHandle, StatusCode serviceResult) {
  e.dateTime(UaDateTime::now());
  e.uint32(requestHandle);
  e.statusCode(serviceResult);
  // No diagnostics are sent, whatever returnDiagnostics asked for.
  e.emptyDiagnosticInfo();
  e.emptyArray();  // string table
  e.extensionObject(UaExtensionObject{});
}

std::string EncodeServiceFault(uint32_t requestHandle, StatusCode status) {
  Encoder e;
  e.nodeId(UaNodeId(enc::kServiceFault));
  EncodeResponseHeader(e, requestHandle, status);
  return e.take();
}

void EncodeApplicationDescription(Encoder& e, const ApplicationDescription& a) {
  e.string(a.applicationUri);
  e.string(a.productUri);
  e.localizedText(a.applicationName);
  e.uint32(a.applicationType);
  e.nullString();  // gateway server URI
  e.nullString();  // discovery profile URI
  e.stringArray(a.discoveryUrls);
}

ApplicationDescription DecodeApplicationDescription(Decoder& d) {
  ApplicationDescription a;
  a.applicationUri = d.string();
  a.productUri = d.string();
  a.applicationName = d.localizedText();
  a.applicationType = d.uint32();
  // The gateway server URI and the discovery profile URI, dropped to reach the discovery URLs.
  d.string();
  d.string();
  a.discoveryUrls = d.stringArray();
  return a;
}

void EncodeEndpointDescription(Encoder& e, const EndpointDescription& d) {
  e.string(d.endpointUrl);
  EncodeApplicationDescription(e, d.server);
  e.byteString(d.serverCertificate);
  e.uint32(static_cast<uint32_t>(d.securityMode));
  e.string(d.securityPolicyUri);
  e.int32(static_cast<int32_t>(d.userIdentityTokens.size()));
  for (const auto& t : d.userIdentityTokens) {
    e.string(t.policyId);
    e.uint32(t.tokenType);
    e.nullString();  // issued token type
    e.nullString();  // issuer endpoint URL
    // A null policy URI means that the token is protected by the endpoint's own security policy.
    if (t.securityPolicyUri.empty()) e.nullString();
    else e.string(t.securityPolicyUri);
  }
  e.string(kTransportProfileUaTcp);
  e.byte(d.securityLevel);
}

EndpointDescription DecodeEndpointDescription(Decoder& d) {
  EndpointDescription ep;
  ep.endpointUrl = d.string();
  ep.server = DecodeApplicationDescription(d);
  ep.serverCertificate = d.byteString();
  // The number is not checked against the enumerators, so a value such as 7 can come out of this
  // cast.
  ep.securityMode = static_cast<MessageSecurityMode>(d.uint32());
  ep.securityPolicyUri = d.string();
  const uint32_t n = d.arrayLength(4);
  for (uint32_t i = 0; i < n; ++i) {
    UserTokenPolicy t;
    t.policyId = d.string();
    t.tokenType = d.uint32();
    // The issued token type and the issuer endpoint URL, which UserTokenPolicy doesn't keep.
    d.string();
    d.string();
    t.securityPolicyUri = d.string();
    ep.userIdentityTokens.push_back(t);
  }
  // The transport profile URI, which the encoder writes as a constant.
  d.string();
  ep.securityLevel = d.byte();
  return ep;
}

}  // namespace velmora::ua
