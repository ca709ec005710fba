// The blocks whose inputs index or size memory (the serial port blocks, the
// array blocks, FIFO and LIFO) on the bench with arbitrary type codes,
// parameter words, offsets, lengths, counts, STRINGs, instance bytes and raw
// data areas. Serial port COM1 is one end of a pty pair whose other end feeds
// arbitrary bytes and drops what arrives; every other port number names no
// device, so nothing of the machine is opened.
#include <fcntl.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <pty.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "block_bench/block_bench.h"
#include "blocks/builtin_blocks.h"
#include "blocks/serial_port_table.h"
#include "foundation/string_value.h"
#include "foundation/typed_access.h"

namespace {

using velmora::tools::BlockBench;

constexpr const char* kBlocks[] = {"ARCOUNT",  "ARFIND",   "ARFILL",    "ARMIN",    "ARMAX",          "ARSORT",
                                   "FIFO",     "LIFO",     "COM_OPEN",  "COM_CLOSE", "COM_RECV",      "COM_SEND",
                                   "COM_SENDSTRING",       "SERIO",     "SERIO_B",  "STACKINT"};
constexpr uint16_t kTypes[] = {1, 2, 3, 4, 5, 10, 11, 12, 13, 14, 15, 16, 17, 0, 6, 127, 0xFFFF};
constexpr uint16_t kSlots = 24;

int device = -1;  // the pty's other end

velmora::BlockHandler HandlerOf(const char* name) {
  velmora::BlockLibrary& library = velmora::BuiltinBlockLibrary();
  const velmora::BlockHandler handler = library.BuiltinHandler(name);
  return handler != nullptr ? handler : library.LibraryTableHandler(name);
}

void Drain() {
  char buffer[512];
  while (device >= 0 && read(device, buffer, sizeof buffer) > 0) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  for (int n = 0; n < velmora::kSerialPortTableSize; ++n) {
    setenv(("KOVSDK_COM" + std::to_string(n)).c_str(), "/nonexistent/velmora-fuzz", 1);
  }
  int slave = -1;
  char name[256] = {};
  if (openpty(&device, &slave, name, nullptr, nullptr) == 0) {
    fcntl(device, F_SETFL, fcntl(device, F_GETFL) | O_NONBLOCK);
    setenv("KOVSDK_COM1", name, 1);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const char* name = kBlocks[in.ConsumeIntegralInRange<size_t>(0, std::size(kBlocks) - 1)];
  const uint8_t string_length = in.ConsumeIntegralInRange<uint8_t>(0, 40);
  const uint32_t raw = in.ConsumeBool() ? in.ConsumeIntegralInRange<uint32_t>(1, 256) : 0;
  BlockBench bench(HandlerOf(name), {kSlots, 6, string_length, raw});
  bench.Command(velmora::kBlockInstanceInit);

  const std::vector<uint8_t> instance = in.ConsumeBytes<uint8_t>(bench.instance_size());
  if (in.ConsumeBool() && !instance.empty()) std::memcpy(bench.instance(), instance.data(), instance.size());
  if (bench.raw() != nullptr) {
    const std::vector<uint8_t> bytes = in.ConsumeBytes<uint8_t>(raw);
    if (!bytes.empty()) std::memcpy(bench.raw(), bytes.data(), bytes.size());
  }
  for (uint16_t i = 0; i < kSlots; ++i) {
    bench.Set(velmora::kTypeLreal, i, in.ConsumeIntegral<uint64_t>());
    bench.Set(velmora::kTypeDint, i, in.ConsumeIntegral<uint32_t>());
    bench.Set(velmora::kTypeInt, i, in.ConsumeIntegral<uint16_t>());
    bench.Set(velmora::kTypeUsint, i, in.ConsumeIntegral<uint8_t>());
  }
  // Port numbers: mostly COM1.
  if (in.ConsumeBool()) bench.Set<int16_t>(velmora::kTypeInt, 1, 1);
  for (uint16_t i = 0; i < 6; ++i) {
    bench.SetText(i, in.ConsumeBool() ? "COM1,115200,N,8,1" : in.ConsumeRandomLengthString(48));
    // A maximum length below the storage, as arrays of shorter STRINGs have.
    if (in.ConsumeBool()) velmora::StringValueAt(bench.vmdb(), i)->max = in.ConsumeIntegralInRange<uint8_t>(0, string_length);
  }

  std::vector<uint16_t> words(in.ConsumeIntegralInRange<size_t>(0, 16));
  for (uint16_t& word : words) {
    switch (in.ConsumeIntegralInRange<int>(0, 3)) {
      case 0: word = kTypes[in.ConsumeIntegralInRange<size_t>(0, std::size(kTypes) - 1)]; break;
      case 1: word = in.ConsumeIntegral<uint16_t>(); break;
      default: word = in.ConsumeIntegralInRange<uint16_t>(0, kSlots + 2); break;
    }
  }
  while (in.remaining_bytes() > 0) {
    const uint8_t op = in.ConsumeIntegral<uint8_t>();
    if (op < 200) {
      bench.Execute(words, in.ConsumeIntegralInRange<uint16_t>(0, static_cast<uint16_t>(words.size())));
    } else if (op < 240) {
      const std::string bytes = in.ConsumeRandomLengthString(64);
      if (device >= 0 && !bytes.empty()) (void)!write(device, bytes.data(), bytes.size());
    } else {
      bench.Command(static_cast<uint16_t>(op - 240));
    }
    bench.Step(in.ConsumeIntegral<uint16_t>());
  }
  bench.Command(velmora::kBlockInstanceExit);
  velmora::CloseAllSerialPorts();
  Drain();
  return 0;
}
