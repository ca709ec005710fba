/*
 * Allocates the block with its context 64 bytes in front, and turns offsets into pointers and back
 * with range checks. The lookups go through VmdbContextOf, which steps back from the block pointer
 * and tests magic and version, so the pointer has to come from AllocateVmdb. Attaching code
 * releases the form held in the context, so code is attached first and its form after.
 */
#include "foundation/engine_address.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "foundation/function_table.h"
#include "foundation/vmdb.h"

namespace velmora {
namespace {

// The context is padded so that the block keeps 16-byte alignment.
constexpr size_t kContextSpan = 64;
// A context larger than 64 bytes would overlap the first bytes of the block.
static_assert(sizeof(VmdbContext) <= kContextSpan);

// The application keeps engine addresses in DINTs: they must stay non-negative.
constexpr uint32_t kMaxVmdbSize = 0x7FFFFFF0u;

uint8_t* BlockStart(const Vmdb* vmdb) {
  return reinterpret_cast<uint8_t*>(const_cast<Vmdb*>(vmdb));
}

// The field is cleared before the callback runs, so a release that looks at the context finds no
// form and cannot release it twice.
void ReleaseCodeForm(VmdbContext* context) {
  AttachedCodeForm* form = context->code_form;
  context->code_form = nullptr;
  if (form != nullptr && form->release != nullptr) form->release(form);
}

}  // namespace

Vmdb* AllocateVmdb(uint32_t size) {
  if (size < kVmdbDirectorySize || size > kMaxVmdbSize) return nullptr;
  // aligned_alloc takes a size that is a multiple of the alignment, so the sum is rounded up: a
  // size of 650 needs 714 bytes and asks for 720.
  void* raw = std::aligned_alloc(16, (kContextSpan + size + 15) / 16 * 16);
  if (raw == nullptr) return nullptr;
  std::memset(raw, 0, kContextSpan + size);
  auto* context = new (raw) VmdbContext{};
  context->magic = VmdbContext::kMagic;
  context->version = VmdbContext::kVersion;
  context->vmdb_size = size;
  context->functions = &ProcessFunctionTable();
  return reinterpret_cast<Vmdb*>(static_cast<uint8_t*>(raw) + kContextSpan);
}

void FreeVmdb(Vmdb* vmdb) {
  if (vmdb == nullptr) return;
  VmdbContext* context = VmdbContextOf(vmdb);
  if (context == nullptr) return;  // not ours: never free what we did not allocate
  ReleaseCodeForm(context);
  context->magic = 0;
  std::free(context);
}

VmdbContext* VmdbContextOf(const Vmdb* vmdb) {
  if (vmdb == nullptr) return nullptr;
  // These bytes are read before they are known to be a context, so the memory in front of the
  // pointer must be readable.
  auto* context = reinterpret_cast<VmdbContext*>(BlockStart(vmdb) - kContextSpan);
  if (context->magic != VmdbContext::kMagic || context->version != VmdbContext::kVersion) return nullptr;
  return context;
}

uint32_t VmdbSize(const Vmdb* vmdb) {
  const VmdbContext* context = VmdbContextOf(vmdb);
  return context != nullptr ? context->vmdb_size : 0;
}

// Only the pointer is kept, so the image must stay alive while it is attached. A null code forces
// the size to 0 whatever the caller passes.
void SetVmdbCode(Vmdb* vmdb, const uint8_t* code, uint32_t code_size) {
  VmdbContext* context = VmdbContextOf(vmdb);
  if (context == nullptr) return;
  ReleaseCodeForm(context);
  context->code_base = code;
  context->code_size = code != nullptr ? code_size : 0;
  if (VmdbAppInfo* info = GetVmdbAppInfo(vmdb)) info->code_attached = code != nullptr ? 1 : 0;
}

const uint8_t* VmdbCodeBase(const Vmdb* vmdb) {
  const VmdbContext* context = VmdbContextOf(vmdb);
  return context != nullptr ? context->code_base : nullptr;
}

uint32_t VmdbCodeSize(const Vmdb* vmdb) {
  const VmdbContext* context = VmdbContextOf(vmdb);
  return context != nullptr ? context->code_size : 0;
}

AttachedCodeForm* VmdbCodeForm(const Vmdb* vmdb) {
  const VmdbContext* context = VmdbContextOf(vmdb);
  return context != nullptr ? context->code_form : nullptr;
}

// The form is taken over in either case: without a context it is released at once. Passing the
// form that is already attached would release it and then store it.
void SetVmdbCodeForm(Vmdb* vmdb, AttachedCodeForm* form) {
  VmdbContext* context = VmdbContextOf(vmdb);
  if (context == nullptr) {
    if (form != nullptr && form->release != nullptr) form->release(form);
    return;
  }
  ReleaseCodeForm(context);
  context->code_form = form;
}

void* FromEngine(const Vmdb* vmdb, EngineAddr address, uint32_t length) {
  if (address == 0) return nullptr;
  const uint32_t size = VmdbSize(vmdb);
  // Added in 64 bits so that the sum cannot wrap: address 0xFFFFFFFF with length 2 would come out
  // as 1 in 32 bits and pass. A block without a context has size 0, so this refuses every address.
  if (uint64_t{address} + length > size) return nullptr;
  return BlockStart(vmdb) + address;
}

EngineAddr ToEngine(const Vmdb* vmdb, const void* pointer) {
  if (pointer == nullptr) return 0;
  const uint32_t size = VmdbSize(vmdb);
  const auto start = reinterpret_cast<uintptr_t>(vmdb);
  const auto p = reinterpret_cast<uintptr_t>(pointer);
  // The first test keeps the unsigned subtraction from wrapping. A pointer to the block's first
  // byte gives 0, the same as none.
  if (p < start || p - start >= size) return 0;
  return static_cast<EngineAddr>(p - start);
}

const uint8_t* CodeAt(const Vmdb* vmdb, CodeAddr offset, uint32_t length) {
  if (offset == 0) return nullptr;
  const VmdbContext* context = VmdbContextOf(vmdb);
  if (context == nullptr || context->code_base == nullptr) return nullptr;
  if (uint64_t{offset} + length > context->code_size) return nullptr;
  return context->code_base + offset;
}

CodeAddr CodeOffset(const Vmdb* vmdb, const void* pointer) {
  const VmdbContext* context = VmdbContextOf(vmdb);
  if (pointer == nullptr || context == nullptr || context->code_base == nullptr) return 0;
  const auto start = reinterpret_cast<uintptr_t>(context->code_base);
  const auto p = reinterpret_cast<uintptr_t>(pointer);
  if (p < start || p - start >= context->code_size) return 0;
  return static_cast<CodeAddr>(p - start);
}

}  // namespace velmora
