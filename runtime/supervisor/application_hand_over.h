#pragma once
// A redundant unit that hands its running application to its partner does not
// end it: it stops the cycle, closes it to the outside world (drivers,
// connections, published variables), and keeps its code and data aside,
// out of the block manager that the follower then uses for its own copy.
// Once the partner is seen to run the application, the kept one is given up;
// when nobody has taken it, it resumes with its own data, as a follower's
// takeover resumes the partner's: a plant never restarts from its initial
// values because a hand-over failed.
//
// Every operation here runs on the life-cycle owner (lifecycle_owner.h),
// which alone also touches the kept application.
#include "supervisor/code_blocks.h"
#include "vm/code_files.h"

namespace velmora {

struct CodeImage;
struct Vmdb;

struct KeptApplication {
  CodeBuffer code{};
  CodeBuffer data{};
  bool held = false;
};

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
// connections, drivers and library hooks closed. Its blocks move from the
// block manager into `kept`; no application is loaded afterwards.
void KeepPausedApplication(KeptApplication* kept);
// Back into the block manager, made runnable again with its own data and
// started: the takeover's status. Nothing is kept afterwards.
uint16_t ResumeKeptApplication(KeptApplication* kept);
// The partner runs the application: the kept one goes, as a follower's copy
// goes (its blocks end, its handles and heap are released).
void GiveUpKeptApplication(KeptApplication* kept);

// Makes a VMDB that holds the data of an application that ran (here or in
// the partner) runnable with `image`: program table, block instances bound
// and hot-restarted, running timers reset, library hooks and drivers opened,
// binding connections opened. False when the drivers did not open (the
// binding connections are then not opened).
bool ReopenKeptVmdb(const CodeImage& image, Vmdb* vmdb);

}  // namespace velmora
