// Platform detection, register and port access, PCI configuration, the
// backplane functions: the same check values on port I/O and on the window.
#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "slot_fixture.h"

namespace kovq::testing {
namespace {

using Access = SlotTest;

// The return value and last error of pub_KOV_Init depend on the platform found at load: 1 on
// platform 4, the one Mapped() tests for, and 0 with error 65542 on port I/O. Both branches have
// to hold because the same test body runs against either configuration.
TEST_F(Access, TheLoadFindsThePlatformAndMapsTheWindowOnlyInMappedMode) {
  EXPECT_EQ(_kov_get_CPUtype(), sim::ConfiguredPlatform());
  if (Mapped()) {
    EXPECT_EQ(pub_KOV_Init(0), 1);
    EXPECT_EQ(sim::PeekSram(5), 0x55) << "written once the SRAM window was mapped";
  } else {
    EXPECT_EQ(pub_KOV_Init(0), 0);
    EXPECT_EQ(kov_GetLastError(), 65542u);
    EXPECT_EQ(_kov_sram_inpw(5), 0) << "no SRAM window in port mode";
  }
}

// Detection happens while the library loads, so each case sets the device record first and then
// loads a fresh LibraryCopy. The linked library has already made its choice and would not look
// again.
TEST_F(Access, DetectionOfEveryPlatformRecord) {
  // Builds a 20-byte header followed by the preset: byte 0 is the total size, byte 4 the preset's
  // offset and byte 8 its length. BERIND_CE600 is 12 characters and a NUL, so 26 bytes of UTF-16
  // and a 46-byte record. The sizes are stored in one byte each, so a record must stay below 256
  // bytes.
  auto record_with_preset = [](const std::vector<uint8_t>& preset) {
    std::vector<uint8_t> record(20 + preset.size(), 0);
    record[0] = static_cast<uint8_t>(record.size());
    record[4] = 20;
    record[8] = static_cast<uint8_t>(preset.size());
    std::copy(preset.begin(), preset.end(), record.begin() + 20);
    return record;
  };
  auto utf16 = [](const std::string& text) {
    std::vector<uint8_t> bytes;
    // The appended NUL is encoded as well and counts towards the preset length, so "ABC" gives 8
    // bytes.
    for (char c : text + '\0') bytes.insert(bytes.end(), {static_cast<uint8_t>(c), 0});
    return bytes;
  };
  // TALVEN_ATOM_CE6 with its NUL also takes 32 bytes, so this preset differs from a known one in
  // content and not in length.
  std::vector<uint8_t> other_32(32, 'x');
  std::vector<uint8_t> built_in_but_one;  // the 33-byte record with another platform text
  {
    // 20 header bytes, 8 for the preset, 4 letters and a NUL make 33. It differs from the built-in
    // record in byte 31 alone, X in place of C, which is enough to turn type 4 into -1.
    built_in_but_one = {33, 0, 0, 0, 20, 0, 0, 0, 8, 0, 0, 0, 28, 0, 0, 0, 5, 0, 0, 0};
    for (uint8_t b : utf16("RAZ")) built_in_but_one.push_back(b);
    for (char c : std::string("CEPX")) built_in_but_one.push_back(static_cast<uint8_t>(c));
    built_in_but_one.push_back(0);
  }
  // A preset of 8 bytes in a record that is not the built-in one: type 3.
  std::vector<uint8_t> other_short = record_with_preset(utf16("ABC"));
  // Byte 0 now says 40 although the vector holds 28 bytes. The preset keeps the built-in one's
  // length of 8, so what sets this case apart is the size byte and the text.
  other_short[0] = 40;
  const struct {
    const char* name;
    std::vector<uint8_t> record;
    int type;
  } cases[] = {
      {"the HAL control fails", {}, -1},
      {"atom", record_with_preset(utf16("TALVEN_ATOM_CE6")), 2},
      {"berind", record_with_preset(utf16("BERIND_CE600")), 1},
      {"32 bytes of another text", record_with_preset(other_32), -1},
      {"26 bytes of another text", record_with_preset(std::vector<uint8_t>(26, 'y')), -1},
      {"built-in record", {33, 0, 0, 0, 20, 0, 0, 0, 8, 0, 0, 0, 28, 0, 0, 0, 5, 0, 0, 0,
                           'R', 0, 'A', 0, 'Z', 0, 0, 0, 'C', 'E', 'P', 'C', 0}, 4},
      {"33 bytes, not the built-in record", built_in_but_one, -1},
      {"any other", other_short, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim::SetDeviceRecord(c.record);
    // The copy lives for one pass of the loop, so it is unloaded and its file removed before the
    // next record is set.
    LibraryCopy copy;
    ASSERT_TRUE(copy.loaded()) << dlerror();
    EXPECT_EQ(copy.Get<int16_t()>("_kov_get_CPUtype")(), c.type);
  }
}

TEST_F(Access, AMappedPlatformWithoutItsDeviceMapsNothing) {
  // Platform and failure flags must be in place before the copy is loaded, because the load is
  // what detects the platform and tries to map the window.
  sim::SetPlatform(4);
  sim::SetDeviceFailures(true, false, false);
  LibraryCopy copy;
  ASSERT_TRUE(copy.loaded()) << dlerror();
  EXPECT_EQ(copy.Get<int16_t()>("_kov_get_CPUtype")(), 4);
  EXPECT_EQ(copy.Get<int32_t(uint32_t)>("pub_KOV_Init")(0), 0);
  // A nonzero value is put behind the address, so that the 0 read back can't come from the
  // simulated register itself.
  sim::Poke(0x7000, 9);
  EXPECT_EQ(copy.Get<uint8_t(uint32_t)>("_kov_inp")(0x7000), 0) << "no window: reads give 0";
  sim::SetDeviceFailures(false, false, true);
  // The same copy gets its window on this second attempt, so a mapping that failed at load is not
  // final.
  EXPECT_EQ(copy.Get<int32_t(uint32_t)>("pub_KOV_Init")(0), 1) << "a failed control still closes and answers 1";
}

TEST_F(Access, SlotAddressesAndRegisterFunctions) {
  // Slot windows are 2048 bytes apart from 8192 on: slot 3 starts at 8192 + 3 * 2048 = 14336, and
  // offset 5 gives 14341.
  EXPECT_EQ(_kov_slot_addr(3, 5), 14341u);
  EXPECT_EQ(_kov_get_slot_offset(3), 14336u);
  EXPECT_EQ(_kov_get_slot_offset(256), 8192u) << "the slot is taken as 8 bits";
  EXPECT_EQ(_kov_get_base_address(), 0u);

  _kov_slot_outp(3, 5, 0xA5);
  EXPECT_EQ(sim::Peek(14341), 0xA5);
  EXPECT_EQ(_kov_slot_inp(3, 5), 0xA5);
  _kov_outp(0x7006, 0x3C);
  EXPECT_EQ(sim::Peek(0x7006), 0x3C);
  // Words go out low byte first: 0xBEEF puts 0xEF at the address and 0xBE at the next one.
  _kov_outpw(0x7010, 0xBEEF);
  EXPECT_EQ(sim::Peek(0x7010), 0xEF);
  EXPECT_EQ(sim::Peek(0x7011), 0xBE);
  EXPECT_EQ(_kov_inpw(0x7010), 0xBEEF);

  // With 0x34 below 0x12 the slot word reads as 0x1234 through the window. On port I/O the word
  // read is refused, while the byte functions above work in both modes.
  sim::Poke(14341, 0x34);
  sim::Poke(14342, 0x12);
  kov_ClearLastError();
  if (Mapped()) {
    EXPECT_EQ(_kov_slot_inpw(3, 5), 0x1234);
    EXPECT_EQ(kov_GetLastError(), 0u);
  } else {
    EXPECT_EQ(_kov_slot_inpw(3, 5), 0);
    EXPECT_EQ(kov_GetLastError(), 65542u);
  }
  kov_ClearLastError();
  // The slot word write is refused in mapped mode too, unlike the read, so this check stands
  // outside the branch.
  _kov_slot_outpw(3, 5, 0xFFFF);
  EXPECT_EQ(kov_GetLastError(), 65542u);
  EXPECT_EQ(sim::Peek(14341), 0x34) << "the word write writes nothing";
}

TEST_F(Access, SouthBridgeRegistersGoThroughThePciPortsInEveryMode) {
  // In the layout of the PCI address port, 0x80003900 is the enable bit with bus 0, device 7,
  // function 1. Register 0x42 lies in the dword at 0x40, and bits 16 to 23 of 0x11223344 are 0x22.
  sim::SetPciDword(0x80003940, 0x11223344);
  EXPECT_EQ(read_sb1_regb(0x42), 0x22) << "byte 2 of the dword of register 0x40";
  EXPECT_EQ(read_sb1_regb(0x40), 0x44);
  EXPECT_EQ(read_sb1_regb(0x43), 0x11);
  write_sb1_regb(0x41, 0xAB);
  EXPECT_EQ(sim::PciDword(0x80003940), 0x1122AB44u) << "the other three bytes keep their values";
  sim::ClearWrites();
  // The 32-bit port write is recorded byte by byte, so the low byte 0x00 shows up at 0xCF8 and the
  // high byte 0x80 at 0xCFB.
  outprw(0xCF8, 0x80003900);
  EXPECT_EQ(inprw(0xCF8), 0x80003900u);
  EXPECT_EQ(sim::WritesTo(0xCF8), std::vector<uint8_t>{0x00});
  EXPECT_EQ(sim::WritesTo(0xCFB), std::vector<uint8_t>{0x80});
}

TEST_F(Access, SlotCountFromTheModesCountBits) {
  struct Case {
    uint8_t reg;
    uint32_t count;
  };
  if (Mapped()) {
    // Bits 4 to 6 choose the count but are not simply the number: 0x50 gives 5, while 0x40 gives 1
    // and 0x60 gives 3. Case 0x8F shows that bit 7 and the low four bits have no say.
    for (const Case& c : {Case{0x00, 0}, Case{0x10, 1}, Case{0x30, 3}, Case{0x40, 1}, Case{0x50, 5}, Case{0x60, 3},
                          Case{0x70, 7}, Case{0x8F, 0}}) {
      sim::Poke(0x7065, c.reg);
      EXPECT_EQ(kov_GetSlotCount(), c.count) << int(c.reg);
    }
  } else {
    // The low three bits count one too many, except that 7 stays 7 and 0 stays 0: 0xF5 has 5 there
    // and gives 4, 0x01 gives 0.
    for (const Case& c : {Case{0xF5, 4}, Case{0x07, 7}, Case{0x08, 0}, Case{0x01, 0}, Case{0x02, 1}}) {
      sim::Poke(0x7023, c.reg);
      EXPECT_EQ(kov_GetSlotCount(), c.count) << int(c.reg);
    }
  }
}

TEST_F(Access, BackplaneRegisters) {
  // The selected slot's bit is the one cleared: slot 2 gives 0xFF without 0x04, which is 0xFB.
  // Slots 8 and 264 clear no bit, so a number that is too large does not wrap round to slot 0.
  for (const auto& [slot, written] : {std::pair{2u, 0xFB}, {0u, 0xFE}, {7u, 0x7F}, {8u, 0xFF}, {264u, 0xFF}}) {
    kov_ChangeSlot(slot);
    EXPECT_EQ(sim::Peek(0x7002), written) << slot;
  }
  sim::Poke(0x7000, 3);
  char id[16] = {};
  kov_GetBackplaneID(id);
  EXPECT_STREQ(id, "1.0.3.0");
  // The switch bits read inverted: 0xFE has only bit 0 clear, which gives 1.
  sim::Poke(0x7001, 0xFE);
  EXPECT_EQ(kov_GetDIPSwitch(), 1);
  kov_EnableRetrigger(0x21);
  EXPECT_EQ(sim::Peek(0x7006), 0x21);

  sim::ClearWrites();
  kov_ResetBackplane();
  // The whole list is compared, so order and number of the writes matter as well as the values.
  // The four zeros come first, among them the interrupt masks 0x700A and 0x7022, before 0xFF goes
  // to the acknowledge registers.
  const std::vector<std::pair<uint32_t, uint8_t>> reset = {{0x7008, 0},    {0x700A, 0},    {0x700C, 0},
                                                           {0x7022, 0},    {0x7009, 0xFF}, {0x700B, 0xFF},
                                                           {0x700D, 0xFF}, {0x7003, 0xFF}, {0x7001, 0xFF}};
  std::vector<std::pair<uint32_t, uint8_t>> written;
  for (const sim::Write& w : sim::Writes()) written.emplace_back(w.offset, w.value);
  EXPECT_EQ(written, reset);
  sim::ClearWrites();
  kov_ResetSystemToDefault();
  EXPECT_EQ(sim::Writes().size(), reset.size());
  sim::ClearWrites();
  kov_EOI();
  EXPECT_EQ(sim::WritesTo(0x7003), std::vector<uint8_t>{0xFF});
}

TEST_F(Access, EepromProtectionKeepsItsShadow) {
  kov_EnableEEPROM(1);
  EXPECT_EQ(sim::Peek(0xD800), 0x00);
  kov_EnableEEPROM(0);
  EXPECT_EQ(sim::Peek(0xD800), 0x02);
  // A nonzero argument other than 1 enables writing too; 0 is the one that sets the protect bit
  // 0x02.
  kov_EnableEEPROM(7);
  EXPECT_EQ(sim::Peek(0xD800), 0x00);
}

TEST_F(Access, FunctionsTheseControllersLackSetNotSupported) {
  const struct {
    const char* name;
    void (*call)();
  } cases[] = {
      {"pub_Terrasq_Init", [] { EXPECT_EQ(pub_Terrasq_Init(), 0); }},
      {"pub_Terrasq_Deinit", [] { pub_Terrasq_Deinit(); }},
      {"_kov_map", [] { EXPECT_EQ(_kov_map(1, 2), 0u); }},
      {"_kov_slot_map", [] { EXPECT_EQ(_kov_slot_map(1, 2), 0u); }},
      {"kov_GetSlotInterruptID", [] { EXPECT_EQ(kov_GetSlotInterruptID(1), 0u); }},
      {"_kov_refresh_screen", [] { _kov_refresh_screen(); }},
      {"kov_EnableRisingEdgeIRQ", [] { kov_EnableRisingEdgeIRQ(1); }},
      {"kov_ClearRisingEdgeIRQ", [] { kov_ClearRisingEdgeIRQ(1); }},
      {"kov_GetRisingEdgeEnableStatus", [] { EXPECT_EQ(kov_GetRisingEdgeEnableStatus(1), 0); }},
      {"kov_GetRisingEdgeIRQStatus", [] { EXPECT_EQ(kov_GetRisingEdgeIRQStatus(1), 0); }},
  };
  for (const auto& c : cases) {
    // Cleared before each call, so that a 65542 left by the previous function can't pass for this
    // one's.
    kov_ClearLastError();
    c.call();
    EXPECT_EQ(kov_GetLastError(), 65542u) << c.name;
  }
  kov_ClearLastError();
  // Kept out of the table because its result depends on the mode: with a window there is something
  // to release and no error is set.
  pub_KOV_Deinit();
  EXPECT_EQ(kov_GetLastError(), Mapped() ? 0u : 65542u);
}

}  // namespace
}  // namespace kovq::testing
