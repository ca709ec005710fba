// The answer on the workbench port: a complete Modbus frame in a slot is
// answered into the slot's send buffer, in MBAP form for kind 17 and in RTU
// form for kind 16; without a VMDB or a free send buffer nothing is sent.
#include "modbus/modbus_services.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "codeimage/modbus_section_writer.h"
#include "workbench/comm_server.h"
#include "modbus_fixture.h"

namespace velmora {
namespace {

class CommPortAnswer : public ::testing::Test {
 protected:
  CommPortAnswer() : server_(std::make_unique<CommServer>()) {
    std::memset(server_.get(), 0, sizeof *server_);
    tools::ModbusSectionWriter m;
    m.SlaveMap(1, 5, "Plant").Area(12, 1, 3, 0, 10);
    db_ = std::make_unique<ModbusVmdb>(m.BuildInto(StartableImage()));
  }

  // Puts a complete request into slot 1 as the server's collectors leave it.
  void Receive(const Bytes& frame, bool serial) {
    CommSlot& slot = server_->slots[0];
    slot = CommSlot{};
    slot.number = 1;
    slot.flags = kSlotInUse | kSlotRequestComplete | (serial ? kSlotSerial : kSlotTcp);
    std::memcpy(slot.receive, frame.data(), frame.size());
    slot.received = static_cast<uint16_t>(frame.size());
  }
  std::string Queued() const {
    const CommSlot& slot = server_->slots[0];
    return (slot.flags & kSlotReplyQueued) != 0 ? HexOf(slot.send, slot.send_length) : "";
  }

  std::unique_ptr<CommServer> server_;
  std::unique_ptr<ModbusVmdb> db_;
};

TEST_F(CommPortAnswer, BothFormsAreAnsweredFromTheDefaultMap) {
  ModbusServices& net = db_->services();
  Receive(Hex("12 34 00 00 00 06 05 06 00 02 00 2A"), false);
  net.AnswerModbusOnCommPort(server_.get(), db_->vmdb(), kKindModbusTcp, 1);
  EXPECT_EQ(Queued(), "12 34 00 00 00 06 05 06 00 02 00 2A");

  // The serial form arrives with its CRC; the server appends the reply's own.
  Receive(Hex("05 03 00 02 00 01 25 8E"), true);
  net.AnswerModbusOnCommPort(server_.get(), db_->vmdb(), kKindModbusRtu, 1);
  EXPECT_EQ(Queued(), "05 03 02 00 2A");
}

TEST_F(CommPortAnswer, NothingIsSentWithoutAnApplicationOrRoom) {
  ModbusServices& net = db_->services();
  Receive(Hex("12 34 00 00 00 06 05 03 00 00 00 01"), false);
  net.AnswerModbusOnCommPort(server_.get(), nullptr, kKindModbusTcp, 1);
  EXPECT_EQ(Queued(), "");
  net.AnswerModbusOnCommPort(server_.get(), db_->vmdb(), kKindModbusTcp, 7);  // a slot without a request
  EXPECT_EQ(server_->slots[6].flags, 0);

  // The supervisor's answer decides: nothing while the application is stopped.
  ModbusServices stopped(AbsentNetwork(), [](Vmdb*, int, const uint8_t*, uint32_t, uint8_t*) { return 0u; });
  stopped.AnswerModbusOnCommPort(server_.get(), db_->vmdb(), kKindModbusTcp, 1);
  EXPECT_EQ(Queued(), "");
}

}  // namespace
}  // namespace velmora
