#pragma once
// Text buffers: growable NUL-terminated 8-bit texts in the application's
// handle heap, named by the handle of their descriptor.
//
//   descriptor, 16 bytes: "TXB" NUL, u32 capacity (bytes of the text block),
//                         u32 read position, u32 handle of the text block
//   text block:           the text, a NUL, then bytes without meaning
//
// Every operation reports in the VMDB status: TextBufferCount (buffers alive)
// and TextBufferLastError (kTxb* below). Without a heap every operation
// returns 0 or false and leaves the status alone.
//
// Runs on the cycle thread inside block executions; no locks of its own.
#include <cstdint>
#include <string_view>

namespace velmora {

class HeapSession;
struct Vmdb;

enum TextBufferStatus : uint32_t {
  kTxbOk = 0,
  kTxbNoBuffer = 4,    // the handle names no text buffer, or names one the operation already holds
  kTxbLineCut = 5,     // a line did not fit the caller's buffer
  kTxbCannotRead = 6,  // a file cannot be read; or no text buffer to take an XML content from
  kTxbCannotWrite = 7,
  kTxbNoRoom = 9,
  kTxbNoConversion = 10,
};

constexpr uint32_t kTextBufferDescriptorSize = 16;

uint32_t NewTextBuffer(Vmdb* vmdb, uint32_t capacity, const char* text);
bool FreeTextBuffer(Vmdb* vmdb, uint32_t handle);
uint32_t TextBufferLength(Vmdb* vmdb, uint32_t handle);
// Copies min(length, size - 1) characters and a NUL; the count copied.
uint32_t TextBufferGetText(Vmdb* vmdb, uint32_t handle, char* buffer, uint32_t size);
bool TextBufferReserve(Vmdb* vmdb, uint32_t handle, uint32_t size);
// The text ends at the first NUL among the bytes.
bool TextBufferSetText(Vmdb* vmdb, uint32_t handle, const void* bytes, uint32_t count);
bool TextBufferAppend(Vmdb* vmdb, uint32_t handle, const char* text);
// A destination equal to the source is refused (kTxbNoBuffer).
bool TextBufferCopy(Vmdb* vmdb, uint32_t destination, uint32_t source);
bool TextBufferAppendBuffer(Vmdb* vmdb, uint32_t destination, uint32_t source);
bool TextBufferRewind(Vmdb* vmdb, uint32_t handle);
// The text from the read position to the next CR LF (not delivered). False
// at the end of the text, with an empty line and the status untouched.
bool TextBufferGetLine(Vmdb* vmdb, uint32_t handle, char* buffer, uint32_t size);
// The same, telling what became of the buffer: a line, the empty text at the
// end of the text, or nothing written at all (no heap, no buffer, size 0).
enum class LineRead : uint8_t { kLine, kEndOfText, kNotRead };
LineRead TextBufferReadLine(Vmdb* vmdb, uint32_t handle, char* buffer, uint32_t size);
// Paths are the application's: relative ones lie in the program directory.
bool TextBufferReadFile(Vmdb* vmdb, uint32_t handle, const char* path);
bool TextBufferWriteFile(Vmdb* vmdb, uint32_t handle, const char* path);
// Code-page conversions; this runtime has none (kTxbNoConversion).
bool TextBufferAnsiToUtf8(Vmdb* vmdb, uint32_t handle);
bool TextBufferUtf8ToAnsi(Vmdb* vmdb, uint32_t handle);
// The text block's handle, 0 when the handle names no buffer; no status.
uint32_t TextBufferTextHandle(Vmdb* vmdb, uint32_t handle);

// The same operations inside an operation of the XML model, which holds
// blocks of its own in the session.
uint32_t NewTextBuffer(HeapSession& heap, uint32_t capacity, std::string_view text, bool has_text);
bool TextBufferReserve(HeapSession& heap, uint32_t handle, uint32_t size);
uint32_t TextBufferTextHandle(HeapSession& heap, uint32_t handle);

// The status field of this part (TextBufferLastError).
void SetTextBufferStatus(HeapSession& heap, uint32_t status);

}  // namespace velmora
