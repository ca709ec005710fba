// The driver's root payload as a configuration file may hold it: texts,
// words, the users and certificate JSON texts, and the logons they allow.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "server_settings.h"
#include "ua_params.h"
#include "user_list.h"

using namespace velmora::vada::ua;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ServerParams params;
  ReadServerParams(data, size, params);
  for (const std::string& text : params.texts) {
    if (text.size() > ServerParams::kTextSize) std::abort();
  }
  if (params.users.size() + params.certificate.size() > size) std::abort();

  ServerSettings settings;
  BuildServerSettings(params, EndpointParams{params.texts[0], params.words[0], params.words[1]}, "ctl", settings);
  if (settings.security.empty() != ((params.words[1] & 0x25) == 0 && params.words[1] != 0)) std::abort();

  UserList users;
  ReadUserList(params.users, users);
  for (size_t i = 0; i < users.size(); ++i) {
    const UserEntry& user = users.at(i);
    if (user.name.empty() || user.password.empty()) std::abort();
    // Every read entry logs on with its own password, lower-case names at least.
    const LogonResult result =
        CheckLogon({true, true, true}, users, {TokenKind::kUserName, user.name, user.password, 0, ""});
    bool lower = true;
    for (char c : user.name) lower = lower && !(c >= 'A' && c <= 'Z');
    if (lower && (result.status != 0 || result.user == nullptr || result.user->password != user.password)) std::abort();
  }
  return 0;
}
