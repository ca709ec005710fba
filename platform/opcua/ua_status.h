/*
 * Defines result codes as 32-bit constants, with two tests that look only at the severity. The top
 * two bits carry that severity: 00 is good, 01 uncertain, 10 bad. The constants leave their low 16
 * bits zero, where the protocol puts extra information, so comparing with == also demands that
 * those bits are clear. The UaVariant conversions compare with kGood that way, while IsGood
 * accepts any code of good severity.
 */
#pragma once
// Status codes of the OPC UA binary protocol, with the values every client
// knows them by. Only the codes this server answers are listed.
#include <cstdint>

namespace velmora::ua {

using StatusCode = uint32_t;

constexpr StatusCode kGood = 0x00000000;
// Only the severity bit is set, so this tells a client that something failed but not what; a more
// specific code says more.
constexpr StatusCode kBad = 0x80000000;
constexpr StatusCode kBadUnexpectedError = 0x80010000;
constexpr StatusCode kBadInternalError = 0x80020000;
// OpcUa_Mutex_Create answers this when its non-throwing allocation returns null.
constexpr StatusCode kBadOutOfMemory = 0x80030000;
constexpr StatusCode kBadResourceUnavailable = 0x80040000;
constexpr StatusCode kBadCommunicationError = 0x80050000;
constexpr StatusCode kBadEncodingError = 0x80060000;
constexpr StatusCode kBadDecodingError = 0x80070000;
constexpr StatusCode kBadEncodingLimitsExceeded = 0x80080000;
constexpr StatusCode kBadTimeout = 0x800A0000;
constexpr StatusCode kBadServiceUnsupported = 0x800B0000;
constexpr StatusCode kBadShutdown = 0x800C0000;
constexpr StatusCode kBadNothingToDo = 0x800F0000;
constexpr StatusCode kBadTooManyOperations = 0x80100000;
constexpr StatusCode kBadCertificateInvalid = 0x80120000;
constexpr StatusCode kBadSecurityChecksFailed = 0x80130000;
constexpr StatusCode kBadUserAccessDenied = 0x801F0000;
constexpr StatusCode kBadIdentityTokenInvalid = 0x80200000;
constexpr StatusCode kBadIdentityTokenRejected = 0x80210000;
constexpr StatusCode kBadSecureChannelIdInvalid = 0x80220000;
constexpr StatusCode kBadNonceInvalid = 0x80240000;
constexpr StatusCode kBadSessionIdInvalid = 0x80250000;
constexpr StatusCode kBadSessionClosed = 0x80260000;
constexpr StatusCode kBadSessionNotActivated = 0x80270000;
constexpr StatusCode kBadSubscriptionIdInvalid = 0x80280000;
constexpr StatusCode kBadRequestHeaderInvalid = 0x802A0000;
constexpr StatusCode kBadTimestampsToReturnInvalid = 0x802B0000;
constexpr StatusCode kBadNodeIdInvalid = 0x80330000;
constexpr StatusCode kBadNodeIdUnknown = 0x80340000;
constexpr StatusCode kBadAttributeIdInvalid = 0x80350000;
constexpr StatusCode kBadIndexRangeInvalid = 0x80360000;
constexpr StatusCode kBadDataEncodingInvalid = 0x80380000;
constexpr StatusCode kBadDataEncodingUnsupported = 0x80390000;
constexpr StatusCode kBadNotReadable = 0x803A0000;
constexpr StatusCode kBadNotWritable = 0x803B0000;
constexpr StatusCode kBadNotSupported = 0x803D0000;
constexpr StatusCode kBadMonitoringModeInvalid = 0x80410000;
constexpr StatusCode kBadMonitoredItemIdInvalid = 0x80420000;
constexpr StatusCode kBadMonitoredItemFilterUnsupported = 0x80440000;
constexpr StatusCode kBadContinuationPointInvalid = 0x804A0000;
constexpr StatusCode kBadNoContinuationPoints = 0x804B0000;
constexpr StatusCode kBadReferenceTypeIdInvalid = 0x804C0000;
constexpr StatusCode kBadBrowseDirectionInvalid = 0x804D0000;
// From here the list leaves numeric order: 0x806B and 0x806F precede 0x8054, and 0x80AB follows
// 0x80BE. Search for a value before adding it, since a duplicate would compile and make two
// failures look the same.
constexpr StatusCode kBadViewIdUnknown = 0x806B0000;
constexpr StatusCode kBadNoMatch = 0x806F0000;
constexpr StatusCode kBadSecurityModeRejected = 0x80540000;
constexpr StatusCode kBadSecurityPolicyRejected = 0x80550000;
constexpr StatusCode kBadTooManySessions = 0x80560000;
constexpr StatusCode kBadNodeIdExists = 0x805E0000;
constexpr StatusCode kBadParentNodeIdInvalid = 0x805B0000;
constexpr StatusCode kBadWriteNotSupported = 0x80730000;
// The single failure code of the UaVariant conversions, used alike for a wrong type, an array and
// a number out of range.
constexpr StatusCode kBadTypeMismatch = 0x80740000;
constexpr StatusCode kBadTooManySubscriptions = 0x80770000;
constexpr StatusCode kBadTooManyPublishRequests = 0x80780000;
constexpr StatusCode kBadNoSubscription = 0x80790000;
constexpr StatusCode kBadSequenceNumberUnknown = 0x807A0000;
constexpr StatusCode kBadMessageNotAvailable = 0x807B0000;
constexpr StatusCode kBadTcpServerTooBusy = 0x807D0000;
constexpr StatusCode kBadTcpMessageTypeInvalid = 0x807E0000;
constexpr StatusCode kBadTcpSecureChannelUnknown = 0x807F0000;
constexpr StatusCode kBadTcpMessageTooLarge = 0x80800000;
constexpr StatusCode kBadTcpNotEnoughResources = 0x80810000;
constexpr StatusCode kBadTcpInternalError = 0x80820000;
constexpr StatusCode kBadTcpEndpointUrlInvalid = 0x80830000;
constexpr StatusCode kBadSecureChannelClosed = 0x80860000;
constexpr StatusCode kBadSecureChannelTokenUnknown = 0x80870000;
constexpr StatusCode kBadSequenceNumberInvalid = 0x80880000;
constexpr StatusCode kBadProtocolVersionUnsupported = 0x80BE0000;
// Shared by null pointer arguments and by time texts that do not parse.
constexpr StatusCode kBadInvalidArgument = 0x80AB0000;
constexpr StatusCode kBadRequestTooLarge = 0x80B80000;
constexpr StatusCode kBadResponseTooLarge = 0x80B90000;
constexpr StatusCode kBadTooManyMonitoredItems = 0x80DB0000;

// Both top bits must be clear, so the uncertain code 0x40000000 is not good, while 0x00000001 is
// good although it differs from kGood.
inline bool IsGood(StatusCode s) { return (s & 0xC0000000u) == 0; }
// Tests the top bit alone. 0x40000000 fails this test as well as IsGood, so !IsGood(s) does not
// mean IsBad(s).
inline bool IsBad(StatusCode s) { return (s & 0x80000000u) != 0; }

}  // namespace velmora::ua
