// The driver entry VADA_SLOTIO: node sizes, the open walk that turns slot
// cards into card objects and hands the serial module series to the serial
// driver, the exchange over the registered cards, and the close.
//
// The library serves one root at a time: the first opened root that has
// groups. Its state lives here, guarded by `lock` (taken by open, close and
// exchange, and held across the calls forwarded to the serial driver, which
// then takes its own port masters' locks: this lock first).
#include <cstring>
#include <string_view>
#include <vector>

#include "card_factory.h"
#include "common/driver_lock.h"
#include "common/driver_trace.h"
#include "foundation/io_node_access.h"
#include "kovsdk/kovsdk.h"
#include "serial_driver.h"
#include "slot_records.h"

namespace velmora::vada {
namespace {

constexpr char kVersion[] = "Driver Vada_SlotIO: varn//quedd V9.4.0";
constexpr uint8_t kProbedSlots = 9;

DriverLock lock;
void* opened_root TSA_GUARDED_BY(lock) = nullptr;
// The card nodes that have a card object, in the order the open walk met them.
std::vector<CardNode*> card_registry TSA_GUARDED_BY(lock);

bool IsSlotCardSeries(std::string_view series) {
  return series == "varn" || series == "quedd" || series == "Varn" || series == "Quedd";
}

bool IsSerialModuleSeries(std::string_view series) {
  return series == "drev" || series == "brask" || series == "Drev" || series == "Brask";
}

// Finds where the SDK's slot numbering starts: the first of slots 0 to 8
// that gives no name sets the offset to 1 minus its number.
void ProbeSlots() {
  int32_t offset = 0;
  for (uint8_t slot = 0; slot < kProbedSlots; ++slot) {
    char name[256];
    std::memset(name, 0, sizeof name);
    if (kov_GetModuleName(slot, name) != 0 || name[0] == '\0') {
      offset = 1 - slot;
      break;
    }
  }
  SetSlotOffset(offset);
}

void OpenSlotCard(Vmdb* vmdb, CardNode* node) TSA_REQUIRES(lock) {
  node->slot = static_cast<uint16_t>(node->slot - SlotOffset());
  std::unique_ptr<IoCard> card = CardFactory(node->module_id);
  if (card == nullptr) {
    if (node->module_id != 0) {
      DriverTracePrintf("[KOV IO] ERROR: Unsupported module card model. Module ID=%08X.\n", node->module_id);
    }
    return;
  }
  node->card = card.release();
  node->card->Configure(vmdb, node);
  card_registry.push_back(node);
}

int32_t OpenCards(Vmdb* vmdb, void* root) TSA_REQUIRES(lock) {
  ProbeSlots();
  void* group = IoNodeFirstChild(vmdb, root);
  if (group == nullptr) return 0;
  opened_root = root;
  for (; group != nullptr; group = IoNodeNextSibling(vmdb, group)) {
    for (void* area = IoNodeFirstChild(vmdb, group); area != nullptr; area = IoNodeNextSibling(vmdb, area)) {
      auto* node = static_cast<CardNode*>(area);
      ReadCardConfig(node, NodePayload(vmdb, area));
      const std::string_view series = FieldText(node->series);
      if (IsSlotCardSeries(series)) {
        OpenSlotCard(vmdb, node);
      } else if (IsSerialModuleSeries(series)) {
        LoadSerialDriver();
      }
    }
  }
  return 0;
}

int32_t CloseCards() TSA_REQUIRES(lock) {
  for (CardNode* node : card_registry) {
    if (node->card == nullptr) continue;
    node->card->Close(node);
    delete node->card;
    node->card = nullptr;
  }
  card_registry.clear();
  return 0;
}

void CycleCards(Vmdb* vmdb) TSA_REQUIRES(lock) {
  for (CardNode* node : card_registry) {
    if (node->card != nullptr) node->card->Cycle(vmdb, node);
  }
}

int32_t NodeSize(uint16_t level) {
  return level == kIoLevelGroup || level == kIoLevelSubGroup || level == kIoLevelChannel ? kNodeAreaSize : 0;
}

}  // namespace

int32_t SlotIoEntry(uint16_t operation, uint16_t driver_id, Vmdb* vmdb, uint16_t level, void* area,
                    uint32_t argument, void* payload) {
  switch (operation) {
    case kIoOpSize:
    case kIoOpInitialise:
      return NodeSize(level);
    case kIoOpOpen: {
      DriverLockGuard guard(lock);
      if (opened_root != nullptr) return 0;
      const int32_t result = OpenCards(vmdb, area);
      ForwardToSerialDriver(operation, driver_id, vmdb, level, area, argument, payload);
      return result;
    }
    case kIoOpClose: {
      DriverLockGuard guard(lock);
      if (area == nullptr || area != opened_root) return 0;
      const int32_t result = CloseCards();
      ForwardToSerialDriver(operation, driver_id, vmdb, level, area, argument, payload);
      UnloadSerialDriver();
      opened_root = nullptr;
      return result;
    }
    case kIoOpExchange: {
      DriverLockGuard guard(lock);
      if (area == nullptr || area != opened_root) return 0;
      CycleCards(vmdb);
      ForwardToSerialDriver(operation, driver_id, vmdb, level, area, argument, payload);
      return 0;
    }
    case kIoOpVersion:
      if (payload != nullptr) *static_cast<const char**>(payload) = kVersion;
      return 0;
    default:
      return 0;
  }
}

}  // namespace velmora::vada

extern "C" __attribute__((visibility("default"))) int32_t VADA_SLOTIO(uint16_t operation, uint16_t driver_id,
                                                                      velmora::Vmdb* vmdb, uint16_t level,
                                                                      void* area, uint32_t argument, void* payload) {
  return velmora::vada::SlotIoEntry(operation, driver_id, vmdb, level, area, argument, payload);
}
