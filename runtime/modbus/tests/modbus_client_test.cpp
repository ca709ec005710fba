// The client cycle on a clock the test drives, against devices the test
// plays: when requests go out, retries and time-outs, broadcasts, pauses,
// connection errors and reconnects, triggers through the data exchange.
#include <gtest/gtest.h>

#include "foundation/type_code.h"
#include "foundation/typed_access.h"
#include "foundation/vmdb.h"
#include "modbus/modbus_client.h"
#include "modbus_client_rig.h"

namespace velmora {
namespace {

using tools::ModbusMappingDesc;
using tools::ModbusRequestDesc;
using tools::ModbusSectionWriter;

constexpr int kCom = 14;
const Bytes kRead10 = Hex("11 03 00 00 00 0A");  // unit id and PDU of the requests below

ModbusRequestDesc Read10(uint16_t trigger, uint16_t period = 1000) {
  ModbusRequestDesc r;
  r.id = 1;
  r.connection = 1;
  r.unit = 17;
  r.trigger = trigger;
  r.period = period;
  r.quantity = 10;
  r.data_size = 20;
  r.timeout = 100;
  return r;
}

class ClientCycle : public ::testing::Test {
 protected:
  void TearDown() override {
    if (db_ != nullptr) CloseModbusClients(db_->vmdb());
  }

  void Start(const ModbusSectionWriter& m) {
    db_ = std::make_unique<ModbusVmdb>(ClientImage(m));
    ASSERT_EQ(db_->result(), 0);
    OpenModbusClients(db_->vmdb());
    c_ = db_->Connection(0);
    r_ = db_->Request(0);
  }
  // A TCP connection with the given request, connected at tick 1000.
  void StartTcp(const ModbusRequestDesc& request, uint16_t flags = 0, uint16_t pause = 0, uint16_t delay = 0) {
    ModbusSectionWriter m;
    m.Connection(1, device_.port(), "127.0.0.1", flags, pause, delay).Diagnostics(1, 17).Request(request);
    Start(m);
    ASSERT_TRUE(device_.Accept());
    ASSERT_TRUE(StepUntil(1000, [&] { return c_->transfer.state != kModbusConnecting; }));
  }

  void Step(uint32_t now) { ModbusMasterCycle(db_->vmdb(), now); }
  // Steps at one frozen tick until the condition holds.
  bool StepUntil(uint32_t now, const std::function<bool()>& done) {
    return WaitUntil([&] {
      Step(now);
      return done();
    });
  }
  uint16_t State() const { return c_->transfer.state; }
  // The device takes one request (MBAP header and the unit id and PDU).
  std::string DeviceTakes() {
    const Bytes got = device_.Read(12);
    transaction_ = got.size() >= 2 ? static_cast<uint16_t>(got[0] << 8 | got[1]) : 0;
    return got.size() == 12 ? HexOf(got.data() + 6, 6) : "nothing";
  }
  void DeviceAnswers(const Bytes& pdu) {
    Bytes reply = {static_cast<uint8_t>(transaction_ >> 8), static_cast<uint8_t>(transaction_), 0, 0, 0,
                   static_cast<uint8_t>(pdu.size() + 1), 17};
    reply.insert(reply.end(), pdu.begin(), pdu.end());
    device_.Write(reply);
  }
  const ModbusUnitDiagnostics* Unit() const {
    return EngineAs<ModbusUnitDiagnostics>(db_->vmdb(), r_->diagnostics);
  }

  TcpDevice device_;
  std::unique_ptr<ModbusVmdb> db_;
  ModbusConnection* c_ = nullptr;
  ModbusRequest* r_ = nullptr;
  uint16_t transaction_ = 0;
};

TEST_F(ClientCycle, PeriodsCountFromTheLastSend) {
  StartTcp(Read10(1, 1000));
  EXPECT_EQ(State(), kModbusWaiting);  // sent in the step that connected
  EXPECT_EQ(r_->state, kModbusWaiting);
  EXPECT_EQ(DeviceTakes(), "11 03 00 00 00 0A");
  r_->good = 65535;
  DeviceAnswers(Hex("03 04 00 2A 00 2B"));
  ASSERT_TRUE(StepUntil(1010, [&] { return State() == kModbusIdle; }));
  EXPECT_EQ(r_->good, 1);  // 65535 is followed by 1
  EXPECT_EQ(r_->no_data, 0);
  EXPECT_EQ(r_->trigger_state, 255);
  EXPECT_EQ(Unit()->exchanges, 1u);
  Step(1999);
  EXPECT_EQ(State(), kModbusIdle);
  Step(2000);  // 1000 after the send, not after the reply
  EXPECT_EQ(State(), kModbusWaiting);
  EXPECT_EQ(DeviceTakes(), "11 03 00 00 00 0A");
  EXPECT_EQ(transaction_, 2);
}

TEST_F(ClientCycle, TriesThreeTimingOutGiveOne128) {
  ModbusRequestDesc r = Read10(3);
  r.tries = 3;
  StartTcp(r);
  uint32_t now = 1000;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    SCOPED_TRACE(attempt);
    EXPECT_EQ(DeviceTakes(), "11 03 00 00 00 0A");  // the device keeps silent
    Step(now + 99);
    EXPECT_EQ(State(), kModbusWaiting);
    now += 100;
    Step(now);  // timed out: retried, or judged at the last try
    EXPECT_EQ(r_->error, attempt < 3 ? 0 : kModbusTimedOut);
    EXPECT_EQ(r_->failed, attempt < 3 ? 0 : 1);
    EXPECT_EQ(r_->retries, attempt < 3 ? attempt : 0);
    if (attempt < 3) Step(++now);  // a retry of trigger mode 3 without retry delay goes out at once
  }
  EXPECT_EQ(Unit()->failures, 1u);
  EXPECT_EQ(Unit()->last_error, kModbusTimedOut);
  EXPECT_EQ(State(), kModbusWaiting);  // on change, after an error: again after its retry delay of 0
}

TEST_F(ClientCycle, OnChangeRequestsAfterAnError) {
  for (const bool retry_delay : {true, false}) {
    SCOPED_TRACE(retry_delay ? "again every retry delay from the last send" : "a 26-byte node: again at once");
    device_.Drop();
    ModbusRequestDesc r = Read10(3);
    r.has_retry_delay = retry_delay;
    r.retry_delay = 300;
    StartTcp(r);  // pending after the build: sent at 1000
    uint32_t sent = 1000;
    for (int again = 0; again < 2; ++again) {
      ASSERT_EQ(DeviceTakes(), "11 03 00 00 00 0A");
      Step(sent + 100);  // timed out; tries 1: judged at once
      ASSERT_EQ(r_->error, kModbusTimedOut);
      const uint32_t next = retry_delay ? sent + 300 : sent + 101;
      Step(next - 1);
      EXPECT_EQ(State(), retry_delay ? kModbusIdle : kModbusWaiting);
      if (!retry_delay) break;
      Step(next);
      EXPECT_EQ(State(), kModbusWaiting);
      sent = next;
    }
    CloseModbusClients(db_->vmdb());
  }
}

TEST_F(ClientCycle, PauseAfterAReply) {
  StartTcp(Read10(1, 10), 0, 200);
  ASSERT_EQ(DeviceTakes(), "11 03 00 00 00 0A");
  DeviceAnswers(Hex("83 02"));
  ASSERT_TRUE(StepUntil(1005, [&] { return State() != kModbusWaiting; }));
  EXPECT_EQ(State(), kModbusPausing);
  EXPECT_EQ(r_->error, 2);
  EXPECT_EQ(r_->failed, 1);
  Step(1204);
  EXPECT_EQ(State(), kModbusPausing);
  Step(1205);
  EXPECT_EQ(State(), kModbusIdle);
}

TEST_F(ClientCycle, ALostConnectionReconnectsAfterItsDelay) {
  StartTcp(Read10(1, 1000), kModbusReconnect, 0, 500);
  ASSERT_EQ(DeviceTakes(), "11 03 00 00 00 0A");
  device_.Drop();
  ASSERT_TRUE(StepUntil(1001, [&] { return State() == kModbusConnectionError; }));
  EXPECT_EQ(r_->state, kModbusConnectionError);
  EXPECT_EQ(r_->error, kModbusConnectionFailed);
  EXPECT_EQ(Unit()->last_error, kModbusConnectionFailed);
  Step(1002);
  EXPECT_EQ(State(), kModbusReconnectWait);
  Step(1501);
  EXPECT_EQ(State(), kModbusReconnectWait);
  Step(1502);
  ASSERT_TRUE(device_.Accept());
  ASSERT_TRUE(StepUntil(1503, [&] { return State() == kModbusIdle; }));
  Step(2000);  // its period counts from the send before the loss
  EXPECT_EQ(State(), kModbusWaiting);
  EXPECT_EQ(DeviceTakes(), "11 03 00 00 00 0A");
}

TEST_F(ClientCycle, WithoutReconnectAFailedConnectionStaysInError) {
  uint16_t port = 0;
  {
    TcpDevice gone;
    port = gone.port();
  }
  ModbusSectionWriter m;
  m.Connection(1, port, "127.0.0.1").Request(Read10(1));
  Start(m);
  ASSERT_TRUE(StepUntil(1000, [&] { return State() == kModbusConnectionError; }));
  for (uint32_t now = 1001; now < 1010; ++now) Step(now);
  EXPECT_EQ(State(), kModbusConnectionError);
  EXPECT_EQ(r_->error, kModbusConnectionFailed);
  EXPECT_EQ(r_->no_data, 0);
  EXPECT_EQ(r_->good + r_->failed, 0);
}

TEST_F(ClientCycle, ASerialBroadcastFinishesAtOnceAsGood) {
  PtyDevice device(kCom);
  ASSERT_TRUE(device.ok());
  ModbusRequestDesc r = Read10(3);
  r.unit = 0;
  r.function = 6;
  ModbusSectionWriter m;
  m.Connection(1, 0, "COM14", kModbusSerialLine).Diagnostics(1, 0).Request(r);
  Start(m);
  ASSERT_EQ(State(), kModbusIdle);
  Step(1000);
  EXPECT_EQ(State(), kModbusIdle);
  EXPECT_EQ(r_->state, kModbusIdle);
  EXPECT_EQ(r_->good, 1);
  EXPECT_EQ(r_->trigger_state, 255);
  EXPECT_EQ(Unit()->exchanges, 1u);
  EXPECT_EQ(device.Read(8).size(), 8u);
}

// A request sent only on trigger, with a type-5 trigger on BOOL 1.
class TriggeredRequest : public ClientCycle {
 protected:
  void SetUp() override {
    ModbusMappingDesc trigger;
    trigger.request = 1;
    trigger.type_code = kTypeBool;
    trigger.index = 1;
    trigger.mapping_type = 5;
    ModbusSectionWriter m;
    m.Connection(1, device_.port(), "127.0.0.1", kModbusReconnect, 0, 1000).Request(Read10(0)).Mapping(trigger);
    Start(m);
    ASSERT_TRUE(device_.Accept());
    ASSERT_TRUE(StepUntil(1000, [&] { return State() == kModbusIdle; }));
    flag_ = static_cast<uint8_t*>(VarAddress(db_->vmdb(), kTypeBool, 1));
  }
  void Cycle(uint32_t now) {
    Step(now);
    ExchangeModbusData(db_->vmdb());
  }
  uint8_t* flag_ = nullptr;
};

TEST_F(TriggeredRequest, SendsOnceAndFallsBackAfterTheReply) {
  Cycle(1001);
  EXPECT_EQ(State(), kModbusIdle);  // not triggered: nothing goes out
  *flag_ = 1;
  Cycle(1002);  // the exchange makes it pending
  Cycle(1003);
  EXPECT_EQ(State(), kModbusWaiting);
  EXPECT_EQ(DeviceTakes(), "11 03 00 00 00 0A");
  DeviceAnswers(Hex("03 02 00 01"));
  ASSERT_TRUE(WaitUntil([&] {
    Cycle(1004);
    return State() == kModbusIdle;
  }));
  EXPECT_EQ(*flag_, 0);
  for (uint32_t now = 1005; now < 1010; ++now) Cycle(now);
  EXPECT_EQ(State(), kModbusIdle);  // once only
  EXPECT_EQ(r_->good, 1);
}

TEST_F(TriggeredRequest, FallsBackAfterAConnectionError) {
  *flag_ = 1;
  Cycle(1002);
  Cycle(1003);
  EXPECT_EQ(DeviceTakes(), "11 03 00 00 00 0A");
  device_.Drop();
  ASSERT_TRUE(WaitUntil([&] {
    Cycle(1004);
    return State() != kModbusWaiting;
  }));
  Cycle(1005);
  EXPECT_EQ(*flag_, 0);
  EXPECT_EQ(r_->error, kModbusConnectionFailed);
}

}  // namespace
}  // namespace velmora
