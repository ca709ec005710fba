#pragma once
// The server's users, read from the users text of the configuration, and the
// logon rules that bind a session to one of them.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::vada::ua {

struct UserEntry {
  std::string name;
  std::string password;
  bool write_right = true;
};

// In the order of the users text; duplicate names stay. Filled once before
// the server starts and only read while it runs.
class UserList {
 public:
  void AddUser(std::string name, std::string password, bool write_right);
  // The first entry with exactly this name and exactly this password; null
  // when either text is empty or no entry has both. A session is bound to
  // this entry, so one entry's password never lends another's write right.
  const UserEntry* CheckUserPassword(std::string_view name, std::string_view password) const;
  bool IsUserKnown(std::string_view name) const { return FindUser(name) != nullptr; }
  // The first entry with exactly this name; null for an empty name.
  const UserEntry* FindUser(std::string_view name) const;
  size_t size() const { return users_.size(); }
  const UserEntry& at(size_t i) const { return users_[i]; }
  void Clear() { users_.clear(); }

 private:
  std::vector<UserEntry> users_;
};

// Appends the valid objects of a JSON array: "name" and "password" non-empty
// strings, "write_auth" a bool (true when absent or of another kind). A text
// that is no array adds nothing; the text itself is never traced.
void ReadUserList(std::string_view text, UserList& list);

// The logon kinds the server enables; the fourth kind of token is never enabled.
struct LogonSwitches {
  bool anonymous = false;
  bool user_name = false;
  bool certificate = false;
};

enum class TokenKind : int32_t { kAnonymous = 0, kUserName = 1, kCertificate = 2, kFourth = 4 };

// What a client presents at a logon.
struct LogonToken {
  TokenKind kind = TokenKind::kAnonymous;
  std::string user_name;         // kind 1
  std::string password;          // kind 1
  uint32_t certificate_status = 0;  // kind 2: the validation of its certificate
  std::string certificate_name;  // kind 2: the valid certificate's common name
};

struct LogonResult {
  uint32_t status;
  // Good: the session's user (null for an anonymous session). Else the
  // session keeps the user it had.
  const UserEntry* user;
};

// The server's answer to a logon. Names are lower-cased before they are
// compared; configured names are compared as stored.
LogonResult CheckLogon(const LogonSwitches& switches, const UserList& users, const LogonToken& token);

// The access a session's user has to a variable: read when readable, write
// when writable and the user has the right. A session without user gets `own`,
// the variable's own access level.
uint8_t UserAccessLevel(bool readable, bool writable, const UserEntry* user, uint8_t own);

}  // namespace velmora::vada::ua
