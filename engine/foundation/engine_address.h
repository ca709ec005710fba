#pragma once
// Engine addresses: the 32-bit values the VMDB and the code image keep where
// the layouts give an address field. This header and its source are the only
// place where engine addresses and native pointers meet.
//
//   EngineAddr     byte offset from the first byte of the VMDB block (0 = none)
//   CodeAddr       byte offset from the first byte of the running code image (0 = none)
//   FunctionIndex  index into the function table (0 = none)
//   object numbers see object_table.h
//
// Every VMDB is allocated with a hidden VmdbContext directly in front of it, so
// that any build of this library holding only the VMDB pointer can reach the
// code image, the function table and the block's own size. The context is never
// saved or sent: "j8.hot" and the memory read cover only the block.
#include <cstdint>

namespace velmora {

using EngineAddr = uint32_t;
using CodeAddr = uint32_t;
using FunctionIndex = uint32_t;

struct Vmdb;
class FunctionTable;

// A form of the attached code made for running it (the interpreter's
// translation). It belongs to the attachment: attaching other code or freeing
// the block releases it, so it never outlives the code it was made from.
struct AttachedCodeForm {
  void (*release)(AttachedCodeForm* form);
};

struct VmdbContext {
  static constexpr uint32_t kMagic = 0x58544356;  // "VCTX"
  static constexpr uint32_t kVersion = 1;
  uint32_t magic;
  uint32_t version;
  uint32_t vmdb_size;
  uint32_t code_size;
  const uint8_t* code_base;
  FunctionTable* functions;
  void* growable_heap;  // native control record of a growable application heap
  void* param_tree;     // never attached in this runtime
  AttachedCodeForm* code_form;
};
static_assert(sizeof(VmdbContext) == 56);

// A zeroed block of `size` bytes (at least the 640-byte directory) behind a
// fresh context whose function table is this build's. Null when the size is
// below the directory or beyond what an engine address reaches, or when memory
// runs out.
Vmdb* AllocateVmdb(uint32_t size);
void FreeVmdb(Vmdb* vmdb);

// The context of a block from AllocateVmdb; null when the magic does not match.
VmdbContext* VmdbContextOf(const Vmdb* vmdb);
uint32_t VmdbSize(const Vmdb* vmdb);

// Attaches (or with null detaches) the running code image: sets the context's
// code base and size together with the "code attached" word of VmdbAppInfo.
void SetVmdbCode(Vmdb* vmdb, const uint8_t* code, uint32_t code_size);
const uint8_t* VmdbCodeBase(const Vmdb* vmdb);
uint32_t VmdbCodeSize(const Vmdb* vmdb);

// The form made from the attached code, or null. Setting one releases the
// one before; SetVmdbCode and FreeVmdb release it too.
AttachedCodeForm* VmdbCodeForm(const Vmdb* vmdb);
void SetVmdbCodeForm(Vmdb* vmdb, AttachedCodeForm* form);

// VMDB addresses. FromEngine gives null for 0 and for any range that does not
// lie wholly inside the block; ToEngine gives 0 for null and for any pointer
// outside the block.
void* FromEngine(const Vmdb* vmdb, EngineAddr address, uint32_t length = 1);
EngineAddr ToEngine(const Vmdb* vmdb, const void* pointer);

template <class T>
T* EngineAs(const Vmdb* vmdb, EngineAddr address) {
  return static_cast<T*>(FromEngine(vmdb, address, sizeof(T)));
}

// Code addresses, resolved against the attached image with the same rules.
const uint8_t* CodeAt(const Vmdb* vmdb, CodeAddr offset, uint32_t length = 1);
CodeAddr CodeOffset(const Vmdb* vmdb, const void* pointer);

}  // namespace velmora
