// The simulated backplane: its mapping (a file shared between processes, or
// memory of this process), the backplane file it starts from, and the control
// functions of kovsdk_backplane.h.
#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "files/file_contents.h"
#include "files/fresh_file.h"
#include "foundation/console_lines.h"
#include "kovsdk/kovsdk_backplane.h"
#include "kovsdk/kovsdk_backplane_state.h"
#include "kovsdk/kovsdk_settings.h"

namespace kovsim {
namespace {

// Guards mapping and unmapping; calls use the mapped backplane's own lock.
std::mutex g_map_lock;
// Null until the first access maps a backplane. It changes only under g_map_lock but is read
// without it, so the store is a release and the first load an acquire.
std::atomic<Backplane*> g_backplane{nullptr};

// Clears the whole field first and copies at most size - 1 characters, so the result always ends
// with a NUL. A null source gives an empty name.
void CopyName(char* to, size_t size, const char* from) {
  std::memset(to, 0, size);
  if (from != nullptr) std::strncpy(to, from, size - 1);
}

// Base 0 takes decimal, 0x and leading-zero octal, so "010" is 8. The whole text must be a number;
// "-1" wraps to a huge value and fails the 32-bit limit.
bool ParseNumber(const std::string& text, uint32_t* value) {
  if (text.empty()) return false;
  char* end = nullptr;
  const unsigned long long n = std::strtoull(text.c_str(), &end, 0);
  if (*end != '\0' || n > 0xFFFFFFFFull) return false;
  *value = static_cast<uint32_t>(n);
  return true;
}

// The backplane file's statements into the (cleared) state. A statement that
// does not parse is reported and skipped.
// Only a regular file is read: a FIFO at the name would hold every process
// of the setting at its first call.
void LoadBackplaneFile(Backplane* b, const std::string& path) {
  std::vector<uint8_t> contents;
  if (!velmora::ReadRegularFile(path, &contents)) {
    // Saved before the calls below can overwrite it.
    const int error = errno;
    const char* refusal = velmora::OwnFileRefusal(error);
    velmora::ConsolePrintf(velmora::ConsoleStream::kError,
                           "KOVSDK: backplane file %s not readable (%s): empty backplane\n", path.c_str(),
                           refusal != nullptr ? refusal : std::strerror(error));
    return;
  }
  std::istringstream file(std::string(contents.begin(), contents.end()));
  int number = 0;
  for (std::string line; std::getline(file, line);) {
    ++number;
    line = line.substr(0, line.find('#'));
    std::istringstream words(line);
    std::string keyword, first, second, extra;
    words >> keyword >> first >> second >> extra;
    uint32_t n = 0;
    bool ok = false;
    // A blank line or one holding only a comment is no error.
    if (keyword.empty()) {
      ok = true;
    } else if (keyword == "length") {
      // A length may equal the maximum, as it is a count; a slot number must stay below it.
      ok = ParseNumber(first, &n) && n <= KOVSIM_MAX_SLOTS && second.empty();
      if (ok) b->length = n;
    } else if (keyword == "slot") {
      // The slot is not compared with the length: with nine slots, "slot 12 Q04" is stored but
      // stays hidden from kovsim_CardInPlace until the length covers it. A fourth word makes the
      // statement invalid.
      ok = ParseNumber(first, &n) && n < KOVSIM_MAX_SLOTS && !second.empty() &&
           second.size() < KOVSIM_MODEL_SIZE && extra.empty();
      if (ok) {
        CopyName(b->slots[n].model, sizeof b->slots[n].model, second.c_str());
        b->slots[n].in_place = 1;
      }
    }
    if (!ok) {
      velmora::ConsolePrintf(velmora::ConsoleStream::kError, "KOVSDK: backplane file %s line %d ignored: %s\n",
                             path.c_str(), number, line.c_str());
    }
  }
}

// Everything but the lock, as the backplane file (or the default) says.
void Fill(Backplane* b, const std::string& file) {
  // Defaults come first, so a missing or partly wrong file still leaves a complete state. On a
  // backplane already in use the caller must hold its lock.
  b->length = kDefaultBackplaneLength;
  b->selected_slot = -1;
  std::memset(b->slots, 0, sizeof b->slots);
  std::memset(b->rules, 0, sizeof b->rules);
  b->calls = 0;
  std::memset(b->log, 0, sizeof b->log);
  if (!file.empty()) LoadBackplaneFile(b, file);
}

// The lock lies inside the mapping, so it must work between processes. It is robust so that a
// process dying while it holds the lock does not block the others for ever; BackplaneAccess
// handles that case.
bool InitialiseLock(pthread_mutex_t* lock) {
  pthread_mutexattr_t attributes;
  if (pthread_mutexattr_init(&attributes) != 0) return false;
  pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
  const bool ok = pthread_mutex_init(lock, &attributes) == 0;
  pthread_mutexattr_destroy(&attributes);
  return ok;
}

// Only for a mapping nobody else uses yet, since it clears the lock as well. The fields Usable
// checks are written last, once the lock and the contents are ready.
bool Initialise(Backplane* b, const std::string& file) {
  std::memset(b, 0, sizeof *b);
  if (!InitialiseLock(&b->lock)) return false;
  Fill(b, file);
  b->size = sizeof *b;
  b->version = kBackplaneVersion;
  b->magic = kBackplaneMagic;
  return true;
}

// The file must already have the full size, because touching pages past its end kills the process.
// The mapping outlives the descriptor, so callers may close it straight away.
Backplane* MapFile(int fd) {
  void* at = mmap(nullptr, sizeof(Backplane), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  return at != MAP_FAILED ? static_cast<Backplane*>(at) : nullptr;
}

// Tells a file of this layout from one that merely has the same size; MapLiveFile replaces a file
// that fails.
bool Usable(const Backplane* b) {
  return b->magic == kBackplaneMagic && b->version == kBackplaneVersion && b->size == sizeof *b;
}

// The temporary file put at the live name unless a file is there already.
// Renamed, not linked, where the file system allows: a second name, even for
// a moment, would make another process refuse the live file.
bool PlaceIfAbsent(const std::string& temporary, const std::string& live) {
  if (renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, live.c_str(), RENAME_NOREPLACE) == 0) return true;
  // These two errors mean that the kernel or file system lacks the no-replace rename. Any other,
  // such as a file already there, is final. link also fails on an existing name, and it leaves the
  // temporary name for the caller to remove.
  if (errno != EINVAL && errno != ENOSYS) return false;
  return link(temporary.c_str(), live.c_str()) == 0;
}

// The live file, made complete under a temporary name and then put in place,
// so that another process never maps a half-initialised backplane. When two
// processes race to create it, the first one's file is the one both use. It
// is mapped shared and written by every process of the setting: only the
// file itself is opened, never what a link, a second name or a device at its
// name leads to.
Backplane* MapLiveFile(const std::string& file) {
  const std::string live = file + ".live";
  const char* refusal = nullptr;
  // A process that loses the race to create the file goes round again and opens the winner's.
  for (int attempt = 0; attempt < 3; ++attempt) {
    const int fd = velmora::OpenOwnFile(live, O_RDWR);
    bool replace = false;
    if (fd >= 0) {
      struct stat st {};
      // The size is checked before mapping, so that a short file is never touched past its end.
      Backplane* b = fstat(fd, &st) == 0 && st.st_size == static_cast<off_t>(sizeof(Backplane)) ? MapFile(fd) : nullptr;
      close(fd);
      if (b != nullptr && Usable(b)) return b;
      if (b != nullptr) munmap(b, sizeof *b);
      replace = true;  // another layout: start afresh
    } else if (errno != ENOENT) {
      // A file that exists but cannot be opened is left alone, and the caller falls back to a
      // private backplane.
      refusal = velmora::OwnFileRefusal(errno);
      break;
    }
    // The process id keeps creators in different processes apart; within one process g_map_lock
    // does.
    const std::string temporary = live + "." + std::to_string(getpid()) + ".tmp";
    const int tfd = velmora::CreateFreshFile(temporary, 0644);
    if (tfd < 0) break;
    // Its blocks taken now: a full disk refuses the file here rather than
    // killing the process at its first write through the mapping.
    Backplane* b = posix_fallocate(tfd, 0, sizeof(Backplane)) == 0 ? MapFile(tfd) : nullptr;
    if (b == nullptr || !Initialise(b, file)) {
      if (b != nullptr) munmap(b, sizeof *b);
      close(tfd);
      unlink(temporary.c_str());
      break;
    }
    // A file of another layout is replaced, while an absent one is created only if it is still
    // absent.
    const bool placed = replace ? velmora::PutFileInPlace(tfd, temporary, live) : PlaceIfAbsent(temporary, live);
    close(tfd);
    // After a rename the name is already gone; after a link or a failed placement it is still
    // there. The mapping stays valid either way.
    unlink(temporary.c_str());
    if (placed) return b;
    munmap(b, sizeof *b);  // another process was first: use its file
  }
  velmora::ConsolePrintf(velmora::ConsoleStream::kError,
                         "KOVSDK: backplane state %s not available%s%s: private backplane\n", live.c_str(),
                         refusal != nullptr ? ", " : "", refusal != nullptr ? refusal : "");
  return nullptr;
}

// Starts from the same backplane file as the shared state, but changes stay in this process.
Backplane* MapPrivate(const std::string& file) {
  void* at = mmap(nullptr, sizeof(Backplane), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (at == MAP_FAILED) return nullptr;
  auto* b = static_cast<Backplane*>(at);
  if (!Initialise(b, file)) {
    munmap(b, sizeof *b);
    return nullptr;
  }
  return b;
}

// Maps on first use and checks again under the lock, so that two threads do not both map. If even
// the private mapping fails, null is stored and the next call tries again.
Backplane* Mapped() {
  Backplane* b = g_backplane.load(std::memory_order_acquire);
  if (b != nullptr) return b;
  std::lock_guard<std::mutex> guard(g_map_lock);
  b = g_backplane.load(std::memory_order_relaxed);
  if (b == nullptr) {
    const std::string file = BackplaneFile();
    if (!file.empty()) b = MapLiveFile(file);
    if (b == nullptr) b = MapPrivate(file);
    g_backplane.store(b, std::memory_order_release);
  }
  return b;
}

// Compares only as many characters as a name field can hold, so a longer name still matches its
// shortened log entry.
bool SameFunction(const char* a, const char* b) { return std::strncmp(a, b, kFunctionNameSize - 1) == 0; }

// The calls the log still holds, oldest first.
template <class Visit>
void ForEachCall(const Backplane* b, Visit visit) {
  // calls counts on past the log's size and the index wraps. With 1024 entries and 1030 calls, it
  // visits calls 6 to 1029, starting at entry 6 and ending at entry 5.
  const uint64_t first = b->calls > kLogEntries ? b->calls - kLogEntries : 0;
  for (uint64_t n = first; n < b->calls; ++n) visit(b->log[n % kLogEntries]);
}

}  // namespace

// Holds the backplane's lock for the object's lifetime; the lock is not recursive, so one thread
// must not nest two of these. EOWNERDEAD means that the last holder died but the lock is now ours.
// Without marking it consistent, the unlock would make it unusable for everyone.
BackplaneAccess::BackplaneAccess() : backplane_(Mapped()) {
  if (backplane_ != nullptr && pthread_mutex_lock(&backplane_->lock) == EOWNERDEAD) {
    pthread_mutex_consistent(&backplane_->lock);
  }
}

BackplaneAccess::~BackplaneAccess() {
  if (backplane_ != nullptr) pthread_mutex_unlock(&backplane_->lock);
}

// The limit is the table's size, not the current length, so slots beyond the length can be
// prepared. Null also covers a missing backplane, which lets callers test the slot alone.
SlotState* BackplaneAccess::Slot(uint32_t slot) const {
  return backplane_ != nullptr && slot < KOVSIM_MAX_SLOTS ? &backplane_->slots[slot] : nullptr;
}

// The first match in table order wins, even if a later rule names the slot exactly. A rule with
// nothing remaining is a free entry, so a count of 2 answers two calls and then gives up its
// place.
bool TakeInjectedAnswer(Backplane* b, const char* function, int32_t slot, int32_t* answer) {
  for (InjectionRule& rule : b->rules) {
    if (rule.remaining == 0 || !SameFunction(rule.function, function) || (rule.slot != -1 && rule.slot != slot)) {
      continue;
    }
    --rule.remaining;
    *answer = rule.result;
    return true;
  }
  return false;
}

// Overwrites the oldest entry once the log is full. The caller must hold the lock.
void AppendCall(Backplane* b, const char* function, int32_t slot, uint32_t a, uint32_t b_arg, int32_t result,
                bool injected) {
  CallEntry& entry = b->log[b->calls % kLogEntries];
  CopyName(entry.function, sizeof entry.function, function);
  entry.slot = slot;
  entry.a = a;
  entry.b = b_arg;
  entry.result = result;
  entry.injected = injected ? 1 : 0;
  ++b->calls;
}

// Unmaps only: a live file stays on disk, and the next access maps again. No BackplaneAccess may
// exist at this point, as its pointer would be left dangling.
void ReleaseBackplane() {
  std::lock_guard<std::mutex> guard(g_map_lock);
  Backplane* b = g_backplane.exchange(nullptr, std::memory_order_acq_rel);
  if (b != nullptr) munmap(b, sizeof *b);
}

}  // namespace kovsim

using kovsim::BackplaneAccess;
using kovsim::SlotState;

extern "C" {

// Refills in place under the lock, so processes sharing the file see the reset without mapping
// again.
void kovsim_BackplaneReset(void) {
  BackplaneAccess b;
  if (b.get() != nullptr) kovsim::Fill(b.get(), kovsim::BackplaneFile());
}

// Shortening keeps the cards beyond the new end; they return when the length grows again.
int32_t kovsim_SetBackplaneLength(uint32_t length) {
  BackplaneAccess b;
  if (b.get() == nullptr || length > KOVSIM_MAX_SLOTS) return 0;
  b->length = length;
  return 1;
}

uint32_t kovsim_BackplaneLength(void) {
  BackplaneAccess b;
  return b.get() != nullptr ? b->length : 0;
}

int32_t kovsim_SetCard(uint32_t slot, const char* model) {
  BackplaneAccess b;
  SlotState* s = b.Slot(slot);
  // A name that is too long is refused rather than cut, and the slot stays as it was.
  if (s == nullptr || (model != nullptr && std::strlen(model) >= KOVSIM_MODEL_SIZE)) return 0;
  const uint32_t inputs = s->inputs;
  *s = SlotState{};
  s->inputs = inputs;  // the field wiring stays
  kovsim::CopyName(s->model, sizeof s->model, model);
  s->in_place = s->model[0] != '\0' ? 1 : 0;
  return 1;
}

// The model and words stay so that kovsim_PutBackCard can restore the card; the outputs are lost.
int32_t kovsim_PullCard(uint32_t slot) {
  BackplaneAccess b;
  SlotState* s = b.Slot(slot);
  if (s == nullptr) return 0;
  s->in_place = 0;
  s->outputs = 0;
  return 1;
}

int32_t kovsim_PutBackCard(uint32_t slot) {
  BackplaneAccess b;
  SlotState* s = b.Slot(slot);
  // An empty model means there is no pulled card to put back.
  if (s == nullptr || s->model[0] == '\0') return 0;
  s->in_place = 1;
  return 1;
}

// A card counts only within the current length. The slot test comes first because a null slot may
// mean there is no backplane to read the length from.
int32_t kovsim_CardInPlace(uint32_t slot, char* model) {
  BackplaneAccess b;
  const SlotState* s = b.Slot(slot);
  const bool in_place = s != nullptr && s->in_place != 0 && slot < b->length;
  if (model != nullptr) kovsim::CopyName(model, KOVSIM_MODEL_SIZE, in_place ? s->model : "");
  return in_place ? 1 : 0;
}

int32_t kovsim_SetInputs(uint32_t slot, uint32_t bits) {
  BackplaneAccess b;
  SlotState* s = b.Slot(slot);
  if (s == nullptr) return 0;
  s->inputs = bits;
  return 1;
}

// 0 may mean all outputs off or a slot that does not exist.
uint32_t kovsim_GetOutputs(uint32_t slot) {
  BackplaneAccess b;
  const SlotState* s = b.Slot(slot);
  return s != nullptr ? s->outputs : 0;
}

int32_t kovsim_SetOutputs(uint32_t slot, uint32_t bits) {
  BackplaneAccess b;
  SlotState* s = b.Slot(slot);
  if (s == nullptr) return 0;
  s->outputs = bits;
  return 1;
}

int32_t kovsim_SetSlotWord(uint32_t slot, uint32_t index, uint32_t value) {
  BackplaneAccess b;
  SlotState* s = b.Slot(slot);
  if (s == nullptr || index >= KOVSIM_SLOT_WORDS) return 0;
  s->words[index] = value;
  return 1;
}

uint32_t kovsim_GetSlotWord(uint32_t slot, uint32_t index) {
  BackplaneAccess b;
  const SlotState* s = b.Slot(slot);
  return s != nullptr && index < KOVSIM_SLOT_WORDS ? s->words[index] : 0;
}

int32_t kovsim_FailNext(const char* function, int32_t slot, uint32_t count, int32_t result) {
  // Longer names are refused because a shortened rule could match another function.
  if (function == nullptr || function[0] == '\0' || std::strlen(function) >= kovsim::kFunctionNameSize) return 0;
  BackplaneAccess b;
  if (b.get() == nullptr) return 0;
  kovsim::InjectionRule* free_rule = nullptr;
  for (kovsim::InjectionRule& rule : b->rules) {
    const bool used = rule.remaining != 0;
    // An active rule for the same function and slot is reused even when a free entry came earlier;
    // otherwise two rules would answer in turn. A rule for slot -1 is a separate one.
    if (used && kovsim::SameFunction(rule.function, function) && rule.slot == slot) {
      free_rule = &rule;
      break;
    }
    if (!used && free_rule == nullptr) free_rule = &rule;
  }
  // With the table full and no matching rule, a count of 0 has nothing to remove and so succeeds.
  if (free_rule == nullptr) return count == 0 ? 1 : 0;
  kovsim::CopyName(free_rule->function, sizeof free_rule->function, function);
  free_rule->slot = slot;
  free_rule->remaining = count;
  free_rule->result = result;
  return 1;
}

void kovsim_ClearCallLog(void) {
  BackplaneAccess b;
  if (b.get() == nullptr) return;
  b->calls = 0;
  std::memset(b->log, 0, sizeof b->log);
}

// Builds the text under the lock and copies it out afterwards. Without a buffer it returns the
// full length, to which the caller adds one for the NUL.
uint32_t kovsim_CallLog(char* buffer, uint32_t size) {
  std::string text;
  {
    BackplaneAccess b;
    if (b.get() != nullptr) {
      kovsim::ForEachCall(b.get(), [&](const kovsim::CallEntry& e) {
        char line[128];
        std::snprintf(line, sizeof line, "%s %d %u 0x%x -> %d%s\n", e.function, e.slot, e.a, e.b, e.result,
                      e.injected != 0 ? " injected" : "");
        text += line;
      });
    }
  }
  if (buffer == nullptr || size == 0) return static_cast<uint32_t>(text.size());
  // Leaves room for the NUL: 10 characters into a buffer of 10 give 9.
  const size_t n = text.size() < size ? text.size() : size - 1;
  std::memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
  return static_cast<uint32_t>(n);
}

// Counts only the entries still held, so older calls drop out once the log wraps.
uint32_t kovsim_CallCount(const char* function, int32_t slot) {
  if (function == nullptr) return 0;
  BackplaneAccess b;
  if (b.get() == nullptr) return 0;
  uint32_t count = 0;
  kovsim::ForEachCall(b.get(), [&](const kovsim::CallEntry& e) {
    count += kovsim::SameFunction(e.function, function) && (slot == -1 || e.slot == slot);
  });
  return count;
}

// Uses up one call of the matching rule, so ask once per call. A null argument returns before any
// rule is touched.
int32_t kovsim_InjectedAnswer(const char* function, int32_t slot, int32_t* answer) {
  if (function == nullptr || answer == nullptr) return 0;
  BackplaneAccess b;
  return b.get() != nullptr && kovsim::TakeInjectedAnswer(b.get(), function, slot, answer) ? 1 : 0;
}

// Takes the lock anew, separately from kovsim_InjectedAnswer, so the work done between the two can
// itself use the backplane.
void kovsim_LogCall(const char* function, int32_t slot, uint32_t a, uint32_t b_arg, int32_t result,
                    int32_t injected) {
  if (function == nullptr) return;
  BackplaneAccess b;
  if (b.get() != nullptr) kovsim::AppendCall(b.get(), function, slot, a, b_arg, result, injected != 0);
}

}  // extern "C"
