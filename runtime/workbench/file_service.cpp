#include "workbench/file_service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "foundation/atomic_file.h"
#include "foundation/code_crc.h"
#include "foundation/object_table.h"
#include "foundation/os_thread.h"
#include "foundation/refusal_trace.h"
#include "foundation/sockets.h"
#include "foundation/trace_print.h"
#include "foundation/transfer_limit.h"
#include "workbench/comm_server.h"
#include "workbench/confined_path.h"

namespace velmora {
namespace {

constexpr uint32_t kReplyHeader = 8;  // "J8", length, kind, status, sub-command
// Blocks of a write go to this file beside the target, which replaces the
// target only at the close: a transfer that never closes leaves it whole.
constexpr const char* kWritingSuffix = ".writing";

// The open transfer file. The object number's tag tells this service's
// numbers from other users of the same kind.
struct Transfer {
  int fd = -1;
  std::string temporary;  // a write's file, empty for a read
  std::string target;     // the file a write replaces
  uint64_t written = 0;
  bool failed = false;    // a block was not stored whole: the close keeps the target
};
const char kTransferTag = 0;

Transfer* TransferOf(const CommServer* server) {
  void* ptr = nullptr;
  intptr_t value = 0;
  if (server->transfer_file == 0 || !ObjectGet(server->transfer_file, ObjectKind::Other, &ptr, &value)) return nullptr;
  return ptr == &kTransferTag ? reinterpret_cast<Transfer*>(value) : nullptr;
}

int Descriptor(const CommServer* server) {
  const Transfer* transfer = TransferOf(server);
  return transfer != nullptr ? transfer->fd : -1;
}

// Who sent the slot's request, as a refusal names it: the peer's address of
// a TCP connection, else the serial line.
std::string PeerOf(CommServer* server, int slot) {
  const CommSlot* record = CommServerSlot(server, slot);
  if (record == nullptr || (record->flags & kSlotTcp) == 0) return "the serial line";
  const uint32_t peer = SocketPeerAddress(record->socket);
  const auto* a = reinterpret_cast<const uint8_t*>(&peer);
  return "peer " + std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." +
         std::to_string(a[3]);
}

// Refused reads, one line for each peer, name and refusal a minute however
// often the peer asks again (RefusalTrace), on the tick tests can drive; the
// tick's wrap counts there as a clock set back.
void TraceRefusedRead(const std::string& peer, const std::string& path, const char* refusal) {
  static RefusalTrace refused_reads;
  const std::string shown = TraceShown(path.c_str());
  refused_reads.trace(peer + '\n' + shown + '\n' + refusal,
                      "File service: " + shown + " not read for " + peer + ": " + refusal, TickMs());
}

// Only a regular file of this name is read: no link is followed, a second
// name of a file elsewhere leads out of the folder, and a FIFO or a device
// under the name is refused without being opened (a FIFO would stop the
// server for everyone). A refusal is traced with the name and the peer.
int OpenRegular(const std::string& path, const std::string& peer) {
  if (path.empty()) return -1;
  const int fd = OpenOwnFile(path, O_RDONLY);
  if (fd < 0) {
    if (const char* refusal = OwnFileRefusal(errno)) TraceRefusedRead(peer, path, refusal);
  }
  return fd;
}

bool Adopt(CommServer* server, Transfer* transfer) {
  const int32_t number =
      ObjectAdd(ObjectKind::Other, const_cast<char*>(&kTransferTag), reinterpret_cast<intptr_t>(transfer));
  if (number == 0) return false;
  server->transfer_file = number;
  return true;
}

bool OpenReading(CommServer* server, const std::string& path, const std::string& peer) {
  const int fd = OpenRegular(path, peer);
  if (fd < 0) return false;
  auto* transfer = new Transfer{fd, {}, path};
  if (Adopt(server, transfer)) return true;
  close(fd);
  delete transfer;
  return false;
}

bool OpenWriting(CommServer* server, const std::string& target) {
  if (target.empty()) return false;
  struct stat st {};
  if (stat(target.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return false;  // only files are replaced
  const std::string temporary = target + kWritingSuffix;
  const int fd = CreateFreshFile(temporary, 0644);
  if (fd < 0) return false;
  auto* transfer = new Transfer{fd, temporary, target};
  if (Adopt(server, transfer)) return true;
  close(fd);
  unlink(temporary.c_str());
  delete transfer;
  return false;
}

// Ends the transfer: a write that got this far replaces its target, when
// `commit` is set and every block was stored whole and reached the disk.
// False when it did not.
bool EndTransfer(CommServer* server, bool commit) {
  Transfer* transfer = TransferOf(server);
  if (server->transfer_file != 0) ObjectRemove(server->transfer_file);
  server->transfer_file = 0;
  if (transfer == nullptr) return false;
  bool ok = true;
  if (!transfer->temporary.empty()) {
    ok = commit && !transfer->failed && fsync(transfer->fd) == 0 &&
         PutFileInPlace(transfer->fd, transfer->temporary, transfer->target);
    if (!ok) unlink(transfer->temporary.c_str());
  }
  ok = close(transfer->fd) == 0 && ok;
  delete transfer;
  return ok;
}

void PutU32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// The NUL-terminated name at `at`, or null when no NUL ends it inside the
// frame (frame_end bytes).
const char* NameAt(const uint8_t* frame, uint32_t at, uint32_t frame_end) {
  if (at >= frame_end) return nullptr;
  const void* nul = std::memchr(frame + at, 0, frame_end - at);
  return nul != nullptr ? reinterpret_cast<const char*>(frame + at) : nullptr;
}

struct Reply {
  uint16_t status = 0;
  uint32_t data = 0;  // bytes placed behind the header
};

Reply OpenForWriting(CommServer* server, const uint8_t* frame, uint32_t end) {
  CloseTransferFile(server);
  server->transfer_crc = kCodeCrcStart;
  const char* name = end >= 10 ? NameAt(frame, 10, end) : nullptr;
  if (name == nullptr || std::strpbrk(name, "\\/") != nullptr) return {2};
  if (!OpenWriting(server, ConfinedPath(name))) return {2};
  return {};
}

// Stores what it can; a block that is not stored whole is a failure, the
// close then fails and keeps the target, and the checksum covers only the
// bytes that reached the file, so that the workbench's comparison at the end
// cannot pass over a damaged copy. A file that would grow past the transfer
// limit is abandoned.
Reply WriteBlock(CommServer* server, const uint8_t* frame, uint32_t end) {
  Transfer* transfer = TransferOf(server);
  if (transfer == nullptr || transfer->temporary.empty() || end < 8) return {3};
  const int fd = transfer->fd;
  const uint32_t length = static_cast<uint32_t>(frame[6] << 8 | frame[7]);
  if (8 + length > end) return {3};
  if (transfer->written + length > TransferSizeLimit()) {
    EndTransfer(server, false);
    return {3};
  }
  uint32_t stored = 0;
  while (stored < length) {
    const ssize_t n = write(fd, frame + 8 + stored, length - stored);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    stored += static_cast<uint32_t>(n);
  }
  transfer->written += stored;
  transfer->failed = transfer->failed || stored != length;
  server->transfer_crc = CodeCrcUpdate(server->transfer_crc, frame + 8, stored);
  return {static_cast<uint16_t>(stored == length ? 0 : 3)};
}

// A write's file replaces its target here; one that cannot is a failure,
// and the target stays as it was.
Reply CloseWithChecksum(CommServer* server, uint8_t* data) {
  if (!EndTransfer(server, true)) return {4};
  PutU32(data, server->transfer_crc);
  return {0, 4};
}

Reply OpenForReading(CommServer* server, int slot, const uint8_t* frame, uint32_t end, uint8_t* data) {
  CloseTransferFile(server);
  server->transfer_crc = kCodeCrcStart;
  const char* name = NameAt(frame, 6, end);
  if (name == nullptr || !OpenReading(server, ConfinedPath(name), PeerOf(server, slot))) return {5};
  struct stat st {};
  const uint32_t size = fstat(Descriptor(server), &st) == 0 ? static_cast<uint32_t>(st.st_size) : 0;
  PutU32(data, size);
  return {0, 4};
}

Reply ReadBlock(CommServer* server, uint8_t* data) {
  const int fd = Descriptor(server);
  if (fd < 0) return {6};
  uint32_t count = 0;
  while (count < kFileReadBlockSize) {
    const ssize_t n = read(fd, data + 2 + count, kFileReadBlockSize - count);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {6};
    if (n == 0) break;
    count += static_cast<uint32_t>(n);
  }
  data[0] = static_cast<uint8_t>(count >> 8);
  data[1] = static_cast<uint8_t>(count);
  server->transfer_crc = CodeCrcUpdate(server->transfer_crc, data + 2, count);
  return {0, 2 + count};
}

Reply Delete(CommServer* server, const uint8_t* frame, uint32_t end) {
  CloseTransferFile(server);
  const char* name = NameAt(frame, 6, end);
  if (name == nullptr) return {7};
  const std::string entry = ConfinedEntry(name);
  if (entry.empty() || unlink(entry.c_str()) != 0) return {7};
  return {};
}

}  // namespace

void CloseTransferFile(CommServer* server) { EndTransfer(server, false); }

void ServeFileService(CommServer* server, int slot) {
  uint32_t received = 0;
  const uint8_t* frame = CommServerRequestFrame(server, slot, &received);
  uint8_t* reply = CommServerSendBuffer(server, slot);
  if (frame == nullptr || reply == nullptr) return;
  // The frame's own length, never more than arrived (a serial frame carries
  // its CRC behind it).
  uint32_t end = 4u + static_cast<uint32_t>(frame[2] << 8 | frame[3]);
  if (end > received) end = received;
  const uint8_t command = end > 5 ? frame[5] : 0;
  uint8_t* data = reply + kReplyHeader;
  Reply result;
  switch (command) {
    case kFileOpenWrite: result = OpenForWriting(server, frame, end); break;
    case kFileWriteBlock: result = WriteBlock(server, frame, end); break;
    case kFileCloseWrite:
    case kFileCloseRead: result = CloseWithChecksum(server, data); break;
    case kFileOpenRead: result = OpenForReading(server, slot, frame, end, data); break;
    case kFileReadBlock: result = ReadBlock(server, data); break;
    case kFileListStart: result = {8}; break;
    case kFileListNext: result = {10}; break;
    case kFileListEnd: result = {9}; break;
    case kFileDelete: result = Delete(server, frame, end); break;
    default: result = {1}; break;
  }
  if (result.status != 0) result.data = 0;
  const uint32_t length = result.data + 4;
  reply[0] = frame[0];
  reply[1] = frame[1];
  reply[2] = static_cast<uint8_t>(length >> 8);
  reply[3] = static_cast<uint8_t>(length);
  reply[4] = kKindFileService;
  reply[5] = static_cast<uint8_t>(result.status >> 8);
  reply[6] = static_cast<uint8_t>(result.status);
  reply[7] = command;
  CommServerSend(server, slot, kReplyHeader + result.data);
}

}  // namespace velmora
