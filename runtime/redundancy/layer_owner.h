#pragma once
// What a redundant unit's layer asks of the rest of the runtime: the stored
// code, the follower's prepared copy of the partner's application, and the
// requests that change the running application, which the life-cycle owner
// runs (lifecycle_owner.h). On the controller these are the supervisor's
// (supervisor_owner.h); in the simulated pair they are simulated, with the
// application's data a small VMDB whose cycles the application counts.
//
// An application that does not run (a prepared copy, one kept aside after a
// hand-over or a yield) is one HeldApplication with one holder at a time: it
// moves, whole, between the follower, the role thread and the owner's
// requests.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace velmora {

struct Vmdb;

class HeldApplication {
 public:
  virtual ~HeldApplication() = default;
  // Its variable database, into which a copy takes the partner's data.
  virtual Vmdb* data() = 0;
  // Its code's connection check key (extension word 1); 0 when it has none.
  virtual uint32_t key() = 0;
};

enum class OwnerRequest : uint8_t {
  kTakeOver,   // with the prepared copy: it runs on with the partner's data
  kResume,     // with the kept application: it runs on with its own data
  kColdStart,  // the stored code from its initial values
  kGiveUp,     // with the kept application: it goes
  kHandOver,   // a switch to passive: the application's last data go to the partner, it is kept aside
  kYield,      // a second active unit: the application is kept aside
};

struct OwnerAnswer {
  uint16_t status = 1;  // the life cycle's status: 0 done
  // What the request handed back: the application kept aside by a hand-over
  // or a yield (null when none ran).
  std::unique_ptr<HeldApplication> application;
  std::string why;  // a refusal's reason
};

class LayerOwner {
 public:
  virtual ~LayerOwner() = default;

  // The stored code ("j8.cod"): its CRC (the file's last four bytes) and
  // size; 0xFFFFFFFF and 0 when none loads with its CRC checked.
  virtual uint32_t StoredCodeCrc(uint32_t* size) = 0;
  // The stored code whole, checked; null when none loads.
  virtual std::shared_ptr<const std::vector<uint8_t>> StoredCode() = 0;
  // The partner's code, whole and with its CRC checked by the caller,
  // stored in place of this unit's (write-aside and rename): false when it
  // was not.
  virtual bool StoreCode(const std::vector<uint8_t>& code) = 0;

  // A prepared copy of the application built from the stored code; null
  // when it could not be built (each failure traced in the layer's words).
  virtual std::unique_ptr<HeldApplication> PrepareCopy() = 0;
  // A copy or a kept application that goes without running: what its
  // building opened closes, in the order a stop closes it.
  virtual void Release(std::unique_ptr<HeldApplication> application) = 0;

  // One request at a time to the life-cycle owner; posting never waits.
  virtual void Post(OwnerRequest what, std::unique_ptr<HeldApplication> with) = 0;
  // True once the request posted last has its answer, then given once.
  virtual bool Answered(OwnerAnswer* answer) = 0;
  // The layer's end only: the request under way, waited for.
  virtual OwnerAnswer WaitForAnswer() = 0;
};

}  // namespace velmora
