/*
 * Turns the driver's parameter words and texts into the settings the server layer works with.
 * BuildServerSettings first has the certificate text parsed, then copies the limits, fills in the
 * placeholders for host and server name, lists the security policies and finally derives the
 * certificate request from the results. The server name must be complete before the texts that
 * refer to it. Nothing is kept between calls. The build date is computed separately from the
 * compiler's date and time texts.
 */
#include "server_settings.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "common/driver_trace.h"
#include "common/json_value.h"
#include "foundation/sockets.h"

namespace velmora::vada::ua {
namespace {

// Seconds to milliseconds, held at the largest u32 instead of wrapping.
uint32_t Milliseconds(uint32_t seconds) {
  // Multiplied in 64 bits: 4294967 seconds give 4294967000 and still fit, 4294968 seconds would
  // not and give 4294967295.
  const uint64_t ms = uint64_t{seconds} * 1000;
  return ms > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                   : static_cast<uint32_t>(ms);
}

// Without a text for the key, `out` keeps its value, so the defaults of CertificateSettings
// survive.
void CopyString(const JsonObject& object, const char* key, std::string& out) {
  if (const char* text = object.GetString(key)) out = text;
}

SecuritySetting Secured(SecurityPolicy policy) {
  return {policy, {MessageSecurityMode::kSign, MessageSecurityMode::kSignAndEncrypt}};
}

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day at the very end; January and February
  // belong to the year before.
  y -= m <= 2;
  // An era is 400 years, or 146097 days. Subtracting 399 rounds negative years down: -1 gives era
  // -1, not 0.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // The fraction yields the days before a month counted from March: January is month 10 and gives
  // 1532 / 5 = 306.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01 the year is 1969, so era 4 and year 369 of it: 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

}  // namespace

const char* SecurityPolicyUri(SecurityPolicy policy) {
  // Without a default label a compiler can warn when a new policy has no case here.
  switch (policy) {
    case SecurityPolicy::kNone:
      return "http://opcfoundation.org/UA/SecurityPolicy#None";
    case SecurityPolicy::kBasic128Rsa15:
      return "http://opcfoundation.org/UA/SecurityPolicy#Basic128Rsa15";
    case SecurityPolicy::kBasic256:
      return "http://opcfoundation.org/UA/SecurityPolicy#Basic256";
    case SecurityPolicy::kBasic256Sha256:
      return "http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256";
  }
  return "";
}

void ReadCertificateSettings(std::string_view text, CertificateSettings& out) {
  out = CertificateSettings{};
  JsonObject object;
  if (!JsonParseObjectText(text, object)) {
    // A text that does not parse ends with no common name, and AddNameEntry then leaves it out of
    // the subject. A parsed object without the key keeps "[ServerName]".
    out.common_name.clear();
    return;
  }
  CopyString(object, "common_name", out.common_name);
  CopyString(object, "organization", out.organization);
  CopyString(object, "organization_unit", out.organization_unit);
  CopyString(object, "location_name", out.location_name);
  CopyString(object, "state_province", out.state_province);
  CopyString(object, "country", out.country);
  CopyString(object, "machine", out.machine);
  CopyString(object, "ip_addresses", out.ip_addresses);
  CopyString(object, "dns_names", out.dns_names);
  // A value of another type, such as the number 0, does not switch generation off; the default
  // stays.
  if (const JsonValue* self_signed = object.Find("enable_self_signed"); self_signed != nullptr && self_signed->IsBool()) {
    out.enable_self_signed = self_signed->Bool();
  }
  if (const JsonValue* years = object.Find("years_valid"); years != nullptr && years->IsNumber()) {
    // Truncated toward zero and kept within 64 bits; the certificate maker
    // brings it into its own range.
    const double number = std::trunc(years->Number());
    // NaN fails both comparisons below and would reach the cast, whose result is then undefined.
    // As 0 it becomes one year in the certificate.
    if (std::isnan(number)) {
      out.years_valid = 0;
    } else if (number >= 9.2e18) {
      // 9.2e18 lies just under the limit of 64 bits (about 9.223e18), so what reaches the cast
      // fits. Infinity ends here too.
      out.years_valid = std::numeric_limits<int64_t>::max();
    } else if (number <= -9.2e18) {
      out.years_valid = std::numeric_limits<int64_t>::min();
    } else {
      out.years_valid = static_cast<int64_t>(number);
    }
  }
}

// Blanks are kept: "a; b" gives "a" and " b".
std::vector<std::string> SplitText(std::string_view text, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  // `start` may equal the size, after a separator at the end. For "a;" the second round starts at
  // 2, finds an empty part, skips it and ends the loop with 3.
  while (start <= text.size()) {
    size_t end = text.find(separator, start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) parts.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

std::string ReplaceAll(std::string text, std::string_view what, std::string_view with) {
  // An empty text is found at every position, so the loop would never end.
  if (what.empty()) return text;
  // The search goes on behind the inserted text, so a replacement that contains `what` is not
  // replaced again.
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
  return text;
}

std::string ControllerHostName() {
  char name[256];
  return SocketHostName(name, sizeof name) ? std::string(name) : std::string("0.0.0.0");
}

void BuildServerSettings(const ServerParams& params, const EndpointParams& endpoint, const std::string& host_name,
                         ServerSettings& out) {
  using P = ServerParams;
  // Starting afresh keeps a second call from adding to the security list of the first.
  out = ServerSettings{};
  ReadCertificateSettings(params.certificate, out.certificate_settings);
  const uint32_t* w = params.words;
  out.max_sessions = w[P::kMaxSessions];
  // The session time-outs and the keep-alive time arrive in seconds; the publishing and lifetime
  // values are taken over as they are.
  out.min_session_timeout_ms = Milliseconds(w[P::kMinSessionTimeout]);
  out.max_session_timeout_ms = Milliseconds(w[P::kMaxSessionTimeout]);
  out.min_publishing_interval = w[P::kMinPublishing];
  out.max_publishing_interval = w[P::kMaxPublishing];
  out.min_keep_alive_ms = Milliseconds(w[P::kMinKeepAlive]);
  out.min_lifetime = w[P::kMinLifetime];
  out.max_lifetime = w[P::kMaxLifetime];
  out.server_profiles = {
      "http://opcfoundation.org/UA-Profile/Server/StandardUA",
      "http://opcfoundation.org/UA-Profile/Server/DataAccess",
      "http://opcfoundation.org/UA-Profile/Server/Methods",
      "http://opcfoundation.org/UA-Profile/Server/NodeManagement",
      "http://opcfoundation.org/UA-Profile/Server/EventSubscription",
  };
  out.anonymous_logons = w[P::kAnonymousLogons] != 0;
  out.user_name_logons = w[P::kUserNameLogons] != 0;
  out.certificate_logons = w[P::kCertificateLogons] != 0;

  // Comes before the URIs because they may contain the server name. With host "ctl",
  // "Velm@[NodeName]" becomes "Velm@ctl", and "urn:[NodeName]:[ServerName]" then becomes
  // "urn:ctl:Velm@ctl".
  out.server_name = ReplaceAll(params.texts[P::kServerName], "[NodeName]", host_name);
  out.server_uri = ReplaceAll(ReplaceAll(params.texts[P::kServerUri], "[NodeName]", host_name), "[ServerName]",
                              out.server_name);
  out.product_uri = ReplaceAll(ReplaceAll(params.texts[P::kProductUri], "[NodeName]", host_name), "[ServerName]",
                               out.server_name);
  out.product_name = params.texts[P::kProductName];
  out.manufacturer = params.texts[P::kManufacturer];

  std::string host = endpoint.host;
  if (host.empty() || host == "0.0.0.0") host = "[NodeName]";
  out.endpoint_host = ReplaceAll(host, "[NodeName]", host_name);
  out.endpoint_port = endpoint.port;
  out.endpoint_url = "opc.tcp://" + out.endpoint_host + ":" + std::to_string(endpoint.port);
  DriverTracePrintf("UA Server URL %s", out.endpoint_url.c_str());

  const uint32_t bits = endpoint.policies;
  // No bit at all counts as the policy None, so an unset mask still gives an endpoint.
  if ((bits & EndpointParams::kPolicyNone) != 0 || bits == 0) {
    out.security.push_back({SecurityPolicy::kNone, {MessageSecurityMode::kNone}});
  }
  if ((bits & EndpointParams::kPolicyBasic128Rsa15) != 0) out.security.push_back(Secured(SecurityPolicy::kBasic128Rsa15));
  // One bit adds two policies: a mask of Basic128Rsa15 and Basic256 yields three entries.
  if ((bits & EndpointParams::kPolicyBasic256) != 0) {
    out.security.push_back(Secured(SecurityPolicy::kBasic256));
    // For clients that no longer accept the older policies; the server key
    // (request.key_bits) is large enough for it.
    out.security.push_back(Secured(SecurityPolicy::kBasic256Sha256));
  }
  for (const SecuritySetting& setting : out.security) {
    DriverTracePrintf("Add Security Channel %s", SecurityPolicyUri(setting.policy));
  }

  const CertificateSettings& cs = out.certificate_settings;
  CertificateRequest& request = out.certificate;
  // `email` and `key_bits` are not set here and keep the defaults of CertificateRequest.
  request.host_name = host_name;
  // OPC UA clients compare the URI in the certificate with the one the server reports, so both
  // come from the same text.
  request.application_uri = out.server_uri;
  request.common_name = ReplaceAll(ReplaceAll(cs.common_name, "[ServerName]", out.server_name), "[NodeName]", host_name);
  request.organization = cs.organization;
  request.organization_unit = cs.organization_unit;
  request.locality = cs.location_name;
  request.state = cs.state_province;
  request.country = cs.country;
  // Passed on unchecked; AddAlternativeNames traces and skips what is not an address.
  request.ip_addresses = SplitText(cs.ip_addresses, ';');
  for (std::string& name : SplitText(cs.dns_names, ';')) {
    request.dns_names.push_back(ReplaceAll(name, "[NodeName]", host_name));
  }
  // Not limited yet: MakeCertificate brings it into 1 to 100.
  request.years_valid = cs.years_valid;
}

// The date and time are those of compiling this source file, so they change only when it is
// compiled again.
int64_t BuildDateSeconds() {
  static constexpr char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
  const char* date = __DATE__;  // "Mmm dd yyyy", the day space-padded
  const char* time = __TIME__;  // "hh:mm:ss"
  unsigned month = 1;
  for (unsigned m = 0; m < 12; ++m) {
    if (std::strncmp(kMonths + 3 * m, date, 3) == 0) month = m + 1;
  }
  // A space counts as 0, so the day in "Mar  5 2024" reads as 0 * 10 + 5.
  const auto digit = [](char c) { return c >= '0' && c <= '9' ? c - '0' : 0; };
  const unsigned day = static_cast<unsigned>(digit(date[4]) * 10 + digit(date[5]));
  const int64_t year = digit(date[7]) * 1000 + digit(date[8]) * 100 + digit(date[9]) * 10 + digit(date[10]);
  const int64_t seconds = (digit(time[0]) * 10 + digit(time[1])) * 3600 + (digit(time[3]) * 10 + digit(time[4])) * 60 +
                          digit(time[6]) * 10 + digit(time[7]);
  return DaysFromCivil(year, month, day) * 86400 + seconds - 3600;
}

}  // namespace velmora::vada::ua
