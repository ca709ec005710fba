#pragma once
// The simulated platform's state, internal to kovwin. One lock guards all of
// it; the named events have their own lock, taken after this one when both
// are held (a card's watchdog raising its slot interrupt).
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "kovwindow/kovwin_sim.h"

namespace kovwin::detail {

class AoCard;

struct Platform {
  std::vector<uint8_t> device_record;  // empty: the HAL control fails
  bool open_fails = false;
  bool register_window_fails = false;
  bool sram_window_fails = false;
  bool register_window_mapped = false;
  bool sram_window_mapped = false;

  std::vector<uint8_t> space = std::vector<uint8_t>(sim::kRegisterSpaceSize);
  std::vector<uint8_t> sram = std::vector<uint8_t>(sim::kSramSize);
  std::deque<sim::Write> writes;
  uint64_t accesses = 0;

  uint32_t pci_address = 0;  // as last written to 0xCF8
  std::map<uint32_t, uint32_t> pci;
  std::map<uint32_t, uint32_t> acknowledges;  // by slot
  std::map<uint32_t, std::unique_ptr<AoCard>> cards;  // by slot
  uint64_t clock_us = 0;
};

std::mutex& Lock();
std::condition_variable& Changed();  // on Lock(): acknowledges
Platform& State();                   // under Lock()

// Byte access of the register space through the devices, under Lock().
uint8_t ReadByte(Platform& p, uint32_t offset);
void WriteByte(Platform& p, uint32_t offset, uint8_t value);
// The interrupt source, under Lock().
bool RaiseInterrupt(Platform& p, uint32_t slot);
// Sets the named event if it exists (events lock only).
bool SetEventByName(const char* name);
// The record of a platform type; empty for -1.
std::vector<uint8_t> DeviceRecordOf(int type);

constexpr uint32_t kSlotWindow = 8192;
constexpr uint32_t kSlotStride = 2048;
constexpr uint32_t kMaxCardSlot = 31;

}  // namespace kovwin::detail
