/*
 * Turns request text into timed reply pieces and control commands into JSON answers, both working
 * on one map of modules. A request passes through Find for its module, a checksum test, Answer for
 * the reply text, a possible move to a new address, and Apply, which spends a queued fault and
 * shapes the bytes sent. Control adds and removes modules and loads the canned replies, faults and
 * channel values that later requests meet. In backplane mode the selected slot, not the address in
 * the request, picks the module.
 */
#include "simulator.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "kovsdk/kovsdk.h"
#include "kovsdk/kovsdk_backplane.h"
#include "module_command.h"
#include "text/hex_digit.h"

namespace velmora::modsim {
namespace {

using vada::JsonObject;
using vada::JsonValue;

std::string Hex2(uint32_t value) {
  char text[8];
  std::snprintf(text, sizeof text, "%02X", value & 0xFF);
  return text;
}

// Both digits are tested first because strtoul would also take a sign or a leading blank. On
// failure the value is left as it was.
bool ParseHexByte(const std::string& text, size_t at, uint8_t* value) {
  if (at + 2 > text.size() || HexDigitValue(text[at]) < 0 || HexDigitValue(text[at + 1]) < 0) return false;
  *value = static_cast<uint8_t>(std::strtoul(text.substr(at, 2).c_str(), nullptr, 16));
  return true;
}

std::string Quoted(const std::string& text) {
  std::ostringstream out;
  vada::JsonWriteString(out, text);
  return out.str();
}

std::string Error(const std::string& message) { return "{\"ok\":false,\"error\":" + Quoted(message) + "}"; }

constexpr char kOk[] = "{\"ok\":true}";

// A member's number, or the fallback when it is missing or not a number.
double NumberOr(const JsonObject& object, const char* name, double fallback) {
  const JsonValue* value = object.Find(name);
  return value != nullptr && value->IsNumber() ? value->Number() : fallback;
}

std::string TextOr(const JsonObject& object, const char* name, const std::string& fallback) {
  const char* text = object.GetString(name);
  return text != nullptr ? text : fallback;
}

}  // namespace

Module* Simulator::Find(uint8_t address) {
  if (backplane_) {
    // The slot the controller selected last (kov_ChangeSlot, in any process
    // that shares the backplane's live file).
    const int32_t selected = kovsim_SelectedSlot();
    // Modules left at slot -1 cannot match, as a selection below 0 is refused.
    for (auto& [key, module] : modules_) {
      if (selected >= 0 && module.slot == selected) return &module;
    }
    return nullptr;
  }
  auto it = modules_.find(address);
  return it != modules_.end() ? &it->second : nullptr;
}

std::string Simulator::Frame(const Module& module, const std::string& text) const {
  std::string framed = text;
  if (module.checksum) framed += Hex2(modules::Checksum(text.data(), static_cast<uint32_t>(text.size())));
  return framed + '\r';
}

std::vector<Output> Simulator::Handle(const std::string& request) {
  // Logged before any test, so requests that get no answer also show in the log.
  log_.push_back(request);
  if (request.size() < 3) return {};
  if (request.compare(1, 2, "**") == 0) {
    ++broadcasts_;  // the host-alive request: no module answers it
    return {};
  }
  uint8_t address = 0;
  if (!ParseHexByte(request, 1, &address)) return {};
  Module* module = Find(address);
  if (module == nullptr) return {};  // no module there: silence, as on a real line
  std::string text = request;
  if (module->checksum) {
    uint8_t sum = 0;
    // Five characters is the least here: the lead, two address digits and two checksum digits. The
    // sum is taken over everything before its own two digits.
    if (text.size() < 5 || !ParseHexByte(text, text.size() - 2, &sum) ||
        sum != modules::Checksum(text.data(), static_cast<uint32_t>(text.size() - 2))) {
      return {};  // a module ignores a request with a bad checksum
    }
    text.resize(text.size() - 2);
  }
  const std::string reply_address = request.substr(1, 2);
  uint8_t new_address = module->address;
  const std::string reply = Answer(*module, text[0], text.substr(3), reply_address, &new_address);
  if (new_address != module->address && modules_.count(new_address) == 0) {
    // The module moves to its new address and answers from there.
    Module moved = std::move(*module);
    // The moved object still holds the old key, so the erase comes before the new address is set.
    // The erase also destroys what `module` pointed to, hence the pointer is set again to the new
    // entry.
    modules_.erase(moved.address);
    moved.address = new_address;
    module = &(modules_[new_address] = std::move(moved));
  }
  return Apply(*module, reply, reply_address);
}

std::string Simulator::Answer(Module& module, char lead, const std::string& body, const std::string& reply_address,
                              uint8_t* new_address) {
  const std::string ok = "!" + reply_address;
  // Canned replies come first and can override the built-in ones. The key leaves out the address:
  // "$01M" is looked up as "$M".
  auto canned = module.replies.find(std::string(1, lead) + body);
  if (canned != module.replies.end()) return canned->second;
  if (lead == '~' && body == "1") {
    ++module.resets;
    return ok;
  }
  if (lead == '~' && body.size() == 4 && body[0] == '3') {
    module.watchdog = body;
    return ok;
  }
  if (lead == '$' && body == "M") return ok + module.name;
  if (lead == '$' && body == "2") return ok + Hex2(module.type) + Hex2(module.cc) + Hex2(module.ff);
  uint8_t fields[4];
  // For "%0101000002" the body is "01000002": new address 01, type 00, cc 00, ff 02. The reply
  // carries the address from the body; the map entry itself is moved later, by Handle.
  if (lead == '%' && body.size() == 8 && ParseHexByte(body, 0, &fields[0]) && ParseHexByte(body, 2, &fields[1]) &&
      ParseHexByte(body, 4, &fields[2]) && ParseHexByte(body, 6, &fields[3])) {
    module.type = fields[1];
    module.cc = fields[2];
    module.ff = fields[3];
    if (!backplane_) *new_address = fields[0];
    return "!" + Hex2(fields[0]);
  }
  std::string family_reply;
  if (AnswerFamilyRequest(module.family, module.ff, lead, body, reply_address, &family_reply)) return family_reply;
  return "?" + reply_address;
}

std::vector<Output> Simulator::Apply(Module& module, const std::string& reply, const std::string& reply_address) {
  Module& m = module;
  if (m.faults.empty()) return {{Frame(m, reply), 0}};
  // Copied because the pop below destroys the front of the queue. A fault with count 2 shapes two
  // replies and leaves the queue with the second.
  Fault fault = m.faults.front();
  if (--m.faults.front().count == 0) m.faults.pop_front();
  const std::string& kind = fault.kind;
  if (kind == "silence") return {};
  if (kind == "delay" || kind == "late") return {{Frame(m, reply), fault.ms}};
  if (kind == "split") {
    const std::string framed = Frame(m, reply);
    // "!01B08P" and its CR make 8 bytes, sent as "!01B" and, `ms` later, "08P" with the CR.
    const size_t half = framed.size() / 2;
    return {{framed.substr(0, half), 0}, {framed.substr(half), fault.ms}};
  }
  if (kind == "bad_checksum") {
    // One more than the right sum, wrapping from 255 to 0, and sent even when the module has
    // checksums off.
    const auto sum = static_cast<uint8_t>(modules::Checksum(reply.data(), static_cast<uint32_t>(reply.size())) + 1);
    return {{reply + Hex2(sum) + '\r', 0}};
  }
  if (kind == "refuse") return {{Frame(m, "?" + reply_address), 0}};
  if (kind == "lone_bang") return {{Frame(m, "!"), 0}};
  if (kind == "wrong_id") {
    const std::string name = fault.text.empty() ? "XXXX" : fault.text;
    // Only a reply made up of exactly the address part and the name gets the other name. A
    // different reply goes out unchanged but still uses up one count.
    const bool name_reply = reply.size() == 3 + m.name.size() && reply.compare(3, std::string::npos, m.name) == 0;
    return {{Frame(m, name_reply ? reply.substr(0, 3) + name : reply), 0}};
  }
  if (kind == "wrong_address") {
    // Hex2 keeps the low byte, so 01 becomes 02 and FF becomes 00. The checksum is added after the
    // change and so matches the altered reply.
    const std::string other = Hex2(static_cast<uint32_t>(std::strtoul(reply_address.c_str(), nullptr, 16)) + 1);
    std::string moved = reply;
    if (moved.size() >= 3) moved.replace(1, 2, other);
    return {{Frame(m, moved), 0}};
  }
  // Sent without a checksum or CR, so the host sees no end to this reply.
  if (kind == "overlong") return {{std::string(128, 'X'), 0}};
  if (kind == "stray") return {{(fault.text.empty() ? std::string("\x7f#") : fault.text) + Frame(m, reply), 0}};
  return {{Frame(m, reply), 0}};
}

std::string Simulator::Control(const JsonObject& command) {
  const std::string op = TextOr(command, "op", "");
  const double address_number = NumberOr(command, "address", -1);
  const bool has_address = address_number >= 0 && address_number <= 255;
  // A missing address arrives as -1. The range is tested before the cast, which is undefined for a
  // double that does not fit the byte.
  const auto address = static_cast<uint8_t>(has_address ? address_number : 0);
  if (op == "module") {
    if (!has_address) return Error("module needs an address of 0 to 255");
    Module module;
    module.address = address;
    module.slot = static_cast<int32_t>(NumberOr(command, "slot", -1));
    module.name = TextOr(command, "name", "");
    const JsonValue* checksum = command.Find("checksum");
    module.checksum = checksum != nullptr && checksum->Bool();
    module.type = static_cast<uint8_t>(NumberOr(command, "type", 0));
    module.cc = static_cast<uint8_t>(NumberOr(command, "cc", 0));
    module.ff = static_cast<uint8_t>(NumberOr(command, "ff", 0));
    // Replaces a module already there, along with its canned replies, queued faults, values and
    // reset count.
    modules_[address] = std::move(module);
    return kOk;
  }
  if (op == "select") {
    const double slot = NumberOr(command, "slot", -1);
    if (slot < 0 || slot > 255) return Error("no such slot on the backplane");
    kov_ChangeSlot(static_cast<uint8_t>(slot));
    if (kovsim_SelectedSlot() != static_cast<int32_t>(slot)) return Error("no such slot on the backplane");
    return kOk;
  }
  if (op == "log") {
    std::string answer = "{\"log\":[";
    for (size_t i = 0; i < log_.size(); ++i) {
      if (i != 0) answer += ',';
      answer += Quoted(log_[i]);
    }
    answer += "],\"broadcasts\":";
    answer += std::to_string(broadcasts_);
    answer += '}';
    return answer;
  }
  if (op == "clear_log") {
    log_.clear();
    broadcasts_ = 0;
    return kOk;
  }
  if (op == "quit") {
    quit_ = true;
    return kOk;
  }
  // From here on a command needs an existing module. The count test comes before
  // modules_[address], which would otherwise create an empty one.
  if (!has_address || modules_.count(address) == 0) return Error("no module at that address");
  Module& module = modules_[address];
  if (op == "remove") {
    modules_.erase(address);
    return kOk;
  }
  if (op == "reply") {
    const std::string request = TextOr(command, "request", "");
    if (request.empty()) return Error("reply needs the request's lead character and body");
    if (command.GetString("text") == nullptr) {
      module.replies.erase(request);
    } else {
      module.replies[request] = TextOr(command, "text", "");
    }
    return kOk;
  }
  if (op == "fault") {
    Fault fault;
    fault.kind = TextOr(command, "kind", "");
    fault.count = static_cast<uint32_t>(NumberOr(command, "count", 1));
    fault.ms = static_cast<uint32_t>(NumberOr(command, "ms", 0));
    fault.text = TextOr(command, "text", "");
    static const char* const kKinds[] = {"silence", "delay",     "late",          "split",    "bad_checksum", "refuse",
                                         "lone_bang", "wrong_id", "wrong_address", "overlong", "stray"};
    bool known = false;
    for (const char* kind : kKinds) known = known || fault.kind == kind;
    if (!known) return Error("unknown fault kind");
    // A zero count must not be queued: Apply decrements before it compares, so 0 would wrap to the
    // largest uint32_t and the fault would last for billions of replies.
    if (fault.count == 0) return kOk;
    module.faults.push_back(fault);
    return kOk;
  }
  if (op == "values") {
    const std::string error = SetFamilyValues(module.family, command);
    return error.empty() ? kOk : Error(error);
  }
  if (op == "family") return FamilyStateJson(module.family);
  if (op == "clear_faults") {
    module.faults.clear();
    return kOk;
  }
  if (op == "state") {
    // The faults number counts queue entries, not replies still affected: one fault with count 3
    // shows as 1 until its last use.
    return "{\"address\":" + std::to_string(module.address) + ",\"name\":" + Quoted(module.name) +
           ",\"type\":" + std::to_string(module.type) + ",\"cc\":" + std::to_string(module.cc) +
           ",\"ff\":" + std::to_string(module.ff) + ",\"watchdog\":" + Quoted(module.watchdog) +
           ",\"resets\":" + std::to_string(module.resets) + ",\"faults\":" + std::to_string(module.faults.size()) +
           "}";
  }
  return Error("unknown op");
}

}  // namespace velmora::modsim
