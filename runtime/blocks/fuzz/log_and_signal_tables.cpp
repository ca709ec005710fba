// The readers of the code image's log groups and signals, and the blocks
// that use them (LOGFILECSV, SIGPLAY), on images whose log-table section and
// signals are arbitrary bytes, with arbitrary words of the image patched and
// an arbitrary raw data area.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "block_bench/block_bench.h"
#include "blocks/builtin_blocks.h"
#include "blocks/log_tables.h"
#include "blocks/signal_table.h"
#include "codeimage/code_image_builder.h"
#include "foundation/vmdb.h"

namespace {

using velmora::tools::BlockBench;

velmora::BlockHandler Handler(const char* name) { return velmora::BuiltinBlockLibrary().BuiltinHandler(name); }

// The builder lays out a regular image around arbitrary contents, and only then is it patched, so
// the patches can also hit the offsets and counts the builder itself wrote.
std::vector<uint8_t> Image(FuzzedDataProvider& in) {
  velmora::tools::CodeImageBuilder b;
  b.SetExtensionLevel(in.ConsumeIntegralInRange<uint32_t>(12, 25));
  b.SetExtensionSection(14, in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 512)));
  for (int n = in.ConsumeIntegralInRange<int>(0, 4); n > 0; --n) {
    b.AddSignalTable(in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 256)));
  }
  std::vector<uint8_t> image = b.Build();
  // Offsets and counts that point anywhere, past the image included.
  for (int n = in.ConsumeIntegralInRange<int>(0, 6); n > 0; --n) {
    const size_t at = in.ConsumeIntegralInRange<size_t>(0, image.size() - 1);
    const uint32_t value = in.ConsumeIntegral<uint32_t>();
    // The copy is cut at the end of the image: with 100 bytes and at = 98 only 2 of the 4 bytes
    // are written. memcpy also allows an offset that is not aligned for a uint32_t.
    std::memcpy(image.data() + at, &value, std::min<size_t>(4, image.size() - at));
  }
  return image;
}

// Call it before setting the variables a run depends on, since it overwrites LREAL and DINT 0 to
// 15. The 16 must not exceed the slot count in the bench's layout.
void Fill(BlockBench& bench, FuzzedDataProvider& in) {
  if (bench.raw() != nullptr) {
    const std::vector<uint8_t> raw = in.ConsumeBytes<uint8_t>(bench.raw_size());
    if (!raw.empty()) std::memcpy(bench.raw(), raw.data(), raw.size());
  }
  for (uint16_t i = 0; i < 16; ++i) {
    bench.Set(velmora::kTypeLreal, i, in.ConsumeIntegral<uint64_t>());
    bench.Set(velmora::kTypeDint, i, in.ConsumeIntegral<uint32_t>());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const std::vector<uint8_t> image = Image(in);
  const uint32_t raw = in.ConsumeBool() ? in.ConsumeIntegralInRange<uint32_t>(1, 128) : 0;

  BlockBench csv(Handler("LOGFILECSV"), {16, 2, 16, raw});
  csv.AttachCode(image);
  Fill(csv, in);
  csv.SetText(0, "/dev/null");
  // The two differ so that a decimal comma cannot be taken for a column break: 1,5 stays one
  // field.
  csv.status().csv_separator = ';';
  csv.status().csv_decimal_point = ',';
  for (int n = in.ConsumeIntegralInRange<int>(0, 4); n > 0; --n) {
    velmora::LogGroup group;
    if (velmora::FindLogGroup(csv.vmdb(), in.ConsumeIntegral<int32_t>(), &group) == velmora::kLogGroupFound) {
      // The group is used only after a successful lookup. The values are dropped; what counts is
      // that reading each item up to count stays within memory.
      for (uint32_t k = 0; k < group.count; ++k) velmora::LogItemValue(csv.vmdb(), group.Item(k));
    }
    // Write rising: a line of the group that DINT 1 names.
    csv.SetDint(1, in.ConsumeIntegralInRange<int32_t>(-1, 4));
    // Each pass needs its own call with BOOL 1 false. Without it the second pass would go from
    // true to true, and there would be no rising edge.
    csv.SetBool(1, false);
    csv.Execute({1, 2, 1, 0, 3, 2});
    csv.SetBool(1, true);
    csv.Execute({1, 2, 1, 0, 3, 2});
  }

  BlockBench play(Handler("SIGPLAY"), {16, 2, 16, 0});
  play.AttachCode(image);
  for (int n = in.ConsumeIntegralInRange<int>(0, 4); n > 0; --n) {
    uint32_t last = 0;
    // At most four signal tables were added, so numbers from -1 to 6 include some that name none.
    // The result goes on without a null check, so SignalTableValueAt also gets what a failed
    // lookup returns.
    const uint8_t* signal = velmora::FindSignalTable(play.vmdb(), in.ConsumeIntegralInRange<int32_t>(-1, 6), &last);
    velmora::SignalTableValueAt(signal, in.ConsumeIntegral<uint32_t>());
    // Asks at the very end the lookup reported, where an off-by-one would show; last is still 0 if
    // the lookup did not set it.
    velmora::SignalTableValueAt(signal, last);
    velmora::SignalTableValueAt(velmora::SignalAtCode(play.vmdb(), in.ConsumeIntegral<uint32_t>()),
                                in.ConsumeIntegral<uint32_t>());
  }
  const std::vector<uint8_t> instance = in.ConsumeBytes<uint8_t>(play.instance_size());
  if (!instance.empty()) std::memcpy(play.instance(), instance.data(), instance.size());
  play.SetBool(1, true);
  play.SetDint(2, in.ConsumeIntegralInRange<int32_t>(0, 5));
  play.SetTime(4, in.ConsumeIntegral<uint8_t>());
  // The draw for the restart takes a byte each pass, so the loop ends. A restart can come before
  // any call, the first included, and so meets the arbitrary instance bytes as well as states left
  // by earlier calls.
  while (in.remaining_bytes() > 0) {
    if (in.ConsumeBool()) play.Command(velmora::kBlockHotRestart);
    play.Execute({1, 2, 3, 4, 5, 6, 7});
    play.Step(in.ConsumeIntegral<uint32_t>());
  }
  return 0;
}
