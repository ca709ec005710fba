#pragma once
// What a built-in block's code works with on one command: the VMDB, its
// instance data and, on execute, its parameter list.
//
// Every variable is reached through the typed accessors, and no parameter
// word beyond the count word in front of the list is read: a parameter the
// call does not give, or whose index names no variable, reads as 0 and is not
// written. So a damaged image or saved block cannot make a block reach
// outside the VMDB.
#include <cstdint>
#include <cstring>

#include "foundation/elapsed_time.h"
#include "foundation/type_code.h"
#include "foundation/vmdb.h"
#include "vm/placed_tables.h"

namespace velmora {

// A sum of times that stops at the largest value instead of wrapping, so a
// timer with a very long preset still reaches it.
constexpr uint32_t AddSaturated(uint32_t a, uint32_t b) { return a + b < a ? UINT32_MAX : a + b; }

// Whether a block writes an output whose lock bit is set.
enum class OutputRule : uint8_t {
  kSkipLocked,  // the standard rule: a forced output keeps its value
  kAlways,      // the blocks the library lets write whatever the lock bit
};

class BlockParams {
 public:
  BlockParams() = default;
  // `words` points at the first parameter word; the word before it holds their count.
  BlockParams(Vmdb* vmdb, const uint16_t* words, OutputRule rule)
      : vmdb_(vmdb), words_(words), count_(words != nullptr ? words[-1] : 0), rule_(rule) {}
  // The same, with the value tables placed once for the VMDB's layout (the
  // threaded form's): the same answers without placing a table on each access.
  BlockParams(Vmdb* vmdb, const uint16_t* words, OutputRule rule, const PlacedTables* vars)
      : vmdb_(vmdb), vars_(vars), words_(words), count_(words != nullptr ? words[-1] : 0), rule_(rule) {}

  uint16_t count() const { return count_; }
  // The tables placed for the call, or null.
  const PlacedTables* placed() const { return vars_; }
  // The variable index of parameter i; only for i below count().
  uint16_t Word(int i) const { return words_[i]; }

  // Inputs, each from the table of its type.
  bool Bool(int i) const { return Read<uint8_t>(i, kTypeBool) != 0; }
  uint8_t Byte(int i) const { return Read<uint8_t>(i, kTypeUsint); }
  int32_t Dint(int i) const { return Read<int32_t>(i, kTypeDint); }
  float Real(int i) const { return Read<float>(i, kTypeReal); }
  double Lreal(int i) const { return Read<double>(i, kTypeLreal); }
  uint32_t Time(int i) const { return Read<uint32_t>(i, kTypeTime); }

  // Outputs, under the block's output rule.
  void SetBool(int i, bool value) const { Write<uint8_t>(i, kTypeBool, value ? 1 : 0); }
  void SetDint(int i, int32_t value) const { Write(i, kTypeDint, value); }
  void SetReal(int i, float value) const { Write(i, kTypeReal, value); }
  void SetLreal(int i, double value) const { Write(i, kTypeLreal, value); }
  void SetTime(int i, uint32_t value) const { Write(i, kTypeTime, value); }

  // True when parameter i names a variable of that type whose lock bit is set.
  bool Locked(int i, uint16_t type_code) const;

 private:
  // The variable's storage when parameter i exists and names one of `size` bytes.
  void* Address(int i, uint16_t type_code, uint32_t size, uint8_t* lock) const {
    if (i < 0 || i >= count_) return nullptr;
    if (vars_ != nullptr) {
      const PlacedTables::Group group = PlacedTables::GroupOf(type_code);
      if (group.table >= 0) return group.width == size ? vars_->Address(group, words_[i], lock) : nullptr;
    }
    return CheckedAddress(words_[i], type_code, size, lock);
  }
  // Through VarAddress, placing the table on the way.
  void* CheckedAddress(uint16_t index, uint16_t type_code, uint32_t size, uint8_t* lock) const;

  template <class T>
  T Read(int i, uint16_t type_code) const {
    T value{};
    if (const void* address = Address(i, type_code, sizeof(T), nullptr)) std::memcpy(&value, address, sizeof value);
    return value;
  }
  template <class T>
  void Write(int i, uint16_t type_code, T value) const {
    uint8_t lock = 0;
    void* address = Address(i, type_code, sizeof(T), &lock);
    if (address == nullptr || (lock != 0 && rule_ == OutputRule::kSkipLocked)) return;
    std::memcpy(address, &value, sizeof value);
  }

  Vmdb* vmdb_ = nullptr;
  const PlacedTables* vars_ = nullptr;  // null: every access places its table
  const uint16_t* words_ = nullptr;
  uint16_t count_ = 0;
  OutputRule rule_ = OutputRule::kSkipLocked;
};

struct BlockCall {
  Vmdb* vmdb;
  // At least the block's instance-data size (its answer to command 3).
  void* instance;
  BlockParams params;  // empty for commands other than execute

  // The instance data seen as the block's record.
  template <class T>
  T& Instance() const {
    return *static_cast<T*>(instance);
  }

  // The cycle time stamp: the tick read at the start of the cycle.
  uint32_t Now() const {
    const VmdbStatus* s = Status();
    return s != nullptr ? s->cycle_stamp : 0;
  }
  // Whole seconds of application run time, advanced by the cycle.
  uint32_t RunSeconds() const {
    const VmdbStatus* s = Status();
    return s != nullptr ? s->run_seconds : 0;
  }
  // The option flags of the VMDB status.
  uint32_t Options() const {
    const VmdbStatus* s = Status();
    return s != nullptr ? s->options : 0;
  }

 private:
  // The status table: as the caller placed it, else found now.
  const VmdbStatus* Status() const {
    return params.placed() != nullptr ? params.placed()->status : FindStatus();
  }
  const VmdbStatus* FindStatus() const;
};

}  // namespace velmora
