// The client cycle: per connection a small state machine that opens, picks
// the next due request, sends it, waits for its reply or time-out, retries,
// judges, pauses and reconnects. One step per connection per cycle; every
// socket and serial operation underneath returns at once.
#include "modbus/modbus_client.h"

#include "foundation/date_time.h"
#include "foundation/elapsed_time.h"
#include "foundation/vmdb.h"
#include "modbus/modbus_config.h"
#include "modbus/modbus_identity.h"
#include "modbus/modbus_section.h"
#include "modbus/modbus_transport.h"

namespace velmora {
namespace {

namespace node_field = modbus_node;

constexpr uint16_t kTriggerPeriodic = 1;
constexpr uint16_t kTriggerOnChange = 3;
constexpr uint8_t kTriggerFinished = 255;
// A request node this long or shorter has no retry delay.
constexpr uint16_t kShortRequestNode = 26;

bool IsClient(const ModbusConnection* c) { return c != nullptr && c->node != 0 && (c->flags & kModbusSlaveMap) == 0; }

// One step of one connection.
class ConnectionStep {
 public:
  ConnectionStep(Vmdb* vmdb, ModbusConnection* c, uint32_t now)
      : vmdb_(vmdb), c_(c), t_(&c->transfer), now_(now) {
    ModbusNodeAt(vmdb, c->node, &node_);
  }

  void Run() {
    switch (t_->state) {
      case kModbusConnecting:
      case kModbusReconnecting:
        if (!PollConnect()) return;
        [[fallthrough]];
      case kModbusIdle:
        if (StartNext()) Send();
        return;
      case kModbusSending:
        Send();
        return;
      case kModbusWaiting:
        if (!Receive()) return;
        [[fallthrough]];
      case kModbusReplied:
        // Without a pause the next request may go out in the same step: one
        // round trip a cycle when the device answers within one.
        if (Replied() && StartNext()) Send();
        return;
      case kModbusConnectionError:
        Reconnect();
        return;
      case kModbusPausing:
        if (ElapsedMsFromTo(c_->pause_tick, now_) >= node_.U16(node_field::kPause)) t_->state = kModbusIdle;
        return;
      case kModbusReconnectWait:
        if (ElapsedMsFromTo(c_->reconnect_tick, now_) >= node_.U16(node_field::kReconnectDelay)) Reopen();
        return;
      default:  // no state of ours
        t_->state = kModbusConnectionError;
        t_->error = kModbusConnectionFailed;
        return;
    }
  }

  // Every request of the connection copies its state and error; an error
  // also finishes their triggers and stamps every unit's diagnostics.
  void HandStateOn() {
    for (uint32_t i = 0; i < c_->request_count; ++i) {
      ModbusRequest* r = Own(i);
      if (r == nullptr) continue;
      r->state = t_->state;
      r->error = t_->error;
      if (t_->error != 0) {
        r->no_data = 0;
        r->trigger_state = kTriggerFinished;
      }
    }
    if (t_->error == 0) return;
    uint32_t date = 0;
    uint32_t time = 0;
    CurrentDateTime(1, &date, &time, nullptr);
    for (uint32_t i = 0; i < c_->diagnostics_count; ++i) {
      auto* d = ModbusRecordAt<ModbusUnitDiagnostics>(vmdb_, c_->first_diagnostics, i);
      if (d == nullptr) break;
      d->last_error = t_->error;
      d->error_date = date;
      d->error_time = time;
    }
  }

 private:
  // Request `i` of the connection when it is one of its own: a client
  // request whose node names this connection.
  ModbusRequest* Own(uint32_t i, ModbusNode* node = nullptr) const {
    auto* r = ModbusRecordAt<ModbusRequest>(vmdb_, c_->first_request, i);
    ModbusNode own;
    ModbusNode* n = node != nullptr ? node : &own;
    if (r == nullptr || r->node == 0 || r->slave_area != 0 || !ModbusNodeAt(vmdb_, r->node, n) ||
        n->type != kModbusNodeRequest || n->U16(node_field::kRequestConnection) != c_->id) {
      return nullptr;
    }
    return r;
  }

  ModbusRequest* Current(ModbusNode* node) const {
    return c_->current_request < c_->request_count ? Own(c_->current_request, node) : nullptr;
  }

  uint16_t Unit(const ModbusNode& node) const { return node.U16(node_field::kUnitId) & 0xFF; }

  bool PollConnect() {
    // The reply time-out of the request to go out next bounds the connect.
    ModbusNode node;
    const ModbusRequest* next = Own(c_->current_request < c_->request_count ? c_->current_request : 0, &node);
    const uint16_t timeout = next != nullptr ? node.U16(node_field::kTimeout) : 0;
    ModbusPollConnect(c_, now_, timeout != 0 && timeout < kModbusMaxConnectMs ? timeout : kModbusMaxConnectMs);
    // A failed connect reaches the requests at the next step.
    if (t_->state != kModbusIdle) return false;
    HandStateOn();
    return true;
  }

  // State 0: the next due request goes out.
  bool StartNext() {
    ModbusNode node;
    ModbusRequest* r = ChooseNext(&node);
    if (r == nullptr || !BuildModbusRequest(vmdb_, t_, c_->serial != 0, Unit(node), r)) return false;
    t_->state = r->state = kModbusSending;
    return true;
  }

  ModbusRequest* ChooseNext(ModbusNode* node) {
    const uint16_t count = c_->request_count;
    if (count == 0) return nullptr;
    if (c_->current_request >= count) c_->current_request = 0;
    const uint16_t start = c_->current_request;
    do {
      ModbusRequest* r = Own(c_->current_request, node);
      if (r != nullptr && r->data != 0 && Due(r, *node)) return r;
      c_->current_request = static_cast<uint16_t>((c_->current_request + 1) % count);
    } while (c_->current_request != start);
    return nullptr;
  }

  bool Due(ModbusRequest* r, const ModbusNode& node) {
    const uint16_t mode = node.U16(node_field::kTrigger);
    const bool retry_delay = node.size > kShortRequestNode;
    const uint16_t delay = node.U16(node_field::kRetryDelay);
    if (mode == kTriggerOnChange && (r->error != 0 || r->retries != 0)) {
      if (!retry_delay) {
        r->pending = 1;
      } else if (ElapsedMsFromTo(r->sent_tick, now_) >= delay) {
        r->pending = 1;
        r->sent_tick = now_;
      }
    }
    const uint16_t interval = r->error != 0 && retry_delay ? delay : node.U16(node_field::kPeriod);
    if (r->pending == 0) return false;
    if (mode == kTriggerPeriodic && r->sent_tick != 0 && ElapsedMsFromTo(r->sent_tick, now_) < interval) return false;
    r->sent_tick = now_;
    if (mode != kTriggerPeriodic) r->pending = 0;
    return true;
  }

  // State 3; the reply is looked for from the next step on.
  void Send() {
    ModbusNode node;
    ModbusRequest* r = Current(&node);
    if (r == nullptr) {
      t_->state = kModbusIdle;
      return;
    }
    ModbusSend(c_);
    if (t_->state == kModbusConnectionError) {
      HandStateOn();
    } else if (t_->state == kModbusSent && c_->serial != 0 && Unit(node) == 0) {
      FinishBroadcast(r);
    } else if (t_->state == kModbusSent) {
      t_->done = t_->frame_length = 0;
      t_->sent_tick = now_;
      SetState(r, kModbusWaiting, 0);
    }
  }

  // State 5.
  bool Receive() {
    ModbusReceive(c_, now_);
    if (t_->state == kModbusConnectionError) {
      HandStateOn();
      return false;
    }
    return t_->state == kModbusReplied;
  }

  // State 6: a failed try is retried while tries remain; the last is judged.
  // True when the reply was judged and the connection is idle again.
  bool Replied() {
    ModbusNode node;
    ModbusRequest* r = Current(&node);
    if (r == nullptr) {
      SetState(nullptr, kModbusIdle, 0);
      return false;
    }
    if (t_->error != 0 && int{r->retries} < int{node.U16(node_field::kTries)} - 1) {
      if (r->trigger_state != 0) r->pending = 1;
      ++r->retries;
      SetState(r, kModbusIdle, 0);
      return false;
    }
    ParseModbusReply(vmdb_, t_, c_->serial != 0, Unit(node), r);
    Finished(r);
    const uint16_t pause = node_.U16(node_field::kPause);
    t_->error = 0;
    t_->state = pause != 0 ? kModbusPausing : kModbusIdle;
    if (pause != 0) c_->pause_tick = now_;
    return pause == 0;
  }

  // A unit-0 request on a serial line gets no reply: it is done once sent.
  void FinishBroadcast(ModbusRequest* r) {
    r->state = kModbusIdle;
    r->error = 0;
    ModbusCountUp(&r->good);
    CurrentDateTime(1, &r->date, &r->time_of_day, nullptr);
    Finished(r);
    SetState(nullptr, kModbusIdle, 0);
  }

  // After every finished exchange: the request's retries and trigger, its
  // unit's counts, and the turn passes to the next request.
  void Finished(ModbusRequest* r) {
    r->retries = 0;
    r->trigger_state = kTriggerFinished;
    r->no_data = 0;
    if (auto* d = EngineAs<ModbusUnitDiagnostics>(vmdb_, r->diagnostics)) {
      ++d->exchanges;
      if (r->error != 0) {
        ++d->failures;
        d->last_error = r->error;
        CurrentDateTime(1, &d->error_date, &d->error_time, nullptr);
      }
    }
    ++c_->current_request;
    const uint16_t next = c_->current_request < c_->request_count ? c_->current_request : 0;
    if (ModbusRequest* n = Own(next)) n->retries = 0;
  }

  // State 7: reconnect when the connection asks for it.
  void Reconnect() {
    if ((c_->flags & kModbusReconnect) != 0) {
      if (node_.U16(node_field::kReconnectDelay) > 1) {
        c_->reconnect_tick = now_;
        t_->state = kModbusReconnectWait;
      } else if (ModbusOpenConnection(vmdb_, c_) == kModbusConnecting) {
        t_->state = kModbusReconnecting;
      }
    }
    HandStateOn();
  }

  // State 9, once the delay has passed.
  void Reopen() {
    if (ModbusOpenConnection(vmdb_, c_) == kModbusConnecting) {
      t_->state = kModbusReconnecting;
    } else {
      c_->reconnect_tick = now_;
    }
    HandStateOn();
  }

  void SetState(ModbusRequest* r, uint16_t state, uint16_t error) {
    t_->state = state;
    t_->error = error;
    if (r != nullptr) r->state = state;
  }

  Vmdb* vmdb_;
  ModbusConnection* c_;
  ModbusTransfer* t_;
  uint32_t now_;
  ModbusNode node_;  // the connection's
};

template <class Visit>
void ForEachClient(Vmdb* vmdb, Visit visit) {
  const ModbusConfigHeader* config = GetModbusConfig(vmdb);
  if (config == nullptr) return;
  for (uint32_t i = 0; i < config->connection_count; ++i) {
    auto* c = ModbusRecordAt<ModbusConnection>(vmdb, config->first_connection, i);
    if (c == nullptr) return;
    if (IsClient(c)) visit(c);
  }
}

}  // namespace

int OpenModbusClients(Vmdb* vmdb) {
  ForEachClient(vmdb, [vmdb](ModbusConnection* c) {
    // A record that came back with the application's data names no socket
    // or port of this process.
    c->socket = kNoSocket;
    SerialInit(&c->port);
    c->serial_coding = 0;
    c->flags &= static_cast<uint16_t>(~kModbusOpenedUdp);
    ModbusResolvePeer(vmdb, c);
    ModbusOpenConnection(vmdb, c);
    ConnectionStep(vmdb, c, 0).HandStateOn();
  });
  SetModbusDeviceIdentity("", "", "", nullptr, 0);
  return 0;
}

void CloseModbusClients(Vmdb* vmdb) {
  ForEachClient(vmdb, [](ModbusConnection* c) { ModbusCloseConnection(c); });
  SetModbusDeviceIdentity("", "", "", nullptr, 0);
}

void ModbusMasterCycle(Vmdb* vmdb, uint32_t now) {
  ForEachClient(vmdb, [vmdb, now](ModbusConnection* c) { ConnectionStep(vmdb, c, now).Run(); });
}

}  // namespace velmora
