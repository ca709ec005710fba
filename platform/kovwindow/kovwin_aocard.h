/*
 * Models one slot card as registers over banked memory, plus converter channels that command words
 * change. Command words written through Write and those RunScript finds in memory both end in
 * Execute. Write sets the watchdog deadline and Advance checks it. No method takes the platform's
 * lock, so callers must hold it.
 */
#pragma once
// The simulated analog-output card, internal to kovwin.
#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "kovwindow/kovwin_sim.h"

namespace kovwin::detail {

struct Platform;

class AoCard {
 public:
  AoCard(uint32_t slot, const sim::AoCardSetup& setup);
  ~AoCard();
  // A copy would close file_ a second time.
  AoCard(const AoCard&) = delete;
  AoCard& operator=(const AoCard&) = delete;

  uint8_t Read(uint32_t reg);
  void Write(Platform& p, uint32_t reg, uint8_t value);
  void PowerCycle();
  void Advance(Platform& p, uint64_t now_us);

  std::vector<sim::CommandWord> commands;
  std::array<sim::ConverterChannel, 8> channels{};
  uint8_t state = 0;
  uint32_t trips = 0;

  uint8_t Memory(uint32_t area, uint32_t address) const { return memory_[(area & 31) * 256 + (address & 255)]; }
  void SetMemory(uint32_t area, uint32_t address, uint8_t value);

 private:
  void Execute(const sim::CommandWord& word);
  void RunScript(uint32_t area);
  void Trip(Platform& p);

  uint32_t slot_;
  sim::AoCardSetup setup_;
  std::vector<uint8_t> memory_ = std::vector<uint8_t>(32 * 256);
  std::array<uint8_t, 2048> registers_{};
  std::FILE* file_ = nullptr;
  uint32_t busy_left_ = 0;
  bool armed_ = false;
  uint64_t deadline_us_ = 0;
};

}  // namespace kovwin::detail
