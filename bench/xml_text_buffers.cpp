// The XML parser beside libxml2's xmlReadMemory on the same document (time
// per kB), and a 100 kB text buffer built from 80-character lines; each
// against a 10 ms cycle, the budget an application's blocks run in.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "block_bench/block_bench.h"
#include "blocks/text_buffer.h"
#include "blocks/xml_document.h"
#include "blocks/xml_text.h"

#ifdef VELMORA_HAVE_LIBXML2
#include <libxml/parser.h>
#endif

namespace {

using namespace velmora;

constexpr double kCycleNs = 10e6;

// The share of a 10 ms cycle one iteration takes, from the loop's own clock.
class CycleShare {
 public:
  explicit CycleShare(benchmark::State& state) : state_(state), start_(std::chrono::steady_clock::now()) {}
  ~CycleShare() {
    const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start_).count();
    if (state_.iterations() > 0) state_.counters["of_10ms_cycle"] = ns / static_cast<double>(state_.iterations()) / kCycleNs;
  }

 private:
  benchmark::State& state_;
  std::chrono::steady_clock::time_point start_;
};

int NoBlock(uint16_t, Vmdb*, void*, void*, const uint16_t*) { return 0; }

// About 20 kB: 200 tags with an attribute, a value and an empty element.
std::string Document() {
  std::string doc = "<?xml version=\"1.0\"?><Plant name=\"Line 1\">";
  for (int i = 0; i < 200; ++i) {
    doc += "<Tag id=\"" + std::to_string(i) + "\" unit=\"bar\"><Value>" + std::to_string(i * 7) +
           " &lt;ok&gt;</Value><Limit/></Tag>";
  }
  return doc + "</Plant>";
}

void ParseOwn(benchmark::State& state) {
  tools::BlockBench bench(NoBlock, {.heap_bytes = -1});
  const std::string doc = Document();
  const uint32_t buffer = NewTextBuffer(bench.vmdb(), 0, doc.c_str());
  CycleShare share(state);
  for (auto _ : state) {
    const uint32_t root = ParseXmlBuffer(bench.vmdb(), buffer);
    if (root == 0) state.SkipWithError("parse failed");
    FreeXmlNode(bench.vmdb(), root);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(ParseOwn)->Unit(benchmark::kMicrosecond);

#ifdef VELMORA_HAVE_LIBXML2
void ParseLibxml2(benchmark::State& state) {
  const std::string doc = Document();
  CycleShare share(state);
  for (auto _ : state) {
    xmlDocPtr parsed = xmlReadMemory(doc.data(), static_cast<int>(doc.size()), "bench.xml", nullptr, XML_PARSE_NONET);
    if (parsed == nullptr) state.SkipWithError("parse failed");
    xmlFreeDoc(parsed);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(ParseLibxml2)->Unit(benchmark::kMicrosecond);
#endif

// 1280 lines of 80 characters, appended one at a time with CR LF: each append
// grows the buffer to its exact size.
void BufferFromLines(benchmark::State& state) {
  const int32_t heap = static_cast<int32_t>(state.range(0));
  tools::BlockBench bench(NoBlock, {.heap_bytes = heap});
  const std::string line(80, 'x');
  CycleShare share(state);
  for (auto _ : state) {
    const uint32_t buffer = NewTextBuffer(bench.vmdb(), 32, nullptr);
    for (int i = 0; i < 1280; ++i) {
      TextBufferAppend(bench.vmdb(), buffer, line.c_str());
      TextBufferAppend(bench.vmdb(), buffer, "\r\n");
    }
    FreeTextBuffer(bench.vmdb(), buffer);
  }
}
BENCHMARK(BufferFromLines)->Arg(-1)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
