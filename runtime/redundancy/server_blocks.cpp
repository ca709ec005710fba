/*
 * Connects the application's redundancy blocks with the redundancy server, in both directions. A
 * switch block carries just a number: the server is entered in the object table under it, and a
 * block's call turns the number back into the server and leaves a request bit there. The other
 * way, binding finds the block classes by name and keeps engine addresses of the status blocks'
 * data, which each feeding fills from the server's current state. The server's block number has to
 * be set before binding, which copies it into the switch blocks.
 */
#include "redundancy/server_blocks.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "foundation/engine_address.h"
#include "foundation/object_table.h"
#include "foundation/vmdb.h"
#include "redundancy/blocks/redundancy_blocks.h"
#include "redundancy/redundancy_server.h"
#include "supervisor/runtime_main.h"
#include "vm/block_tables.h"

namespace velmora {
namespace {

// The server behind a switch block's number: the tag marks the table entry
// as one of ours, the entry's value is the record.
const char kServerTag = 'R';

RedundancyServer* ServerOfNumber(uint32_t number) {
  void* tag = nullptr;
  intptr_t value = 0;
  // The table takes a signed number, so one above INT32_MAX is turned away before the cast could
  // make it negative. The tag is compared by address, not by its letter, so an entry of the same
  // kind with another tag gives null.
  if (number > INT32_MAX || !ObjectGet(static_cast<int32_t>(number), ObjectKind::Other, &tag, &value) ||
      tag != &kServerTag) {
    return nullptr;
  }
  return reinterpret_cast<RedundancyServer*>(value);
}

bool RequestSwitchByBlock(uint32_t number) {
  RedundancyServer* s = ServerOfNumber(number);
  if (s == nullptr || !s->partner_running.load() || s->just_switched.load()) return false;
  // Setting a bit keeps a LAN change already asked for, and asking twice before the bit is taken
  // leaves one request.
  s->requests.fetch_or(kRequestSwitchToPassive);
  return true;
}

bool RequestSyncLanChangeByBlock(uint32_t number) {
  RedundancyServer* s = ServerOfNumber(number);
  if (s == nullptr || s->active_link.load() == -1) return false;
  s->requests.fetch_or(kRequestSyncLanChange);
  return true;
}

constexpr RedundancyBlockLink kBlockLink{&GetRuntimeMode, &RequestSwitchByBlock, &RequestSyncLanChangeByBlock};

// The class data of the application's block class of that name; null when
// the table has none.
void* BlockClassData(Vmdb* vmdb, const char* name, uint32_t size) {
  // Rows of another size than BlockClass would be read at wrong offsets, so such a table counts as
  // having no class.
  if (vmdb->tables[kTableBlockClasses].element_size != sizeof(BlockClass)) return nullptr;
  const auto* classes = VmdbTableAs<BlockClass>(vmdb, kTableBlockClasses);
  // The smaller of the two bounds holds: a used count of 10 in a table with bytes for 8 rows looks
  // at 8.
  const uint64_t rows = std::min<uint64_t>(vmdb->tables[kTableBlockClasses].used,
                                           VmdbTableBytes(vmdb, kTableBlockClasses) / sizeof(BlockClass));
  for (uint64_t i = 0; classes != nullptr && i < rows; ++i) {
    if (std::strncmp(classes[i].name, name, kBlockNameSize) == 0) {
      return FromEngine(vmdb, classes[i].class_data, size);
    }
  }
  return nullptr;
}

}  // namespace

void InstallRedundancyServerBlockLink() { InstallRedundancyBlockLink(&kBlockLink); }

int32_t NumberServerForBlocks(RedundancyServer* s) {
  return ObjectAdd(ObjectKind::Other, const_cast<char*>(&kServerTag), reinterpret_cast<intptr_t>(s));
}

void ForgetServerNumber(RedundancyServer* s) {
  // Zero means no number, so a second call removes nothing.
  if (s->block_number != 0) ObjectRemove(s->block_number);
  s->block_number = 0;
}

// The redundancy blocks the application has: the status blocks are fed
// every cycle, the switch blocks learn this server's number.
void BindRedundancyBlocks(RedundancyServer* s, Vmdb* vmdb) {
  s->realtime_status = ToEngine(vmdb, BlockClassData(vmdb, kRealTimeStatusBlock, sizeof(RealTimeStatusData)));
  s->extended_status = ToEngine(vmdb, BlockClassData(vmdb, kExtendedStatusBlock, sizeof(ExtendedStatusData)));
  for (const char* name : {kSwitchToPassiveBlock, kSyncLanSwitchBlock}) {
    if (void* data = BlockClassData(vmdb, name, sizeof(SwitchBlockData))) {
      const SwitchBlockData bound{static_cast<uint32_t>(s->block_number)};
      std::memcpy(data, &bound, sizeof bound);
    }
  }
}

void FeedStatusBlocks(RedundancyServer* s, Vmdb* vmdb) {
  // Read once, so that both status blocks tell of the same link even if it changes meanwhile.
  const int8_t active = s->active_link.load();
  if (auto* rt = EngineAs<RealTimeStatusData>(vmdb, s->realtime_status.load())) {
    rt->valid = 1;
    rt->partner_link_up = active != -1 ? 1 : 0;
    rt->partner_running = s->partner_running.load() ? 1 : 0;
    rt->just_switched = s->just_switched.load() ? 1 : 0;
    rt->send_timeouts = s->send_timeouts.load();
    rt->swap_time_ms = s->swap_time_ms.load();
  }
  if (auto* ex = EngineAs<ExtendedStatusData>(vmdb, s->extended_status.load())) {
    ex->runtime_mode = GetRuntimeMode();
    // Shifts -1, no link, to 0, and links 0 and 1 to LAN 1 and 2.
    ex->active_link = static_cast<uint32_t>(active + 1);
    ex->lan1_up = s->links[0].load() != kNoSocket ? 1 : 0;
    ex->lan2_up = s->links[1].load() != kNoSocket ? 1 : 0;
  }
}

}  // namespace velmora
