// The LAN settings as dotted texts: addresses (the passive unit's raised by
// one in the last octet) and masks, cut to the caller's buffer.
#include <arpa/inet.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "kovsdk/kovsdk_sim.h"
#include "redundancy/lan_address.h"
#include "supervisor/runtime_config.h"

namespace velmora {
namespace {

// Two known LANs go through a settings file into the loaded runtime configuration, and the dotted
// texts formatted from it are compared with a table of cases. The formatters are given only a LAN
// number, so the fixture must have loaded the file first. Addresses are kept in network byte
// order, as inet_aton gives them.
uint32_t Address(const char* text) {
  in_addr a{};
  inet_aton(text, &a);
  return a.s_addr;
}

class LanAddressTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running side by side out of each other's directory.
    dir_ = std::filesystem::temp_directory_path() / ("lanaddress_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    kovsim_SetProgramDirectory(dir_.c_str());
    RuntimeConfig config = DefaultRuntimeConfig();
    config.lan1_address = Address("192.168.1.10");
    config.lan1_mask = Address("255.255.255.0");
    // The last octet is at its top, so raising it shows the wrap: 255 becomes 0 and the third
    // octet stays 0.
    config.lan2_address = Address("10.0.0.255");
    config.lan2_mask = Address("255.255.255.252");
    // The temporary stream closes at the end of this statement, so the whole file is written
    // before it is loaded.
    std::ofstream(dir_ / "Config.bin", std::ios::binary).write(reinterpret_cast<const char*>(&config), sizeof config);
    LoadRuntimeConfig();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path dir_;
};

TEST_F(LanAddressTest, MasksAndAddressesAsDottedText) {
  const struct {
    const char* what;
    int lan;
    bool mask;
    bool next;
    size_t size;
    const char* text;
  } cases[] = {
      {"LAN 1 mask", 1, true, false, 16, "255.255.255.0"},
      {"LAN 2 mask", 2, true, false, 16, "255.255.255.252"},
      {"a mask is never raised", 2, true, true, 16, "255.255.255.252"},
      {"LAN 1 address", 1, false, false, 16, "192.168.1.10"},
      {"the passive unit's address", 1, false, true, 16, "192.168.1.11"},
      {"raised without carry", 2, false, true, 16, "10.0.0.0"},
      {"no such LAN reads as zero", 3, true, false, 16, "0.0.0.0"},
      {"cut to the buffer, still ended", 2, true, false, 8, "255.255"},
      {"a one-byte buffer holds the end only", 1, true, false, 1, ""},
  };
  for (const auto& c : cases) {
    char buffer[16];
    // With 'x' in every byte, a missing end shows in the comparison: size 8 must give seven
    // characters and a zero.
    std::memset(buffer, 'x', sizeof buffer);
    if (c.mask) {
      FormatLanMask(c.lan, buffer, c.size);
    } else {
      FormatLanAddress(c.lan, buffer, c.size, c.next);
    }
    EXPECT_EQ(std::string(buffer), c.text) << c.what;
  }
  char untouched = 'x';
  FormatLanMask(1, &untouched, 0);
  EXPECT_EQ(untouched, 'x') << "a buffer of no bytes is not written";
  // Nothing is compared here: the call only has to return when given no buffer.
  FormatLanMask(1, nullptr, 16);
}

}  // namespace
}  // namespace velmora
