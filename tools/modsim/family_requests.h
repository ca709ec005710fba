#pragma once
// The channel-group requests of the simulated modules, for every family: the
// analog readings (all values, maxima and minima, the cold junction) in the
// module's data format, the counters and the digital inputs and outputs, and
// an acknowledgement for every setting request (ranges, alarms, coefficients,
// temperatures, offsets, presets, masks, writes, display). What a module
// holds is set with the control op "values" (README.md).
#include <cstdint>
#include <string>
#include <vector>

#include "common/json_value.h"

namespace velmora::modsim {

// How a digital module lays out its "@AA" reply (the layout is the module's
// own, the host's requests do not fix it).
enum class DigitalLayout : uint8_t {
  kInputs,       // the input bits alone
  kOutputsHigh,  // the output bits above the input bits
};

struct FamilyState {
  std::vector<double> inputs;   // analog readings: REAL, or the code in data format 2
  std::vector<double> maxima;
  std::vector<double> minima;
  double cjc = 0.0;             // the cold-junction temperature
  std::vector<uint32_t> counters;
  uint32_t digital_inputs = 0;
  uint32_t digital_outputs = 0;  // as last written, or set
  uint32_t input_count = 8;      // bits of the digital reply
  uint32_t output_count = 0;
  DigitalLayout layout = DigitalLayout::kInputs;
  bool shifted_io = false;       // "@AADI" with one character more before the fields
  bool single_output = false;    // "#AA" value without a channel digit
  uint32_t settings = 0;         // acknowledged setting requests
};

// The reply text (without checksum and CR) to a channel-group request, or
// false when the request is none of them. `ff` is the module's format byte
// (bits 0-1 the data format).
bool AnswerFamilyRequest(FamilyState& state, uint8_t ff, char lead, const std::string& body,
                         const std::string& reply_address, std::string* reply);

// The "values" op: the members given replace what the module holds. An
// error text, or empty.
std::string SetFamilyValues(FamilyState& state, const vada::JsonObject& command);

// {"inputs":[...],...} of the "values" state, for the "family" op.
std::string FamilyStateJson(const FamilyState& state);

}  // namespace velmora::modsim
