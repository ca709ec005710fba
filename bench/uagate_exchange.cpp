// The OPC UA driver's exchange (operation 5) as the cycle thread runs it, with
// 1,000 and 10,000 DINT variables published: alone, and while a client reads
// every variable over the protocol in a loop. One line per case: microseconds
// per operation 5 and the longest the cycle thread waited for the value cache.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <thread>
#include <vector>

#include "foundation/sockets.h"
#include "foundation/type_code.h"
#include "io_built_vmdb.h"
#include "kovsdk/kovsdk_sim.h"
#include "node_manager.h"
#include "test_support/own_port.h"
#include "ua_test_client.h"

namespace {

namespace sdk = velmora::ua;
using velmora::vada::ua::VelmNodeManager;

// Copies n bytes to offset at and grows the buffer with zeros when it is too short; bytes not
// written keep their value.
void Put(std::vector<uint8_t>& b, size_t at, const void* p, size_t n) {
  if (b.size() < at + n) b.resize(at + n, 0);
  std::memcpy(b.data() + at, p, n);
}

std::vector<uint8_t> Image(uint16_t count, uint16_t port) {
  std::vector<uint8_t> root(600, 0);
  const uint32_t words[11] = {10, 3600, 10, 5, 60000, 50, 10000, 3, 0, 1, 0};
  Put(root, 0, "Bench", 5);
  // The 11 words take 44 bytes, 500..543, so the texts start at 544. Another word would move both
  // text offsets.
  Put(root, 500, words, sizeof words);
  const char users[] = "[]";
  const char cert[] = "{\"years_valid\": 1}";
  Put(root, 544, users, sizeof users);
  // The texts follow each other, each with its terminating 0: users fills 544..546 and cert starts
  // at 547. Both still fit in the 600 bytes.
  Put(root, 544 + sizeof users, cert, sizeof cert);
  std::vector<uint8_t> endpoint(108, 0);
  const uint32_t port32 = port, policies = 1;
  Put(endpoint, 0, "127.0.0.1", 10);
  Put(endpoint, 100, &port32, 4);
  Put(endpoint, 104, &policies, 4);
  velmora::tools::IoConfigWriter io;
  io.Driver("Vada_UaGate").Root(1, root).Group(endpoint).SubGroup(std::vector<uint8_t>{'F', 0});
  // count must stay below 65535, since i and count + 1 are 16-bit values.
  for (uint16_t i = 1; i <= count; ++i) {
    std::vector<uint8_t> variable(112, 0);
    std::string name = "v";  // appended: GCC 12 warns falsely on a literal put before a temporary
    name += std::to_string(i);
    const int32_t access = 2;
    std::copy(name.begin(), name.end(), variable.begin());  // its 0 is already there
    Put(variable, 100, &access, 4);
    io.Channel(velmora::kTypeDint, i, 0, variable);
  }
  velmora::tools::CodeImageBuilder b = velmora::IoImage();
  b.SetSizing(velmora::tools::ValueTable::k32Bit, static_cast<uint16_t>(count + 1), count, 0);
  return io.BuildInto(b);
}

void Run(uint16_t count, bool reading) {
  velmora::test_plugins::PluginLayout layout;
  layout.Install(VELMORA_UAGATE_DRIVER, "VADA/Vada_UaGate.dll");
  kovsim_SetProgramDirectory(layout.path().c_str());
  velmora::IoHooks hooks;
  // Chosen before the image is built, because the endpoint in the image carries it; the client
  // connects to the same port.
  const uint16_t port = velmora::testing_support::OwnPort(SOCK_STREAM);
  velmora::IoBuilt built(Image(count, port));
  if (built.result != 0) {
    std::printf("uagate_exchange %u variables: open failed\n", count);
    return;
  }
  auto* root = static_cast<void**>(velmora::IoDriverFindByName(built.vmdb, "Vada_UaGate"));
  // Takes the second pointer of the driver's root as its node manager. A change to the layout of
  // that root must be followed here.
  auto* manager = static_cast<VelmNodeManager*>(root[1]);
  // The first exchange runs before the clock and the client start, so its cost is not in the mean.
  velmora::IoDriversExchange(built.vmdb, 0);

  std::atomic<bool> stop{false};
  std::atomic<uint64_t> reads{0};
  std::thread reader;
  if (reading) {
    reader = std::thread([&] {
      sdk::test::UaTestClient client;
      // The steps build on each other, and a failing one ends the thread. The line printed for the
      // case then shows 0 reads, which means it was measured without load.
      if (!client.connect(port) || !client.hello() || !client.openChannel() || client.createSession() != sdk::kGood ||
          client.activateAnonymous() != sdk::kGood) {
        return;
      }
      while (!stop.load()) {
        // Testing stop here too lets the join below wait for about one read, not for a round of up
        // to 10,000.
        for (uint32_t i = 0; i < count && !stop.load(); ++i) {
          sdk::UaDataValue value;
          // The variables are nodes 10001 on in namespace 2, so i = 0 reads the first; attribute
          // 13 is Value in OPC UA.
          client.read(sdk::UaNodeId(10001 + i, 2), 13, &value);
          reads.fetch_add(1);
        }
      }
    });
  }
  constexpr int kCycles = 500;
  const auto start = std::chrono::steady_clock::now();
  // The exchanges run back to back with no pause for a cycle time, so the mean is the cost of the
  // operation alone.
  for (int i = 0; i < kCycles; ++i) velmora::IoDriversExchange(built.vmdb, static_cast<uint32_t>(i));
  const double us =
      std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / kCycles;
  // Must come before the join, as the reader loops until it sees the flag.
  stop = true;
  if (reader.joinable()) reader.join();
  // The wait is read from the manager before the driver is closed below, and after the reader has
  // ended. It is in nanoseconds, hence the division; -1.0 stands for no manager.
  std::printf("uagate_exchange %5u variables %-14s %9.1f us per exchange, longest cache wait %8.1f us (%llu reads)\n",
              count, reading ? "while reading" : "alone", us,
              manager != nullptr ? static_cast<double>(manager->space().longest_cache_wait_ns()) / 1000.0 : -1.0,
              static_cast<unsigned long long>(reads.load()));
  velmora::IoDriversClose(built.vmdb);
  kovsim_SetProgramDirectory(nullptr);
}

}  // namespace

int main() {
  // Each size runs alone first, as the base for judging the figure with a reading client.
  for (uint16_t count : {1000, 10000}) {
    Run(count, false);
    Run(count, true);
  }
  return 0;
}
