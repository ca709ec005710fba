#include "hold/hold_library.h"

#include <algorithm>
#include <cstring>

#include "blocks/block_args.h"
#include "blocks/block_call.h"
#include "foundation/block_handler.h"
#include "foundation/byte_order.h"
#include "foundation/string_value.h"
#include "foundation/type_code.h"
#include "foundation/typed_access.h"

namespace velmora::fb {

// Where a kept variable or array lies. A null address means it cannot be
// kept: a type the blocks do not serve, a variable that does not exist, an
// array that leaves its table or whose bytes would not fit a record's 16-bit
// size.
struct HoldLibrary::Kept {
  uint8_t* address = nullptr;
  uint32_t size = 0;
  bool locked = false;
  bool string = false;
  uint32_t stride = 0;  // bytes from one STRING to the next
};

namespace {

int NonExecute(uint16_t command) { return command == kBlockSupported ? 1 : 0; }

BlockCall Call(Vmdb* vmdb, const uint16_t* params) {
  // The done outputs are written whatever their lock bits say.
  return BlockCall{vmdb, nullptr, BlockParams(vmdb, params, OutputRule::kAlways)};
}

bool Locked(Vmdb* vmdb, uint16_t type_code, uint16_t index) {
  uint8_t lock = 0;
  return VarAddress(vmdb, type_code, index, &lock) != nullptr && lock != 0;
}

}  // namespace

void HoldLibrary::Keep(Vmdb* vmdb, const uint16_t* params, int key_param, int done_param, const Kept& kept) {
  const BlockCall c = Call(vmdb, params);
  if (load_state_ != kTableLoaded) {
    table_.Load();
    load_state_ = kTableLoaded;
  }
  const void* key_address = ArgAddress(c, key_param, kTypeUint);
  const uint16_t key = key_address != nullptr ? LoadU16(key_address) : 0;
  RetainRecord* record = nullptr;
  if (kept.address != nullptr) {
    record = table_.Find(key);
    // A STRING is only kept under a key whose record exists already.
    if (record == nullptr && !kept.string) record = table_.Add(key, static_cast<uint16_t>(kept.size));
  }
  if (record == nullptr) {
    c.params.SetBool(done_param, false);
    return;
  }
  if (!kept.locked) Transfer(*record, kept);
  c.params.SetBool(done_param, true);
}

void HoldLibrary::Transfer(RetainRecord& record, const Kept& kept) {
  const uint32_t n = std::min<uint32_t>(record.size, kept.size);
  bool forced = false;
  if (first_cycle_ != 0) {
    if (start_mode_ != 0) {
      record.loaded = 0;
    } else {
      record.loaded = 1;
      forced = true;
    }
  }
  if (record.loaded == 0) {
    if (n != 0) {
      table_.memory().Read(record.data_address, record.buffer.data(), n);
      std::memcpy(kept.address, record.buffer.data(), n);
    }
    // A STRING filled from stored bytes keeps its own maximum, a length
    // within it and its terminator, whatever the bytes held.
    if (kept.string) {
      for (uint32_t at = 0; at + 3 <= kept.size; at += kept.stride) {
        auto* value = reinterpret_cast<StringValue*>(kept.address + at);
        value->max = static_cast<uint8_t>(kept.stride - 3);
        value->len = std::min(value->len, value->max);
        value->chars()[value->len] = '\0';
        value->chars()[value->max] = '\0';
      }
    }
    record.loaded = 1;
  } else if (n != 0 && (forced || std::memcmp(record.buffer.data(), kept.address, n) != 0)) {
    std::memcpy(record.buffer.data(), kept.address, n);
    table_.memory().Write(record.data_address, record.buffer.data(), n);
  }
}

int HoldLibrary::RetainVariable(uint16_t command, Vmdb* vmdb, const uint16_t* params) {
  if (command != kBlockExecute) return NonExecute(command);
  const BlockCall c = Call(vmdb, params);
  const uint16_t type_code = ArgConstant(c, 0);
  Kept kept;
  if (c.params.count() > 2) {
    uint16_t size = 0;
    uint8_t lock = 0;
    kept.address = static_cast<uint8_t*>(VarAddress(vmdb, type_code, c.params.Word(2), &lock, &size));
    kept.size = size;
    kept.locked = lock != 0;
    kept.string = type_code == kTypeString;
    kept.stride = size;
  }
  Keep(vmdb, params, 1, 3, kept);
  return 0;
}

int HoldLibrary::RetainArray(uint16_t command, Vmdb* vmdb, const uint16_t* params) {
  if (command != kBlockExecute) return NonExecute(command);
  const BlockCall c = Call(vmdb, params);
  const uint16_t type_code = ArgConstant(c, 0);
  const ArrayArg array = TypedArrayArg(c, 2, type_code);
  Kept kept;
  const uint64_t bytes = uint64_t{array.count} * array.stride;
  // The store's sizes are 16-bit: a larger array is refused rather than kept in part.
  if (array.first != nullptr && bytes != 0 && bytes <= UINT16_MAX) {
    kept.address = array.first;
    kept.size = static_cast<uint32_t>(bytes);
    kept.locked = Locked(vmdb, type_code, c.params.Word(2));
    kept.string = type_code == kTypeString;
    kept.stride = array.stride;
  }
  Keep(vmdb, params, 1, 4, kept);
  return 0;
}

int HoldLibrary::RetainFormat(uint16_t command, Vmdb* vmdb, const uint16_t* params) {
  if (command != kBlockExecute) return NonExecute(command);
  const BlockCall c = Call(vmdb, params);
  const uint8_t enable = c.params.count() > 0 && c.params.Bool(0) ? 1 : 0;
  if (enable != 0 && format_previous_enable_ == 0) {
    table_.Format();
    load_state_ = kTableFormatted;
  }
  format_previous_enable_ = enable;
  return 0;
}

}  // namespace velmora::fb
