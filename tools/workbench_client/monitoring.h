#pragma once
// The monitoring requests as a workbench writes and reads them: the
// information query (extended type 2) with its item answers taken apart,
// queued instruction words (3), variable subscriptions (4 to 7) and the
// description of a variable by its path (9).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "workbench_client/wire.h"

namespace wbclient {

// An item of the query: a code and an index, or a code and an offset into
// the raw data area (sent behind the prefix byte 31).
struct InfoItem {
  InfoItem(uint8_t code = 0, uint16_t index = 0) : code(code), index(index) {}
  // A raw-area item; its index travels as nothing.
  InfoItem(uint8_t code, uint16_t index, uint32_t raw_offset) : code(code), index(index), raw_offset(raw_offset) {}
  uint8_t code;
  uint16_t index;
  std::optional<uint32_t> raw_offset;
};

// The request data alone (count byte and items), and the whole frame.
Bytes InfoQueryData(const std::vector<InfoItem>& items);
Bytes InfoQueryFrame(uint8_t id, const std::vector<InfoItem>& items);

// One answered item: the header's code and index and the answer behind it.
struct InfoAnswer {
  uint8_t code = 0;
  uint16_t index = 0;
  Bytes data;
};

// Splits answer data into its items by the size each code's answer tells;
// nothing when the count or a size does not match the bytes.
std::optional<std::vector<InfoAnswer>> ParseInfoAnswers(const Bytes& data);

// The recorder's exports (items 26 and 27).
struct RecorderSettings {
  uint16_t flags = 0;
  uint32_t period = 0;
  uint16_t start_delay = 0, stop_delay = 0, start_trigger = 0, stop_trigger = 0;
  std::vector<uint16_t> signals;  // all eight
};
std::optional<RecorderSettings> ParseRecorderSettings(const Bytes& data);

struct RecorderSamples {
  uint64_t count = 0;
  uint16_t flags = 0;
  uint16_t fill = 0;
  uint32_t date = 0;
  uint32_t time_of_day = 0;
  Bytes samples;  // 900
};
std::optional<RecorderSamples> ParseRecorderSamples(const Bytes& data);

// A variable description (items 28 and 34).
struct VariableDescription {
  uint16_t type = 0;
  uint16_t index = 0;          // or the high half of the raw offset
  uint16_t string_length = 0;  // or its low half
  uint32_t type_text = 0;      // element count, or the type-text offset
  uint16_t flags = 0;
  std::string name;
};
std::optional<VariableDescription> ParseDescription(const Bytes& data, bool long_form);

// Type 3: the words are sent high byte first.
Bytes QueueWordsFrame(uint8_t id, const std::vector<uint16_t>& words);

// Types 4 to 7. Hystereses are `width` bytes each, high byte first.
struct VariableItem {
  uint8_t type = 0;
  uint16_t index = 0;
  uint16_t client = 1;
  std::optional<uint32_t> raw_offset;  // types 6 and 7
  uint8_t width = 0;
  uint64_t upper = 0, lower = 0;
};
Bytes SubscribeFrame(uint8_t id, const std::vector<VariableItem>& items, bool raw = false);
Bytes UnsubscribeFrame(uint8_t id, const std::vector<VariableItem>& items, bool raw = false);

// Answers of types 4 and 6: the item's first bytes as sent and its result
// (0 subscribed, 1 refused).
struct SubscribeAnswer {
  Bytes head;
  uint8_t result = 0;
};
std::optional<std::vector<SubscribeAnswer>> ParseSubscribeAnswers(const Bytes& data, bool raw = false);

// Type 9.
Bytes DescribePathFrame(uint8_t id, const std::string& path);
struct PathDescription {
  uint8_t type = 0;
  uint8_t width = 0;  // STRING maximum length or element width
  uint16_t index = 0;
  uint32_t raw_offset = 0;
  uint32_t stamp = 0;
};
std::optional<PathDescription> ParsePathDescription(const Bytes& data);

}  // namespace wbclient
