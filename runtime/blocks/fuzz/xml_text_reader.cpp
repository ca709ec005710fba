// The XML parser on texts from a TCP peer or the file service, from a text
// buffer and from a file, on a fixed and on a growable heap; and the text
// buffer's line reader with any area size.
//
// Invariants checked: a document the parser built writes out as text the
// parser takes again (unless the heap is full) and that writes out the same;
// freeing what was built leaves no node counted; a delivered line fits its
// area.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "block_bench/block_bench.h"
#include "blocks/text_buffer.h"
#include "blocks/xml_document.h"
#include "blocks/xml_text.h"
#include "foundation/vmdb.h"

namespace {

using namespace velmora;

int NoBlock(uint16_t, Vmdb*, void*, void*, const uint16_t*) { return 0; }

const std::string& ScratchFile() {
  static const std::string path = [] {
    char pattern[] = "/tmp/velmora_fuzz_xml.XXXXXX";
    const int fd = mkstemp(pattern);
    if (fd >= 0) close(fd);
    return std::string(pattern);
  }();
  return path;
}

std::string Written(Vmdb* vmdb, uint32_t node) {
  const uint32_t buffer = NewTextBuffer(vmdb, 8, nullptr);
  if (!WriteXmlBuffer(vmdb, node, buffer)) {
    FreeTextBuffer(vmdb, buffer);
    return {};
  }
  std::string text(TextBufferLength(vmdb, buffer) + 1, '\0');
  TextBufferGetText(vmdb, buffer, text.data(), static_cast<uint32_t>(text.size()));
  FreeTextBuffer(vmdb, buffer);
  text.resize(std::strlen(text.c_str()));
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const bool growable = in.ConsumeBool();
  const bool from_file = in.ConsumeBool();
  const auto line_area = in.ConsumeIntegralInRange<uint32_t>(1, 300);
  const std::string text = in.ConsumeRemainingBytesAsString();

  tools::BlockBench bench(NoBlock, {.heap_bytes = growable ? -1 : 1 << 16});
  Vmdb* vmdb = bench.vmdb();

  const uint32_t source = NewTextBuffer(vmdb, 0, text.c_str());
  uint32_t root = 0;
  if (from_file) {
    if (FILE* f = std::fopen(ScratchFile().c_str(), "wb")) {
      std::fwrite(text.data(), 1, text.size(), f);
      std::fclose(f);
    }
    root = ParseXmlFile(vmdb, ScratchFile().c_str());
  } else {
    root = ParseXmlBuffer(vmdb, source);
  }
  if (root != 0) {
    const std::string first = Written(vmdb, root);
    FreeXmlNode(vmdb, root);
    if (bench.status().xml_node_count != 0) std::abort();
    if (!first.empty()) {
      const uint32_t copy = NewTextBuffer(vmdb, 0, first.c_str());
      const uint32_t again = ParseXmlBuffer(vmdb, copy);
      if (again == 0 && bench.status().xml_error != kXmlNoRoom) std::abort();
      if (again != 0 && Written(vmdb, again) != first) std::abort();
      FreeXmlNode(vmdb, again);
      FreeTextBuffer(vmdb, copy);
    }
  }
  if (bench.status().xml_node_count != 0) std::abort();

  // Every line of the source, in areas of the size chosen; an area of one or
  // two bytes makes no progress, so the calls are bounded.
  std::string area(line_area, '\0');
  for (size_t calls = 0; calls <= text.size() + 1; ++calls) {
    if (!TextBufferGetLine(vmdb, source, area.data(), line_area)) break;
    if (std::strlen(area.c_str()) >= line_area) std::abort();
  }
  return 0;
}
