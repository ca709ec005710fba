/*
 * Builds the data of monitoring requests and takes the answers apart; it sends and receives
 * nothing itself. The builders lay out the bytes and the frame functions pass them to
 * ExtendedFrame with the request's type number. The parsers hold the length against what the
 * layout calls for and return nothing unless it fits exactly. Items of an information answer
 * differ in size by their code, so that parser asks AnswerSize where each one ends.
 */
#include "workbench_client/monitoring.h"

namespace wbclient {
namespace {

constexpr uint8_t kRawPrefix = 31;

// Writes the low `width` bytes, highest first: 0x1234 with width 2 gives 12 34, and width 0 writes
// nothing. The width must not exceed 8, since a shift by 64 is undefined.
void PutWide(Bytes& out, uint64_t value, uint8_t width) {
  for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// The size of one item's answer at p (left bytes remain), from its code.
std::optional<size_t> AnswerSize(uint8_t code, const uint8_t* p, size_t left) {
  // A size is given only when the remaining bytes hold it, so the caller can copy that many
  // without a check of its own.
  auto fixed = [&](size_t n) -> std::optional<size_t> {
    if (n > left) return std::nullopt;
    return n;
  };
  // A length byte at `at`, that many bytes behind it, then `tail` more.
  auto counted = [&](size_t at, size_t tail) -> std::optional<size_t> {
    if (at >= left) return std::nullopt;
    // For example counted(1, 1) with p[1] = 4 gives 1 + 1 + 4 + 1 = 7 bytes.
    return fixed(at + 1 + p[at] + tail);
  };
  switch (code) {
    case 0: return counted(0, 0);
    case 1: case 17: return counted(0, 1);
    case 2:
      if (left < 2) return std::nullopt;
      // Bit 3 of the leading word tells whether four more bytes follow it.
      return fixed((GetU16(p) & 0x0008) != 0 ? 6 : 2);
    case 3: case 4: case 5: case 6: case 7: case 29: return fixed(4);
    case 9: case 15: case 18: case 19: case 20: return fixed(2);
    case 10: case 21: return fixed(3);
    case 11: case 13: case 22: case 24: return fixed(5);
    case 12: case 23: return fixed(9);
    case 14: case 25: return counted(1, 1);
    case 16: return fixed(8);
    case 26: return fixed(32);
    case 27: return fixed(922);
    // Here and in case 34 the length byte is that of the name, at the place ParseDescription reads
    // it (10 or 12). A name of 5 letters makes 10 + 1 + 5 + 1 = 17 bytes.
    case 28: return counted(10, 1);
    case 30: return fixed(256);
    case 32:
      if (left < 8) return std::nullopt;
      // The word at 4 counts the bytes behind the 8-byte head: 20 there means 28 in all.
      return fixed(8 + GetU16(p + 4));
    case 33: return fixed(6);
    case 34: return counted(12, 1);
    // Without a size the next item cannot be found, so an unknown code makes the whole answer
    // fail.
    default: return std::nullopt;
  }
}

// One layout serves both directions of a subscription; width and the two limits go out only when
// subscribing. The count is a single byte, so the list must not exceed 255 items.
Bytes VariableItems(const std::vector<VariableItem>& items, bool raw, bool subscribe) {
  Bytes data{static_cast<uint8_t>(items.size())};
  for (const VariableItem& item : items) {
    data.push_back(item.type);
    PutU16(data, item.index);
    if (raw) PutU32(data, item.raw_offset.value_or(0));
    PutU16(data, item.client);
    if (!subscribe) continue;
    data.push_back(item.width);
    PutWide(data, item.upper, item.width);
    PutWide(data, item.lower, item.width);
  }
  return data;
}

}  // namespace

Bytes InfoQueryData(const std::vector<InfoItem>& items) {
  Bytes data{static_cast<uint8_t>(items.size())};
  for (const InfoItem& item : items) {
    if (item.raw_offset) {
      data.push_back(kRawPrefix);
      data.push_back(item.code);
      PutU32(data, *item.raw_offset);
    } else {
      data.push_back(item.code);
      PutU16(data, item.index);
    }
  }
  return data;
}

Bytes InfoQueryFrame(uint8_t id, const std::vector<InfoItem>& items) {
  return ExtendedFrame(id, 2, InfoQueryData(items));
}

std::optional<std::vector<InfoAnswer>> ParseInfoAnswers(const Bytes& data) {
  if (data.empty()) return std::nullopt;
  std::vector<InfoAnswer> answers;
  size_t at = 1;
  for (int i = 0; i < data[0]; ++i) {
    // `at` never passes the end, because every step forward was checked against the bytes left;
    // the unsigned subtraction therefore cannot wrap.
    if (data.size() - at < 3) return std::nullopt;
    InfoAnswer answer;
    answer.code = data[at];
    answer.index = GetU16(data.data() + at + 1);
    at += 3;
    const auto size = AnswerSize(answer.code, data.data() + at, data.size() - at);
    if (!size) return std::nullopt;
    answer.data.assign(data.begin() + static_cast<long>(at), data.begin() + static_cast<long>(at + *size));
    at += *size;
    answers.push_back(std::move(answer));
  }
  // Bytes left over also make the answer fail. A lone count byte of 0 is valid and gives an empty
  // list.
  if (at != data.size()) return std::nullopt;
  return answers;
}

std::optional<RecorderSettings> ParseRecorderSettings(const Bytes& data) {
  // The first word counts the bytes behind itself, 32 - 2 = 30; the samples below follow the same
  // rule with 922 - 2 = 920.
  if (data.size() != 32 || GetU16(data.data()) != 30) return std::nullopt;
  const uint8_t* p = data.data();
  RecorderSettings s;
  s.flags = GetU16(p + 2);
  s.period = GetU32(p + 4);
  s.start_delay = GetU16(p + 8);
  s.stop_delay = GetU16(p + 10);
  s.start_trigger = GetU16(p + 12);
  s.stop_trigger = GetU16(p + 14);
  for (int k = 0; k < 8; ++k) s.signals.push_back(GetU16(p + 16 + 2 * k));
  return s;
}

std::optional<RecorderSamples> ParseRecorderSamples(const Bytes& data) {
  if (data.size() != 922 || GetU16(data.data()) != 920) return std::nullopt;
  const uint8_t* p = data.data();
  RecorderSamples s;
  // The high half comes first. It is widened before the shift, as a 32-bit value cannot be shifted
  // by 32: halves 1 and 5 give 4294967301.
  s.count = static_cast<uint64_t>(GetU32(p + 2)) << 32 | GetU32(p + 6);
  s.flags = GetU16(p + 10);
  s.fill = GetU16(p + 12);
  s.date = GetU32(p + 14);
  s.time_of_day = GetU32(p + 18);
  s.samples.assign(data.begin() + 22, data.end());
  return s;
}

std::optional<VariableDescription> ParseDescription(const Bytes& data, bool long_form) {
  // The long form has a 4-byte type_text where the short one has 2, which moves the flags from 8
  // to 10 and the name's length byte from 10 to 12.
  const size_t name_at = long_form ? 12 : 10;
  // The first test makes sure the length byte exists before the second reads it. The 2 stands for
  // that byte and the one behind the name, whose value is not looked at.
  if (data.size() < name_at + 2 || data.size() != name_at + 2 + data[name_at]) return std::nullopt;
  const uint8_t* p = data.data();
  VariableDescription d;
  d.type = GetU16(p);
  d.index = GetU16(p + 2);
  d.string_length = GetU16(p + 4);
  d.type_text = long_form ? GetU32(p + 6) : GetU16(p + 6);
  d.flags = GetU16(p + name_at - 2);
  d.name.assign(reinterpret_cast<const char*>(p + name_at + 1), data[name_at]);
  return d;
}

Bytes QueueWordsFrame(uint8_t id, const std::vector<uint16_t>& words) {
  Bytes data;
  for (uint16_t word : words) PutU16(data, word);
  return ExtendedFrame(id, 3, data);
}

Bytes SubscribeFrame(uint8_t id, const std::vector<VariableItem>& items, bool raw) {
  return ExtendedFrame(id, raw ? 6 : 4, VariableItems(items, raw, true));
}

Bytes UnsubscribeFrame(uint8_t id, const std::vector<VariableItem>& items, bool raw) {
  return ExtendedFrame(id, raw ? 7 : 5, VariableItems(items, raw, false));
}

std::optional<std::vector<SubscribeAnswer>> ParseSubscribeAnswers(const Bytes& data, bool raw) {
  // The head is type and index (3 bytes), with the 4-byte offset behind them when raw. Each answer
  // adds a result byte, so two raw ones take 1 + 2 * 8 = 17 bytes.
  const size_t head = raw ? 7 : 3;
  if (data.empty() || data.size() != 1 + data[0] * (head + 1)) return std::nullopt;
  std::vector<SubscribeAnswer> answers;
  for (size_t at = 1; at < data.size(); at += head + 1) {
    answers.push_back({Bytes(data.begin() + static_cast<long>(at), data.begin() + static_cast<long>(at + head)),
                       data[at + head]});
  }
  return answers;
}

Bytes DescribePathFrame(uint8_t id, const std::string& path) {
  Bytes data(path.begin(), path.end());
  // The path ends with a zero byte, so an empty path still sends one byte.
  data.push_back(0);
  return ExtendedFrame(id, 9, data);
}

std::optional<PathDescription> ParsePathDescription(const Bytes& data) {
  if (data.size() != 12) return std::nullopt;
  const uint8_t* p = data.data();
  return PathDescription{p[0], p[1], GetU16(p + 2), GetU32(p + 4), GetU32(p + 8)};
}

}  // namespace wbclient
