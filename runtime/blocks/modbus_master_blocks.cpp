// MBMASTERTCP and MBMASTERRTU: Modbus requests under the application's own
// control. Connect opens the link, a rising edge of send sends one request
// built from the inputs, and the reply lands in the application's array.
// Nothing waits: a request takes at least two executions, and a reply that
// has not come within the time-out input ends the request with error 128.
// Outputs are written whatever the lock bits.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "blocks/block_args.h"
#include "blocks/block_families.h"
#include "blocks/modbus_master_frames.h"
#include "foundation/byte_order.h"
#include "foundation/serial_port.h"
#include "foundation/sockets.h"
#include "foundation/string_bytes.h"
#include "foundation/vmdb.h"

namespace velmora {
namespace {

enum MasterState : uint8_t {
  kNotConnected = 0,
  kConnecting = 1,
  kReady = 2,
  kSending = 3,
  kWaiting = 4,
};

constexpr uint16_t kMbapSize = 6;
constexpr uint16_t kDrainPiece = 256;

struct MasterInstance {
  uint32_t send_tick;
  uint16_t transaction;
  uint16_t frame_length;  // to send, then expected
  uint16_t bytes_done;
  uint16_t read_quantity;
  uint8_t state;
  uint8_t error;
  uint8_t done;
  uint8_t previous_connect;
  uint8_t previous_send;
  uint8_t frame[kMasterFrameSize];
  uint8_t unused;
  Socket socket;    // MBMASTERTCP
  SerialPort port;  // MBMASTERRTU
};
static_assert(offsetof(MasterInstance, frame) == 17);
static_assert(offsetof(MasterInstance, socket) == 280);
static_assert(offsetof(MasterInstance, port) == 284);
static_assert(sizeof(MasterInstance) == 332);

// Where the two blocks' parameters differ.
struct MasterLayout {
  bool rtu;
  int connected;  // outputs
  int done;
  int error;
};
constexpr MasterLayout kTcpLayout{false, 14, 15, 16};
constexpr MasterLayout kRtuLayout{true, 13, 14, 15};
constexpr int kHostParam = 12;  // TCP: the host; RTU: the serial settings
constexpr int kPortParam = 13;

class MasterBlock {
 public:
  MasterBlock(BlockCall& c, const MasterLayout& layout)
      : c_(c), p_(c.params), m_(c.Instance<MasterInstance>()), layout_(layout) {}

  void Execute() {
    const bool connect = p_.Bool(1);
    const bool send = p_.Bool(2);
    if (!connect && m_.state != kNotConnected) {
      CloseLink();
      m_.error = kMasterOk;
    }
    switch (m_.state) {
      case kNotConnected:
        m_.done = 0;
        if (connect && m_.previous_connect == 0) Open();
        break;
      case kConnecting:
        m_.done = 0;
        PollConnect();
        break;
      case kReady:
        if (send && m_.previous_send == 0) StartRequest();
        break;
      case kSending:
        SendRest();
        break;
      case kWaiting:
        Wait();
        break;
      default:  // a damaged instance: start over
        CloseLink();
        break;
    }
    m_.previous_connect = connect ? 1 : 0;
    m_.previous_send = send ? 1 : 0;
    p_.SetBool(layout_.connected, m_.state == kReady || m_.state == kSending || m_.state == kWaiting);
    p_.SetBool(layout_.done, m_.done != 0 && m_.error == kMasterOk);
    p_.SetDint(layout_.error, m_.error);
  }

 private:
  MasterArray Array() const {
    const uint16_t type = ArgConstant(c_, 0);
    return MasterArray{type, TypedArrayArg(c_, 9, type)};
  }

  void CloseLink() {
    if (layout_.rtu) {
      SerialClose(&m_.port);
    } else {
      if (m_.socket != kNoSocket) SocketClose(m_.socket);
      m_.socket = kNoSocket;
    }
    m_.state = kNotConnected;
  }
  void Fail() {
    CloseLink();
    m_.error = kMasterLinkFailed;
  }
  void Finish(uint8_t error) {
    m_.error = error;
    m_.done = 1;
    m_.state = kReady;
  }

  void Open() {
    m_.error = kMasterOk;
    const ArgText settings(c_, kHostParam);
    if (layout_.rtu) {
      if (SerialOpen(&m_.port, settings.c_str()) != 0) {
        m_.state = kReady;
      } else {
        m_.error = kMasterLinkFailed;
      }
      return;
    }
    uint8_t pending = 0;
    if (TcpConnect(settings.c_str(), static_cast<uint16_t>(p_.Dint(kPortParam)), &m_.socket, &pending) != 0) {
      m_.socket = kNoSocket;
      m_.error = kMasterLinkFailed;
      return;
    }
    m_.state = pending != 0 ? kConnecting : kReady;
  }

  void PollConnect() {
    uint8_t failed = 0;
    if (TcpConnectPoll(m_.socket, &failed) == 0) {
      m_.state = kReady;
    } else if (failed != 0) {
      Fail();
    }
  }

  void StartRequest() {
    m_.done = 0;
    const MasterRequest request{p_.Dint(3), p_.Dint(4), p_.Dint(5), p_.Dint(6), p_.Dint(7), p_.Dint(8)};
    const MasterArray array = Array();
    const uint8_t error = CheckMasterRequest(request, array);
    m_.error = error;
    if (error != kMasterOk) return;
    uint16_t length = 0;
    if (layout_.rtu) {
      length = BuildMasterPdu(request, array, m_.frame);
      const uint16_t crc = BytesCrc16(m_.frame, length);
      m_.frame[length++] = static_cast<uint8_t>(crc);
      m_.frame[length++] = static_cast<uint8_t>(crc >> 8);
    } else {
      const uint16_t pdu = BuildMasterPdu(request, array, m_.frame + kMbapSize);
      m_.transaction = NextMasterTransaction(m_.transaction);
      StoreBe16(m_.frame, m_.transaction);
      StoreBe16(m_.frame + 2, 0);
      StoreBe16(m_.frame + 4, pdu);
      length = static_cast<uint16_t>(kMbapSize + pdu);
    }
    m_.read_quantity = static_cast<uint16_t>(request.read_quantity);
    m_.frame_length = length;
    m_.bytes_done = 0;
    SendRest();
  }

  void SendRest() {
    const uint16_t left = static_cast<uint16_t>(m_.frame_length - m_.bytes_done);
    uint16_t sent = 0;
    if (layout_.rtu) {
      sent = SerialWrite(&m_.port, left, m_.frame + m_.bytes_done);
    } else {
      uint8_t broken = 0;
      sent = TcpSend(m_.socket, left, m_.frame + m_.bytes_done, &broken);
      if (broken != 0) return Fail();
    }
    m_.bytes_done = static_cast<uint16_t>(m_.bytes_done + sent);
    if (m_.bytes_done < m_.frame_length) {
      m_.state = kSending;
      return;
    }
    if (layout_.rtu) {
      // What waited on the line before the request is no reply to it.
      uint8_t discard[kDrainPiece];
      while (SerialRead(&m_.port, sizeof discard, discard) != 0) {
      }
      if (m_.frame[0] == 0) return Finish(kMasterOk);  // a broadcast has no reply
    }
    m_.bytes_done = 0;
    m_.frame_length = 0;
    m_.send_tick = c_.Now();
    m_.state = kWaiting;
  }

  void Wait() {
    if (p_.Time(11) < ElapsedMsFromTo(m_.send_tick, c_.Now())) return Finish(kMasterTimedOut);
    if (layout_.rtu) {
      ReceiveRtu();
    } else {
      ReceiveTcp();
    }
  }

  // Up to `wanted` more bytes into the frame; false when the link broke.
  bool Take(uint16_t wanted) {
    uint16_t got = 0;
    if (layout_.rtu) {
      got = SerialRead(&m_.port, wanted, m_.frame + m_.bytes_done);
    } else {
      uint8_t broken = 0;
      got = TcpReceive(m_.socket, wanted, m_.frame + m_.bytes_done, &broken);
      if (broken != 0) return false;
    }
    m_.bytes_done = static_cast<uint16_t>(m_.bytes_done + got);
    return true;
  }

  void ReceiveTcp() {
    for (;;) {  // each pass either returns or takes bytes
      const uint16_t target = m_.frame_length == 0 ? kMbapSize : m_.frame_length;
      if (!Take(static_cast<uint16_t>(target - m_.bytes_done))) return Fail();
      if (m_.bytes_done < target) return;
      if (m_.frame_length == 0) {
        // The length field decides how much is stored: it must fit the
        // frame buffer and hold at least a unit id and a function code.
        const uint16_t length = LoadBe16(m_.frame + 4);
        if (length < 2 || length > kMasterFrameSize - kMbapSize) return Fail();
        m_.frame_length = static_cast<uint16_t>(kMbapSize + length);
        continue;
      }
      if (LoadBe16(m_.frame) == m_.transaction) {
        return Finish(JudgeMasterReply(m_.frame + kMbapSize, static_cast<uint16_t>(m_.frame_length - kMbapSize),
                                       false, m_.read_quantity, Array()));
      }
      m_.bytes_done = 0;  // another request's reply: thrown away
      m_.frame_length = 0;
    }
  }

  void ReceiveRtu() {
    if (m_.frame_length == 0) {
      Take(static_cast<uint16_t>(3 - m_.bytes_done));
      if (m_.bytes_done < 3) return;
      m_.frame_length = MasterRtuReplyLength(m_.frame[1], m_.frame[2]);
      if (m_.frame_length == 0) return Finish(kMasterUnexpectedFunction);
    }
    Take(static_cast<uint16_t>(m_.frame_length - m_.bytes_done));
    if (m_.bytes_done < m_.frame_length) return;
    Finish(JudgeMasterReply(m_.frame, m_.frame_length, true, m_.read_quantity, Array()));
  }

  BlockCall& c_;
  const BlockParams& p_;
  MasterInstance& m_;
  const MasterLayout& layout_;
};

void MbMasterTcp(BlockCall& c) { MasterBlock(c, kTcpLayout).Execute(); }
void MbMasterRtu(BlockCall& c) { MasterBlock(c, kRtuLayout).Execute(); }

void InitTcp(BlockCall& c) {
  MasterInstance& m = c.Instance<MasterInstance>();
  m.socket = kNoSocket;
  m.state = kNotConnected;
}

void InitRtu(BlockCall& c) {
  MasterInstance& m = c.Instance<MasterInstance>();
  SerialInit(&m.port);
  m.state = kNotConnected;
}

// Outside an online change the link is closed first (a number kept from
// "j8.hot" resolves to nothing, so nothing of this process is closed) and
// the block starts unconnected.
void RestartTcp(BlockCall& c) {
  if ((c.Options() & kOptionOnlineChange) != 0) return;
  MasterInstance& m = c.Instance<MasterInstance>();
  if (m.socket != kNoSocket) SocketClose(m.socket);
  InitTcp(c);
}

// Command 8 carries no parameters, so the settings are not at hand: a port
// that was connected is opened again at the next execution, as a rising
// edge of connect would.
void RestartRtu(BlockCall& c) {
  if ((c.Options() & kOptionOnlineChange) != 0) return;
  MasterInstance& m = c.Instance<MasterInstance>();
  SerialClose(&m.port);
  const bool reopen = m.state != kNotConnected;
  InitRtu(c);
  if (reopen) m.previous_connect = 0;
}

int MasterOther(uint16_t command, Vmdb*, void*, void* instance, const uint16_t*) {
  if (command != kBlockInstanceExit || instance == nullptr) return 0;
  auto& m = *static_cast<MasterInstance*>(instance);
  if (m.socket != kNoSocket && m.socket != 0) SocketClose(m.socket);
  m.socket = kNoSocket;
  SerialClose(&m.port);
  m.state = kNotConnected;
  return 0;
}

constexpr BlockDef kBlocks[] = {
    {.name = "MBMASTERTCP", .class_code = 50, .instance_bytes = 332, .generic = true, .execute = MbMasterTcp,
     .instance_init = InitTcp, .hot_restart = RestartTcp, .outputs = OutputRule::kAlways, .other = MasterOther},
    {.name = "MBMASTERRTU", .class_code = 51, .instance_bytes = 332, .generic = true, .execute = MbMasterRtu,
     .instance_init = InitRtu, .hot_restart = RestartRtu, .outputs = OutputRule::kAlways, .other = MasterOther},
};

}  // namespace

BlockFamily ModbusMasterBlocks() { return kBlocks; }

}  // namespace velmora
