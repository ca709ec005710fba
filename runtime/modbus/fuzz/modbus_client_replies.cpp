// Fuzz target: arbitrary bytes arriving as the reply to a client request, in
// the chunks the input chooses, through the receiver of each transport (the
// MBAP, RTU and ASCII streams with the hex decoder, and datagrams from the
// peer or a stranger), then the judge into a data area of exactly the
// request's data size. The transfer and the data area are heap blocks of
// exactly their size, so a write past either is caught.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "modbus/modbus_framing.h"
#include "modbus/modbus_transport.h"

namespace velmora {
namespace {

class InputSource : public ModbusByteSource {
 public:
  InputSource(const uint8_t* data, size_t size, size_t chunk) : data_(data), size_(size), chunk_(chunk) {}
  uint16_t Read(uint8_t* into, uint16_t room, bool* broken) override {
    // The link is lost when the input ends with an odd chunk size.
    if (at_ >= size_) {
      *broken = chunk_ % 7 == 3;
      return 0;
    }
    const size_t n = std::min({size_t{room}, chunk_, size_ - at_});
    std::memcpy(into, data_ + at_, n);
    at_ += n;
    return static_cast<uint16_t>(n);
  }
  bool empty() const { return at_ >= size_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t chunk_;
  size_t at_ = 0;
};

}  // namespace
}  // namespace velmora

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velmora;
  if (size < 5) return 0;
  const uint8_t form = data[0] % 5;  // MBAP, RTU, ASCII streams; MBAP and RTU datagrams
  const uint8_t function = data[1];
  const size_t data_size = data[2];
  const size_t chunk = data[3] % 64 + 1;
  const uint8_t unit = data[4];
  data += 5;
  size -= 5;

  auto transfer = std::make_unique<ModbusTransfer>();
  transfer->transaction = static_cast<uint16_t>(1 + function % 3);
  uint32_t coding = form == 2 ? kModbusCodingAscii : 0;
  bool complete = false;
  if (form < 3) {
    const ModbusWireForm wire = form == 0 ? ModbusWireForm::kMbap : form == 1 ? ModbusWireForm::kRtu
                                                                                : ModbusWireForm::kAscii;
    InputSource source(data, size, chunk);
    for (int i = 0; i < 10000 && !complete; ++i) {
      const ModbusReceiveResult result = ModbusReceiveStream(transfer.get(), wire, &coding, source);
      complete = result == ModbusReceiveResult::kComplete;
      if (result == ModbusReceiveResult::kBroken || (result == ModbusReceiveResult::kPending && source.empty())) break;
    }
  } else {
    // Datagrams of `chunk` bytes each, every third from a stranger.
    const SocketAddress peer{2, 0x0201, 0x0100007F, {}};
    SocketAddress stranger = peer;
    stranger.port = 0x0301;
    for (size_t at = 0, n = 0; at < size && !complete; at += chunk, ++n) {
      const size_t length = std::min(chunk, size - at);
      std::vector<uint8_t> datagram(data + at, data + at + length);
      complete = ModbusAcceptDatagram(transfer.get(), form == 3, peer, n % 3 == 2 ? stranger : peer,
                                      datagram.data(), static_cast<uint16_t>(datagram.size()));
    }
  }
  if (transfer->done > kModbusFrameBufferSize) __builtin_trap();
  if (!complete) return 0;
  const ModbusWireForm judged = form == 0 || form == 3 ? ModbusWireForm::kMbap
                                : form == 2            ? ModbusWireForm::kAscii
                                                       : ModbusWireForm::kRtu;
  std::unique_ptr<uint8_t[]> area(data_size != 0 ? new uint8_t[data_size] : nullptr);
  const ModbusReplyVerdict verdict =
      JudgeModbusReply(transfer->frame, transfer->done, judged, unit, function, area.get(), data_size);
  if (verdict.error == 0 && (transfer->done < 2)) __builtin_trap();  // a good reply has a unit id and a function
  return 0;
}
