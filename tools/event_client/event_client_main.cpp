// A command-line event client: connects to an event server on 127.0.0.1,
// asks with the given mask, key and maximum frame size, and prints every item
// it receives for a while.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "event_client/event_client.h"

namespace {

void Usage(const char* program) {
  std::fprintf(stderr,
               "usage: %s [--port N] [--mask M] [--key K] [--max N] [--no-ack] [--bad-tag] [--stream] [--seconds S]\n"
               "  --port     the event server's port (default 9000)\n"
               "  --mask     class mask (default 0x0F: system events, class 2, values, traces)\n"
               "  --max      maximum frame size asked for (the 10-byte request)\n"
               "  --no-ack   send the first request only, never acknowledge a frame\n"
               "  --bad-tag  send requests with the tag \"X8\" (the server repeats its frames)\n"
               "  --stream   add the streaming bit 0x20 (no request after a frame)\n"
               "  --seconds  how long to listen (default 10)\n",
               program);
}

// ParseValue decides the layout: an item it accepts is printed field by field, and only the rest
// are sorted by class into quoted text or plain hex bytes.
void Print(const evclient::Item& item) {
  std::printf("class %u code %u client %u date %08x time %u:", item.event_class, item.code, item.client, item.date,
              item.time);
  if (const auto value = evclient::ParseValue(item)) {
    // Signed() reads the bytes at the value's own width, so two bytes FF FF print as -1 whatever
    // type was declared.
    std::printf(" id %u type %u index %u value %lld", value->id, value->type, value->index,
                static_cast<long long>(value->Signed()));
    if (value->raw_offset) std::printf(" raw %u", *value->raw_offset);
    if (value->status) std::printf(" status %08x %08x", (*value->status)[0], (*value->status)[1]);
  } else if (item.event_class == 8 || item.event_class == 1 || item.event_class == 132) {
    std::printf(" \"");
    // Both formats take exactly one int, so one argument serves either. Bytes outside 32 to 126
    // are escaped, which keeps an item on one line: a newline prints as \x0a.
    for (uint8_t c : item.data) std::printf(c >= 32 && c < 127 ? "%c" : "\\x%02x", c);
    std::printf("\"");
  } else {
    for (uint8_t b : item.data) std::printf(" %02x", b);
  }
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  uint16_t port = 9000;
  evclient::RequestOptions options;
  bool acknowledge = true;
  int seconds = 10;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // An option that needs a value but comes last matches no branch below, so it ends in the usage
    // text and exit code 2.
    const bool has_value = i + 1 < argc;
    if (arg == "--port" && has_value) {
      // Base 0 lets the numeric options be given in decimal, in hex with 0x, or in octal with a
      // leading 0.
      port = static_cast<uint16_t>(std::strtoul(argv[++i], nullptr, 0));
    } else if (arg == "--mask" && has_value) {
      options.Mask(static_cast<uint8_t>(std::strtoul(argv[++i], nullptr, 0)));
    } else if (arg == "--key" && has_value) {
      options.Key(static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 0)));
    } else if (arg == "--max" && has_value) {
      options.MaxFrame(static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 0)));
    } else if (arg == "--seconds" && has_value) {
      seconds = std::atoi(argv[++i]);
    } else if (arg == "--no-ack") {
      acknowledge = false;
    } else if (arg == "--bad-tag") {
      options.BadTag();
    } else if (arg == "--stream") {
      // This adds a bit to the mask set so far, while --mask replaces the whole mask, so --stream
      // has to follow it: "--mask 0x04 --stream" gives 0x24.
      options.Mask(static_cast<uint8_t>(options.mask | evclient::kMaskStreaming));
    } else {
      Usage(argv[0]);
      return 2;
    }
  }
  evclient::Link link;
  if (!link.Connect(port)) {
    std::fprintf(stderr, "event_client: cannot connect to port %u\n", port);
    return 1;
  }
  // Collect hands over the whole list each time, so this index remembers how far printing got and
  // each item is printed once.
  size_t shown = 0;
  auto show = [&](const std::vector<evclient::Item>& items) {
    for (; shown < items.size(); ++shown) Print(items[shown]);
    std::fflush(stdout);
    // As the `done` test this never holds, so the time-out rather than the items received ends the
    // listening.
    return false;
  };
  const auto items = evclient::Collect(link, options, show, std::chrono::seconds(seconds), acknowledge);
  // Prints whatever Collect returned beyond the last call of `show`; with nothing new it only
  // flushes.
  show(items);
  std::printf("%zu items%s\n", items.size(), link.ClosedByPeer(std::chrono::milliseconds(0)) ? ", closed by the server" : "");
  return 0;
}
