// The Modbus master blocks: the request check, frames and reply judge as
// case tables, then MBMASTERTCP and MBMASTERRTU against the libmodbus server
// (TCP on loopback, RTU over a socat pty pair) and against a played server
// that answers late, wrongly or not at all.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include "blocks/modbus_master_frames.h"
#include "foundation/byte_order.h"
#include "foundation/sockets.h"
#include "foundation/string_bytes.h"
#include "missing_tool.h"
#include "modbus_block_rig.h"
#include "vm/value_bytes.h"
#include "workbench_client/child_process.h"
#include "workbench_client/wire.h"
#include "workbench_client/workbench_client.h"

namespace velmora {
namespace {

using testing::ModbusBlockRig;
using testing::RigBlock;
using wbclient::Bytes;

// An array of `count` elements of `type` in a plain buffer.
struct TestArray {
  // The extra byte keeps the buffer non-empty when count is 0, so the array still points at real
  // memory. The elements point into this object's own buffer, so a copied TestArray would still
  // refer to the original's bytes.
  TestArray(uint16_t type, uint32_t count) : bytes(count * ValueWidth(type) + 1), array{type, {}} {
    array.elements = ArrayArg{bytes.data(), count, ValueWidth(type)};
  }
  std::vector<uint8_t> bytes;
  MasterArray array;
};

// The six request values are unit, function, read address, read quantity, write address and write
// quantity. The rows expect 200 for the unit, 201 for an address, 203 for the element type, 204
// for a quantity and 1 for an unknown function, with 0 meaning the request may go out.
TEST(MasterFrames, RequestChecksInTheirOrder) {
  struct Case {
    const char* name;
    MasterRequest request;
    uint16_t type;
    uint32_t count;
    uint8_t error;
  };
  // Limits come in pairs on either side of the boundary, such as 125 registers accepted and 126
  // refused. Those rows use arrays large enough that the protocol limit decides; the row asking
  // for 11 out of 10 elements tests the array's own size instead. A row with two faults fixes
  // which one is reported.
  const Case cases[] = {
      {"unit 256", {256, 3, 1, 1, 0, 0}, kTypeInt, 10, 200},
      {"unit -1", {-1, 3, 1, 1, 0, 0}, kTypeInt, 10, 200},
      {"read address 0", {1, 3, 0, 1, 0, 0}, kTypeInt, 10, 201},
      {"read address 65537", {1, 1, 65537, 1, 0, 0}, kTypeBool, 10, 201},
      {"read address 65536", {1, 3, 65536, 1, 0, 0}, kTypeInt, 10, 0},
      {"registers into BOOLs", {1, 3, 1, 1, 0, 0}, kTypeBool, 10, 203},
      {"an address fault comes before the type", {1, 3, 0, 1, 0, 0}, kTypeBool, 10, 201},
      {"UINT registers", {1, 4, 1, 10, 0, 0}, kTypeUint, 10, 0},
      {"read quantity 0", {1, 3, 1, 0, 0, 0}, kTypeInt, 10, 204},
      {"more than the array holds", {1, 3, 1, 11, 0, 0}, kTypeInt, 10, 204},
      {"125 registers", {1, 3, 1, 125, 0, 0}, kTypeInt, 200, 0},
      {"126 registers", {1, 3, 1, 126, 0, 0}, kTypeInt, 200, 204},
      {"2000 coils", {1, 1, 1, 2000, 0, 0}, kTypeBool, 2000, 0},
      {"2001 inputs", {1, 2, 1, 2001, 0, 0}, kTypeBool, 2100, 204},
      {"write coil needs quantity 1", {1, 5, 0, 0, 1, 2}, kTypeBool, 10, 204},
      {"write coil", {1, 5, 0, 0, 1, 1}, kTypeBool, 10, 0},
      {"write register with write address 0", {1, 6, 0, 0, 0, 1}, kTypeInt, 10, 201},
      {"write register into SINTs", {1, 6, 0, 0, 1, 1}, kTypeSint, 10, 203},
      {"1968 coils written", {1, 15, 0, 0, 1, 1968}, kTypeBool, 2000, 0},
      {"1969 coils written", {1, 15, 0, 0, 1, 1969}, kTypeBool, 2000, 204},
      {"120 registers written", {1, 16, 0, 0, 1, 120}, kTypeInt, 200, 0},
      {"121 registers written", {1, 16, 0, 0, 1, 121}, kTypeInt, 200, 204},
      {"read/write 121 and 125", {1, 23, 1, 125, 1, 121}, kTypeInt, 200, 0},
      {"read/write 122 written", {1, 23, 1, 125, 1, 122}, kTypeInt, 200, 204},
      {"read/write bad write address", {1, 23, 1, 1, 0, 1}, kTypeInt, 200, 201},
      {"exception status into USINTs", {1, 7, 0, 0, 0, 0}, kTypeUsint, 1, 0},
      {"server id into INTs", {1, 17, 0, 0, 0, 0}, kTypeInt, 10, 203},
      {"unknown function", {1, 8, 1, 1, 1, 1}, kTypeInt, 10, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestArray a(c.type, c.count);
    EXPECT_EQ(CheckMasterRequest(c.request, a.array), c.error);
  }
  // The type and the request would pass here, so the empty element range alone causes the 203.
  EXPECT_EQ(CheckMasterRequest({1, 3, 1, 1, 0, 0}, MasterArray{kTypeInt, {}}), 203) << "no array";
}

// Addresses in a request count from 1 and go out one lower: coil 100 becomes 99, and register
// 65536 becomes 0xFFFF, which is why the checks above accept 65536 as an address.
TEST(MasterFrames, PdusCarryZeroBasedAddressesAndTheArray) {
  TestArray regs(kTypeInt, 4);
  StoreU16(regs.array.elements.At(0), 0x1234);
  StoreU16(regs.array.elements.At(1), 0xABCD);
  TestArray bits(kTypeBool, 10);
  // Elements 0, 2 and 9 are set. Packed lowest bit first, 0 and 2 give 0x05 in the first byte and
  // 9 gives bit 1 of the second, 0x02.
  for (uint32_t k : {0u, 2u, 9u}) bits.array.elements.At(k)[0] = 1;
  struct Case {
    const char* name;
    MasterRequest request;
    const MasterArray* array;
    Bytes pdu;
  };
  const Case cases[] = {
      {"read 10 registers from 1", {5, 3, 1, 10, 0, 0}, &regs.array, {5, 3, 0, 0, 0, 10}},
      {"write coil from a set element", {5, 5, 0, 0, 100, 1}, &bits.array, {5, 5, 0, 99, 0xFF, 0}},
      {"write register", {5, 6, 0, 0, 65536, 1}, &regs.array, {5, 6, 0xFF, 0xFF, 0x12, 0x34}},
      {"write coils, element i in bit i mod 8", {5, 15, 0, 0, 1, 10}, &bits.array, {5, 15, 0, 0, 0, 10, 2, 0x05, 0x02}},
      {"write registers high byte first", {5, 16, 0, 0, 2, 2}, &regs.array, {5, 16, 0, 1, 0, 2, 4, 0x12, 0x34, 0xAB, 0xCD}},
      {"read/write", {5, 23, 3, 4, 7, 1}, &regs.array, {5, 23, 0, 2, 0, 4, 0, 6, 0, 1, 2, 0x12, 0x34}},
      {"report server id", {5, 17, 0, 0, 0, 0}, &regs.array, {5, 17}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint8_t out[kMasterFrameSize];
    // The builder returns the length it wrote, and the comparison covers just those bytes. A PDU
    // here begins with the unit id and has neither an MBAP header nor a CRC.
    const uint16_t n = BuildMasterPdu(c.request, *c.array, out);
    EXPECT_EQ(Bytes(out, out + n), c.pdu);
  }
}

// Each row is judged three times: as plain bytes, as an RTU frame with its CRC, and as the same
// frame with a damaged CRC.
TEST(MasterFrames, RepliesAreJudgedAndStoredWithinTheArray) {
  struct Case {
    const char* name;
    Bytes reply;  // from the unit id, without a CRC
    uint16_t type;
    uint32_t count;
    // The quantity that was asked for, against which the reply's byte count is checked. Two
    // registers need a byte count of 4, so a well-formed reply with 2 bytes is still refused with
    // 202.
    uint16_t read_quantity;
    uint8_t error;
  };
  const Case cases[] = {
      {"two registers", {1, 3, 4, 0, 1, 0xFF, 0xFE}, kTypeInt, 4, 2, 0},
      {"exception 2", {1, 0x83, 2}, kTypeInt, 4, 2, 2},
      {"exception code 0 is no success", {1, 0x83, 0}, kTypeInt, 4, 2, 1},
      {"exception code 200 is none of ours", {1, 0x83, 200}, kTypeInt, 4, 2, 1},
      {"byte count odd", {1, 3, 3, 0, 1, 0}, kTypeInt, 4, 2, 202},
      {"byte count beyond the bytes received", {1, 3, 4, 0, 1}, kTypeInt, 4, 2, 202},
      {"byte count not the quantity's", {1, 3, 2, 0, 1}, kTypeInt, 4, 2, 202},
      {"more registers than the array holds", {1, 3, 4, 0, 1, 0, 2}, kTypeInt, 1, 2, 202},
      {"registers into BOOLs", {1, 3, 2, 0, 1}, kTypeBool, 4, 1, 203},
      {"coils", {1, 1, 2, 0x05, 0x02}, kTypeBool, 10, 10, 0},
      {"coils: byte count above the quantity's", {1, 1, 2, 0x05, 0x02}, kTypeBool, 16, 8, 202},
      {"coils: quantity above the array", {1, 1, 2, 0x05, 0x02}, kTypeBool, 9, 10, 202},
      {"write echo", {1, 16, 0, 1, 0, 2}, kTypeBool, 0, 0, 0},
      {"exception status", {1, 7, 0x6D}, kTypeUsint, 1, 0, 0},
      {"server id", {1, 17, 3, 9, 0xFF, 1}, kTypeSint, 3, 0, 0},
      {"server id longer than the array", {1, 17, 3, 9, 0xFF, 1}, kTypeSint, 2, 0, 202},
      {"unknown function", {1, 9, 0}, kTypeInt, 4, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestArray a(c.type, c.count);
    EXPECT_EQ(JudgeMasterReply(c.reply.data(), static_cast<uint16_t>(c.reply.size()), false, c.read_quantity, a.array),
              c.error);
    Bytes rtu = wbclient::RtuFrame(c.reply);
    EXPECT_EQ(JudgeMasterReply(rtu.data(), static_cast<uint16_t>(rtu.size()), true, c.read_quantity, a.array),
              c.error)
        << "the same in RTU";
    // One flipped bit in the last CRC byte must give 129 for every row, including those that carry
    // an exception or an unknown function. The CRC is therefore judged before the content.
    rtu.back() ^= 1;
    EXPECT_EQ(JudgeMasterReply(rtu.data(), static_cast<uint16_t>(rtu.size()), true, c.read_quantity, a.array), 129);
  }
  TestArray regs(kTypeInt, 2);
  // A reply of one byte has a unit id but no function code to judge, and gives error 1.
  const uint8_t unit_alone[] = {1};
  EXPECT_EQ(JudgeMasterReply(unit_alone, 1, false, 0, regs.array), 1);
  // The second register has its top bit set, and the data bytes differ from each other, so swapped
  // bytes or a lost high bit would show in the stored values.
  const Bytes reply{1, 4, 4, 0x12, 0x34, 0x80, 0x01};
  ASSERT_EQ(JudgeMasterReply(reply.data(), 7, false, 2, regs.array), 0);
  EXPECT_EQ(LoadU16(regs.array.elements.At(0)), 0x1234);
  EXPECT_EQ(LoadU16(regs.array.elements.At(1)), 0x8001);
  TestArray bits(kTypeBool, 10);
  // The bytes 0x05 and 0x02 spread out to one element per bit: bits 0 and 2 of the first byte, and
  // bit 1 of the second, which is element 9. The other elements must be 0.
  const Bytes coils{1, 2, 2, 0x05, 0x02};
  ASSERT_EQ(JudgeMasterReply(coils.data(), 5, false, 10, bits.array), 0);
  for (uint32_t k = 0; k < 10; ++k) EXPECT_EQ(bits.array.elements.At(k)[0], k == 0 || k == 2 || k == 9 ? 1 : 0) << k;
}

TEST(MasterFrames, RtuReplyLengthsAndTransactionIds) {
  // The second argument is the byte after the function code. For function 3 with byte count 20,
  // the length is unit, function and count, then 20 data bytes and 2 CRC bytes, 25 in all. An
  // exception is 5 bytes long, and a result of 0 means the function is not known.
  EXPECT_EQ(MasterRtuReplyLength(3, 20), 25);
  EXPECT_EQ(MasterRtuReplyLength(17, 4), 9);
  EXPECT_EQ(MasterRtuReplyLength(16, 0), 8);
  EXPECT_EQ(MasterRtuReplyLength(7, 0), 5);
  EXPECT_EQ(MasterRtuReplyLength(0x83, 2), 5);
  EXPECT_EQ(MasterRtuReplyLength(8, 0), 0);
  EXPECT_EQ(NextMasterTransaction(5), 6);
  EXPECT_EQ(NextMasterTransaction(0xFFFF), 1) << "never 0";
  // Counting on from 0x4A37 would give 0x4A38; the counter starts again at 1 instead.
  EXPECT_EQ(NextMasterTransaction(0x4A37), 1) << "never the engine tag";
}

// Variables of the blocks: BOOL 1 connect, 2 send, 3 connected, 4 done; DINT
// 1 unit, 2 function, 3-4 read address and quantity, 5-6 write address and
// quantity, 7 TCP port, 8 error; TIME 1 time-out; STRING 1 host or settings.
// Arrays: BOOL and SINT ones from 8-bit index 20, INT ones from 16-bit 100.
constexpr uint16_t kBitArray = 20;
constexpr uint16_t kRegisterArray = 100;

// Drives one master block the way a cycle would: inputs are written to the rig's variables, Run
// executes the block once, and outputs are read back from the variables. The rig is held by
// reference and must outlive this object, because destroying the block still sends it the exit
// command on the rig's VMDB.
class Master {
 public:
  Master(ModbusBlockRig& rig, bool rtu) : rig_(rig), block_(rig, rtu ? "MBMASTERRTU" : "MBMASTERTCP"), rtu_(rtu) {
    // The block's clock stands still at this stamp until a test moves it, so however long an
    // exchange takes in real time, the block's time-out does not pass by itself.
    block_.SetStamp(1000);
    rig_.SetTime(1, 5000);
  }
  // Writes the variables and nothing more. The request goes out on the next rising edge of send.
  void Request(int32_t unit, int32_t function, int32_t read_address, int32_t read_quantity, int32_t write_address,
               int32_t write_quantity) {
    rig_.SetDint(1, unit);
    rig_.SetDint(2, function);
    rig_.SetDint(3, read_address);
    rig_.SetDint(4, read_quantity);
    rig_.SetDint(5, write_address);
    rig_.SetDint(6, write_quantity);
  }
  // Type and count are parameter words rather than variables, so they take effect with the next
  // Run.
  void Array(uint16_t type, uint16_t count) {
    type_ = type;
    count_ = count;
  }
  void Run() {
    // Apart from the type code and the element count, the words are variable indexes: BOOL 1 and
    // 2, DINT 1 to 6, the array's first element, then TIME 1 and STRING 1. The array start depends
    // on the type because INT and BOOL elements live in different tables.
    std::vector<uint16_t> words{type_, 1, 2, 1, 2, 3, 4, 5, 6, type_ == kTypeInt || type_ == kTypeUint ? kRegisterArray : kBitArray,
                                count_, 1, 1};
    // The RTU block has no port parameter, so its list has 16 words where the TCP one has 17. An
    // extra word here would shift the three outputs that follow.
    if (!rtu_) words.push_back(7);
    for (uint16_t w : {3, 4}) words.push_back(w);
    words.push_back(8);
    block_.Run(words);
  }
  // Connects (a rising edge of connect) and runs until connected.
  bool Connect() {
    // A cycle with connect FALSE comes first, so that the TRUE after it is an edge even if connect
    // was already set.
    rig_.SetBool(1, false);
    Run();
    rig_.SetBool(1, true);
    // The wait ends on an error too, so a refused connection is reported at once instead of after
    // the full wait; the second test turns that ending into false.
    return RunUntil([&] { return rig_.Bool(3) || rig_.Dint(8) != 0; }) && rig_.Bool(3);
  }
  // A rising edge of send, then runs until done or an error.
  void Send() {
    rig_.SetBool(2, false);
    Run();
    rig_.SetBool(2, true);
    // RunUntil looks at its condition before it runs the block. Without this Run, the done or
    // error left by an earlier request could end the wait before the new one had started.
    Run();
    RunUntil([&] { return done() || error() != 0; });
  }
  // Runs one cycle about every millisecond until the condition holds, and returns false after 10
  // seconds of real time, whatever the cycle stamp says. The condition is tested before the first
  // cycle, and it may do work of its own, as the played server's accept and receive do.
  bool RunUntil(const std::function<bool()>& condition) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      Run();
    }
    return true;
  }
  bool done() { return rig_.Bool(4); }
  int32_t error() { return rig_.Dint(8); }
  bool connected() { return rig_.Bool(3); }
  RigBlock& block() { return block_; }

 private:
  ModbusBlockRig& rig_;
  RigBlock block_;
  bool rtu_;
  uint16_t type_ = kTypeInt;
  uint16_t count_ = 10;
};

#ifdef MODBUS_SERVER
constexpr const char* kSocat = "/usr/bin/socat";

class MasterBlocks : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access(MODBUS_SERVER, X_OK) != 0) SKIP_FOR_MISSING_TOOL() << "the libmodbus server is not built";
  }
  // The libmodbus server: TCP on a port of the system's choice, RTU (unit
  // 17) on `rtu_device` when given.
  uint16_t StartServer(const std::string& rtu_device = "") {
    // Port 0 has the system pick a free port, which the server then prints. A line such as "tcp
    // 40213" gives 40213 once the first four characters are skipped.
    std::vector<std::string> argv{MODBUS_SERVER, "--tcp", "0"};
    if (!rtu_device.empty()) argv.insert(argv.end(), {"--rtu", rtu_device + ",19200"});
    server_ = std::make_unique<wbclient::ChildProcess>(argv);
    const std::string tcp = server_->ReadLineStartingWith("tcp ");
    EXPECT_FALSE(tcp.empty());
    // Waiting for this line keeps the block from connecting before the server says it can answer.
    EXPECT_EQ(server_->ReadLine(), "ready");
    return tcp.empty() ? 0 : static_cast<uint16_t>(std::stoi(tcp.substr(4)));
  }

  ModbusBlockRig rig_{tools::ModbusSectionWriter()};
  std::unique_ptr<wbclient::ChildProcess> server_;
};

TEST_F(MasterBlocks, TcpExchangesWithLibmodbus) {
  const uint16_t port = StartServer();
  Master m(rig_, false);
  rig_.SetText(1, "127.0.0.1");
  rig_.SetDint(7, port);
  ASSERT_TRUE(m.Connect()) << m.error();

  m.Array(kTypeInt, 10);
  m.Request(1, 4, 1, 10, 0, 0);  // input register i holds 1000 + i
  m.Send();
  ASSERT_TRUE(m.done()) << m.error();
  for (uint16_t k = 0; k < 10; ++k) EXPECT_EQ(rig_.Int(kRegisterArray + k), 1000 + k);

  for (uint16_t k = 0; k < 3; ++k) rig_.SetInt(kRegisterArray + k, static_cast<int16_t>(-5 - k));
  m.Request(1, 16, 0, 0, 11, 3);
  m.Send();
  ASSERT_TRUE(m.done()) << m.error();
  // The elements are cleared so that the values checked below must come back from the server.
  // Function 23 also writes element 0 to register 20, which lies outside the registers 11 to 13
  // being read.
  for (uint16_t k = 0; k < 3; ++k) rig_.SetInt(kRegisterArray + k, 0);
  m.Request(1, 23, 11, 3, 20, 1);
  m.Send();
  ASSERT_TRUE(m.done()) << m.error();
  EXPECT_EQ(rig_.Int(kRegisterArray), -5);
  EXPECT_EQ(rig_.Int(kRegisterArray + 2), -7);

  m.Array(kTypeBool, 12);
  m.Request(1, 2, 1, 12, 0, 0);  // discrete input i is set when i is a multiple of 3
  m.Send();
  ASSERT_TRUE(m.done()) << m.error();
  for (uint16_t k = 0; k < 12; ++k) EXPECT_EQ(rig_.Bool(kBitArray + k), k % 3 == 0) << k;

  m.Array(kTypeInt, 10);
  // Address 1000 is the last register, 999 counted from 0, so a quantity of 2 reaches one beyond
  // it.
  m.Request(1, 3, 1000, 2, 0, 0);  // past the server's 1000 registers
  m.Send();
  EXPECT_EQ(m.error(), 2) << "the exception code";
  EXPECT_FALSE(m.done());
  EXPECT_TRUE(m.connected()) << "an exception keeps the connection";

  // Now the block's own check refuses the request, because registers do not fit BOOL elements. The
  // error changes from the server's exception code to 203.
  m.Request(1, 3, 1, 2, 0, 0);
  m.Array(kTypeBool, 10);
  m.Send();
  EXPECT_EQ(m.error(), 203);
}

TEST_F(MasterBlocks, RtuExchangesWithLibmodbusOverAPtyPair) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("mbmaster" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  // socat joins two ptys and links them under these names: the block opens "port" and the server
  // opens "dev".
  wbclient::ChildProcess socat({kSocat, "pty,raw,echo=0,link=" + (dir / "port").string(),
                                "pty,raw,echo=0,link=" + (dir / "dev").string()});
  // The links appear some time after socat starts, so wait up to about 10 seconds for both before
  // anyone opens them.
  for (int i = 0; i < 1000 && !(std::filesystem::exists(dir / "port") && std::filesystem::exists(dir / "dev")); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Points COM7 at the block's end of the pair. It has to be set before the block connects with
  // the settings below.
  setenv("KOVSDK_COM7", (dir / "port").c_str(), 1);
  StartServer((dir / "dev").string());
  Master m(rig_, true);
  rig_.SetText(1, "COM7,19200,N,8,1");
  ASSERT_TRUE(m.Connect());

  m.Array(kTypeInt, 10);
  // Address 5 is register 4 counted from 0, which holds 1004, so three registers end at 1006.
  m.Request(17, 4, 5, 3, 0, 0);
  m.Send();
  ASSERT_TRUE(m.done()) << m.error();
  EXPECT_EQ(rig_.Int(kRegisterArray), 1004);
  EXPECT_EQ(rig_.Int(kRegisterArray + 2), 1006);

  rig_.SetInt(kRegisterArray, 77);
  m.Request(0, 6, 0, 0, 40, 1);  // a broadcast: done at once, no reply waited for
  // The edge is made by hand because Send would keep running cycles until done. Here a single Run
  // after the edge has to be enough.
  rig_.SetBool(2, false);
  m.Run();
  rig_.SetBool(2, true);
  m.Run();
  EXPECT_TRUE(m.done());
  m.Request(17, 3, 40, 1, 0, 0);
  m.Send();
  ASSERT_TRUE(m.done()) << m.error();
  EXPECT_EQ(rig_.Int(kRegisterArray), 77) << "the broadcast was carried out";

  rig_.SetBool(1, false);
  m.Run();
  EXPECT_FALSE(m.connected());
  unsetenv("KOVSDK_COM7");
  // The server has its device open in this directory, so it is stopped before the directory is
  // removed.
  server_.reset();
  std::filesystem::remove_all(dir);
}
#endif

// A played server: the test accepts the block's connection and answers as
// it pleases.
class PlayedServer {
 public:
  PlayedServer() { EXPECT_EQ(TcpListen(0, 1, &listener_), 0); }
  ~PlayedServer() {
    SocketClose(peer_);
    SocketClose(listener_);
  }
  uint16_t port() const { return SocketLocalPort(listener_); }
  // Drops an earlier peer and then runs the block while polling the listener, since the block gets
  // on with its connection only when it is executed.
  bool Accept(Master& m) {
    SocketClose(peer_);
    peer_ = kNoSocket;
    return m.RunUntil([&] { return (peer_ = TcpAccept(listener_)) != kNoSocket; });
  }
  // The request the block sent, whole.
  Bytes Request(Master& m) {
    Bytes got;
    m.RunUntil([&] {
      uint8_t buffer[300];
      uint8_t broken = 0;
      const uint16_t n = TcpReceive(peer_, sizeof buffer, buffer, &broken);
      got.insert(got.end(), buffer, buffer + n);
      // Bytes 4 and 5 of the MBAP header give the number of bytes after the first 6. A read
      // request has 6 there, so it is whole at 12 bytes. The size test comes first because the
      // length cannot be read from fewer than 6 bytes. If the wait runs out, whatever arrived is
      // returned, so callers check the size.
      return got.size() >= 6 && got.size() >= 6u + LoadBe16(got.data() + 4);
    });
    return got;
  }
  // Sends the bytes exactly as given, so a test can play a wrong transaction id or a header
  // without its body.
  void Reply(const Bytes& bytes) {
    uint8_t broken = 0;
    TcpSend(peer_, static_cast<uint16_t>(bytes.size()), bytes.data(), &broken);
  }

 private:
  Socket listener_ = kNoSocket;
  Socket peer_ = kNoSocket;
};

// Starts each test with the block connected to the played server. The members depend on their
// order: the master is built last and destroyed first, while the rig it runs on still exists.
class PlayedMaster : public ::testing::Test {
 protected:
  void SetUp() override {
    rig_.SetText(1, "127.0.0.1");
    rig_.SetDint(7, server_.port());
    m_.Array(kTypeInt, 10);
    rig_.SetBool(1, true);
    m_.Run();
    ASSERT_TRUE(server_.Accept(m_));
    ASSERT_TRUE(m_.RunUntil([&] { return m_.connected(); }));
  }
  // Makes a rising edge of send without waiting for the outcome. Master's Send would keep waiting
  // for a reply that the test itself has yet to give.
  void Trigger() {
    rig_.SetBool(2, false);
    m_.Run();
    rig_.SetBool(2, true);
    m_.Run();
  }

  ModbusBlockRig rig_{tools::ModbusSectionWriter()};
  PlayedServer server_;
  Master m_{rig_, false};
};

TEST_F(PlayedMaster, TimeOutAfterItsTimeAndReadyAgain) {
  rig_.SetTime(1, 500);
  m_.Request(1, 3, 1, 2, 0, 0);
  // The request starts at stamp 1000 with a time-out of 500, so 1500 is still in time and 1501 is
  // too late. Receiving the request runs further cycles, but the stamp does not move with them.
  m_.block().SetStamp(1000);
  Trigger();
  const Bytes request = server_.Request(m_);
  ASSERT_EQ(request.size(), 12u);
  EXPECT_EQ(Bytes(request.begin() + 6, request.end()), (Bytes{1, 3, 0, 0, 0, 2}));
  m_.block().SetStamp(1500);
  m_.Run();
  EXPECT_EQ(m_.error(), 0) << "500 ms are not more than 500";
  m_.block().SetStamp(1501);
  m_.Run();
  EXPECT_EQ(m_.error(), 128);
  EXPECT_FALSE(m_.done());
  EXPECT_TRUE(m_.connected());
  Trigger();
  const Bytes again = server_.Request(m_);
  ASSERT_EQ(again.size(), 12u);
  EXPECT_EQ(LoadBe16(again.data()), LoadBe16(request.data()) + 1) << "a new transaction";
  Bytes reply{again[0], again[1], 0, 0, 0, 7, 1, 3, 4, 0, 9, 0, 8};
  // The first reply is well formed but has one bit of its transaction id flipped, and carries 1
  // and 1 where the right one carries 9 and 8. It goes out ahead, so the block must drop that
  // whole frame and still find the start of the next.
  server_.Reply({static_cast<uint8_t>(again[0] ^ 0x40), again[1], 0, 0, 0, 7, 1, 3, 4, 0, 1, 0, 1});
  server_.Reply(reply);
  ASSERT_TRUE(m_.RunUntil([&] { return m_.done(); })) << m_.error();
  EXPECT_EQ(rig_.Int(kRegisterArray), 9) << "the other transaction's reply was thrown away";
  EXPECT_EQ(rig_.Int(kRegisterArray + 1), 8);
}

TEST_F(PlayedMaster, ACheckFailureSendsNothing) {
  m_.Array(kTypeBool, 10);
  m_.Request(1, 3, 1, 2, 0, 0);
  Trigger();
  EXPECT_EQ(m_.error(), 203);
  m_.Array(kTypeInt, 10);
  m_.Request(1, 3, 1, 126, 0, 0);
  Trigger();
  EXPECT_EQ(m_.error(), 204);
  m_.Request(1, 3, 1, 1, 0, 0);
  Trigger();
  // A refused request that had gone out would arrive ahead of this one and make more than 12
  // bytes. It also shows that a refusal leaves the block ready for the next edge.
  EXPECT_EQ(server_.Request(m_).size(), 12u) << "the first request to go out";
}

// An MBAP length the frame buffer cannot hold, or below a unit id and a
// function code, ends the connection with error 130 rather than being stored.
TEST_F(PlayedMaster, ALengthBeyondTheBufferClosesTheConnection) {
  // 257 is sent as the bytes 1 and 1, and a length of 1 leaves no room for a function code.
  for (uint16_t length : {257, 1}) {
    SCOPED_TRACE(length);
    m_.Request(1, 3, 1, 2, 0, 0);
    Trigger();
    const Bytes request = server_.Request(m_);
    ASSERT_EQ(request.size(), 12u);
    // The 6 header bytes go out with nothing after them, so the block has to decide from the
    // length alone.
    server_.Reply({request[0], request[1], 0, 0, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)});
    ASSERT_TRUE(m_.RunUntil([&] { return m_.error() != 0; }));
    EXPECT_EQ(m_.error(), 130);
    EXPECT_FALSE(m_.connected());
    // Connect again for the next case.
    rig_.SetBool(1, false);
    // Connect is still TRUE after the block has dropped the connection, so it must fall and rise
    // again to start a new one.
    m_.Run();
    rig_.SetBool(1, true);
    m_.Run();
    ASSERT_TRUE(server_.Accept(m_));
    ASSERT_TRUE(m_.RunUntil([&] { return m_.connected(); }));
  }
}

// This needs neither a server nor a pty: the settings name no COM port, and the error must be
// there after the first cycle with connect set.
TEST(MasterRtu, SettingsThatOpenNoPortGiveError130) {
  ModbusBlockRig rig{tools::ModbusSectionWriter()};
  Master m(rig, true);
  rig.SetText(1, "LPT1");
  rig.SetBool(1, true);
  m.Run();
  EXPECT_EQ(m.error(), 130);
  EXPECT_FALSE(m.connected());
}

}  // namespace
}  // namespace velmora
