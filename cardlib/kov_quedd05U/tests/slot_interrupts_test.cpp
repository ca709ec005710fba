// Slot interrupts: slot checks, mask and acknowledge registers, the slot
// thread and its service results, registration across processes.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "kovwindow/kovwin.h"
#include "slot_fixture.h"

namespace kovq::testing {
namespace {

// An upper limit and not a delay: the waits return as soon as their condition holds, so the ten
// seconds are spent only when something fails.
constexpr uint32_t kWaitMs = 10000;

// Set by the test and read by Service on the slot thread, hence atomic. It lets a test choose what
// the next service call answers.
std::atomic<int32_t> service_result{0};
std::atomic<int> service_calls{0};
std::mutex calls_lock;
std::condition_variable calls_changed;

// The result is read before the call is counted. A test that sees the new count may change
// service_result at once without altering what this call returns.
int32_t Service() {
  const int32_t result = service_result;
  {
    // The count goes up under the lock that WaitCalls holds while it checks, so the notification
    // can't fall between its check and its sleep.
    std::lock_guard guard(calls_lock);
    ++service_calls;
  }
  calls_changed.notify_all();
  return result;
}

int32_t OtherService() { return 0; }

// Calls that were counted before the wait began satisfy it at once. The answer is false if the
// count is not reached in time.
bool WaitCalls(int count) {
  std::unique_lock guard(calls_lock);
  return calls_changed.wait_for(guard, std::chrono::milliseconds(kWaitMs), [&] { return service_calls >= count; });
}

// The mask the library shares between processes, bit n for slot n, reached through the same named
// section. A test can thereby read the library's registrations or act as another process.
std::atomic_ref<uint16_t> SharedMask() {
  return std::atomic_ref<uint16_t>(
      *static_cast<uint16_t*>(kovwin::MapSharedSection("kov_quedd05U_slot_irq", sizeof(uint16_t))));
}

class Interrupts : public SlotTest {
 protected:
  void SetUp() override {
    SlotTest::SetUp();
    service_result = 0;
    service_calls = 0;
  }
  void TearDown() override {
    // Unregistering comes before the mask is zeroed, because the library refuses it when the mask
    // is not what this process last wrote. It also ends slot threads that a failed test left
    // behind.
    for (uint32_t slot = 1; slot <= 7; ++slot) kov_UnregisterSlotInterrupt(slot);
    SharedMask().store(0);
  }
};

TEST_F(Interrupts, OnlyTheBackplanesSlotsAreInterruptSlots) {
  ASSERT_EQ(kov_GetSlotCount(), 7u);
  // Slot numbers are taken as 8 bits here too: 256 becomes 0 and is refused, while 257 in the loop
  // below becomes 1 and is accepted.
  for (uint32_t slot : {0u, 8u, 9u, 256u, 0xFFFFFFFFu}) {
    kov_ClearLastError();
    kov_SetTriggerType(slot, 1);
    EXPECT_EQ(kov_GetLastError(), 65544u) << slot;
    kov_ClearLastError();
    kov_SetSlotInterruptEvent(slot, 1234);
    EXPECT_EQ(kov_GetLastError(), 65544u) << slot;
    EXPECT_EQ(kov_RegisterSlotInterrupt(slot, Service), 0) << slot;
  }
  for (uint32_t slot : {1u, 4u, 7u, 257u}) {
    kov_ClearLastError();
    kov_SetTriggerType(slot, 0);
    EXPECT_EQ(kov_GetLastError(), 0u) << slot;
  }
}

TEST_F(Interrupts, EnableSetsTheMaskOfTheTriggerTypeAndDisableAcknowledges) {
  // Type 1 selects mask 0x700A and acknowledge register 0x700B, and 0x7022 gets the same slot bit,
  // 1 << 3 = 0x08. Disabling clears both masks, acknowledges the slot and writes 0xFF to 0x7003.
  kov_SetTriggerType(3, 1);
  kov_EnableSlotInterrupt(3, 1);
  EXPECT_EQ(sim::Peek(0x700A), 0x08);
  EXPECT_EQ(sim::Peek(0x7022), 0x08);
  sim::ClearWrites();
  kov_EnableSlotInterrupt(3, 0);
  EXPECT_EQ(sim::Peek(0x700A), 0x00);
  EXPECT_EQ(sim::Peek(0x7022), 0x00);
  EXPECT_EQ(sim::WritesTo(0x700B), std::vector<uint8_t>{0x08});
  EXPECT_EQ(sim::WritesTo(0x7003), std::vector<uint8_t>{0xFF});

  kov_SetTriggerType(3, 7);  // not a trigger type: 0
  sim::ClearWrites();
  // The acknowledge now goes to 0x7009, the register of type 0, which shows that the 7 was not
  // kept.
  kov_InterruptDone(3);
  EXPECT_EQ(sim::WritesTo(0x7009), std::vector<uint8_t>{0x08});
}

TEST_F(Interrupts, TheServiceRunsOnTheSlotThreadAndItsResultDecidesTheAcknowledge) {
  ASSERT_EQ(kov_RegisterSlotInterrupt(3, Service), 1);
  EXPECT_NE(kov_GetSlotInterruptEvent(3), 0u);
  EXPECT_EQ(SharedMask().load(), 0x08);
  EXPECT_FALSE(sim::RaiseSlotInterrupt(3)) << "not enabled yet";
  kov_EnableSlotInterrupt(3, 1);
  // Later counts are taken relative to this one, so acknowledges made while registering and
  // enabling don't matter.
  const uint32_t acks = sim::Acknowledges(3);

  ASSERT_TRUE(sim::RaiseSlotInterrupt(3));
  ASSERT_TRUE(sim::WaitAcknowledges(3, acks + 1, kWaitMs));
  EXPECT_EQ(service_calls, 1);

  service_result = 2;  // no acknowledge; the next interrupt still gets through
  ASSERT_TRUE(sim::RaiseSlotInterrupt(3));
  // The result 2 leaves no acknowledge to wait for, so the call count shows that the service ran.
  // Only then may service_result change.
  ASSERT_TRUE(WaitCalls(2));
  service_result = 1;
  ASSERT_TRUE(sim::RaiseSlotInterrupt(3));
  ASSERT_TRUE(sim::WaitAcknowledges(3, acks + 2, kWaitMs));
  EXPECT_EQ(service_calls, 3);
  EXPECT_EQ(sim::Acknowledges(3), acks + 2) << "the result 2 acknowledged nothing";

  service_result = 3;  // the thread ends and acknowledges once
  ASSERT_TRUE(sim::RaiseSlotInterrupt(3));
  ASSERT_TRUE(sim::WaitAcknowledges(3, acks + 3, kWaitMs));
  // Its answer is ignored, since the thread has ended. The count of 4 is checked after
  // unregistering, when a late call would have shown.
  sim::RaiseSlotInterrupt(3);
  EXPECT_EQ(kov_UnregisterSlotInterrupt(3), 1);
  EXPECT_EQ(service_calls, 4) << "no service after the thread ended";
  EXPECT_EQ(SharedMask().load(), 0);
  EXPECT_EQ(kov_GetSlotInterruptEvent(3), 0u);
}

TEST_F(Interrupts, RegistrationsOfThisAndOtherProcesses) {
  ASSERT_EQ(kov_RegisterSlotInterrupt(2, Service), 1);
  // Setting the bit directly stands in for the other process. Slot 5 is then refused with 65545,
  // and the mask is 0x24 where this process wrote 0x04, which blocks unregistering slot 2 until
  // the bit is cleared again.
  SharedMask().fetch_or(1u << 5);  // another process registers slot 5
  kov_ClearLastError();
  EXPECT_EQ(kov_RegisterSlotInterrupt(5, Service), 0);
  EXPECT_EQ(kov_GetLastError(), 65545u);
  kov_ClearLastError();
  EXPECT_EQ(kov_UnregisterSlotInterrupt(2), 0) << "the mask changed since this process wrote it";
  EXPECT_EQ(kov_GetLastError(), 65538u);
  SharedMask().fetch_and(static_cast<uint16_t>(~(1u << 5)));

  EXPECT_EQ(kov_SetSlotInterruptPriority(2, 50), 1);
  EXPECT_EQ(kov_SetSlotInterruptPriority(2, 300), 0);
  EXPECT_EQ(kov_SetSlotInterruptPriority(4, 50), 0) << "no thread";
  EXPECT_EQ(kov_UnregisterSlotInterrupt(2), 1);
  kov_ClearLastError();
  EXPECT_EQ(kov_UnregisterSlotInterrupt(2), 0);
  EXPECT_EQ(kov_GetLastError(), 0u) << "a slot nobody registered is no error";
  EXPECT_EQ(kov_UnregisterSlotInterrupt(200), 0);
}

// A second registration in this process is "registered" (65537), whether or
// not the shared mask still holds the slot's bit: 65545 means another
// process holds the slot.
TEST_F(Interrupts, ASlotRegisteredInThisProcessTwiceIsRefusedAsRegistered) {
  ASSERT_EQ(kov_RegisterSlotInterrupt(6, Service), 1);
  kov_ClearLastError();
  // Passing another service makes no difference: the first registration stays and has to be
  // removed before the slot can be taken again.
  EXPECT_EQ(kov_RegisterSlotInterrupt(6, OtherService), 0);
  EXPECT_EQ(kov_GetLastError(), 65537u);
  // The shared bit cleared behind this process's back, as a crashed process
  // of an older build could leave it: still this process's own slot.
  SharedMask().fetch_and(static_cast<uint16_t>(~(1u << 6)));
  kov_ClearLastError();
  EXPECT_EQ(kov_RegisterSlotInterrupt(6, OtherService), 0);
  EXPECT_EQ(kov_GetLastError(), 65537u);
  // The bit is put back first, because unregistering expects the mask to be as this process wrote
  // it.
  SharedMask().fetch_or(1u << 6);
  EXPECT_EQ(kov_UnregisterSlotInterrupt(6), 1);
}

}  // namespace
}  // namespace kovq::testing
