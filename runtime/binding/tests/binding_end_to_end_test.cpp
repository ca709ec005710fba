// Between running programs: producers run a counter that is public under key
// 7, a consumer binds it with every kind of bound variable, and a workbench
// reads the consumer's variables from memory. Producers are killed by their
// PID and started again, a silent producer is socat accepting and sending
// nothing, and of a redundant pair one producer is killed or is the test's
// own, sending stamps older and newer than its partner's. Every program runs
// on ports the OS just handed out.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include "binding_fixture.h"
#include "codeimage/public_variable_writer.h"
#include "vmasm/vm_assembler.h"
#include "workbench_client/runtime_process.h"
#include "workbench_client/workbench_client.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tools::BindingSectionWriter;

// Consumer's 32-bit variables.
constexpr uint16_t kValue = 1, kStatus = 2, kErrorBits = 3, kTimeOfDay = 4, kDate = 5, kStatusBit = 6;
constexpr uint16_t kThree = 7, kSeenError = 8, kMarker = 9, kSeenMarker = 10;
constexpr int32_t kMarkerValue = 1000000;
constexpr uint16_t kCounterKey = 7;

// DINT 1 counts cycles and is public under key 7.
std::vector<uint8_t> CounterImage() {
  tools::CodeImageBuilder b;
  b.SetSymbolSection(tools::SymbolSectionWriter().SetCapacity(4).Bytes());
  b.SetName("Counter").SetPeriodUs(10000);
  b.SetSizing(tools::ValueTable::kTime, 1, 0, 0).SetSizing(tools::ValueTable::k32Bit, 4, 3, 3);
  b.AddInitial32(2, 1);
  b.AddProgram(tools::VmAssembler().Op("ADD.DINT", {1, 1, 2}).Op("END").Bytes());
  b.AddProgramList("@@C", {1});
  b.SetExtensionLevel(25).SetExtensionSection(
      4, tools::PublicVariableWriter().Add({kTypeDint, 1, kCounterKey}).Bytes());
  return b.Build();
}

// The consumer's program keeps what shows for a single cycle: the error
// status 3 into DINT 8, the marker value into DINT 10.
std::vector<uint8_t> ConsumerProgram(const BindingSectionWriter& binding) {
  tools::CodeImageBuilder b;
  b.SetSymbolSection(tools::SymbolSectionWriter().SetCapacity(4).Bytes());
  b.SetName("Consumer").SetPeriodUs(10000);
  b.SetSizing(tools::ValueTable::kTime, 1, 0, 0).SetSizing(tools::ValueTable::k8Bit, 4, 3, 0);
  b.SetSizing(tools::ValueTable::k32Bit, 12, 11, 11).AddInitial32(kThree, 3).AddInitial32(kMarker, kMarkerValue);
  tools::VmAssembler code;
  code.Op("EQ.DINT", {1, kStatus, kThree}).Op("JF", {1, tools::Lbl{"marker"}}).Op("MOV.DINT", {kSeenError, kStatus});
  code.Label("marker").Op("EQ.DINT", {2, kValue, kMarker}).Op("JF", {2, tools::Lbl{"end"}});
  code.Op("MOV.DINT", {kSeenMarker, kValue}).Label("end").Op("END");
  b.AddProgram(code.Bytes());
  b.AddProgramList("@@C", {1});
  return binding.BuildInto(b.SetExtensionLevel(25));
}

// Every kind on one producer: status, error bits and status bit 0 (key 0),
// then the value, its time of day and its date.
BindingSectionWriter EveryKind(uint16_t port) {
  BindingSectionWriter binding;
  binding.Producer("127.0.0.1", port).Bind(kTypeDint, 2, kStatus).Bind(kTypeUdint, 3, kErrorBits);
  binding.Bind(kTypeDint, 6 + 16, kStatusBit).Bind(kTypeDint, 1, kValue, kCounterKey);
  binding.Bind(kTypeUdint, 4, kTimeOfDay, kCounterKey).Bind(kTypeUdint, 5, kDate, kCounterKey);
  return binding;
}

// A redundant pair delivering the counter.
BindingSectionWriter Pair(uint16_t first, uint16_t second) {
  BindingSectionWriter binding;
  for (const auto& [port, flags] : {std::pair<uint16_t, uint16_t>{first, 0x10}, {second, 0x20}}) {
    binding.Producer("127.0.0.1", port, flags).Bind(kTypeDint, 2, kStatus).Bind(kTypeUdint, 3, kErrorBits);
    binding.Bind(kTypeDint, 1, kValue, kCounterKey);
  }
  return binding;
}

// socat in a process group of its own, accepting every connection and
// sending nothing.
class SilentProducer {
 public:
  SilentProducer() : port_(wbclient::FreePort(SOCK_STREAM)) {
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      const std::string listen = "TCP-LISTEN:" + std::to_string(port_) + ",reuseaddr,fork";
      execlp("socat", "socat", listen.c_str(), "SYSTEM:sleep 60", nullptr);
      _exit(127);
    }
    if (pid_ > 0) setpgid(pid_, pid_);
  }
  ~SilentProducer() {
    if (pid_ <= 0) return;
    kill(-pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  uint16_t port() const { return port_; }
  // True once it takes connections.
  bool Listening() const {
    for (int i = 0; i < 500 && pid_ > 0; ++i) {
      wbclient::TcpLink probe;
      if (probe.Connect(port_, 20ms)) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

 private:
  uint16_t port_;
  pid_t pid_ = -1;
};

class BindingEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("TSAN_OPTIONS") != nullptr) setenv("TSAN_OPTIONS", "halt_on_error=0", 1);
  }
  void TearDown() override {
    workbench_.Close();
    if (!HasFailure()) return;
    for (const wbclient::RuntimeProcess* r : {&consumer_, &first_, &second_}) {
      std::cerr << "--- standard error of " << r->dir() << ":\n" << r->Log() << "---\n";
    }
  }

  static bool Run(wbclient::RuntimeProcess& runtime, const std::vector<uint8_t>& image) {
    runtime.WriteFile("j8.cod", image);
    return runtime.Start();
  }
  bool RunConsumer(const BindingSectionWriter& binding) {
    return Run(consumer_, ConsumerProgram(binding)) && workbench_.Connect(consumer_.workbench_port());
  }
  // A 32-bit variable of the consumer, read as a workbench reads memory.
  std::optional<int32_t> Read(uint16_t index) {
    const auto reply = workbench_.Extended(wbclient::MemoryReadFrame(1, kTable32Bit, 4u * index, 4, 0));
    if (!reply || reply->status != 0 || reply->data.size() != 12) return std::nullopt;
    int32_t value = 0;
    std::memcpy(&value, reply->data.data() + 8, sizeof value);
    return value;
  }
  // Polls until `done` holds (at most 20 s: a loaded machine, sanitized programs).
  static bool Eventually(const std::function<bool()>& done) {
    for (const auto end = Clock::now() + 20s; Clock::now() < end; std::this_thread::sleep_for(5ms)) {
      if (done()) return true;
    }
    return false;
  }
  bool Shows(uint16_t index, int32_t value) {
    return Eventually([&] { return Read(index) == value; });
  }
  // Sends the frame to the consumer and gathers the request that answers it.
  // The consumer drops a partner that sent nothing for 3 s and connects again
  // 3 s later, and a loaded machine can take that long between two frames of
  // a test: the frame then goes again on the new connection.
  static bool Deliver(FakeProducer& partner, const Bytes& frame) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      Bytes answer;
      const bool answered = partner.Send(frame) && Eventually([&] {
        const Bytes got = partner.Receive(10);
        answer.insert(answer.end(), got.begin(), got.end());
        return answer.size() >= BindingRequest().size() || partner.Closed();
      });
      if (answered && answer.size() >= BindingRequest().size()) return true;
      if (!partner.Accept(10000)) return false;
    }
    return false;
  }
  // The value changes twice: values are flowing.
  bool Flowing() {
    for (int i = 0; i < 2; ++i) {
      const auto before = Read(kValue);
      if (!before || !Eventually([&] { return Read(kValue).value_or(*before) != *before; })) return false;
    }
    return true;
  }

  wbclient::RuntimeProcess consumer_{VELMORA_PROGRAM};
  wbclient::RuntimeProcess first_{VELMORA_PROGRAM};
  wbclient::RuntimeProcess second_{VELMORA_PROGRAM};
  wbclient::TcpLink workbench_;
};

TEST_F(BindingEndToEnd, TheBoundVariableFollowsTheProducerThroughItsDeathAndRestart) {
  ASSERT_TRUE(Run(first_, CounterImage()));
  ASSERT_TRUE(RunConsumer(EveryKind(first_.event_port())));

  ASSERT_TRUE(Shows(kStatus, kBindingStatusOk));
  EXPECT_EQ(Read(kErrorBits), 0);
  EXPECT_EQ(Read(kStatusBit), 0);
  EXPECT_TRUE(Flowing());
  // The producer's counter, read from its own memory, is caught up with.
  wbclient::TcpLink producer;
  ASSERT_TRUE(producer.Connect(first_.workbench_port()));
  const auto counter = producer.Extended(wbclient::MemoryReadFrame(1, kTable32Bit, 4, 4, 0));
  ASSERT_TRUE(counter && counter->data.size() == 12u);
  int32_t produced = 0;
  std::memcpy(&produced, counter->data.data() + 8, sizeof produced);
  EXPECT_TRUE(Eventually([&] { return Read(kValue).value_or(0) >= produced; }));
  producer.Close();
  // Date and time of the value events: this year's date, a time of day.
  EXPECT_GE(static_cast<uint32_t>(Read(kDate).value_or(0)) >> 16, 2024u);
  EXPECT_LT(static_cast<uint32_t>(Read(kTimeOfDay).value_or(-1)), 86400000u);

  // Killed: not connected, the error bit, status bit 0.
  ASSERT_GT(first_.pid(), 0);
  first_.Kill();
  EXPECT_TRUE(Shows(kStatus, kBindingStatusIdle));
  EXPECT_EQ(Read(kErrorBits), 1);
  EXPECT_EQ(Read(kStatusBit), 1);

  // Attempts come a little over 3000 ms apart: a listener on the producer's
  // port takes two and closes each at once.
  {
    FakeProducer listener(4, first_.event_port());
    ASSERT_NE(listener.port(), 0);
    ASSERT_TRUE(listener.Accept(10000));
    const auto first_attempt = Clock::now();
    listener.Drop();
    ASSERT_TRUE(listener.Accept(10000));
    const auto apart = Clock::now() - first_attempt;
    EXPECT_GE(apart, 3000ms);
    EXPECT_LT(apart, 6000ms);
  }

  // Started again: values again.
  ASSERT_TRUE(first_.Restart());
  EXPECT_TRUE(Shows(kStatus, kBindingStatusOk));
  EXPECT_EQ(Read(kErrorBits), 0);
  EXPECT_TRUE(Flowing());
}

TEST_F(BindingEndToEnd, ASilentProducerShowsTheErrorForACycleThenIsConnectedAgain) {
  SilentProducer silent;
  ASSERT_TRUE(silent.Listening());
  ASSERT_TRUE(RunConsumer(EveryKind(silent.port())));
  ASSERT_TRUE(Shows(kStatus, kBindingStatusNoValues));
  EXPECT_EQ(Read(kErrorBits), 1);
  EXPECT_EQ(Read(kSeenError), 0);
  // The program saw status 3 in one cycle; the connection is made again.
  ASSERT_TRUE(Shows(kSeenError, kBindingStatusError));
  EXPECT_TRUE(Shows(kStatus, kBindingStatusNoValues));
}

TEST_F(BindingEndToEnd, KillingOneProducerOfAPairLeavesTheOthersValuesFlowing) {
  ASSERT_TRUE(Run(first_, CounterImage()));
  ASSERT_TRUE(Run(second_, CounterImage()));
  ASSERT_TRUE(RunConsumer(Pair(first_.event_port(), second_.event_port())));
  ASSERT_TRUE(Shows(kStatus, 0x00));
  EXPECT_EQ(Read(kErrorBits), 0);

  first_.Kill();
  // The first's status in the low four bits, the second's in the high ones.
  EXPECT_TRUE(Shows(kStatus, kBindingStatusIdle));
  EXPECT_EQ(Read(kErrorBits), 1);
  EXPECT_TRUE(Flowing());

  ASSERT_TRUE(first_.Restart());
  second_.Kill();
  EXPECT_TRUE(Shows(kStatus, kBindingStatusIdle << 4));
  EXPECT_EQ(Read(kErrorBits), 2);
  EXPECT_TRUE(Flowing());
}

TEST_F(BindingEndToEnd, OfAPairTheOlderStampIsRefused) {
  ASSERT_TRUE(Run(first_, CounterImage()));
  FakeProducer partner;
  ASSERT_TRUE(RunConsumer(Pair(first_.event_port(), partner.port())));
  ASSERT_TRUE(partner.Accept(10000));
  // The producer's values are in (status 0), the partner has sent none (4).
  ASSERT_TRUE(Shows(kStatus, kBindingStatusNoValues << 4));
  // A value stamped in 2000 loses against the running producer's.
  ASSERT_TRUE(Deliver(partner, FrameBytes({Value(kCounterKey, kTypeDint, BigEndian(kMarkerValue), 0x07D00101, 0)})));
  EXPECT_TRUE(Flowing());
  EXPECT_EQ(Read(kSeenMarker), 0);

  // One stamped in 2100 is taken, and from then on the producer's are older.
  ASSERT_TRUE(Deliver(partner, FrameBytes({Value(kCounterKey, kTypeDint, BigEndian(int32_t{7}), 0x08340101, 0)})));
  EXPECT_TRUE(Shows(kValue, 7));
  std::this_thread::sleep_for(100ms);  // ten of the producer's cycles, all refused
  EXPECT_EQ(Read(kValue), 7);
}

}  // namespace
}  // namespace velmora
