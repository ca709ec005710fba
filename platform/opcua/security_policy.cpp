/*
 * Keeps the process-wide table of security policy factories and the optional user token checks,
 * and makes the security object for a channel. One mutex guards both; accessors reach them through
 * function-local statics, which exist from first use. Policy None is built in and never enters the
 * table, while other URIs work only after registration.
 */
#include "security_policy.h"

#include <map>
#include <mutex>

namespace velmora::ua {

namespace {

// Leaves chunks untouched and reports an overhead of 0 to match, so chunk sizes need no allowance.
// The certificate, thumbprint and nonce stay at the empty defaults of the base class.
class NoSecurity : public ChannelSecurity {
 public:
  const std::string& policyUri() const override { return uri_; }
  StatusCode deriveKeys(const std::string&, const std::string&) override { return kGood; }
  size_t overhead(bool) const override { return 0; }
  StatusCode unprotect(bool, std::string&, size_t) override { return kGood; }
  StatusCode protect(bool, std::string&, size_t) override { return kGood; }

 private:
  std::string uri_ = kSecurityPolicyNone;
};

std::mutex registry_lock;  // taken alone; guards the policies and the user token security
std::map<std::string, SecurityPolicyFactory>& Registry() {
  static std::map<std::string, SecurityPolicyFactory> registry;
  return registry;
}

std::shared_ptr<const UserTokenSecurity>& UserTokens() {
  static std::shared_ptr<const UserTokenSecurity> security;
  return security;
}

}  // namespace

void RegisterUserTokenSecurity(UserTokenSecurity security) {
  std::lock_guard lock(registry_lock);
  // An object without `check` counts as a removal, even if its other functions are set.
  UserTokens() = security.check ? std::make_shared<const UserTokenSecurity>(std::move(security)) : nullptr;
}

std::shared_ptr<const UserTokenSecurity> GetUserTokenSecurity() {
  std::lock_guard lock(registry_lock);
  // The caller gets shared ownership, so what it holds stays valid when a later registration
  // replaces it.
  return UserTokens();
}

void RegisterSecurityPolicy(const std::string& uri, SecurityPolicyFactory factory) {
  // None can thus be neither replaced nor removed.
  if (uri == kSecurityPolicyNone) return;
  std::lock_guard lock(registry_lock);
  if (factory) Registry()[uri] = std::move(factory);
  else Registry().erase(uri);
}

bool IsSecurityPolicyAvailable(const std::string& uri) {
  if (uri == kSecurityPolicyNone) return true;
  std::lock_guard lock(registry_lock);
  return Registry().count(uri) != 0;
}

std::unique_ptr<ChannelSecurity> MakeChannelSecurity(const std::string& uri, MessageSecurityMode mode,
                                                     const UaPkiConfiguration& pki,
                                                     const std::string& clientCertificate, StatusCode* status,
                                                     std::string* why) {
  *status = kGood;
  why->clear();
  if (uri == kSecurityPolicyNone) {
    if (mode != MessageSecurityMode::None) {
      *status = kBadSecurityModeRejected;
      *why = "policy None takes no message security";
      return nullptr;
    }
    return std::make_unique<NoSecurity>();
  }
  // The factory is copied under the lock and called outside it. A slow certificate check then
  // holds up no other channel, and a factory may use the registry itself without deadlocking on
  // the non-recursive mutex.
  SecurityPolicyFactory factory;
  {
    std::lock_guard lock(registry_lock);
    auto it = Registry().find(uri);
    if (it != Registry().end()) factory = it->second;
  }
  if (!factory) {
    *status = kBadSecurityPolicyRejected;
    *why = "security policy not available";
    return nullptr;
  }
  auto security = factory(mode, pki, clientCertificate, status, why);
  // Callers can rely on a bad status and a reason whenever they get null. A factory returning null
  // with kGood and no text yields kBadSecurityPolicyRejected and "refused by its security policy".
  if (!security && *status == kGood) *status = kBadSecurityPolicyRejected;
  if (!security && why->empty()) *why = "refused by its security policy";
  return security;
}

}  // namespace velmora::ua
