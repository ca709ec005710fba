// Every block the library builds, on the bench, with arbitrary parameter
// words and counts, instance bytes (as a damaged saved block gives them),
// variable values, stamps, clock and commands.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "block_bench/block_bench.h"
#include "blocks/block_families.h"
#include "blocks/builtin_blocks.h"
#include "blocks/serial_port_table.h"
#include "services/block_library.h"

namespace {

using velmora::BlockDef;
using velmora::BlockHandler;

std::vector<const BlockDef*> Blocks() {
  std::vector<const BlockDef*> blocks;
  for (const velmora::BlockFamily& family : velmora::BlockFamilies()) {
    for (const BlockDef& def : family) blocks.push_back(&def);
  }
  return blocks;
}

// Built-in handlers win over the library's table; the table is asked only when the first lookup
// gives null. Its answer is passed on unchecked, so a name neither lookup knows reaches the caller
// as whatever the table returned.
BlockHandler HandlerOf(const char* name) {
  velmora::BlockLibrary& library = velmora::BuiltinBlockLibrary();
  const BlockHandler handler = library.BuiltinHandler(name);
  return handler != nullptr ? handler : library.LibraryTableHandler(name);
}

// Shared by the bench layout, SetVariable, the lock and the in-range parameter words, so an index
// from 0 to 31 drawn anywhere here names a slot the bench was laid out with.
constexpr uint16_t kSlots = 32;

// The values are raw bits, not sensible numbers: a BOOL can hold any byte, not just 0 or 1, and an
// LREAL made from 64 arbitrary bits can be a NaN or an infinity.
void SetVariable(velmora::tools::BlockBench& bench, FuzzedDataProvider& in) {
  const auto index = static_cast<uint16_t>(in.ConsumeIntegralInRange<int>(0, kSlots - 1));
  switch (in.ConsumeIntegralInRange<int>(0, 4)) {
    case 0: bench.Set(velmora::kTypeBool, index, in.ConsumeIntegral<uint8_t>()); break;
    case 1: bench.Set(velmora::kTypeInt, index, in.ConsumeIntegral<uint16_t>()); break;
    case 2: bench.Set(velmora::kTypeDint, index, in.ConsumeIntegral<uint32_t>()); break;
    case 3: bench.Set(velmora::kTypeLreal, index, in.ConsumeIntegral<uint64_t>()); break;
    default: bench.Set(velmora::kTypeTime, index, in.ConsumeIntegral<uint32_t>()); break;
  }
}

}  // namespace

// No port number names a device: the serial port blocks open nothing of the machine.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  for (int n = 0; n < velmora::kSerialPortTableSize; ++n) {
    // The last argument replaces a value already in the environment; with 0 a port variable set by
    // whoever started the program would stay in force.
    setenv(("KOVSDK_COM" + std::to_string(n)).c_str(), "/nonexistent/velmora-fuzz", 1);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Static, so the list is built on the first input only. It must not be empty: the index range
  // below ends at size() - 1, which would wrap to the largest size_t.
  static const std::vector<const BlockDef*> blocks = Blocks();
  FuzzedDataProvider in(data, size);
  const BlockDef* def = blocks[in.ConsumeIntegralInRange<size_t>(0, blocks.size() - 1)];
  velmora::tools::BlockBench bench(HandlerOf(def->name), velmora::tools::BlockBenchLayout{kSlots, 2, 8});

  bench.SetStamp(in.ConsumeIntegral<uint32_t>());
  bench.SetRunSeconds(in.ConsumeIntegral<uint32_t>());
  bench.SetOptions(in.ConsumeIntegral<uint32_t>());
  // The day stops at 28, so every year and month drawn makes a real date, February included. The
  // years stay inside what a signed 32-bit count of seconds since 1970 can hold.
  bench.SetLocalTime(in.ConsumeIntegralInRange<int>(1971, 2037), in.ConsumeIntegralInRange<int>(1, 12),
                     in.ConsumeIntegralInRange<int>(1, 28), in.ConsumeIntegralInRange<int>(0, 23),
                     in.ConsumeIntegralInRange<int>(0, 59), in.ConsumeIntegralInRange<int>(0, 59));
  const std::vector<uint8_t> instance = in.ConsumeBytes<uint8_t>(bench.instance_size());
  // A short input gives fewer bytes than asked for, so only the front of the instance may be
  // overwritten. An empty vector may have a null data(), which memcpy must not be given even for
  // zero bytes.
  if (!instance.empty()) std::memcpy(bench.instance(), instance.data(), instance.size());

  // Mostly indexes inside the tables, some beyond them.
  std::vector<uint16_t> words(in.ConsumeIntegralInRange<size_t>(0, 30));
  for (uint16_t& word : words) {
    word = in.ConsumeBool() ? in.ConsumeIntegralInRange<uint16_t>(0, kSlots - 1) : in.ConsumeIntegral<uint16_t>();
  }
  for (int i = in.ConsumeIntegralInRange<int>(0, 64); i > 0; --i) SetVariable(bench, in);
  if (in.ConsumeBool()) bench.Lock(in.ConsumeIntegralInRange<uint16_t>(0, kSlots - 1), in.ConsumeIntegral<uint8_t>());

  // Each pass takes at least the op byte, so the loop ends with the input. Draws made after the
  // last byte return the low end of their range.
  while (in.remaining_bytes() > 0) {
    const uint8_t op = in.ConsumeIntegral<uint8_t>();
    if (op < 192) {
      // The count may fall short of the words but never exceeds them: with 10 words it is 0 to 10,
      // so a block also meets calls with fewer parameters than it expects.
      bench.Execute(words, in.ConsumeIntegralInRange<uint16_t>(0, static_cast<uint16_t>(words.size())));
    } else {
      bench.Command(static_cast<uint16_t>(op - 192));  // 0 .. 63: every command and some beyond
    }
    bench.Step(in.ConsumeBool() ? in.ConsumeIntegralInRange<uint32_t>(0, 2000) : in.ConsumeIntegral<uint32_t>());
    if (in.ConsumeBool()) SetVariable(bench, in);
  }
  return 0;
}
