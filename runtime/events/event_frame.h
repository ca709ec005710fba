#pragma once
// The event wire as the server writes and reads it: frames built in a
// client's frame buffer from its queues, and the request that a client sends.
// Every number on the wire is big-endian; queued items keep the processor's
// order until they are framed.
//
// Frame: "J8", u16 length of the rest, version 18, item count (at most 255),
// items. Item: class, code, data length n, client id, u32 date, u32 time of
// day, n bytes. Request: "J8", u16 length of the rest (6, or 10 with a
// maximum frame size), version, class mask, u32 key [, u32 maximum frame size].
#include <cstdint>

#include "events/event_server.h"

namespace velmora {

constexpr uint8_t kEventVersion = 18;
constexpr uint32_t kEventFrameHeaderSize = 6;
constexpr uint32_t kEventMaxItems = 255;

struct EventItemHeader {
  uint8_t event_class;
  uint8_t code;
  uint8_t length;
  uint8_t client;
  uint32_t date;
  uint32_t time;
};

// The frame size a client accepts: its maximum, where 0 and anything above
// the frame buffer mean the buffer's size.
uint32_t EffectiveMaxFrame(const EventClient* client);

// An empty frame: 6 bytes, length field 2; position 0, total 6.
void StartEventFrame(EventClient* client);
// 1 when the item was appended; 0 when the frame already holds 255 items or
// the item would make it reach the client's maximum frame size.
int AppendEventItem(EventClient* client, const EventItemHeader& header, const uint8_t* data);
// A frame with the hello item only (class 8, code 0, data 9 4 1), stamped now.
void BuildHelloFrame(EventClient* client);
// Appends the lost-events item of queue k (class 1, code k + 1) and marks
// the queue's lost count as reported.
int AppendLostEventsItem(EventClient* client, int k);
// Appends queue k's items from the oldest not yet framed while they fit; 1
// when at least one went in. An item that could never fit this client's
// frames is taken out of the queue and counted lost.
int AppendQueuedItems(EventClient* client, int k);
// A new frame of everything the client's mask asks for; 1 when it holds an item.
int BuildEventFrame(EventClient* client);
// Collecting a request from a byte stream, apart from the transport so that
// it can be driven with any bytes: the caller stores up to
// EventRequestWanted bytes at frame + position and hands their count to
// CollectRequestBytes.
enum class RequestProgress { kMore, kComplete, kBadTag, kTooLong };
uint16_t EventRequestWanted(const EventClient* client);
RequestProgress CollectRequestBytes(EventClient* client, uint16_t count);

// 1 when the received request (total bytes in the frame buffer) has the tag,
// the version and at least the mask and key; it then sets the client's mask
// (as the key grants it) and its maximum frame size. An invalid request
// changes nothing.
int ParseEventRequest(EventClient* client);

}  // namespace velmora
