#pragma once
// The payloads of the OPC UA driver's configuration tree, read from the
// records of the code image. Every text is bounded twice: by the bytes the
// record really holds and by its fixed field, so a record that lies about its
// texts (no NUL, a short record) never makes the driver read past it.
#include <cstddef>
#include <cstdint>
#include <string>

namespace velmora::vada::ua {

// Root payload: server identity, limits, logon switches, users and
// certificate texts.
struct ServerParams {
  static constexpr size_t kTextCount = 5;
  static constexpr size_t kTextSize = 100;
  static constexpr size_t kWordCount = 11;
  static constexpr size_t kWordsOffset = 500;
  static constexpr size_t kUsersOffset = 544;

  enum Text : size_t { kServerName, kServerUri, kProductName, kProductUri, kManufacturer };
  enum Word : size_t {
    kMaxSessions,
    kMaxSessionTimeout,   // seconds
    kMinSessionTimeout,   // seconds
    kMinKeepAlive,        // seconds
    kMaxPublishing,
    kMinPublishing,
    kMaxLifetime,
    kMinLifetime,
    kUserNameLogons,
    kAnonymousLogons,
    kCertificateLogons,
  };

  std::string texts[kTextCount];
  uint32_t words[kWordCount] = {};
  std::string users;        // JSON array of user objects
  std::string certificate;  // JSON object of certificate settings
};

// Payload of the endpoint (the root's first level-2 record).
struct EndpointParams {
  static constexpr size_t kHostSize = 100;
  static constexpr uint32_t kPolicyNone = 1;
  static constexpr uint32_t kPolicyBasic128Rsa15 = 4;
  static constexpr uint32_t kPolicyBasic256 = 32;

  std::string host;  // empty or "0.0.0.0": this controller
  uint32_t port = 0;
  uint32_t policies = 0;
};

// Payload of a variable channel (level 4).
struct VariableParams {
  static constexpr size_t kNameSize = 100;
  static constexpr size_t kAlternativeOffset = 108;
  enum Access : int32_t { kReadOnly = 0, kWriteOnly = 1, kReadWrite = 2, kSystem = 3 };

  std::string name;  // the name, or the alternative name when the name is empty
  int32_t access = kReadOnly;
  int32_t system_kind = 0;
};

// `size` is the number of payload bytes the record holds; bytes past it read
// as zero, texts end at it.
void ReadServerParams(const uint8_t* payload, size_t size, ServerParams& out);
void ReadEndpointParams(const uint8_t* payload, size_t size, EndpointParams& out);
void ReadVariableParams(const uint8_t* payload, size_t size, VariableParams& out);
// A folder's name: the payload's text up to its NUL or its end.
std::string ReadFolderName(const uint8_t* payload, size_t size);

}  // namespace velmora::vada::ua
