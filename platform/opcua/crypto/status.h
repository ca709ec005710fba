/*
 * Names the 32-bit results by which the security layer reports success or the reason for a
 * refusal. Zero is success; the other values set the top bit, which marks a Bad code in OPC UA.
 */
#pragma once
// The OPC UA status codes the security layer answers with.
#include <cstdint>

namespace velmora::opcua::crypto {

using StatusCode = uint32_t;

inline constexpr StatusCode kGood = 0;
inline constexpr StatusCode kBadInternalError = 0x80020000;
inline constexpr StatusCode kBadCertificateInvalid = 0x80120000;
// Opening a chunk answers this one code for a failed signature, wrong padding or wrong keys, so
// that the reply does not tell which check failed.
inline constexpr StatusCode kBadSecurityChecksFailed = 0x80130000;
inline constexpr StatusCode kBadCertificateTimeInvalid = 0x80140000;
// The Issuer codes tell a fault in the issuing CA's certificate from the same fault in the
// certificate itself.
inline constexpr StatusCode kBadCertificateIssuerTimeInvalid = 0x80150000;
inline constexpr StatusCode kBadCertificateUriInvalid = 0x80170000;
inline constexpr StatusCode kBadCertificateUseNotAllowed = 0x80180000;
inline constexpr StatusCode kBadCertificateIssuerUseNotAllowed = 0x80190000;
inline constexpr StatusCode kBadCertificateUntrusted = 0x801A0000;
inline constexpr StatusCode kBadCertificateRevocationUnknown = 0x801B0000;
inline constexpr StatusCode kBadCertificateIssuerRevocationUnknown = 0x801C0000;
inline constexpr StatusCode kBadCertificateRevoked = 0x801D0000;
inline constexpr StatusCode kBadCertificateIssuerRevoked = 0x801E0000;
inline constexpr StatusCode kBadIdentityTokenInvalid = 0x80200000;
inline constexpr StatusCode kBadIdentityTokenRejected = 0x80210000;
inline constexpr StatusCode kBadNonceInvalid = 0x80240000;
inline constexpr StatusCode kBadSecurityPolicyRejected = 0x80550000;
inline constexpr StatusCode kBadUserSignatureInvalid = 0x80570000;
inline constexpr StatusCode kBadApplicationSignatureInvalid = 0x80580000;
inline constexpr StatusCode kBadSequenceNumberInvalid = 0x80880000;

}  // namespace velmora::opcua::crypto
