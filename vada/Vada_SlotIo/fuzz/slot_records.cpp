// Fuzz target of the configuration payloads as the open walk reads them from
// a downloaded image: any bytes as a ModuleConfig and as a ChannelConfig, the
// record ending where the input ends. Reads must stay inside the record.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "slot_records.h"

using velmora::vada::CardNode;
using velmora::vada::ChannelNode;
using velmora::vada::Payload;

volatile size_t slot_records_sink;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0xFFFF) return 0;
  // An exactly-sized copy, so that AddressSanitizer sees a read past the record.
  std::vector<uint8_t> record(data, data + size);
  const Payload payload{record.data(), static_cast<uint32_t>(size)};
  CardNode card;
  std::memset(&card, 0, sizeof card);
  velmora::vada::ReadCardConfig(&card, payload);
  ChannelNode channel;
  std::memset(&channel, 0, sizeof channel);
  velmora::vada::ReadChannelConfig(&channel, payload);
  const auto parameters = velmora::vada::ChannelParameters(&channel);
  size_t sum = velmora::vada::FieldText(card.series).size() + velmora::vada::FieldText(card.version).size();
  for (const char c : parameters) sum += static_cast<unsigned char>(c);
  slot_records_sink = sum + card.module_id;
  return 0;
}
