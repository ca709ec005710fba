#pragma once
// One runtime per program directory. Two runtimes on one folder would run the
// same application against the same "j8.cod", "j8.hot" and retain memory,
// each overwriting what the other stored; so the main program claims its
// program directory before anything else starts, and a second start on the
// same folder, by whichever road and on whichever ports, ends with the
// folder and the process holding it named.
//
// The claim is an exclusive flock on the folder itself, opened read-only:
// nothing is created in the program directory (whose files the workbench's
// file service may write or plant), and the kernel drops the lock when the
// holding process ends, however it ends, so a crashed runtime never blocks the
// next start. The descriptor is close-on-exec: no process the runtime starts
// carries the claim on. The holder is looked up in /proc/locks.
//
// The restart program starts the runtime again while the old process may
// still be ending: it names that process in VELMORA_RESTART_OF, and a start
// whose folder that process still holds waits for it to end (bounded) rather
// than refusing.
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

// The setting the restart program hands to the runtime it starts: the
// process id of the runtime it replaces.
inline constexpr char kRestartOfSetting[] = "VELMORA_RESTART_OF";
// The exit code of a start refused because another process holds the folder.
inline constexpr int kProgramDirectoryInUse = 3;
// How long a restarted runtime waits for the one it replaces: longer than
// that one's own limit for ending in order.
inline constexpr std::chrono::seconds kRestartWait{15};

// Claims the program directory for the rest of this process. 0, or the exit
// code to end with, the refusal said on standard error. With `show_holder`
// the holder's window, when it has one, is asked to show itself, as a second
// copy of the windowed program does. Runs before any thread starts: it reads
// and clears the restart setting, so that no process started later inherits
// it.
int ClaimProgramDirectory(bool show_holder);

// The parts of the claim.

struct DirectoryClaim {
  enum class Outcome { kHeld, kInUse, kFailed };
  Outcome outcome = Outcome::kFailed;
  int fd = -1;             // kHeld: the descriptor that holds the lock
  pid_t holder = 0;        // kInUse: the holding process; 0 when it cannot be named
  std::string failure;     // kFailed: why the folder could not be locked
};

// Locks `folder`. While `replaced` holds it (or a holder that cannot be
// named does), the claim is tried again until `bound` has passed; any other
// holder refuses it at once.
DirectoryClaim ClaimDirectory(const std::string& folder, std::optional<pid_t> replaced = std::nullopt,
                              std::chrono::milliseconds bound = std::chrono::milliseconds(0));

// The process holding a whole-file flock on the file (device, inode) in the
// text of /proc/locks; none when no line names one. A filesystem whose
// device numbers differ from stat's is matched by the inode alone when only
// one flock names it.
std::optional<pid_t> FlockHolder(std::string_view locks, dev_t device, ino_t inode);

// "process 123 (/path/of/its/executable)", or without the path when it
// cannot be read; "another process" for 0.
std::string DescribeProcess(pid_t pid);

}  // namespace velmora
