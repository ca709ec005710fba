#pragma once
// The server's configuration as the driver builds it from the root and
// endpoint payloads: identity, limits, logon switches, the one endpoint with
// its security policies and what the server certificate is to say. Plain data,
// handed to the server layer at open.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ua_params.h"

namespace velmora::vada::ua {

// What the certificate text asks for; the defaults are those of a text that
// is not a JSON object.
struct CertificateSettings {
  std::string common_name = "[ServerName]";
  std::string organization;
  std::string organization_unit;
  std::string location_name;
  std::string state_province;
  std::string country;
  std::string machine;  // read, not used
  std::string ip_addresses;
  std::string dns_names;
  bool enable_self_signed = true;
  int64_t years_valid = 20;
};

// What a self-signed server certificate is made of.
struct CertificateRequest {
  std::string host_name;  // also the subject's domain component
  std::string application_uri;
  std::vector<std::string> dns_names;
  std::vector<std::string> ip_addresses;
  std::string email;
  std::string common_name;
  std::string organization;
  std::string organization_unit;
  std::string locality;
  std::string state;
  std::string country;
  int64_t years_valid = 20;
  int key_bits = 2048;
};

enum class SecurityPolicy : uint8_t { kNone, kBasic128Rsa15, kBasic256, kBasic256Sha256 };
enum class MessageSecurityMode : uint8_t { kNone = 1, kSign = 2, kSignAndEncrypt = 3 };

struct SecuritySetting {
  SecurityPolicy policy;
  std::vector<MessageSecurityMode> modes;
};

// The standard URI of a policy.
const char* SecurityPolicyUri(SecurityPolicy policy);

struct ServerSettings {
  // Session limits; time-outs in milliseconds.
  uint32_t max_sessions = 0;
  uint32_t min_session_timeout_ms = 0;
  uint32_t max_session_timeout_ms = 0;
  // Subscription limits, as configured (intervals in milliseconds).
  uint32_t min_publishing_interval = 0;
  uint32_t max_publishing_interval = 0;
  uint32_t min_keep_alive_ms = 0;
  uint32_t min_lifetime = 0;
  uint32_t max_lifetime = 0;
  uint32_t retransmission_queue = 10;
  uint32_t monitored_data_queue = 100;
  uint32_t monitored_event_queue = 1000;
  std::vector<uint32_t> sampling_rates_ms = {50, 100, 250, 500, 1000, 2000, 5000, 10000};
  std::vector<std::string> server_profiles;
  std::string locale = "en";
  // Message limits of the binary encoding.
  uint32_t max_message_size = 16777216;
  uint32_t max_string_length = 16777216;
  uint32_t max_byte_string_length = 16777216;
  uint32_t max_array_length = 65536;

  // Logons.
  bool anonymous_logons = false;
  bool user_name_logons = false;
  bool certificate_logons = false;

  // Identity and build information.
  std::string server_name;
  std::string server_uri;
  std::string product_name;
  std::string product_uri;
  std::string manufacturer;
  std::string software_version = "1.0.0";
  std::string build_number = "1";

  // The one endpoint.
  std::string endpoint_host;
  uint32_t endpoint_port = 0;
  std::string endpoint_url;
  std::vector<SecuritySetting> security;

  CertificateSettings certificate_settings;
  CertificateRequest certificate;
};

// Parses the certificate text; a text that is not a JSON object keeps the defaults.
void ReadCertificateSettings(std::string_view text, CertificateSettings& out);
// The non-empty parts of `text` between separators, in order.
std::vector<std::string> SplitText(std::string_view text, char separator);
// Every occurrence of `what` replaced, left to right.
std::string ReplaceAll(std::string text, std::string_view what, std::string_view with);
// The controller's host name; "0.0.0.0" when the query fails.
std::string ControllerHostName();

// Fills the settings from the payloads for a controller called `host_name`;
// traces the endpoint URL and every security policy added.
void BuildServerSettings(const ServerParams& params, const EndpointParams& endpoint, const std::string& host_name,
                         ServerSettings& out);

// The library's build date (its compiler's date and time taken as UTC), an
// hour earlier, in seconds since 1970.
int64_t BuildDateSeconds();

}  // namespace velmora::vada::ua
