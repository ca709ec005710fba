/*
 * Turns endpoint URLs into host and port, fills placeholders in texts, and supplies the base
 * configuration's defaults for sessions, logons and the build date. Host and port are parsed from
 * the stored URL on each call, so they follow a later change of it. The logon switches are plain
 * state: a setter stores them, and the default identity check reads just the anonymous one.
 */
#include "server_config.h"

#include <cstdlib>

#include "session.h"

namespace velmora::ua {

namespace {
void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
  // The search resumes behind the inserted text, so a replacement that itself contains the
  // placeholder is not expanded again and the loop ends.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// "host:port" of a URL "scheme://host:port/path".
std::string Authority(const std::string& url) {
  const size_t scheme = url.find("://");
  const size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  const size_t path = url.find('/', start);
  return url.substr(start, path == std::string::npos ? std::string::npos : path - start);
}
}  // namespace

std::string SecurityModeName(MessageSecurityMode mode) {
  switch (mode) {
    case MessageSecurityMode::None: return "None";
    case MessageSecurityMode::Sign: return "Sign";
    case MessageSecurityMode::SignAndEncrypt: return "SignAndEncrypt";
    // Also reached by Invalid, which gives "0".
    default: return std::to_string(static_cast<uint32_t>(mode));
  }
}

std::string UaEndpoint::host() const {
  const std::string authority = Authority(url_);
  // Without a colon rfind gives npos, and substr then returns the whole authority.
  return authority.substr(0, authority.rfind(':'));
}

uint16_t UaEndpoint::port() const {
  const std::string authority = Authority(url_);
  const size_t colon = authority.rfind(':');
  if (colon == std::string::npos) return 0;
  // strtol yields 0 for text that is no number; like 70000 or a negative value, that ends as port
  // 0.
  const long port = std::strtol(authority.c_str() + colon + 1, nullptr, 10);
  return port > 0 && port <= 65535 ? static_cast<uint16_t>(port) : 0;
}

ServerConfigData::ServerConfigData(const std::string& applicationPath, const std::string& configurationPath,
                                   const std::string& tracePath)
    : applicationPath_(applicationPath), configurationPath_(configurationPath), tracePath_(tracePath) {}

ServerConfigData::~ServerConfigData() = default;

std::unique_ptr<UaSession> ServerConfigData::createSession(int32_t, const UaNodeId&) { return nullptr; }

// Switching on user names or certificates admits nobody here; a derived class has to override this
// to accept them.
StatusCode ServerConfigData::checkUserIdentityToken(UaSession*, const UaUserIdentityToken& token) {
  if (token.type == UserTokenType::Anonymous) return anonymous_ ? kGood : kBadIdentityTokenRejected;
  return kBadIdentityTokenRejected;
}

StatusCode ServerConfigData::getBuildDate(UaDateTime* out) {
  *out = buildInfo.buildDate;
  return kGood;
}

void ServerConfigData::replaceNodeName(std::string& text, const std::string& nodeName) {
  ReplaceAll(text, "[NodeName]", nodeName);
}

void ServerConfigData::replaceServerName(std::string& text, const std::string& serverName) {
  ReplaceAll(text, "[ServerName]", serverName);
}

void ServerConfigData::setUserIdentityTokenConfig(bool anonymous, bool userName, bool certificate, bool issuedToken) {
  anonymous_ = anonymous;
  userName_ = userName;
  certificate_ = certificate;
  issuedToken_ = issuedToken;
}

// The four pointers are written unchecked, so none may be null.
void ServerConfigData::getUserIdentityTokenConfig(bool* anonymous, bool* userName, bool* certificate,
                                                  bool* issuedToken) const {
  *anonymous = anonymous_;
  *userName = userName_;
  *certificate = certificate_;
  *issuedToken = issuedToken_;
}

}  // namespace velmora::ua
