#pragma once
// The code and data files of the program directory, each held in memory by one
// CodeBuffer: "j8.cod" (the application's code image), "j8.hot" (the VMDB
// block saved at stop for the next warm start) and "j8.upd" (the code image
// of an online change). Files are read and written whole in 4096-byte pieces;
// code files end with the code-file CRC, which every load checks.
//
// A file is never left half written: a save writes a temporary file beside
// it, flushes it to the disk and renames it over the old one, and a download
// collects its pieces in "<file>.part" beside the stored file, which replaces
// the stored file only when the download ends complete. A crash, a dropped
// connection or a full disk thus leaves the old file whole, and a write that
// fails is reported. Neither temporary file is ever written through a link
// planted at its name, and only the file written becomes the stored one
// (files/fresh_file.h).
//
// Only the supervisor's block manager uses these, on one thread at a time.
#include <cstdint>
#include <string>

namespace velmora {

enum CodeBufferKind : uint16_t {
  kCodeBufferApplication = 1,  // "j8.cod"
  kCodeBufferData = 2,         // "j8.hot"
  kCodeBufferUpdate = 3,       // "j8.upd"
};

enum : uint16_t {
  kCodeBufferLoaded = 0x0001,
  kCodeBufferLocked = 0x0002,
};

constexpr uint32_t kCodeFilePiece = 4096;

// Process memory only: never saved or sent.
struct CodeBuffer {
  uint16_t kind;
  uint16_t flags;
  uint16_t lock_count;
  uint16_t write_back;  // set and cleared only by the block manager
  uint32_t size;
  uint8_t* published;  // the block while locked, else null
  uint8_t* block;      // a data block is a VMDB with its hidden context
};

// Native path of the kind's file; empty for an unknown kind.
std::string CodeFilePath(uint16_t kind);

// Every operation gives 0 for success and 1 for failure; a failure leaves the
// buffer as it was (a failed load leaves it empty).

// A zeroed block of n bytes; refused while a block is held.
uint16_t CreateCodeBuffer(CodeBuffer* buffer, uint32_t n);
// Reads the kind's file whole. Code files must pass the CRC check (every
// failure of it traces "Invalid code (bad CRC)"); a data file must be exactly
// as large as its own table directory says. On failure `why`, when given,
// says what was wrong with the file, e.g. "the file is missing" or one of
// CodeCheckFailure's reasons.
uint16_t LoadCodeFile(CodeBuffer* buffer, std::string* why = nullptr);
// Refused unless the buffer holds an unlocked block. Kind and write_back stay.
uint16_t FreeCodeBuffer(CodeBuffer* buffer);
uint16_t LockCodeBuffer(CodeBuffer* buffer);
uint16_t UnlockCodeBuffer(CodeBuffer* buffer);

// Download steps, code kinds only and only while no block is held: begin
// (an empty "<file>.part"), one piece of data appended to it (refused
// without a begun download or beyond TransferSizeLimit()), and the end,
// which replaces the stored file with a non-empty "<file>.part". The end
// without a download in progress answers whether the stored file exists and
// is not empty.
uint16_t CreateCodeFile(CodeBuffer* buffer);
// The native path a download of the kind collects its pieces in.
std::string DownloadPath(uint16_t kind);
uint16_t AppendCodeFile(CodeBuffer* buffer, const uint8_t* data, uint32_t length);
uint16_t CodeFileExists(CodeBuffer* buffer);

// Writes the held block to the kind's file (application code or data only).
uint16_t SaveCodeFile(CodeBuffer* buffer);
// Makes the kind's stored file unusable after a save of it failed, so that
// an older copy is never taken for the newer one: removed, or where that is
// not possible, emptied (an empty file never loads). 1 when it is still whole.
uint16_t DiscardCodeFile(uint16_t kind);

// Why a code image fails the CRC check, as exactly as its bytes tell it: "1
// byte, too short for a code image" (shorter than a header and its CRC),
// "its header does not describe a code image (...)", cut short ("1000 of the
// 2116 bytes its header declares", or "... bytes end before the application
// descriptor ..."), "... bytes, more than the ... its header declares", else
// "CRC mismatch". Empty when the CRC holds.
std::string CodeCheckFailure(const uint8_t* image, uint32_t size);
// True when the image's last 4 bytes hold the code-file CRC of the bytes
// before them; false for an image shorter than 4 bytes.
bool CodeCrcValid(const uint8_t* image, uint32_t length);

}  // namespace velmora
