#pragma once
// The file service (request kind 19): the workbench writes, reads and deletes
// files block by block, with a running checksum both sides compare at the end.
// One transfer file per server, shared by its slots.
//
// Names are taken relative to the program directory and must stay inside it:
// an absolute name, a ".." part, or a link that leads outside is refused like
// a file that cannot be opened. The workbench port is unauthenticated, and
// without this any peer could read or replace any file of the controller.
//
// A write never touches its target until it closes: the blocks go to
// "<name>.writing" beside it, created anew (never through a link left at that
// name), which is flushed and renamed over the target at the close. A block
// not stored whole (a full disk) makes the close fail and keep the target. A
// transfer that is abandoned (a new open, a delete, the server's close)
// removes that file, and a write beyond TransferSizeLimit() fails.
#include <cstdint>

namespace velmora {

struct CommServer;

enum FileServiceCommand : uint8_t {
  kFileOpenWrite = 1,
  kFileWriteBlock = 2,
  kFileCloseWrite = 3,
  kFileOpenRead = 4,
  kFileReadBlock = 5,
  kFileCloseRead = 6,
  kFileListStart = 7,
  kFileListNext = 8,
  kFileListEnd = 9,
  kFileDelete = 10,
};

constexpr uint32_t kFileReadBlockSize = 800;

// Answers the slot's complete kind-19 request (the caller releases it). A
// request that arrives while the slot still sends a reply gets none.
void ServeFileService(CommServer* server, int slot);

// Closes the server's transfer file, if any; an unfinished write is dropped.
void CloseTransferFile(CommServer* server);

}  // namespace velmora
