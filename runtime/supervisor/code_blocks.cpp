#include "supervisor/code_blocks.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "foundation/atomic_file.h"
#include "foundation/code_image.h"
#include "foundation/trace_print.h"
#include "foundation/vmdb_build.h"

namespace velmora {
namespace {

// The end of a download replaces the stored file only with an image that a
// cold start would build; anything else is dropped and the stored file stays.
// The answer is the status the cold start of the image would give, so the
// workbench learns why: 1 for an empty or damaged file (only the damage is
// traced, as a load of the stored file traces it, and why), else the build's
// status.
uint16_t DownloadEndStatus(const CodeBuffer* buffer) {
  std::vector<uint8_t> image;
  const std::string part = DownloadPath(buffer->kind);
  // None in progress, or not the download's own file (a link, a FIFO): the
  // end answers for it.
  const int fd = OpenOwnFile(part, O_RDONLY);
  if (fd < 0) return 0;
  const bool read = ReadWholeFile(fd, &image);
  close(fd);
  if (!read) return 0;
  uint16_t status = 1;
  std::string failure;
  if (image.empty() || image.size() > UINT32_MAX) {
    // nothing that could start
  } else if (failure = CodeCheckFailure(image.data(), static_cast<uint32_t>(image.size())); !failure.empty()) {
    // As a load of the stored file says it, with the reason after.
    TracePrint("Invalid code (bad CRC)");
    TracePrint("Downloaded code refused: %s\n", failure.c_str());
  } else if ((status = CheckImageBuilds(CodeImage{image.data(), static_cast<uint32_t>(image.size())})) != 0) {
    TracePrint("Downloaded code refused: it does not build (%u)\n", status);
  }
  if (status != 0) std::remove(part.c_str());
  return status;
}

uint16_t DownloadStep(CodeBuffer* buffer, uint8_t kind, const uint8_t* data, uint32_t length) {
  switch (kind) {
    case 2:
      return CreateCodeFile(buffer);
    case 3:
      return AppendCodeFile(buffer, data, length);
    case 4: {
      if (buffer->block != nullptr) return 1;
      const uint16_t status = DownloadEndStatus(buffer);
      return status != 0 ? status : CodeFileExists(buffer);
    }
    default:
      return 1;
  }
}

uint8_t* Lock(CodeBuffer* buffer) { return LockCodeBuffer(buffer) == 0 ? buffer->published : nullptr; }

}  // namespace

void InitBlockManager(BlockManager* manager, uint32_t context) {
  std::memset(manager, 0, sizeof *manager);
  manager->context = context;
  manager->code.kind = kCodeBufferApplication;
  manager->data.kind = kCodeBufferData;
  manager->update.kind = kCodeBufferUpdate;
}

void ReleaseBlockManager(BlockManager* manager) {
  FreeCodeBuffer(&manager->code);
  FreeCodeBuffer(&manager->data);
}

uint16_t CodeBlockLoad(BlockManager* manager, std::string* why) { return LoadCodeFile(&manager->code, why); }
uint8_t* CodeBlockLock(BlockManager* manager) { return Lock(&manager->code); }
uint16_t CodeBlockUnlock(BlockManager* manager) { return UnlockCodeBuffer(&manager->code); }
uint16_t CodeBlockFree(BlockManager* manager) { return FreeCodeBuffer(&manager->code); }

uint16_t CodeBlockSaveIfChanged(BlockManager* manager) {
  return manager->code.write_back != 0 ? SaveCodeFile(&manager->code) : 0;
}

uint16_t CodeDownloadStep(BlockManager* manager, uint8_t kind, const uint8_t* data, uint32_t length) {
  return DownloadStep(&manager->code, kind, data, length);
}

uint16_t UpdateDownloadStep(BlockManager* manager, uint8_t kind, const uint8_t* data, uint32_t length) {
  return DownloadStep(&manager->update, kind, data, length);
}

uint16_t UpdateBlockLoad(BlockManager* manager) { return LoadCodeFile(&manager->update); }
uint8_t* UpdateBlockLock(BlockManager* manager) { return Lock(&manager->update); }
uint16_t UpdateBlockUnlock(BlockManager* manager) { return UnlockCodeBuffer(&manager->update); }
uint16_t UpdateBlockFree(BlockManager* manager) { return FreeCodeBuffer(&manager->update); }

uint16_t DataBlockCreate(BlockManager* manager, uint32_t size) { return CreateCodeBuffer(&manager->data, size); }
uint16_t DataBlockLoad(BlockManager* manager) { return LoadCodeFile(&manager->data); }
Vmdb* DataBlockLock(BlockManager* manager) { return reinterpret_cast<Vmdb*>(Lock(&manager->data)); }
uint16_t DataBlockUnlock(BlockManager* manager) { return UnlockCodeBuffer(&manager->data); }
uint16_t DataBlockFree(BlockManager* manager) { return FreeCodeBuffer(&manager->data); }
uint16_t DataBlockSave(BlockManager* manager) { return SaveCodeFile(&manager->data); }

uint16_t SwapInUpdateBlock(BlockManager* manager) {
  if ((manager->update.flags & kCodeBufferLoaded) == 0 || (manager->code.flags & kCodeBufferLocked) != 0) return 1;
  FreeCodeBuffer(&manager->code);
  manager->code = manager->update;
  manager->code.kind = kCodeBufferApplication;
  manager->code.write_back = 1;
  manager->update = CodeBuffer{};
  manager->update.kind = kCodeBufferUpdate;
  return 0;
}

}  // namespace velmora
