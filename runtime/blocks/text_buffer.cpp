/*
 * Keeps each text as two heap blocks, a descriptor and the text block it names, and works on them
 * while both are pinned in a HeapSession. A call on an existing buffer opens it into a Buffer,
 * which mirrors the descriptor's fields and adds the length found by looking for the NUL. SetText
 * and Append get their room from Reserve, which may replace the text block and then updates both
 * the mirror and the descriptor. Functions with a session of their own return with the blocks
 * still pinned; those given a caller's session unpin them first. Outcomes go to the VMDB status.
 */
#include "blocks/text_buffer.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "blocks/heap_session.h"
#include "foundation/byte_order.h"
#include "foundation/file_access.h"
#include "foundation/program_dir.h"
#include "foundation/vmdb.h"

namespace velmora {
namespace {

// All four bytes are compared, the NUL included, before any other field of a descriptor is used.
constexpr char kTag[4] = {'T', 'X', 'B', '\0'};
constexpr uint32_t kCapacityField = 4;
constexpr uint32_t kReadPositionField = 8;
constexpr uint32_t kTextField = 12;
// Each operation first runs this many compaction steps of a fixed heap, so
// that reclaiming freed space is spread over the work.
constexpr uint32_t kCollectSteps = 4;
// A text of 2500 bytes is written as pieces of 1024, 1024 and 452.
constexpr uint32_t kFilePiece = 1024;

// A buffer opened by an operation: descriptor and text block pinned.
struct Buffer {
  uint32_t handle = 0;
  uint8_t* descriptor = nullptr;
  uint32_t text_handle = 0;
  char* text = nullptr;
  // Counts the NUL as well, so after Open the length is at most capacity - 1.
  uint32_t capacity = 0;
  uint32_t length = 0;

  // The read position has no mirror: it is read from and stored to the descriptor directly, so
  // nothing needs writing back at the end of an operation.
  uint32_t ReadPosition() const { return LoadU32(descriptor + kReadPositionField); }
  void SetReadPosition(uint32_t position) { StoreU32(descriptor + kReadPositionField, position); }
};

void CountBuffers(HeapSession& heap, int delta) {
  VmdbStatus* status = heap.status();
  if (status == nullptr) return;
  if (delta > 0) {
    ++status->text_buffer_size;
  } else if (status->text_buffer_size > 0) {
    --status->text_buffer_size;
  }
}

// Pins a buffer's descriptor and text block. The capacity must lie within
// the text block, and a text without its NUL (damaged or forged) is cut
// before the last byte, so the invariant holds for everything that follows.
bool Open(HeapSession& heap, uint32_t handle, Buffer* buffer) {
  const HeapBlock descriptor = heap.Pin(handle);
  // The size is tested first, because a smaller block of another kind would be read past its end
  // by the tag comparison and the field loads.
  if (descriptor && descriptor.size >= kTextBufferDescriptorSize &&
      std::memcmp(descriptor.data, kTag, sizeof kTag) == 0) {
    buffer->handle = handle;
    buffer->descriptor = descriptor.data;
    buffer->capacity = LoadU32(descriptor.data + kCapacityField);
    buffer->text_handle = LoadU32(descriptor.data + kTextField);
    const HeapBlock text = heap.Pin(buffer->text_handle);
    // Capacity 0 has to be refused here: the length would also be 0, and the cut below would step
    // it under zero.
    if (text && buffer->capacity != 0 && buffer->capacity <= text.size) {
      buffer->text = reinterpret_cast<char*>(text.data);
      buffer->length = static_cast<uint32_t>(strnlen(buffer->text, buffer->capacity));
      // With capacity 8 and no NUL in the block, strnlen gives 8; the length becomes 7 and text[7]
      // the NUL.
      if (buffer->length == buffer->capacity) buffer->text[--buffer->length] = '\0';
      return true;
    }
    // Both pins are given back on failure, since the session may belong to a caller that goes on
    // using it.
    if (text) heap.Unpin(buffer->text_handle);
  }
  if (descriptor) heap.Unpin(handle);
  SetTextBufferStatus(heap, kTxbNoBuffer);
  return false;
}

// The opening every operation shares: no heap, nothing; a few compaction
// steps; then the buffer.
bool Begin(HeapSession& heap, uint32_t handle, Buffer* buffer) {
  if (!heap.has_heap()) return false;
  // Compaction comes before this operation pins its buffer. FromBuffer therefore uses Begin for
  // the source and plain Open for the destination.
  heap.Collect(kCollectSteps);
  return Open(heap, handle, buffer);
}

// Grows the text block to exactly `size` bytes when it is not already
// larger; the text moves along.
bool Reserve(HeapSession& heap, Buffer& buffer, uint64_t size) {
  // At equality the text still moves: 7 characters need 8 bytes, and a block of capacity 8 is
  // exchanged for a new one of 8. Pointers into the old text must not be kept across this call.
  if (size < buffer.capacity) {
    SetTextBufferStatus(heap, kTxbOk);
    return true;
  }
  // Callers add up the size in 64 bits, so a sum beyond 32 bits arrives here unwrapped and ends as
  // kTxbNoRoom. Up to this point nothing has changed, and a failure leaves the old text in place.
  const uint32_t handle = size <= UINT32_MAX ? heap.Alloc(static_cast<uint32_t>(size)) : 0;
  const HeapBlock block = heap.Pin(handle);
  if (!block) {
    if (handle != 0) heap.Free(handle);
    SetTextBufferStatus(heap, kTxbNoRoom);
    return false;
  }
  // The copy takes the NUL along and must precede the Free of the old block. It fits, because size
  // is at least the old capacity, which exceeds the length.
  std::memcpy(block.data, buffer.text, buffer.length + 1u);
  heap.Free(buffer.text_handle);
  buffer.text_handle = handle;
  buffer.text = reinterpret_cast<char*>(block.data);
  buffer.capacity = static_cast<uint32_t>(size);
  StoreU32(buffer.descriptor + kTextField, handle);
  StoreU32(buffer.descriptor + kCapacityField, buffer.capacity);
  SetTextBufferStatus(heap, kTxbOk);
  return true;
}

bool SetText(HeapSession& heap, Buffer& buffer, const void* bytes, uint32_t count) {
  // One byte more than count, for the NUL.
  if (!Reserve(heap, buffer, uint64_t{count} + 1)) return false;
  if (count != 0) std::memmove(buffer.text, bytes, count);
  buffer.text[count] = '\0';
  // The bytes may hold a NUL themselves: for "ab", NUL, "cd" with count 5 the length becomes 2,
  // although room for 6 bytes was reserved.
  buffer.length = static_cast<uint32_t>(strnlen(buffer.text, count));
  // The old position counted characters of the replaced text. Append leaves it alone, so that
  // reading goes on into the added part.
  buffer.SetReadPosition(0);
  SetTextBufferStatus(heap, kTxbOk);
  return true;
}

bool Append(HeapSession& heap, Buffer& buffer, std::string_view text) {
  if (!Reserve(heap, buffer, uint64_t{buffer.length} + text.size() + 1)) return false;
  std::memmove(buffer.text + buffer.length, text.data(), text.size());
  buffer.length += static_cast<uint32_t>(text.size());
  buffer.text[buffer.length] = '\0';
  SetTextBufferStatus(heap, kTxbOk);
  return true;
}

// Copy and append from another buffer: the source is held while the
// destination is worked on, so a destination equal to the source does not open.
template <class Step>
bool FromBuffer(Vmdb* vmdb, uint32_t destination, uint32_t source, Step step) {
  HeapSession heap(vmdb);
  Buffer from;
  Buffer to;
  if (!Begin(heap, source, &from) || !Open(heap, destination, &to)) return false;
  return step(heap, to, from);
}

// The code-page hooks. This runtime has no conversion tables: both answer
// that nothing was converted.
const char* AnsiToUtf8Hook(const char*) { return nullptr; }
const char* Utf8ToAnsiHook(const char*) { return nullptr; }
void ReleaseConvertedText(const char*) {}

bool Convert(Vmdb* vmdb, uint32_t handle, const char* (*hook)(const char*)) {
  HeapSession heap(vmdb);
  Buffer buffer;
  if (!Begin(heap, handle, &buffer)) return false;
  const char* converted = hook(buffer.text);
  // A hook that converts nothing leaves the text as it was. Converted text is released only after
  // SetText has copied it.
  if (converted == nullptr) {
    SetTextBufferStatus(heap, kTxbNoConversion);
    return false;
  }
  const bool done = SetText(heap, buffer, converted, static_cast<uint32_t>(std::strlen(converted)));
  ReleaseConvertedText(converted);
  return done;
}

// An empty name opens nothing (it would name the program directory itself).
FileHandle OpenFile(const char* path, uint8_t write) {
  if (path == nullptr || path[0] == '\0') return 0;
  return FileOpen(ApplicationPath(path).c_str(), write);
}

}  // namespace

void SetTextBufferStatus(HeapSession& heap, uint32_t status) {
  if (VmdbStatus* s = heap.status()) s->text_buffer_error = status;
}

uint32_t NewTextBuffer(HeapSession& heap, uint32_t capacity, std::string_view text, bool has_text) {
  if (!heap.has_heap()) return 0;
  heap.Collect(kCollectSteps);
  uint64_t size = capacity;
  // Without a text the capacity alone counts. With "abc" and capacity 0 the size is 4, with
  // capacity 32 it stays 32.
  if (has_text) size = std::max<uint64_t>(size, text.size() + 1);
  // Neither capacity nor text: no buffer is made and the status keeps its last value.
  if (size == 0) return 0;
  const uint32_t descriptor = heap.Alloc(kTextBufferDescriptorSize);
  const uint32_t block = descriptor != 0 && size <= UINT32_MAX ? heap.Alloc(static_cast<uint32_t>(size)) : 0;
  const HeapBlock d = heap.Pin(descriptor);
  const HeapBlock t = heap.Pin(block);
  // Either both blocks exist or neither: a buffer lacking one of them is taken back before its tag
  // is written or it is counted.
  if (!d || !t) {
    heap.Free(block);
    heap.Free(descriptor);
    SetTextBufferStatus(heap, kTxbNoRoom);
    return 0;
  }
  std::memcpy(d.data, kTag, sizeof kTag);
  StoreU32(d.data + kCapacityField, static_cast<uint32_t>(size));
  StoreU32(d.data + kTextField, block);
  if (has_text) std::memcpy(t.data, text.data(), text.size());
  // The session may be the caller's, so the new blocks are not left pinned in it.
  heap.Unpin(block);
  heap.Unpin(descriptor);
  CountBuffers(heap, +1);
  SetTextBufferStatus(heap, kTxbOk);
  return descriptor;
}

bool TextBufferReserve(HeapSession& heap, uint32_t handle, uint32_t size) {
  Buffer buffer;
  if (!Begin(heap, handle, &buffer)) return false;
  // Reserve may put another handle into buffer.text_handle, so the unpinning has to use that field
  // and not a handle fetched earlier.
  const bool done = Reserve(heap, buffer, size);
  // The caller's session goes on: it gets the blocks back unpinned.
  heap.Unpin(buffer.text_handle);
  heap.Unpin(handle);
  return done;
}

uint32_t TextBufferTextHandle(HeapSession& heap, uint32_t handle) {
  const HeapBlock descriptor = heap.Pin(handle);
  if (!descriptor) return 0;
  uint32_t text = 0;
  // Only the descriptor is examined here; capacity and text block are not checked as Open does.
  if (descriptor.size >= kTextBufferDescriptorSize && std::memcmp(descriptor.data, kTag, sizeof kTag) == 0) {
    text = LoadU32(descriptor.data + kTextField);
  }
  heap.Unpin(handle);
  return text;
}

uint32_t NewTextBuffer(Vmdb* vmdb, uint32_t capacity, const char* text) {
  HeapSession heap(vmdb);
  // A null text and an empty one differ: "" still asks for one byte, so it yields a buffer even
  // with capacity 0.
  return NewTextBuffer(heap, capacity, text != nullptr ? std::string_view(text) : std::string_view(),
                       text != nullptr);
}

bool FreeTextBuffer(Vmdb* vmdb, uint32_t handle) {
  HeapSession heap(vmdb);
  Buffer buffer;
  if (!heap.has_heap() || !Open(heap, handle, &buffer)) return false;
  heap.Free(buffer.text_handle);
  heap.Free(handle);
  SetTextBufferStatus(heap, kTxbOk);
  CountBuffers(heap, -1);
  // Collecting comes last here instead of first, when the two blocks just freed can already be
  // reclaimed.
  heap.Collect(kCollectSteps);
  return true;
}

uint32_t TextBufferLength(Vmdb* vmdb, uint32_t handle) {
  HeapSession heap(vmdb);
  Buffer buffer;
  if (!Begin(heap, handle, &buffer)) return 0;
  SetTextBufferStatus(heap, kTxbOk);
  return buffer.length;
}

uint32_t TextBufferGetText(Vmdb* vmdb, uint32_t handle, char* out, uint32_t size) {
  if (out == nullptr || size == 0) return 0;
  HeapSession heap(vmdb);
  Buffer buffer;
  if (!Begin(heap, handle, &buffer)) return 0;
  // For "hello" and size 4 the caller gets "hel" and a NUL. The status is still kTxbOk, so a
  // shortened copy shows only in the count.
  const uint32_t count = std::min(buffer.length, size - 1);
  std::memcpy(out, buffer.text, count);
  out[count] = '\0';
  SetTextBufferStatus(heap, kTxbOk);
  return count;
}

bool TextBufferReserve(Vmdb* vmdb, uint32_t handle, uint32_t size) {
  HeapSession heap(vmdb);
  return TextBufferReserve(heap, handle, size);
}

bool TextBufferSetText(Vmdb* vmdb, uint32_t handle, const void* bytes, uint32_t count) {
  HeapSession heap(vmdb);
  Buffer buffer;
  // Null bytes clear the text, whatever count says.
  if (bytes == nullptr) count = 0;
  return Begin(heap, handle, &buffer) && SetText(heap, buffer, bytes, count);
}

bool TextBufferAppend(Vmdb* vmdb, uint32_t handle, const char* text) {
  HeapSession heap(vmdb);
  Buffer buffer;
  return Begin(heap, handle, &buffer) && Append(heap, buffer, text != nullptr ? text : "");
}

bool TextBufferCopy(Vmdb* vmdb, uint32_t destination, uint32_t source) {
  return FromBuffer(vmdb, destination, source, [](HeapSession& heap, Buffer& to, Buffer& from) {
    return SetText(heap, to, from.text, from.length);
  });
}

bool TextBufferAppendBuffer(Vmdb* vmdb, uint32_t destination, uint32_t source) {
  return FromBuffer(vmdb, destination, source, [](HeapSession& heap, Buffer& to, Buffer& from) {
    return Append(heap, to, std::string_view(from.text, from.length));
  });
}

bool TextBufferRewind(Vmdb* vmdb, uint32_t handle) {
  HeapSession heap(vmdb);
  Buffer buffer;
  if (!Begin(heap, handle, &buffer)) return false;
  buffer.SetReadPosition(0);
  SetTextBufferStatus(heap, kTxbOk);
  return true;
}

bool TextBufferGetLine(Vmdb* vmdb, uint32_t handle, char* out, uint32_t size) {
  // A line that was cut also gives true; kTxbLineCut in the status tells it apart.
  return TextBufferReadLine(vmdb, handle, out, size) == LineRead::kLine;
}

LineRead TextBufferReadLine(Vmdb* vmdb, uint32_t handle, char* out, uint32_t size) {
  if (out == nullptr || size == 0) return LineRead::kNotRead;
  HeapSession heap(vmdb);
  Buffer buffer;
  if (!Begin(heap, handle, &buffer)) return LineRead::kNotRead;
  uint32_t position = buffer.ReadPosition();
  if (position >= buffer.length) {
    out[0] = '\0';
    return LineRead::kEndOfText;
  }
  SetTextBufferStatus(heap, kTxbOk);
  // Room is tested before the line end, so a line and its CR LF come whole
  // only with at most size - 3 characters. In 64 bits, so that a buffer of
  // one byte stops at once instead of underflowing.
  uint32_t held = 0;
  while (position < buffer.length) {
    // With size 10 a line of 7 characters comes whole with its CR LF passed over. A line of 8
    // stops at held 8, before its CR LF is seen, so the next call delivers an empty line.
    if (uint64_t{held} + 2 >= size) {
      SetTextBufferStatus(heap, kTxbLineCut);
      break;
    }
    // A CR or LF standing alone is no line end and is delivered as part of the line.
    if (buffer.text[position] == '\r' && position + 1 < buffer.length && buffer.text[position + 1] == '\n') {
      position += 2;
      break;
    }
    out[held++] = buffer.text[position++];
  }
  out[held] = '\0';
  buffer.SetReadPosition(position);
  return LineRead::kLine;
}

bool TextBufferReadFile(Vmdb* vmdb, uint32_t handle, const char* path) {
  HeapSession heap(vmdb);
  Buffer buffer;
  if (!Begin(heap, handle, &buffer)) return false;
  const FileHandle file = OpenFile(path, 0);
  if (file == 0) {
    // A file that does not open empties the buffer; the old text is not kept.
    buffer.text[0] = '\0';
    SetTextBufferStatus(heap, kTxbCannotRead);
    return false;
  }
  SetTextBufferStatus(heap, kTxbOk);
  // Whole pieces only: a piece that cannot be read completely ends the text
  // before it.
  const uint32_t total = buffer.capacity - 1;
  uint32_t done = 0;
  while (done < total) {
    // The capacity decides the pieces: a 1500-byte file fits capacity 1501 as 1024 and 476. With
    // capacity 3000 the second piece asks for 1024, cannot be filled, and the text ends at 1024.
    const uint32_t piece = std::min(kFilePiece, total - done);
    if (FileRead(file, buffer.text + done, piece) == 0) break;
    done += piece;
  }
  FileClose(file);
  buffer.text[done] = '\0';
  return true;
}

bool TextBufferWriteFile(Vmdb* vmdb, uint32_t handle, const char* path) {
  HeapSession heap(vmdb);
  Buffer buffer;
  if (!Begin(heap, handle, &buffer)) return false;
  const FileHandle file = OpenFile(path, 1);
  if (file == 0) {
    SetTextBufferStatus(heap, kTxbCannotWrite);
    return false;
  }
  SetTextBufferStatus(heap, kTxbOk);
  bool written = true;
  // The first failed piece ends the loop, and the file is closed on either outcome before the
  // status is settled.
  for (uint32_t done = 0; done < buffer.length && written; done += kFilePiece) {
    written = FileWrite(file, buffer.text + done, std::min(kFilePiece, buffer.length - done)) != 0;
  }
  FileClose(file);
  if (!written) SetTextBufferStatus(heap, kTxbCannotWrite);
  return written;
}

bool TextBufferAnsiToUtf8(Vmdb* vmdb, uint32_t handle) { return Convert(vmdb, handle, AnsiToUtf8Hook); }
bool TextBufferUtf8ToAnsi(Vmdb* vmdb, uint32_t handle) { return Convert(vmdb, handle, Utf8ToAnsiHook); }

uint32_t TextBufferTextHandle(Vmdb* vmdb, uint32_t handle) {
  HeapSession heap(vmdb);
  return TextBufferTextHandle(heap, handle);
}

}  // namespace velmora
