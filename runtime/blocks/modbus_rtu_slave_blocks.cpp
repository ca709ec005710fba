// MBSLAVERTU, MBSLAVERTUEX and MBSLAVERTUEXD serve a slave map on a serial
// line of the application's own, the frames cut from the stream by
// modbus_rtu_frames.h; MBSLAVELASTREQ reads and pops a map's request
// history. All run on the cycle thread, which holds VmdbLock while the
// programs run, so the maps are not served elsewhere meanwhile.
#include <cstdint>
#include <cstring>

#include "blocks/block_args.h"
#include "blocks/block_families.h"
#include "blocks/modbus_rtu_frames.h"
#include "foundation/os_clock.h"
#include "modbus/modbus_slave.h"

namespace velmora {
namespace {

enum class RtuVariant : uint8_t { kDefaultMap, kNamedMap, kNamedMapWithCounters };

// Answers from the slave map through the Modbus service. Its replies need
// more room than the send buffer; one too long for a frame with its CRC is
// not sent (no reply of an RTU request is).
class MapServer final : public RtuRequestServer {
 public:
  MapServer(Vmdb* vmdb, uint8_t unit, const char* map) : vmdb_(vmdb), unit_(unit), map_(map) {}
  uint16_t Serve(const uint8_t* request, uint16_t length, uint8_t* reply) override {
    uint8_t answer[kModbusReplyCapacity];
    const uint32_t n = ServeModbusRequest(vmdb_, request, length, answer, false, unit_, map_);
    if (n == 0 || n + 2 > kRtuBufferSize) return 0;
    std::memcpy(reply, answer, n);
    return static_cast<uint16_t>(n);
  }

 private:
  Vmdb* vmdb_;
  uint8_t unit_;
  const char* map_;
};

void ClearPort(RtuSlaveInstance& s) {
  SerialClose(&s.port);
  SerialInit(&s.port);
  s.open = 0;
}

void SendRest(RtuSlaveInstance& s) {
  s.sent = static_cast<uint16_t>(s.sent + SerialWrite(&s.port, static_cast<uint16_t>(s.sending - s.sent),
                                                      s.send + s.sent));
  if (s.sent >= s.sending) {
    s.sending = 0;
    s.sent = 0;
  }
}

// Reads what the line brought and cuts it into frames. A read that brings
// nothing ends the unfinished frame still held once the line's frame-ending
// silence has passed: the tick is read after a read that brought bytes (none
// of them came later) and before one that brings none (none came since), so
// their difference never overstates the silence by more than the tick's step.
void ReadAndServe(RtuSlaveInstance& s, uint8_t unit, RtuRequestServer& server) {
  if (s.held > kRtuBufferSize) s.held = kRtuBufferSize;
  const auto before = static_cast<uint16_t>(ClockTickMs());
  const uint16_t got = SerialRead(&s.port, static_cast<uint16_t>(kRtuBufferSize - s.held), s.receive + s.held);
  s.held = static_cast<uint16_t>(s.held + got);
  if (got != 0) s.heard_tick = static_cast<uint16_t>(ClockTickMs());
  CutRtuFrames(s, unit, server);
  const bool silent = s.silence_ms != 0 && static_cast<uint16_t>(before - s.heard_tick) >= s.silence_ms;
  if (got == 0 && s.sending == 0 && s.held != 0 && silent) EndRtuFrameAtSilence(s);
  if (s.sending != 0) SendRest(s);
}

// 0 enable; 1 serial settings; 2 unit id; EX forms 3 map name, 4 open;
// MBSLAVERTU 3 open; EXD 5-10 counters.
void RunRtuSlave(BlockCall& c, RtuVariant variant) {
  const BlockParams& p = c.params;
  auto& s = c.Instance<RtuSlaveInstance>();
  const bool named = variant != RtuVariant::kDefaultMap;
  const ArgText map(c, named ? 3 : -1);  // -1: no parameter, an empty text
  const char* map_name = named ? map.c_str() : nullptr;
  const bool enable = p.Bool(0);
  const bool open = SerialIsOpen(&s.port) != 0;
  if (enable && !open) {
    if (FindModbusSlaveMap(c.vmdb, map_name) != nullptr) {
      std::memset(&s, 0, sizeof s);
      SerialInit(&s.port);
      const ArgText settings(c, 1);
      s.open = SerialOpen(&s.port, settings.c_str()) != 0 ? 1 : 0;
      s.silence_ms = RtuSilenceMs(settings.c_str());
    }
  } else if (!enable && open) {
    ClearPort(s);
  } else if (open) {
    if (s.sending != 0) {
      SendRest(s);
    } else {
      const auto unit = static_cast<uint8_t>(p.Dint(2));
      MapServer server(c.vmdb, unit, map_name);
      ReadAndServe(s, unit, server);
    }
  }
  p.SetBool(named ? 4 : 3, s.open != 0);
  if (variant == RtuVariant::kNamedMapWithCounters) {
    for (int k = 0; k < kRtuCounterCount; ++k) p.SetDint(5 + k, static_cast<int32_t>(s.counters[k]));
  }
}

void MbSlaveRtu(BlockCall& c) { RunRtuSlave(c, RtuVariant::kDefaultMap); }
void MbSlaveRtuEx(BlockCall& c) { RunRtuSlave(c, RtuVariant::kNamedMap); }
void MbSlaveRtuExd(BlockCall& c) { RunRtuSlave(c, RtuVariant::kNamedMapWithCounters); }

void InitRtuSlave(BlockCall& c) {
  auto& s = c.Instance<RtuSlaveInstance>();
  std::memset(&s, 0, sizeof s);
  SerialInit(&s.port);
}

// A port kept from "j8.hot" resolves to nothing, so it reads as closed.
void RestartRtuSlave(BlockCall& c) {
  auto& s = c.Instance<RtuSlaveInstance>();
  s.open = SerialIsOpen(&s.port) != 0 ? 1 : 0;
}

int RtuSlaveOther(uint16_t command, Vmdb*, void*, void* instance, const uint16_t*) {
  if (command == kBlockInstanceExit && instance != nullptr) ClearPort(*static_cast<RtuSlaveInstance*>(instance));
  return 0;
}

// 0 pop; 1 map name; 2-4 out function code, first address, quantity.
void MbSlaveLastReq(BlockCall& c) {
  const BlockParams& p = c.params;
  const ArgText name(c, 1);
  ModbusSlaveMap* map = FindModbusSlaveMap(c.vmdb, name.c_str());
  if (map == nullptr) {
    p.SetDint(2, -1);
    p.SetDint(3, 0);
    p.SetDint(4, 0);
    return;
  }
  ModbusHistoryEntry* history = map->history;
  p.SetDint(2, history[0].function);
  p.SetDint(3, history[0].address);
  p.SetDint(4, history[0].quantity);
  if (p.Bool(0)) std::memmove(&history[0], &history[1], sizeof history[0] * (kModbusHistoryEntries - 1));
  history[kModbusHistoryEntries - 1] = ModbusHistoryEntry{};
}

constexpr BlockDef kBlocks[] = {
    {.name = "MBSLAVERTU", .class_code = 39, .instance_bytes = 600, .execute = MbSlaveRtu,
     .instance_init = InitRtuSlave, .hot_restart = RestartRtuSlave, .other = RtuSlaveOther},
    {.name = "MBSLAVERTUEX", .class_code = 48, .instance_bytes = 600, .execute = MbSlaveRtuEx,
     .instance_init = InitRtuSlave, .hot_restart = RestartRtuSlave, .other = RtuSlaveOther},
    {.name = "MBSLAVERTUEXD", .class_code = 56, .instance_bytes = 600, .execute = MbSlaveRtuExd,
     .instance_init = InitRtuSlave, .hot_restart = RestartRtuSlave, .other = RtuSlaveOther},
    {.name = "MBSLAVELASTREQ", .class_code = 0, .instance_bytes = 0, .generic = true, .execute = MbSlaveLastReq,
     .outputs = OutputRule::kAlways},
};

}  // namespace

BlockFamily ModbusRtuSlaveBlocks() { return kBlocks; }

}  // namespace velmora
