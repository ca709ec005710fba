// Platform detection when the library loads, the register window of the
// memory-mapped platform, and the raw register, port and PCI functions.
#include <array>
#include <atomic>
#include <cstring>

#include "kovwindow/kovwin.h"
#include "slot_library.h"

namespace kovq {
namespace {

// Written while the library loads (and by a later pub_KOV_Init), read by
// every thread.
std::atomic<int32_t> platform_type{-1};
// Zero means that no window is mapped. The accessors test for it before adding an offset, so a
// failed mapping never turns a bare offset into a memory address.
std::atomic<uint32_t> register_base{0};
std::atomic<uint32_t> sram_base{0};

constexpr uint32_t kDeviceIdBufferSize = 1024;
constexpr uint16_t kPciAddressPort = 0xCF8, kPciDataPort = 0xCFC;
constexpr uint32_t kSouthBridgeFunction = 0x80003900;  // bus 0, device 7, function 1, enabled

// The identifiers as the platform stores them: UTF-16 little-endian with
// the terminating NUL.
template <size_t N>
constexpr std::array<uint8_t, 2 * N> Utf16(const char (&text)[N]) {
  // Zero-initialised, so only the even bytes need filling and every high byte stays 0. N counts
  // the NUL: "TALVEN_ATOM_CE6" has 15 characters and gives 2 * 16 = 32 bytes.
  std::array<uint8_t, 2 * N> bytes{};
  for (size_t i = 0; i < N; ++i) bytes[2 * i] = static_cast<uint8_t>(text[i]);
  return bytes;
}

constexpr auto kAtomPreset = Utf16("TALVEN_ATOM_CE6");
constexpr auto kBerindPreset = Utf16("BERIND_CE600");
// DetectPlatform picks the candidate by its length alone, so the two sizes must differ from each
// other and fit the single length byte of the record.
static_assert(kAtomPreset.size() == 32 && kBerindPreset.size() == 26);

constexpr uint8_t kBuiltInRecord[33] = {
    33, 0, 0, 0, 20, 0, 0, 0, 8, 0, 0, 0, 28, 0, 0, 0, 5, 0, 0, 0,  // sizes and offsets
    'R', 0, 'A', 0, 'Z', 0, 0, 0,                                   // preset identifier
    'C', 'E', 'P', 'C', 0};                                         // platform identifier

// The length byte of the preset chooses one candidate, and a mismatch in the text then gives -1
// without trying the others. Type 3 is the answer for a record that fits none of the three known
// sizes.
int32_t DetectPlatform() {
  uint8_t record[kDeviceIdBufferSize] = {};
  uint32_t returned = 0;
  if (!kovwin::HalIoControl(kovwin::kHalGetDeviceId, record, sizeof record, &returned)) return -1;
  // An offset byte is at most 255 and the longest comparison takes 32 bytes, so it ends by byte
  // 287 of the 1024. Using the full 32-bit offset would need a range check.
  const uint8_t preset_offset = record[4];  // low bytes only: the offsets stay inside the buffer
  const uint8_t preset_bytes = record[8];
  const uint8_t* preset = record + preset_offset;
  if (preset_bytes == kAtomPreset.size())
    return std::memcmp(preset, kAtomPreset.data(), kAtomPreset.size()) == 0 ? 2 : -1;
  if (preset_bytes == kBerindPreset.size())
    return std::memcmp(preset, kBerindPreset.data(), kBerindPreset.size()) == 0 ? 1 : -1;
  // The built-in record has a preset of 8 bytes, so it falls through both length tests above and
  // is compared as a whole, its sizes and offsets included.
  if (record[0] == sizeof kBuiltInRecord)
    return std::memcmp(record, kBuiltInRecord, sizeof kBuiltInRecord) == 0 ? 4 : -1;
  return 3;
}

// Maps one window through an open "MVO1:"; 0 when the control failed.
uint32_t MapWindow(kovwin::DeviceHandle device, uint32_t control) {
  // The same buffer carries the request and the answer: the window's base is read back from the
  // first word.
  uint32_t window[3] = {0, 0, 4};
  if (kovwin::DeviceIoControl(device, control, window, sizeof window) != 1) return 0;
  return window[0];
}

void SelectSouthBridgeRegister(uint8_t reg) {
  // The low two bits are cleared because the data port moves whole dwords: register 0x41 selects
  // 0x80003940, and the caller picks the byte out of the dword.
  kovwin::PortOut32(kPciAddressPort, (kSouthBridgeFunction + reg) & ~3u);
}

__attribute__((constructor)) void OnLoad() {
  // The type must be stored before pub_KOV_Init runs, which maps nothing unless MappedMode()
  // holds. On other types the call only leaves kErrorNotSupported as the loading thread's last
  // error.
  platform_type = DetectPlatform();
  pub_KOV_Init(0);
}

}  // namespace

int32_t PlatformType() { return platform_type; }
bool MappedMode() { return platform_type == 4; }

uint8_t Read8(uint32_t offset) {
  if (!MappedMode()) return kovwin::PortIn8(static_cast<uint16_t>(offset));
  // Loaded once, so the test for 0 and the access use the same value even if another thread runs
  // pub_KOV_Init in between.
  const uint32_t base = register_base;
  return base != 0 ? kovwin::MemRead8(base + offset) : 0;
}

void Write8(uint32_t offset, uint8_t value) {
  if (!MappedMode()) return kovwin::PortOut8(static_cast<uint16_t>(offset), value);
  if (const uint32_t base = register_base; base != 0) kovwin::MemWrite8(base + offset, value);
}

uint16_t Read16(uint32_t offset) {
  if (!MappedMode()) return kovwin::PortIn16(static_cast<uint16_t>(offset));
  const uint32_t base = register_base;
  return base != 0 ? kovwin::MemRead16(base + offset) : 0;
}

void Write16(uint32_t offset, uint16_t value) {
  if (!MappedMode()) return kovwin::PortOut16(static_cast<uint16_t>(offset), value);
  if (const uint32_t base = register_base; base != 0) kovwin::MemWrite16(base + offset, value);
}

}  // namespace kovq

using namespace kovq;

extern "C" {

int16_t _kov_get_CPUtype(void) { return static_cast<int16_t>(PlatformType()); }

// The result tells whether the device opened, not whether both windows were mapped: a control that
// fails leaves the earlier base in place and the result is still 1.
int32_t pub_KOV_Init(uint32_t) {
  if (!MappedMode()) {
    kov_SetLastError(kErrorNotSupported);
    return 0;
  }
  const kovwin::DeviceHandle device = kovwin::DeviceOpen("MVO1:");
  if (device == kovwin::kNoDevice) return 0;
  if (const uint32_t base = MapWindow(device, kovwin::kMapRegisterWindow); base != 0) register_base = base;
  if (const uint32_t base = MapWindow(device, kovwin::kMapSramWindow); base != 0) {
    // The base has to be stored first, since _kov_sram_outpw reads it and drops the write while it
    // is 0.
    sram_base = base;
    _kov_sram_outpw(5, 0x55);
  }
  kovwin::DeviceClose(device);
  return 1;
}

// In mapped mode nothing is released: both bases stay set, and later accesses go on using them.
void pub_KOV_Deinit(void) {
  if (!MappedMode()) kov_SetLastError(kErrorNotSupported);
}

int32_t pub_Terrasq_Init(void) {
  kov_SetLastError(kErrorNotSupported);
  return 0;
}

void pub_Terrasq_Deinit(void) { kov_SetLastError(kErrorNotSupported); }

uint8_t _kov_inp(uint32_t offset) { return Read8(offset); }
void _kov_outp(uint32_t offset, uint8_t value) { Write8(offset, value); }
uint16_t _kov_inpw(uint32_t offset) { return Read16(offset); }
void _kov_outpw(uint32_t offset, uint16_t value) { Write16(offset, value); }

uint8_t _kov_slot_inp(uint32_t slot, uint32_t offset) {
  // Slot 3 with offset 15 becomes 8192 + 3 * 2048 + 15 = 14351. Only the low 8 bits of the slot
  // count, so the sum is formed from a slot of 0 to 255.
  return Read8(SlotOffset(static_cast<uint8_t>(slot)) + offset);
}

void _kov_slot_outp(uint32_t slot, uint32_t offset, uint8_t value) {
  Write8(SlotOffset(static_cast<uint8_t>(slot)) + offset, value);
}

uint16_t _kov_slot_inpw(uint32_t slot, uint32_t offset) {
  // Unlike the byte access, the word access to a slot exists in mapped mode only; elsewhere the
  // caller gets 0 and has to look at the last error.
  if (!MappedMode()) {
    kov_SetLastError(kErrorNotSupported);
    return 0;
  }
  return Read16(SlotOffset(static_cast<uint8_t>(slot)) + offset);
}

void _kov_slot_outpw(uint32_t, uint32_t, uint16_t) { kov_SetLastError(kErrorNotSupported); }

uint32_t _kov_slot_addr(uint32_t slot, uint32_t offset) { return SlotOffset(static_cast<uint8_t>(slot)) + offset; }
uint32_t _kov_get_slot_offset(uint32_t slot) { return SlotOffset(static_cast<uint8_t>(slot)); }
uint32_t _kov_get_base_address(void) { return 0; }

// Without a mapped SRAM window a read gives 0 and a write is dropped.
uint16_t _kov_sram_inpw(uint32_t offset) {
  const uint32_t base = sram_base;
  // One byte is read and widened, so the upper 8 bits of the result are 0.
  return base != 0 ? kovwin::MemRead8(base + offset) : 0;
}

void _kov_sram_outpw(uint32_t offset, uint16_t value) {
  if (const uint32_t base = sram_base; base != 0) kovwin::MemWrite8(base + offset, static_cast<uint8_t>(value));
}

uint32_t _kov_map(uint32_t, uint32_t) {
  kov_SetLastError(kErrorNotSupported);
  return 0;
}

uint32_t _kov_slot_map(uint32_t, uint32_t) {
  kov_SetLastError(kErrorNotSupported);
  return 0;
}

uint32_t inprw(uint16_t port) { return kovwin::PortIn32(port); }
void outprw(uint16_t port, uint32_t value) { kovwin::PortOut32(port, value); }

uint8_t read_sb1_regb(uint8_t reg) {
  SelectSouthBridgeRegister(reg);
  // The data port returns the whole dword; register 0x41 is its second byte, hence a shift by 8.
  return static_cast<uint8_t>(kovwin::PortIn32(kPciDataPort) >> (8 * (reg % 4)));
}

void write_sb1_regb(uint8_t reg, uint8_t value) {
  SelectSouthBridgeRegister(reg);
  const uint32_t shift = 8 * (reg % 4);
  // The port writes all four bytes at once, so the dword is read first and the three neighbours go
  // back unchanged. For register 0x42 the shift is 16 and the mask clears bits 16 to 23.
  const uint32_t dword = kovwin::PortIn32(kPciDataPort);
  kovwin::PortOut32(kPciDataPort, (dword & ~(0xFFu << shift)) | static_cast<uint32_t>(value) << shift);
}

}  // extern "C"
