/*
 * Builds the event frames for a client and collects and parses the client's requests, both in the
 * same frame buffer with the same `position` and `total`. Building starts an empty frame and
 * appends items, bringing length and count up to date after each, so the frame is consistent at
 * any point. Receiving takes four bytes first and then as many as they declare; it needs
 * `position` and `total` at 0 before the first byte. A parsed request sets the mask and the size
 * limit that later frames follow.
 */
#include "events/event_frame.h"

#include <cstring>

#include "foundation/byte_order.h"
#include "foundation/date_time.h"

namespace velmora {
namespace {

constexpr uint8_t kHelloData[] = {9, 4, 1};
constexpr uint16_t kShortRequestLength = 6;
constexpr uint16_t kLongRequestLength = 10;

void Now(uint32_t* date, uint32_t* time) {
  uint8_t flag = 0;
  CurrentDateTime(1, date, time, &flag);
}

uint16_t FrameLength(const EventClient* client) { return client->total; }

// What a queued item needs in a frame.
uint32_t QueuedItemSize(const uint8_t* item) { return kEventItemHeaderSize + item[2]; }

// Takes the item at `at` out of queue k: the items behind it move forward.
void DropQueuedItem(EventQueue* queue, uint32_t at) {
  const uint32_t size = QueuedItemSize(queue->buffer + at);
  std::memmove(queue->buffer + at, queue->buffer + at + size, queue->used - at - size);
  queue->used -= size;
  // Bit 0 marks an empty queue, which BuildEventFrame skips.
  if (queue->used == 0) queue->flags |= 1;
  // Stops at the highest value, since wrapping to 0 would read as nothing lost.
  if (queue->lost < UINT16_MAX) ++queue->lost;
}

}  // namespace

uint32_t EffectiveMaxFrame(const EventClient* client) {
  const uint32_t max = client->max_frame;
  return max == 0 || max > kEventFrameBufferSize ? kEventFrameBufferSize : max;
}

void StartEventFrame(EventClient* client) {
  client->frame[0] = 'J';
  client->frame[1] = '8';
  // The length leaves out the four bytes of tag and length, matching what CollectRequestBytes adds
  // back for requests.
  StoreBe16(client->frame + 2, kEventFrameHeaderSize - 4);
  client->frame[4] = kEventVersion;
  client->frame[5] = 0;
  client->position = 0;
  client->total = kEventFrameHeaderSize;
}

int AppendEventItem(EventClient* client, const EventItemHeader& header, const uint8_t* data) {
  const uint32_t length = FrameLength(client);
  const uint32_t size = kEventItemHeaderSize + header.length;
  // A frame stays below the limit and never equals it. A refused item leaves the frame as it was.
  if (client->frame[5] >= kEventMaxItems || length + size >= EffectiveMaxFrame(client)) return 0;
  uint8_t* item = client->frame + length;
  item[0] = header.event_class;
  item[1] = header.code;
  item[2] = header.length;
  item[3] = header.client;
  StoreBe32(item + 4, header.date);
  StoreBe32(item + 8, header.time);
  if (header.length != 0) std::memcpy(item + kEventItemHeaderSize, data, header.length);
  client->total = static_cast<uint16_t>(length + size);
  StoreBe16(client->frame + 2, static_cast<uint16_t>(client->total - 4));
  ++client->frame[5];
  return 1;
}

void BuildHelloFrame(EventClient* client) {
  StartEventFrame(client);
  EventItemHeader hello{kEventTrace, kCodeHello, sizeof kHelloData, static_cast<uint8_t>(client->id), 0, 0};
  Now(&hello.date, &hello.time);
  AppendEventItem(client, hello, kHelloData);
}

// The item has no data; its code names the queue, 1 for queue 0. `reported` keeps the count as of
// this frame while `lost` may grow: with 3 reported and one more item dropped afterwards, they
// stand at 3 and 4.
int AppendLostEventsItem(EventClient* client, int k) {
  EventQueue& queue = client->queues[k];
  EventItemHeader lost{kEventSystem, static_cast<uint8_t>(k + 1), 0, static_cast<uint8_t>(client->id), 0, 0};
  Now(&lost.date, &lost.time);
  if (!AppendEventItem(client, lost, nullptr)) return 0;
  queue.reported = queue.lost;
  return 1;
}

int AppendQueuedItems(EventClient* client, int k) {
  EventQueue& queue = client->queues[k];
  // The largest item any frame of this client can take.
  const uint32_t room = EffectiveMaxFrame(client) > kEventFrameHeaderSize
                            ? EffectiveMaxFrame(client) - kEventFrameHeaderSize - 1
                            : 0;
  int appended = 0;
  // Framed items stay in the queue's buffer; only `framed` moves over them.
  while (queue.framed + kEventItemHeaderSize <= queue.used) {
    const uint8_t* item = queue.buffer + queue.framed;
    if (QueuedItemSize(item) > room) {
      // It would stay first in its queue for ever and block every later event.
      DropQueuedItem(&queue, queue.framed);
      // The next item has moved to this same offset, so `framed` must not advance.
      continue;
    }
    const EventItemHeader header{item[0], item[1], item[2], item[3], LoadU32(item + 4), LoadU32(item + 8)};
    if (!AppendEventItem(client, header, item + kEventItemHeaderSize)) break;
    queue.framed += QueuedItemSize(item);
    appended = 1;
  }
  return appended;
}

int BuildEventFrame(EventClient* client) {
  StartEventFrame(client);
  if (client->mask & kMaskQueue0) {
    // These notices go in first, so that queued items cannot take their room. Items dropped by the
    // second loop raise `lost` too late for this pass and wait for a later frame.
    for (int k = 0; k < kEventQueueCount; ++k) {
      if (client->queues[k].lost != 0) AppendLostEventsItem(client, k);
    }
  }
  for (int k = 0; k < kEventQueueCount; ++k) {
    if ((client->mask & (1u << k)) && !(client->queues[k].flags & 1)) AppendQueuedItems(client, k);
  }
  return client->frame[5] != 0 ? 1 : 0;
}

uint16_t EventRequestWanted(const EventClient* client) {
  if (client->total == 0) return client->position < 4 ? static_cast<uint16_t>(4 - client->position) : 0;
  return client->position < client->total ? static_cast<uint16_t>(client->total - client->position) : 0;
}

RequestProgress CollectRequestBytes(EventClient* client, uint16_t count) {
  client->position = static_cast<uint16_t>(client->position + count);
  if (client->total == 0) {
    if (client->position < 4) return RequestProgress::kMore;
    if (client->frame[0] != 'J' || client->frame[1] != '8') return RequestProgress::kBadTag;
    const uint16_t length = LoadBe16(client->frame + 2);
    // The declared length would run past the frame buffer.
    if (length > kEventMaxRequestLength) return RequestProgress::kTooLong;
    // Set only after the limit check. A declared length of 10 gives 14 here, so EventRequestWanted
    // asks for 10 more bytes after the first 4.
    client->total = static_cast<uint16_t>(length + 4);
  }
  return client->position >= client->total ? RequestProgress::kComplete : RequestProgress::kMore;
}

int ParseEventRequest(EventClient* client) {
  const uint8_t* r = client->frame;
  const uint16_t received = client->total;
  if (received < 4 + kShortRequestLength || r[0] != 'J' || r[1] != '8' || r[4] != kEventVersion) return 0;
  const uint16_t length = LoadBe16(r + 2);
  const uint8_t asked = r[5];
  const uint32_t key = LoadBe32(r + 6);
  // Each key grants the queues from its own on: queue k's key clears the
  // system-event bits of the queues before it.
  static constexpr uint8_t kCleared[kEventQueueCount] = {0x00, 0x01, 0x03, 0x07};
  uint16_t mask = 0;
  for (int k = 0; k < kEventQueueCount; ++k) {
    // The first match wins, so a key shared by several queues counts for the lowest. With queue
    // 2's key, 0xFF asked gives 0xFC. Without a match the mask stays 0, yet the request still
    // parses.
    if (key == client->queues[k].key) {
      mask = static_cast<uint16_t>(asked & ~kCleared[k]);
      break;
    }
  }
  client->mask = mask;
  // A short request has no limit field; EffectiveMaxFrame turns the 0 into the full buffer size.
  client->max_frame = length >= kLongRequestLength ? LoadBe32(r + 10) : 0;
  return 1;
}

}  // namespace velmora
