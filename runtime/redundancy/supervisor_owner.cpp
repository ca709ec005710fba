/*
 * Gives the redundancy layer its hold on this unit's application: it reads and stores the code,
 * builds a prepared copy, and passes role changes to the life-cycle owner. PrepareCopy yields a
 * holder that goes back in through Post or is dropped through Release. Post wraps a request as
 * work and keeps it in call_. Answered polls for the result and WaitForAnswer blocks for it;
 * whichever delivers it clears call_, so one request is outstanding at a time. Bind has to come
 * before Post, which copies the bound pointers into the work.
 */
#include "redundancy/supervisor_owner.h"

#include <cstring>
#include <string>
#include <utility>

#include "foundation/code_image.h"
#include "foundation/os_thread.h"
#include "foundation/trace_print.h"
#include "foundation/vmdb_build.h"
#include "foundation/vmdb_sizing.h"
#include "redundancy/hand_over.h"
#include "redundancy/role_feed.h"
#include "services/network_services.h"
#include "supervisor/application_hand_over.h"
#include "supervisor/code_blocks.h"
#include "supervisor/lifecycle.h"
#include "supervisor/lifecycle_owner.h"
#include "supervisor/runtime_state.h"
#include "vm/block_registry.h"
#include "vm/code_files.h"
#include "vm/handle_table.h"
#include "vm/retain_layout.h"

namespace velmora {
namespace {

// An application of this unit that does not run: a prepared copy (its VMDB
// locked while it is held, with what its building opened), or one kept
// aside by a hand-over or a yield.
class OwnedHeld : public HeldApplication {
 public:
  explicit OwnedHeld(std::unique_ptr<OwnedApplication> owned) : owned_(std::move(owned)) {}
  Vmdb* data() override { return prepared_; }
  // Gives 0 when no VMDB is set, which is also the case for an application kept aside: KeepPaused
  // never calls set_prepared.
  uint32_t key() override {
    const VmdbAppInfo* info = prepared_ != nullptr ? GetVmdbAppInfo(prepared_) : nullptr;
    return info != nullptr ? info->extension_word1 : 0;
  }
  std::unique_ptr<OwnedApplication> Take() {
    // The VMDB lies in the block manager that leaves with owned_, so the pointer is cleared and
    // data() gives null from here on.
    prepared_ = nullptr;
    return std::move(owned_);
  }
  OwnedApplication* owned() { return owned_.get(); }
  void set_prepared(Vmdb* v) { prepared_ = v; }

 private:
  std::unique_ptr<OwnedApplication> owned_;
  Vmdb* prepared_ = nullptr;
};

// The unit counts as active while `start` runs; a start that fails leaves
// it passive again.
template <typename Start>
uint16_t RunAsActive(RoleView* view, Start start) {
  view->passive = false;
  const uint16_t status = start();
  if (status != 0) view->passive = true;
  return status;
}

std::unique_ptr<OwnedApplication> TakeOwned(std::unique_ptr<HeldApplication> held) {
  if (held == nullptr) return nullptr;
  // The cast is unchecked: held must be an OwnedHeld, as PrepareCopy and KeepPaused make. The
  // emptied holder dies on return.
  return static_cast<OwnedHeld*>(held.get())->Take();
}

// The copy is built in a block manager of its own from the stored code, which
// is the partner's; its VMDB stays locked while it is held.
bool AllocateCopy(OwnedHeld* held, EventServer* event_server) {
  // Expects the code to be loaded into these blocks already. On false the caller runs ReleaseCopy,
  // which undoes whatever was reached.
  BlockManager* blocks = &held->owned()->blocks;
  uint8_t* code = CodeBlockLock(blocks);
  if (code == nullptr) {
    RedundancyTrace("C> ERROR: Cannot link to application code");
    return false;
  }
  const CodeImage image{code, blocks->code.size};
  VmdbTable directory[kVmdbTableCount]{};
  bool ok = SizeVmdbDirectory(image, directory) == 0;
  if (!ok) RedundancyTrace("C> ERROR: Cannot get application size");
  Vmdb* prepared = nullptr;
  if (ok) {
    const uint32_t size = ComputeVmdbSize(directory);
    ok = size != 0 && DataBlockCreate(blocks, size) == 0;
    if (!ok) RedundancyTrace("C> ERROR: Cannot allocate application data");
    if (ok) {
      prepared = DataBlockLock(blocks);
      ok = prepared != nullptr;
      if (!ok) {
        RedundancyTrace("C> ERROR: Cannot link to application data");
        // With prepared still null, ReleaseCopy will skip its closing steps, so the data block is
        // freed here.
        DataBlockFree(blocks);
      } else {
        // The table directory has to be in the block before addresses are assigned, because
        // AssignVmdbAddresses is given only the block and its size.
        std::memcpy(prepared->tables, directory, sizeof directory);
        ok = AssignVmdbAddresses(prepared, VmdbSize(prepared));
        RedundancyTrace("C> App memory allocated: %lu bytes", static_cast<unsigned long>(size));
      }
    }
  }
  // Set before the build and even after a failed address assignment, so that ReleaseCopy finds the
  // VMDB if a later step fails.
  held->set_prepared(prepared);
  if (ok) ok = BuildVmdb(image, prepared, false, false) == 0;
  if (ok) {
    CheckRetainFits(prepared, nullptr);
    ok = Network().OpenModbusClients(prepared) == 0;
  }
  if (ok && event_server != nullptr) ok = Network().ProducePublicVariables(image, prepared, event_server) == 0;
  // Reached on success and failure alike; only the code lock ends here, not the one on the data.
  CodeBlockUnlock(blocks);
  return ok;
}

// The copy goes with what its preparation opened, in the order a stop closes it.
void ReleaseCopy(OwnedHeld* held, EventServer* event_server) {
  // Null data means a kept application or a copy that never got its VMDB; then only the owned
  // blocks are dropped. Otherwise each closing step still uses the VMDB, so all of them run before
  // the reset below.
  if (Vmdb* prepared = held->data()) {
    NetworkServices& net = Network();
    if (event_server != nullptr) net.StopVariableEvents(prepared, event_server);
    net.CloseModbusClients(prepared);
    BeforeReleaseHook(prepared);
    ExitBlocks(prepared);
    LibraryHookClose(prepared);
    ReleaseAllHandles(prepared);
  }
  held->Take().reset();
}

// The running application as the hand-over and the yield take it.
class SupervisorApplication : public RunningApplication {
 public:
  bool PauseCycle() override { return PauseApplicationCycle(); }
  void ContinueCycle() override { ContinueApplicationCycle(); }
  Vmdb* data() override { return Runtime().vmdb.load(); }
  std::unique_ptr<HeldApplication> KeepPaused() override {
    std::unique_ptr<KeptApplication> kept = KeepPausedApplication();
    if (kept == nullptr) return nullptr;
    return std::make_unique<OwnedHeld>(std::move(kept));
  }
};

// What a request hands back besides its status: the application moving in
// or out (one holder at a time), and why it was refused.
struct Handed {
  std::unique_ptr<HeldApplication> application;
  std::string why;
};

}  // namespace

// The work's closures share `handed` with this object, so it lives until both have let go of it.
struct SupervisorOwner::Call {
  std::unique_ptr<LifeCycleCall> call;
  std::shared_ptr<Handed> handed;
};

// Constructor and destructor are defined here because the unique_ptr to Call needs the complete
// type, which the header only declares.
SupervisorOwner::SupervisorOwner() = default;
SupervisorOwner::~SupervisorOwner() = default;

void SupervisorOwner::Bind(RedundancyServer* server, RoleView* view, EventServer* event_server) {
  server_ = server;
  view_ = view;
  event_server_ = event_server;
}

std::shared_ptr<const std::vector<uint8_t>> SupervisorOwner::StoredCode() {
  BlockManager blocks{};
  InitBlockManager(&blocks, 0);
  std::shared_ptr<const std::vector<uint8_t>> code;
  if (CodeBlockLoad(&blocks) == 0) {
    if (const uint8_t* block = CodeBlockLock(&blocks); block != nullptr) {
      // The bytes are copied, so the result outlives the block manager. Code under 4 bytes counts
      // as none, which keeps the subtraction in StoredCodeCrc from wrapping.
      if (blocks.code.size >= 4) code = std::make_shared<const std::vector<uint8_t>>(block, block + blocks.code.size);
      // A locked block is not freed.
      CodeBlockUnlock(&blocks);
    }
  }
  ReleaseBlockManager(&blocks);
  return code;
}

// Nothing is computed: the checksum is read from the code's last four bytes, lowest byte first, so
// 78 56 34 12 gives 0x12345678. Without usable code the size is 0 and the result 0xFFFFFFFF.
uint32_t SupervisorOwner::StoredCodeCrc(uint32_t* size) {
  const auto code = StoredCode();
  if (code == nullptr) {
    *size = 0;
    return 0xFFFFFFFFu;
  }
  *size = static_cast<uint32_t>(code->size());
  const uint8_t* end = code->data() + code->size() - 4;
  return static_cast<uint32_t>(end[0]) | static_cast<uint32_t>(end[1]) << 8 | static_cast<uint32_t>(end[2]) << 16 |
         static_cast<uint32_t>(end[3]) << 24;
}

bool SupervisorOwner::StoreCode(const std::vector<uint8_t>& code) {
  CodeBuffer buffer{};
  buffer.kind = kCodeBufferApplication;
  if (CreateCodeBuffer(&buffer, static_cast<uint32_t>(code.size())) != 0) return false;
  std::memcpy(buffer.block, code.data(), code.size());
  // The result is kept first so that the buffer is freed whether or not the save worked.
  const bool saved = SaveCodeFile(&buffer) == 0;
  FreeCodeBuffer(&buffer);
  return saved;
}

std::unique_ptr<HeldApplication> SupervisorOwner::PrepareCopy() {
  auto held = std::make_unique<OwnedHeld>(std::make_unique<OwnedApplication>());
  // Nothing has been opened yet if the load fails, so dropping the holder is enough.
  if (CodeBlockLoad(&held->owned()->blocks) != 0) {
    RedundancyTrace("C> ERROR: Cannot load application code");
    return nullptr;
  }
  if (!AllocateCopy(held.get(), event_server_)) {
    // Released as a prepared copy is: whatever its building opened goes.
    ReleaseCopy(held.get(), event_server_);
    return nullptr;
  }
  return held;
}

void SupervisorOwner::Release(std::unique_ptr<HeldApplication> application) {
  if (application != nullptr) ReleaseCopy(static_cast<OwnedHeld*>(application.get()), event_server_);
}

void SupervisorOwner::Post(OwnerRequest what, std::unique_ptr<HeldApplication> with) {
  auto handed = std::make_shared<Handed>();
  handed->application = std::move(with);
  // The closures capture these copies and not `this`; the view and the server must outlive the
  // work.
  RoleView* view = view_;
  RedundancyServer* server = server_;
  LifeCycleWork work;
  work.kind = what == OwnerRequest::kGiveUp ? LifeCycleKind::kRelease : LifeCycleKind::kTakeOver;
  switch (what) {
    case OwnerRequest::kTakeOver:
      work.what = "Takeover";
      work.run = [handed, view] {
        // The application is moved out of `handed`, so the answer carries none back, even when the
        // start fails.
        return RunAsActive(view, [&] { return TakeOverPreparedCopy(TakeOwned(std::move(handed->application))); });
      };
      break;
    case OwnerRequest::kResume:
      work.what = "Resume of the kept application";
      work.run = [handed, view] {
        return RunAsActive(view, [&] { return ResumeKeptApplication(TakeOwned(std::move(handed->application))); });
      };
      break;
    case OwnerRequest::kColdStart:
      // A cold start's failure leaves an active unit that a workbench can load.
      work.what = "Start as the active unit";
      work.run = [view] {
        view->passive = false;
        return ColdStartStored();
      };
      break;
    case OwnerRequest::kGiveUp:
      work.what = "Give-up of the kept application";
      work.run = [handed] {
        GiveUpKeptApplication(TakeOwned(std::move(handed->application)));
        return uint16_t{0};
      };
      break;
    case OwnerRequest::kHandOver:
      work.what = "Switch to passive";
      work.run = [handed, view, server] {
        SupervisorApplication application;
        HandOverRun run(server, &application, TickMs());
        HandOverRun::Step step;
        while ((step = run.Next(TickMs())) == HandOverRun::Step::kGoesOn) SleepMs(1);
        // A refusal returns status 1 with its reason and leaves the role as it was; only a
        // finished hand-over passes on the kept application and turns the unit passive.
        if (step == HandOverRun::Step::kRefused) {
          handed->why = run.why;
          return uint16_t{1};
        }
        handed->application = std::move(run.kept);
        view->passive = true;
        return uint16_t{0};
      };
      break;
    case OwnerRequest::kYield:
      work.what = "Yield to the active partner";
      work.run = [handed, view] {
        SupervisorApplication application;
        const uint16_t status = YieldApplication(&application, &handed->application);
        if (status == 0) view->passive = true;
        return status;
      };
      break;
  }
  work.refused = [handed](LifeCycleRefusal why) { handed->why = LifeCycleRefusalText(why); };
  // Replaces any call still held, whose answer would then be lost, so collect one answer before
  // the next Post.
  call_ = std::make_unique<Call>();
  call_->handed = handed;
  call_->call = std::make_unique<LifeCycleCall>(std::move(work));
}

bool SupervisorOwner::Answered(OwnerAnswer* answer) {
  if (call_ == nullptr) return false;
  uint16_t status = 1;
  // While the work is unfinished, `handed` may still be written by it, so it is read only after
  // this succeeds. Until then *answer stays untouched.
  if (!call_->call->Answered(&status)) return false;
  answer->status = status;
  answer->application = std::move(call_->handed->application);
  answer->why = call_->handed->why;
  call_.reset();
  return true;
}

OwnerAnswer SupervisorOwner::WaitForAnswer() {
  OwnerAnswer answer;
  // With no request outstanding this returns a default answer at once instead of blocking.
  if (call_ == nullptr) return answer;
  answer.status = call_->call->Wait();
  answer.application = std::move(call_->handed->application);
  answer.why = call_->handed->why;
  call_.reset();
  return answer;
}

}  // namespace velmora
