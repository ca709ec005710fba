#pragma once
// The simulated modules behind one serial line: modules by address, each with
// its own checksum mode, answering the module protocol's system requests and
// replies the test set up, with faults injected into the next replies. The
// line server (line_server.h) feeds it complete requests and writes what it
// answers; the control commands come as JSON objects (see README.md).
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "common/json_value.h"
#include "family_requests.h"

namespace velmora::modsim {

// One write of a reply to the line, `delay_ms` after the previous one.
struct Output {
  std::string bytes;
  uint32_t delay_ms = 0;
};

struct Fault {
  std::string kind;  // silence, delay, late, split, bad_checksum, refuse, lone_bang,
                     // wrong_id, wrong_address, overlong, stray
  uint32_t count = 1;
  uint32_t ms = 0;
  std::string text;  // wrong_id: the name; stray: the bytes
};

struct Module {
  uint8_t address = 0;
  int32_t slot = -1;  // backplane mode: the slot it sits in
  std::string name;
  bool checksum = false;
  uint8_t type = 0;
  uint8_t cc = 0;
  uint8_t ff = 0;
  std::string watchdog;  // the body of the last "~AA3"
  uint32_t resets = 0;   // "~AA1" requests
  std::map<std::string, std::string> replies;  // lead + body -> reply text
  std::deque<Fault> faults;
  FamilyState family;  // the channel groups' readings and outputs
};

class Simulator {
 public:
  explicit Simulator(bool backplane) : backplane_(backplane) {}

  // One request as it came (without its CR); what goes back, in order.
  std::vector<Output> Handle(const std::string& request);
  // One control command; the JSON answer line (without its newline).
  std::string Control(const vada::JsonObject& command);
  bool quit() const { return quit_; }

 private:
  Module* Find(uint8_t address);
  // `new_address` receives the address a configuration write moves the module to.
  std::string Answer(Module& module, char lead, const std::string& body, const std::string& reply_address,
                     uint8_t* new_address);
  std::vector<Output> Apply(Module& module, const std::string& reply, const std::string& reply_address);
  std::string Frame(const Module& module, const std::string& text) const;

  bool backplane_;
  std::map<uint8_t, Module> modules_;  // by address
  std::vector<std::string> log_;
  uint32_t broadcasts_ = 0;
  bool quit_ = false;
};

}  // namespace velmora::modsim
