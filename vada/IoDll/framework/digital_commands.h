#pragma once
// The digital input, counter and digital output commands.
#include <cstdint>

#include "module_command.h"

namespace velmora::modules {

// "@AA": the input and output bits as one hex number from the reply's second
// character, 8 digits when the two bit counts add up to more than 16, else 4
// (always parse). With both values set the first takes the high part.
class ReadDigitalDataCommand final : public ModuleCommand {
 public:
  ReadDigitalDataCommand(uint8_t address, int32_t flags) : ModuleCommand(address, flags) {
    AddFlags(kFlagAlwaysParse);
  }
  void Set(uint32_t* first, uint32_t first_bits, uint32_t* second, uint32_t second_bits);
  ModuleResult Format(char* buffer, uint32_t size) override;
  ModuleResult ParseData(const char* reply, uint32_t size) override;

 private:
  uint32_t* first_ = nullptr;
  uint32_t first_bits_ = 0;
  uint32_t* second_ = nullptr;
  uint32_t second_bits_ = 0;
};

// "@AADI": reply characters 5-6 to the first byte, 3-4 to the second; the
// shifted form reads each one character later.
class ReadDigitalIoCommand final : public ModuleCommand {
 public:
  using ModuleCommand::ModuleCommand;
  void Set(uint8_t* first, uint8_t* second);
  ModuleResult Format(char* buffer, uint32_t size) override;
  ModuleResult ParseData(const char* reply, uint32_t size) override;

 private:
  uint8_t* first_ = nullptr;
  uint8_t* second_ = nullptr;
};

class ReadDigitalIoShiftedCommand final : public ModuleCommand {
 public:
  using ModuleCommand::ModuleCommand;
  void Set(uint8_t* first, uint8_t* second);
  ModuleResult Format(char* buffer, uint32_t size) override;
  ModuleResult ParseData(const char* reply, uint32_t size) override;

 private:
  uint8_t* first_ = nullptr;
  uint8_t* second_ = nullptr;
};

// "@AA" d: the output bits, one hex digit per four bits (always parse).
class WriteDigitalDataCommand final : public ModuleCommand {
 public:
  WriteDigitalDataCommand(uint8_t address, int32_t flags) : ModuleCommand(address, flags) {
    AddFlags(kFlagAlwaysParse);
  }
  void Set(const uint32_t* bits, uint32_t bit_count);
  ModuleResult Format(char* buffer, uint32_t size) override;

 private:
  const uint32_t* bits_ = nullptr;
  uint32_t bit_count_ = 0;
};

// "@AADO" xx: the output byte.
class WriteDigitalOutputsCommand final : public ModuleCommand {
 public:
  using ModuleCommand::ModuleCommand;
  void Set(const uint8_t* byte);
  ModuleResult Format(char* buffer, uint32_t size) override;

 private:
  const uint8_t* byte_ = nullptr;
};

// "~AA5" p: store the outputs as the start-up (P) or safe (S) value.
class StoreDigitalPresetCommand final : public ModuleCommand {
 public:
  using ModuleCommand::ModuleCommand;
  void Set(int32_t choice);
  ModuleResult Format(char* buffer, uint32_t size) override;

 private:
  int32_t choice_ = 0;
};

// "~AA5" xx yy: the two preset bytes.
class SetDigitalPresetsCommand final : public ModuleCommand {
 public:
  using ModuleCommand::ModuleCommand;
  void Set(uint8_t first, uint8_t second);
  ModuleResult Format(char* buffer, uint32_t size) override;

 private:
  uint8_t first_ = 0;
  uint8_t second_ = 0;
};

// "#AA" n: a counter, its number in one hex digit or two; the reply's count
// from character 3, 8 hex digits with the long flag, else 5.
class ReadCounterCommand final : public ModuleCommand {
 public:
  using ModuleCommand::ModuleCommand;
  void Set(uint32_t counter, uint32_t* count, bool two_digits, bool long_count);
  ModuleResult Format(char* buffer, uint32_t size) override;
  ModuleResult ParseData(const char* reply, uint32_t size) override;

 private:
  uint32_t counter_ = 0;
  uint32_t* count_ = nullptr;
  bool two_digits_ = false;
  bool long_ = false;
};

// "$AAC" n: clears a counter.
class ClearCounterCommand final : public ModuleCommand {
 public:
  using ModuleCommand::ModuleCommand;
  void Set(uint32_t counter, bool two_digits);
  ModuleResult Format(char* buffer, uint32_t size) override;

 private:
  uint32_t counter_ = 0;
  bool two_digits_ = false;
};

// "@AAREC" n and "@AACEC" n: read (8 hex digits from character 3) or clear
// an event counter.
class ReadEventCounterCommand final : public ModuleCommand {
 public:
  using ModuleCommand::ModuleCommand;
  void Set(uint32_t counter, uint32_t* count);
  ModuleResult Format(char* buffer, uint32_t size) override;
  ModuleResult ParseData(const char* reply, uint32_t size) override;

 private:
  uint32_t counter_ = 0;
  uint32_t* count_ = nullptr;
};

class ClearEventCounterCommand final : public ModuleCommand {
 public:
  using ModuleCommand::ModuleCommand;
  void Set(uint32_t counter);
  ModuleResult Format(char* buffer, uint32_t size) override;

 private:
  uint32_t counter_ = 0;
};

}  // namespace velmora::modules
