/*
 * Decodes download and start requests straight from the slot's receive buffer, without copying
 * name or data. Both parsers first let EngineFrame check the 'J' '8' mark and find where the
 * frame's data ends, then check the kind byte and the minimum length before they write to the
 * record.
 */
#include "workbench/download_request.h"

#include <cstring>

#include "workbench/comm_server.h"

namespace velmora {
namespace {

constexpr uint32_t kDownloadNameAt = 10;
constexpr uint32_t kMaxNameLength = 255;
constexpr uint32_t kStartNameAt = 7;

// The frame of a complete engine request and the end of its data.
const uint8_t* EngineFrame(CommServer* server, int slot, uint32_t* end) {
  uint32_t received = 0;
  const uint8_t* frame = CommServerRequestFrame(server, slot, &received);
  if (frame == nullptr || frame[0] != 'J' || frame[1] != '8') return nullptr;
  *end = 4u + static_cast<uint32_t>(frame[2] << 8 | frame[3]);
  // The end never passes the bytes received, so sizes derived from it stay within the request.
  if (*end > received) *end = received;
  return frame;
}

}  // namespace

int ParseDownloadRequest(CommServer* server, int slot, DownloadRequest* out) {
  uint32_t end = 0;
  const uint8_t* frame = EngineFrame(server, slot, &end);
  if (frame == nullptr || frame[4] < kKindDownloadBegin || frame[4] > kKindDownloadEnd) return 0;
  // An end of exactly 10 passes: the cleared byte behind the frame then reads as an empty name,
  // and data_size becomes 0.
  if (end < kDownloadNameAt) return 0;
  out->block_type = frame[5];
  out->length = static_cast<uint32_t>(frame[6]) << 24 | static_cast<uint32_t>(frame[7]) << 16 |
                static_cast<uint32_t>(frame[8]) << 8 | frame[9];
  out->name = reinterpret_cast<const char*>(frame + kDownloadNameAt);
  // The buffer is cleared behind the frame, so the name always ends inside it.
  const void* nul = std::memchr(frame + kDownloadNameAt, 0, kMaxNameLength);
  // Data begins behind the name's NUL: the name "AB" fills bytes 10 and 11, its NUL is byte 12 and
  // data starts at 13. With an end of 20, data_size is 7.
  const uint32_t data_at = nul != nullptr ? static_cast<uint32_t>(static_cast<const uint8_t*>(nul) - frame) + 1
                                          : kDownloadNameAt + kMaxNameLength + 1;
  out->data = frame + data_at;
  out->data_size = data_at < end ? end - data_at : 0;
  return 1;
}

int ParseStartRequest(CommServer* server, int slot, StartRequest* out) {
  uint32_t end = 0;
  const uint8_t* frame = EngineFrame(server, slot, &end);
  if (frame == nullptr || frame[4] < kKindStop || frame[4] > kKindHotRestart) return 0;
  // Seven bytes cover the header, kind, mode and paused flag; the name may be empty.
  if (end < kStartNameAt) return 0;
  out->start_mode = frame[5] != 0;
  out->paused = frame[6] != 0;
  out->name = reinterpret_cast<const char*>(frame + kStartNameAt);
  return 1;
}

}  // namespace velmora
