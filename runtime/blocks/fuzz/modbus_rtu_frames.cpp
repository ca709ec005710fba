// The RTU slave blocks' frame cutter on arbitrary byte streams arriving in
// arbitrary pieces, with a silence on the line after any of them, for an
// arbitrary unit id, with a server that answers with replies of any length
// it may give; and the line's frame-ending silence from an arbitrary
// settings text. Checked: the buffer never holds more than its 256 bytes,
// the examination never runs past what is held, a silence leaves nothing
// held, a reply waiting to be sent fits the send buffer and ends in its CRC,
// a request is only served for unit 0 or the block's own, and the silence
// lasts at least three ticks.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "blocks/modbus_rtu_frames.h"
#include "foundation/string_bytes.h"

namespace {

class Server final : public velmora::RtuRequestServer {
 public:
  Server(uint8_t unit, uint16_t reply_length) : unit_(unit), reply_length_(reply_length) {}
  uint16_t Serve(const uint8_t* request, uint16_t length, uint8_t* reply) override {
    if (length < 2 || (request[0] != 0 && request[0] != unit_)) std::abort();
    const uint16_t n = reply_length_ > velmora::kRtuBufferSize - 2 ? 0 : reply_length_;
    for (uint16_t i = 0; i < n; ++i) reply[i] = request[i % length];
    return n;
  }

 private:
  uint8_t unit_;
  uint16_t reply_length_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string settings = in.ConsumeRandomLengthString(40);
  if (velmora::RtuSilenceMs(settings.c_str()) < 3) std::abort();
  const auto unit = in.ConsumeIntegral<uint8_t>();
  Server server(unit, in.ConsumeIntegralInRange<uint16_t>(0, 300));
  static velmora::RtuSlaveInstance s;
  std::memset(&s, 0, sizeof s);
  while (in.remaining_bytes() > 0) {
    const auto piece = in.ConsumeIntegralInRange<uint16_t>(1, velmora::kRtuBufferSize);
    const bool silence_after = in.ConsumeBool();
    const uint16_t room = static_cast<uint16_t>(velmora::kRtuBufferSize - s.held);
    const std::vector<uint8_t> bytes = in.ConsumeBytes<uint8_t>(piece < room ? piece : room);
    if (!bytes.empty()) std::memcpy(s.receive + s.held, bytes.data(), bytes.size());
    s.held = static_cast<uint16_t>(s.held + bytes.size());
    s.sending = 0;  // as if the last reply went out
    velmora::CutRtuFrames(s, unit, server);
    if (s.held > velmora::kRtuBufferSize || s.examined > s.held) std::abort();
    if (s.sending != 0) {
      if (s.sending > velmora::kRtuBufferSize || s.sending < 3) std::abort();
      const uint16_t crc = velmora::BytesCrc16(s.send, static_cast<uint16_t>(s.sending - 2));
      if (s.send[s.sending - 2] != static_cast<uint8_t>(crc) || s.send[s.sending - 1] != static_cast<uint8_t>(crc >> 8)) {
        std::abort();
      }
    }
    if (silence_after && s.sending == 0) {
      velmora::EndRtuFrameAtSilence(s);
      if (s.held != 0 || s.examined != 0) std::abort();
    }
    if (bytes.empty()) break;
  }
  return 0;
}
