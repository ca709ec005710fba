/*
 * Reads the configured users from JSON and decides logons and access rights from them. CheckLogon
 * returns a pointer into the vector of the UserList, and UserAccessLevel later reads the write
 * right through it. Adding or clearing users while a session holds such a pointer would leave it
 * dangling, so the list is filled before the first logon.
 */
#include "user_list.h"

#include <exception>

#include "common/driver_trace.h"
#include "common/json_value.h"
#include "ua_status.h"

namespace velmora::vada::ua {
namespace {

// Changes only A to Z, whatever the locale; the bytes of other UTF-8 characters pass unchanged.
std::string LowerAscii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

void AddUsers(const JsonArray& array, UserList& list) {
  for (size_t i = 0; i < array.Count(); ++i) {
    const JsonObject* user = array.At(i)->Object();
    if (user == nullptr) continue;
    const char* name = user->GetString("name");
    const char* password = user->GetString("password");
    if (name == nullptr || password == nullptr || name[0] == '\0' || password[0] == '\0') continue;
    const JsonValue* write = user->Find("write_auth");
    // Only a JSON false takes the write right away; the text "false" or the number 0 leaves it
    // granted.
    list.AddUser(name, password, write == nullptr || !write->IsBool() || write->Bool());
  }
}

}  // namespace

void UserList::AddUser(std::string name, std::string password, bool write_right) {
  users_.push_back({std::move(name), std::move(password), write_right});
}

const UserEntry* UserList::CheckUserPassword(std::string_view name, std::string_view password) const {
  if (name.empty() || password.empty()) return nullptr;
  for (const UserEntry& user : users_) {
    // A wrong password does not end the search: with two entries "op" holding passwords "a" and
    // "b", a logon with "b" gets the second.
    if (user.name == name && user.password == password) return &user;
  }
  return nullptr;
}

const UserEntry* UserList::FindUser(std::string_view name) const {
  if (name.empty()) return nullptr;
  for (const UserEntry& user : users_) {
    if (user.name == name) return &user;
  }
  return nullptr;
}

void ReadUserList(std::string_view text, UserList& list) {
  try {
    JsonArray array;
    // Parsing finishes before the first user is added, so a text that fails to parse leaves the
    // list as it was.
    if (!JsonParseArrayText(text, array)) return;
    AddUsers(array, list);
  } catch (const std::exception& error) {
    // The exception's text is the library's, never a piece of the users text.
    DriverTracePrintf("json parser failed! ");
    DriverTracePrintf("%s", error.what());
  }
}

LogonResult CheckLogon(const LogonSwitches& switches, const UserList& users, const LogonToken& token) {
  switch (token.kind) {
    case TokenKind::kAnonymous:
      return {switches.anonymous ? kGood : kBadIdentityTokenRejected, nullptr};
    case TokenKind::kUserName: {
      if (!switches.user_name) return {kBadIdentityTokenRejected, nullptr};
      const UserEntry* user = users.CheckUserPassword(LowerAscii(token.user_name), token.password);
      // An unknown name and a wrong password give the same status, so the client cannot tell which
      // it was.
      return {user != nullptr ? kGood : kBadUserAccessDenied, user};
    }
    case TokenKind::kCertificate: {
      if (!switches.certificate) return {kBadIdentityTokenRejected, nullptr};
      // The validation's own status goes back to the client, and the name is looked up only after
      // a good one.
      if (token.certificate_status != kGood) return {token.certificate_status, nullptr};
      const UserEntry* user = users.FindUser(LowerAscii(token.certificate_name));
      return {user != nullptr ? kGood : kBadIdentityTokenRejected, user};
    }
    case TokenKind::kFourth:
      return {kBadIdentityTokenRejected, nullptr};
  }
  // Reached by a number outside the enumeration, such as 3.
  return {kBad, nullptr};
}

uint8_t UserAccessLevel(bool readable, bool writable, const UserEntry* user, uint8_t own) {
  if (user == nullptr) return own;
  // For a readable and writable variable this gives 3 with the write right and 1 without it.
  return static_cast<uint8_t>((readable ? kCurrentRead : 0) | (writable && user->write_right ? kCurrentWrite : 0));
}

}  // namespace velmora::vada::ua
