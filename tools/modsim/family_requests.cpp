/*
 * Plays the module side of a text command protocol: a request, already split into lead character,
 * body and reply address, is answered from a FamilyState and may change it. AnswerFamilyRequest
 * branches on the lead character and passes most '@' bodies to AnswerAt; a false result means the
 * request was not taken and no reply was written. Commands whose content is not modelled are
 * acknowledged and only counted in `settings`. SetFamilyValues loads the same state from a JSON
 * command, and FamilyStateJson reports what requests have changed, so a caller can set readings,
 * send requests and then check their effect.
 */
#include "family_requests.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace velmora::modsim {
namespace {

using vada::JsonArray;
using vada::JsonObject;
using vada::JsonValue;

// Compared with the low two bits of the format byte only; its other bits do not affect how values
// are written.
constexpr uint8_t kDataFormatCode = 2;

// Empty text is not hex, so a command that lacks its digits, such as a bare "DO", is not taken for
// one with the value 0.
bool IsHex(const std::string& text) {
  if (text.empty()) return false;
  for (char c : text) {
    // The cast is needed because isxdigit is undefined for negative values, which a plain char can
    // hold.
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Callers check with IsHex first; strtoul alone would turn text without digits into 0.
uint32_t Hex(const std::string& text) { return static_cast<uint32_t>(std::strtoul(text.c_str(), nullptr, 16)); }

std::string Format(const char* pattern, double value) {
  char text[64];
  std::snprintf(text, sizeof text, pattern, value);
  return text;
}

// ">" and what follows it: a module's answer to a command it took.
std::string Prompted(const std::string& rest = {}) {
  std::string text(1, '>');
  text.append(rest);
  return text;
}

// `digits` is a minimum width: shorter values get leading zeros, but longer ones are not cut.
// Callers that need a fixed width mask first, since 0x123 with 2 digits would give "123".
std::string HexDigits(uint32_t value, int digits) {
  char text[16];
  std::snprintf(text, sizeof text, "%0*X", digits, value);
  return text;
}

// One value a channel: seven characters with sign and three decimals, or
// four hex digits of the code in data format 2.
std::string ValueList(const std::vector<double>& values, uint8_t ff) {
  std::string text = ">";
  for (double value : values) {
    if ((ff & 3) == kDataFormatCode) {
      // Going through int64_t keeps negative codes defined and gives their two's complement: -2
      // becomes FFFE. A fraction is dropped, not rounded.
      text += HexDigits(static_cast<uint32_t>(static_cast<int64_t>(value)) & 0xFFFFu, 4);
    } else {
      // 1.5 gives "+01.500". From 100 upwards the text grows to eight characters, so the cut drops
      // the last decimal: 123.456 gives "+123.45".
      text += Format("%+07.3f", value).substr(0, 7);
    }
  }
  return text;
}

// Inputs take the low bits and, in the outputs-high layout, outputs sit directly above them. With
// 8 inputs at 0x0F and 4 outputs at 0x3, the value is 0x30F and the reply ">030F"; more than 16
// bits in total widen it to eight digits.
std::string DigitalReply(const FamilyState& state) {
  const uint32_t output_bits = state.layout == DigitalLayout::kOutputsHigh ? state.output_count : 0;
  const uint32_t bits = state.input_count + output_bits;
  const int digits = bits > 16 ? 8 : 4;
  uint64_t value = state.digital_inputs;
  if (output_bits != 0) value |= static_cast<uint64_t>(state.digital_outputs) << state.input_count;
  return Prompted(HexDigits(static_cast<uint32_t>(value), digits));
}

// The order of the tests matters because some command names are themselves hex digits: "CEC0"
// would pass as an output pattern if IsHex(body) were tried before the counter clear. On false the
// caller still acknowledges the request and counts it as a setting.
bool AnswerAt(FamilyState& state, const std::string& body, const std::string& ok, std::string* reply) {
  if (body == "DI") {
    // Outputs come first, then inputs, low byte of each: outputs 0x03 and inputs 0x0F give "030F",
    // or "0030F" when shifted_io puts a zero in front.
    const std::string fields = HexDigits(state.digital_outputs & 0xFF, 2) + HexDigits(state.digital_inputs & 0xFF, 2);
    *reply = ok + (state.shifted_io ? "0" : "") + fields;
    return true;
  }
  if (body.rfind("DO", 0) == 0 && IsHex(body.substr(2))) {
    state.digital_outputs = Hex(body.substr(2));
    *reply = ok;
    return true;
  }
  if (body.rfind("REC", 0) == 0 && IsHex(body.substr(3))) {
    // The counter number is hex, so "REC0A" reads counter 10. A counter that does not exist reads
    // as 0 instead of being refused.
    const uint32_t n = Hex(body.substr(3));
    *reply = ok + HexDigits(n < state.counters.size() ? state.counters[n] : 0, 8);
    return true;
  }
  if (body.rfind("CEC", 0) == 0 && IsHex(body.substr(3))) {
    const uint32_t n = Hex(body.substr(3));
    if (n < state.counters.size()) state.counters[n] = 0;
    *reply = ok;
    return true;
  }
  if (body == "RH" || body == "RL") return false;  // answered with the format byte, below
  if ((body.rfind("CH", 0) == 0 || body.rfind("CL", 0) == 0) && body.size() == 3 && IsHex(body.substr(2))) {
    // A recorded maximum or minimum starts again from the present reading.
    const uint32_t ch = Hex(body.substr(2));
    // Only the second letter differs between the two commands: H picks the maxima, L the minima.
    std::vector<double>& kept = body[1] == 'H' ? state.maxima : state.minima;
    // A channel without a kept value changes nothing yet is acknowledged; one without a present
    // reading restarts from 0.
    if (ch < kept.size()) kept[ch] = ch < state.inputs.size() ? state.inputs[ch] : 0.0;
    *reply = ok;
    return true;
  }
  if (body.empty()) {
    *reply = DigitalReply(state);
    return true;
  }
  // "@AABB" xx, the analog channel mask, on modules without digital outputs.
  if (body.size() == 4 && body.rfind("BB", 0) == 0 && state.output_count == 0) return false;
  // Reached by "BBxx" only when the module has outputs; there "BB01" is simply the pattern 0xBB01.
  if (IsHex(body)) {  // the output pattern
    state.digital_outputs = Hex(body);
    *reply = Prompted();
    return true;
  }
  return false;
}

// A list member of numbers into `out`; false when it is there and not a list.
template <class T>
bool ReadList(const JsonObject& command, const char* name, std::vector<T>* out) {
  const JsonValue* member = command.Find(name);
  // An absent member leaves the list as it was, so a command may update just some of the lists.
  if (member == nullptr) return true;
  const JsonArray* array = member->Array();
  if (array == nullptr) return false;
  out->clear();
  for (size_t i = 0; i < array->Count(); ++i) out->push_back(static_cast<T>(array->At(i)->Number()));
  return true;
}

}  // namespace

bool AnswerFamilyRequest(FamilyState& state, uint8_t ff, char lead, const std::string& body,
                         const std::string& reply_address, std::string* reply) {
  const std::string ok = "!" + reply_address;
  if (lead == '#') {
    if (body.empty()) {
      *reply = ValueList(state.inputs, ff);
    } else if (!state.single_output && body.size() <= 2 && IsHex(body)) {  // a counter
      // The reply has five hex digits, hence the 20-bit mask: a count of 0x123456 is sent as
      // "23456". With single_output set, such short bodies count as output values instead.
      const uint32_t n = Hex(body);
      *reply = ok + HexDigits((n < state.counters.size() ? state.counters[n] : 0) & 0xFFFFF, 5);
    } else {  // an output value
      ++state.settings;
      *reply = Prompted();
    }
    return true;
  }
  if (lead == '@') {
    // Handled ahead of AnswerAt, which is not given the format byte that ValueList needs.
    if (body == "RH" || body == "RL") {
      *reply = ValueList(body == "RH" ? state.maxima : state.minima, ff);
      return true;
    }
    if (AnswerAt(state, body, ok, reply)) return true;
    ++state.settings;  // alarms, clears, temperatures, coefficients, mask
    *reply = ok;
    return true;
  }
  if (lead == '$') {
    // The temperature has two decimals in seven characters, so 25.3 is sent as "+025.30".
    if (body == "3") {
      *reply = Prompted(Format("%+07.2f", state.cjc).substr(0, 7));
      return true;
    }
    // At least one hex digit must follow the C; a bare "C" falls through and is refused below.
    if (body.size() >= 2 && body[0] == 'C' && IsHex(body.substr(1))) {
      const uint32_t n = Hex(body.substr(1));
      if (n < state.counters.size()) state.counters[n] = 0;
      *reply = ok;
      return true;
    }
    if (body.empty() || std::string("4789").find(body[0]) == std::string::npos) return false;
    ++state.settings;  // presets, ranges, display, offsets
    *reply = ok;
    return true;
  }
  if (lead == '~' && !body.empty() && (body[0] == '5' || body[0] == 'C')) {
    ++state.settings;  // presets and their stores, the cold-junction switch
    *reply = ok;
    return true;
  }
  return false;
}

// Returns an empty string on success, otherwise the error text. Members are stored as they are
// read, so those handled before an error keep their new values.
std::string SetFamilyValues(FamilyState& state, const JsonObject& command) {
  if (!ReadList(command, "inputs", &state.inputs) || !ReadList(command, "maxima", &state.maxima) ||
      !ReadList(command, "minima", &state.minima) || !ReadList(command, "counters", &state.counters)) {
    return "inputs, maxima, minima and counters are lists of numbers";
  }
  // A member that is absent or not a number yields the fallback, which is the current value, so
  // that field stays unchanged.
  const auto number = [&](const char* name, double fallback) {
    const JsonValue* value = command.Find(name);
    return value != nullptr && value->IsNumber() ? value->Number() : fallback;
  };
  state.cjc = number("cjc", state.cjc);
  state.digital_inputs = static_cast<uint32_t>(number("di", state.digital_inputs));
  state.digital_outputs = static_cast<uint32_t>(number("do", state.digital_outputs));
  state.input_count = static_cast<uint32_t>(number("di_count", state.input_count));
  state.output_count = static_cast<uint32_t>(number("do_count", state.output_count));
  if (const char* layout = command.GetString("layout")) {
    const std::string text = layout;
    if (text != "inputs" && text != "outputs_high") return "layout is inputs or outputs_high";
    state.layout = text == "inputs" ? DigitalLayout::kInputs : DigitalLayout::kOutputsHigh;
  }
  if (const JsonValue* shifted = command.Find("shifted_io")) state.shifted_io = shifted->Bool();
  if (const JsonValue* single = command.Find("single_output")) state.single_output = single->Bool();
  return "";
}

// Numbers are written in decimal, unlike the hex of the replies: outputs 0x0F, counters 0 and 5
// and one setting give {"do":15,"counters":[0,5],"settings":1}.
std::string FamilyStateJson(const FamilyState& state) {
  std::ostringstream out;
  out << "{\"do\":" << state.digital_outputs << ",\"counters\":[";
  for (size_t i = 0; i < state.counters.size(); ++i) out << (i == 0 ? "" : ",") << state.counters[i];
  out << "],\"settings\":" << state.settings << "}";
  return out.str();
}

}  // namespace velmora::modsim
