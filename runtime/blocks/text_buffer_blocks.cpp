// The text-buffer blocks of the library table: thin wrappers around the text
// buffers, with their handles in DINT variables. Every block does its whole
// work in one execution and keeps no state; outputs are written whatever the
// lock bits say.
#include <cstring>
#include <string>

#include "blocks/block_args.h"
#include "blocks/block_families.h"
#include "blocks/block_text_args.h"
#include "blocks/heap_session.h"
#include "blocks/text_buffer.h"
#include "foundation/file_access.h"
#include "foundation/program_dir.h"
#include "foundation/sockets.h"
#include "foundation/string_value.h"
#include "foundation/vmdb.h"
#include "vm/handle_table.h"

namespace velmora {
namespace {

// Texts of up to 30 characters stay in this first block. One of 31 needs 32 bytes, and Reserve
// keeps a block only when the need is below its capacity.
constexpr uint32_t kNewCapacity = 32;
constexpr uint16_t kReceiveChunk = 255;
// A peer that keeps sending cannot hold the cycle: one execution takes at
// most this many chunks, the rest waits for the next.
constexpr int kReceiveChunks = 64;

// DINT is signed and handles are not; the casts here and in the blocks that return handles keep
// all 32 bits, so a handle above 2^31 merely looks negative to the application.
uint32_t Handle(const BlockCall& c, int i) { return static_cast<uint32_t>(c.params.Dint(i)); }

void Manager(BlockCall& c) {
  HeapSession heap(c.vmdb);
  // Tells whether there is a heap at all, and how many buffers are alive.
  c.params.SetBool(0, heap.has_heap());
  c.params.SetDint(1, heap.status() != nullptr ? static_cast<int32_t>(heap.status()->text_buffer_size) : 0);
}

void LastError(BlockCall& c) {
  const VmdbStatus* status = GetVmdbStatus(c.vmdb);
  c.params.SetDint(0, status != nullptr ? static_cast<int32_t>(status->text_buffer_error) : 0);
}

void New(BlockCall& c) { c.params.SetDint(0, static_cast<int32_t>(NewTextBuffer(c.vmdb, kNewCapacity, nullptr))); }

void NewString(BlockCall& c) {
  const ArgText text(c, 0);
  // Capacity 0 lets the text set the size, so an empty STRING still gives a buffer, of one byte.
  c.params.SetDint(1, static_cast<int32_t>(NewTextBuffer(c.vmdb, 0, text.c_str())));
}

void Free(BlockCall& c) { c.params.SetBool(1, FreeTextBuffer(c.vmdb, Handle(c, 0))); }
// An empty text needs one byte, so clearing normally keeps the block and its capacity, and sets
// the read position to 0.
void Clear(BlockCall& c) { c.params.SetBool(1, TextBufferSetText(c.vmdb, Handle(c, 0), "", 0)); }

void Append(BlockCall& c) {
  const std::string text = AnyArgText(c, 0, 2);
  c.params.SetBool(3, TextBufferAppend(c.vmdb, Handle(c, 1), text.c_str()));
}

void AppendLine(BlockCall& c) {
  const ArgText text(c, 1);
  bool done = TextBufferAppend(c.vmdb, Handle(c, 0), text.c_str());
  // The line end follows only a text that went in, so a failed append leaves no stray CR LF.
  if (done) done = TextBufferAppend(c.vmdb, Handle(c, 0), "\r\n");
  c.params.SetBool(2, done);
}

void AppendEol(BlockCall& c) { c.params.SetBool(1, TextBufferAppend(c.vmdb, Handle(c, 0), "\r\n")); }
void AppendTxb(BlockCall& c) { c.params.SetBool(2, TextBufferAppendBuffer(c.vmdb, Handle(c, 0), Handle(c, 1))); }
void Copy(BlockCall& c) { c.params.SetBool(2, TextBufferCopy(c.vmdb, Handle(c, 0), Handle(c, 1))); }

void GetLength(BlockCall& c) {
  c.params.SetDint(1, static_cast<int32_t>(TextBufferLength(c.vmdb, Handle(c, 0))));
}

void GetString(BlockCall& c) {
  StringValue* out = ArgString(c, 1);
  if (out == nullptr) return;
  char text[257];
  // TextBufferGetText returns 0 both for an empty text and for a buffer it could not open. Only a
  // read puts a NUL here, so the mark separates the two: the STRING becomes empty in the first
  // case and keeps its value in the second.
  text[0] = '\x01';  // stays when the buffer was not read
  const uint32_t count = TextBufferGetText(c.vmdb, Handle(c, 0), text, out->max + 1u);
  if (count != 0 || text[0] == '\0') StringAssignBytes(out, text, count);
}

// The STRING takes the line, or the empty text at the end of the text; it
// keeps its value when the operation wrote nothing (no buffer, no heap).
void GetLine(BlockCall& c) {
  StringValue* line = ArgString(c, 1);
  char text[257];
  // Without a STRING the size is 0, which makes the read answer kNotRead before it touches the
  // buffer; the assignment below then never sees a null line.
  const LineRead read = TextBufferReadLine(c.vmdb, Handle(c, 0), text, line != nullptr ? line->max + 1u : 0);
  if (read != LineRead::kNotRead) StringAssignBytes(line, text, static_cast<uint32_t>(std::strlen(text)));
  c.params.SetBool(2, read == LineRead::kLine);
}

void GetData(BlockCall& c) {
  const ArrayArg array = ByteArrayArg(c, 1);
  if (array.first != nullptr && array.count != 0) {
    TextBufferGetText(c.vmdb, Handle(c, 0), reinterpret_cast<char*>(array.first), array.count);
  }
  // The count cannot serve as the result, since it is 0 for an empty text as well; the status
  // decides.
  const VmdbStatus* status = GetVmdbStatus(c.vmdb);
  c.params.SetBool(3, status != nullptr && status->text_buffer_error == kTxbOk);
}

void SetData(BlockCall& c) {
  const ArrayArg array = ByteArrayArg(c, 1);
  // The array is taken as text, so it ends at the first NUL among its bytes. No array means count
  // 0, which clears the buffer.
  c.params.SetBool(3, TextBufferSetText(c.vmdb, Handle(c, 0), array.first, array.first != nullptr ? array.count : 0));
}

void SetString(BlockCall& c) {
  const ArgText text(c, 1);
  c.params.SetBool(2, TextBufferSetText(c.vmdb, Handle(c, 0), text.c_str(), static_cast<uint32_t>(std::strlen(text.c_str()))));
}

void Rewind(BlockCall& c) { c.params.SetBool(1, TextBufferRewind(c.vmdb, Handle(c, 0))); }

void ReadFile(BlockCall& c) {
  // Set first, so that every early return below leaves handle 0.
  c.params.SetDint(1, 0);
  const ArgText path(c, 0);
  // Size 0 covers an empty path and an empty file alike; both are reported as kTxbCannotRead and
  // no buffer is made.
  const uint32_t size = path.c_str()[0] != '\0' ? FileSize(ApplicationPath(path.c_str()).c_str()) : 0;
  if (size == 0) {
    HeapSession heap(c.vmdb);
    if (heap.has_heap()) SetTextBufferStatus(heap, kTxbCannotRead);
    return;
  }
  // The extra byte holds the NUL and lets TextBufferReadFile ask for exactly the file's size. The
  // largest size is excluded, because adding 1 would wrap it to 0.
  const uint32_t handle = size < UINT32_MAX ? NewTextBuffer(c.vmdb, size + 1, nullptr) : 0;
  if (handle == 0) return;
  // The handle is handed out before reading. If the read fails the application still has the
  // buffer, finds the reason in the status, and must free it.
  c.params.SetDint(1, static_cast<int32_t>(handle));
  TextBufferReadFile(c.vmdb, handle, path.c_str());
}

void WriteFile(BlockCall& c) {
  c.params.SetBool(2, false);
  const ArgText path(c, 1);
  c.params.SetBool(2, TextBufferWriteFile(c.vmdb, Handle(c, 0), path.c_str()));
}

void AnsiToUtf8(BlockCall& c) { c.params.SetBool(1, TextBufferAnsiToUtf8(c.vmdb, Handle(c, 0))); }
void Utf8ToAnsi(BlockCall& c) { c.params.SetBool(1, TextBufferUtf8ToAnsi(c.vmdb, Handle(c, 0))); }

void SendTcp(BlockCall& c) {
  const Socket socket = c.params.Dint(0);
  HeapSession heap(c.vmdb);
  if (!heap.has_heap() || socket == kNoSocket || FindSocketHandle(c.vmdb, socket) == nullptr) return;
  // The text is sent straight from its pinned heap block, without a copy. A handle that names no
  // buffer gives 0 here, and the block returns without sending.
  const uint32_t text_handle = TextBufferTextHandle(heap, Handle(c, 1));
  const HeapBlock text = heap.Pin(text_handle);
  if (!text) return;
  const auto length = static_cast<uint16_t>(strnlen(reinterpret_cast<const char*>(text.data), text.size));
  uint8_t broken = 0;
  c.params.SetDint(2, TcpSend(socket, length, text.data, &broken));
}

void ReceiveTcp(BlockCall& c) {
  const Socket socket = c.params.Dint(0);
  if (socket == kNoSocket || FindSocketHandle(c.vmdb, socket) == nullptr) return;
  const uint32_t handle = Handle(c, 1);
  // Clearing also proves the handle before anything is taken from the socket, so data is not
  // received for a buffer that does not exist.
  if (!TextBufferSetText(c.vmdb, handle, "", 0)) return;
  char chunk[kReceiveChunk + 1];
  for (int i = 0; i < kReceiveChunks; ++i) {
    uint8_t broken = 0;
    const uint16_t count = TcpReceive(socket, kReceiveChunk, chunk, &broken);
    if (count == 0 || broken != 0) break;
    // TextBufferAppend expects a NUL-terminated text, which is why chunk has one byte more than is
    // requested.
    chunk[count] = '\0';
    TextBufferAppend(c.vmdb, handle, chunk);
    c.params.SetDint(2, c.params.Dint(2) + count);
  }
}

constexpr BlockDef Def(const char* name, BlockStep step) {
  return {.name = name, .class_code = 0, .instance_bytes = 0, .generic = true, .execute = step,
          .outputs = OutputRule::kAlways};
}

// The handlers are local to this namespace; a row in this table is what makes one reachable as a
// block.
constexpr BlockDef kBlocks[] = {
    Def("TXBMANAGER", Manager),       Def("TXBLASTERROR", LastError),   Def("TXBNEW", New),
    Def("TXBNEWSTRING", NewString),   Def("TXBFREE", Free),             Def("TXBCLEAR", Clear),
    Def("TXBAPPEND", Append),         Def("TXBAPPENDLINE", AppendLine), Def("TXBAPPENDEOL", AppendEol),
    Def("TXBAPPENDTXB", AppendTxb),   Def("TXBCOPY", Copy),             Def("TXBGETLENGTH", GetLength),
    Def("TXBGETSTRING", GetString),   Def("TXBGETLINE", GetLine),       Def("TXBGETDATA", GetData),
    Def("TXBSETDATA", SetData),       Def("TXBSETSTRING", SetString),   Def("TXBREWIND", Rewind),
    Def("TXBREADFILE", ReadFile),     Def("TXBWRITEFILE", WriteFile),   Def("TXBANSITOUTF8", AnsiToUtf8),
    Def("TXBUTF8TOANSI", Utf8ToAnsi), Def("TXBSENDTCP", SendTcp),       Def("TXBRCVTCP", ReceiveTcp),
};

}  // namespace

// The table has static storage, so it outlives every user of the family.
BlockFamily TextBufferBlocks() { return kBlocks; }

}  // namespace velmora
