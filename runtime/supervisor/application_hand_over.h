#pragma once
// An application of a redundant unit that does not run is one owned object:
// its code and data blocks, in a block manager of its own (OwnedApplication).
// The follower's prepared copy of the partner's application is one; so is
// this unit's application kept aside when it hands over or yields. Such an
// object has one holder at a time and moves (std::unique_ptr), never shared:
// a takeover or a resume moves its blocks into the supervisor's block
// manager, where they are the running application, and nothing else holds
// them afterwards.
//
// A unit that hands its running application to its partner does not end it:
// it stops the cycle, closes it to the outside world (drivers, connections,
// published variables), and keeps its code and data aside. Once this unit
// holds a newer copy of the partner's, the kept one is given up; when nobody
// has taken it, it resumes with its own data: a plant never restarts from
// its initial values because a hand-over failed.
//
// Every operation here runs on the life-cycle owner (lifecycle_owner.h),
// which alone changes the running application.
#include <memory>

#include "supervisor/code_blocks.h"
#include "vm/code_files.h"

namespace velmora {

struct CodeImage;
struct Vmdb;

struct OwnedApplication {
  OwnedApplication();
  // Frees what the blocks still hold; the blocks' exits and the handles are
  // the giver-up's (GiveUpKeptApplication, the follower's release).
  ~OwnedApplication();
  OwnedApplication(const OwnedApplication&) = delete;
  OwnedApplication& operator=(const OwnedApplication&) = delete;
  BlockManager blocks;  // its code and data blocks only
};
using KeptApplication = OwnedApplication;

// Ends the running cycle thread and leaves the application loaded: true once
// the cycle has ended (the running VMDB is then Runtime().vmdb); false, and
// nothing changed, when no application runs; false also when the cycle did
// not come back within a stop's limit (stop_wait.h: the application then
// stays loaded for a later stop).
bool PauseApplicationCycle();
// Runs the paused application on (a hand-over that was not taken).
void ContinueApplicationCycle();
// Closes the paused application to the outside, as a stop does but without
// its end program and final I/O exchange (the partner drives the plant now):
// "j8.hot" is saved, the stopped event posted, retained values stored, the
// connections, drivers and library hooks closed. Its blocks move out of the
// supervisor's block manager into the kept application; no application is
// loaded afterwards. Null when none was loaded.
std::unique_ptr<KeptApplication> KeepPausedApplication();
// Made runnable again with its own data and started: the start's status. The
// kept application is gone either way (given up when it cannot run).
uint16_t ResumeKeptApplication(std::unique_ptr<KeptApplication> kept);
// The partner's application as the follower prepared it, made runnable with
// the data it last received and started: the takeover's status. Released
// when it cannot run.
uint16_t TakeOverPreparedCopy(std::unique_ptr<OwnedApplication> copy);
// The kept application goes, as a follower's copy goes (its blocks end, its
// handles and heap are released).
void GiveUpKeptApplication(std::unique_ptr<KeptApplication> kept);

// Makes a VMDB that holds the data of an application that ran (here or in
// the partner) runnable with `image`: program table, block instances bound
// and hot-restarted, running timers reset, library hooks and drivers opened,
// binding connections opened. False when the drivers did not open (the
// binding connections are then not opened).
bool ReopenKeptVmdb(const CodeImage& image, Vmdb* vmdb);

}  // namespace velmora
