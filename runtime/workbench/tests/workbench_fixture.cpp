/*
 * Support for workbench tests: it builds and frees small VMDBs, runs one extended request
 * directly, and plays a runtime behind a real server. In the fake runtime one thread polls the
 * server and dispatches requests, while a second thread, alive only between a start and a stop,
 * increments a counter in the VMDB. Downloads append to j8.cod, a cold start builds the VMDB from
 * that file, and a stop writes the block to j8.hot, from which a warm start restores it. Extended
 * requests, the counting and the save on stop share the VMDB under one mutex.
 */
#include "workbench_fixture.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "codeimage/symbol_section_writer.h"
#include "foundation/code_crc.h"
#include "foundation/code_image.h"
#include "foundation/program_dir.h"
#include "foundation/typed_access.h"
#include "foundation/vmdb_build.h"
#include "foundation/vmdb_sizing.h"
#include "kovsdk/kovsim_program_dir.h"
#include "workbench/extended_request.h"
#include "workbench_client/workbench_client.h"

namespace velmora::testing {

TempProgramDir::TempProgramDir() {
  // mkdtemp replaces the X characters in place, so the pattern must be a writable array and not a
  // string literal.
  char pattern[] = "/tmp/wbtest.XXXXXX";
  path_ = mkdtemp(pattern);
  SetProgramDirectory(path_.c_str());
}

TempProgramDir::~TempProgramDir() {
  ResetProgramDirectory();
  // With an error code remove_all reports a failed deletion there instead of throwing a
  // filesystem_error out of a destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

uint16_t FreePort() { return wbclient::FreePort(SOCK_STREAM); }

// A file that cannot be opened reads as an empty vector. Download and WarmStart rely on this: they
// refuse an absent file through their size checks.
std::vector<uint8_t> ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Opening without the append flag truncates, so writing an empty vector leaves an empty file.
// Download uses this to begin a new image.
void WriteWhole(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

tools::CodeImageBuilder CounterApp() {
  tools::CodeImageBuilder b;
  b.SetSymbolSection(tools::SymbolSectionWriter().SetCapacity(4).Bytes());
  b.SetSizing(tools::ValueTable::kTime, 1, 0, 0);
  b.SetSizing(tools::ValueTable::k32Bit, 4, 2, 0);
  b.AddInitial32(kCounterIndex, kCounterInitial);
  b.SetName("Counter").SetCodeStamp(kAppStamp);
  return b;
}

ExtendedAnswer ExecuteFrame(Vmdb* vmdb, const std::vector<uint8_t>& frame) {
  // The request starts at byte 5, behind the frame header and the kind byte, so the frame must
  // hold at least 5 bytes.
  const std::vector<uint8_t> request(frame.begin() + 5, frame.end());
  uint8_t reply[kExtendedReplyCapacity]{};
  const uint32_t size = ExecuteExtendedRequestSized(vmdb, request.data(), static_cast<uint32_t>(request.size()),
                                                    reply, kEventServerPort);
  // The length at bytes 2 and 3 counts only the data behind the 4 leading bytes: 3 data bytes give
  // length 3 and a size of 7. A mismatch is recorded but does not end the function, and the data
  // range below needs a size of at least 4.
  EXPECT_EQ(wbclient::GetU16(reply + 2) + 4u, size);
  return {reply[0], reply[1], std::vector<uint8_t>(reply + 4, reply + size)};
}

Vmdb* BuildFromImage(const std::vector<uint8_t>& image) {
  const CodeImage code{image.data(), static_cast<uint32_t>(image.size())};
  // The directory is worked out on the stack first, because the size of the block to allocate
  // follows from it. Only then is it copied into the block and turned into addresses.
  VmdbTable directory[kVmdbTableCount]{};
  if (SizeVmdbDirectory(code, directory) != 0) return nullptr;
  Vmdb* vmdb = AllocateVmdb(ComputeVmdbSize(directory));
  std::memcpy(vmdb->tables, directory, sizeof directory);
  AssignVmdbAddresses(vmdb, VmdbSize(vmdb));
  if (BuildVmdb(code, vmdb, true, true) != 0) {
    // A failed build frees its block here, so a null result leaves the caller nothing to release.
    // Any other result belongs to the caller and goes to FreeBuilt.
    FreeBuilt(vmdb);
    return nullptr;
  }
  return vmdb;
}

void FreeBuilt(Vmdb* vmdb) {
  if (vmdb == nullptr) return;
  // The heap is reached through the VMDB, so it must go while the block still exists.
  ReleaseAppHeap(vmdb);
  FreeVmdb(vmdb);
}

FakeRuntime::FakeRuntime(uint16_t port, const char* serial, uint16_t discovery_port)
    : server_(std::make_unique<CommServer>()) {
  services_.CommServerOpen(server_.get(), CommServerConfig{port, 0, serial, discovery_port}, nullptr);
  serial_slot_flags_at_open_ = server_->slots[0].flags;
  // The thread starts last, because Loop polls the server at once and needs it open.
  thread_ = std::thread([this] { Loop(); });
}

FakeRuntime::~FakeRuntime() {
  // The serving thread is joined before Stop, so no request can start or stop the cycle any more
  // and running_ is final. Stop then joins the cycle thread, since destroying a joinable
  // std::thread would terminate the process.
  quit_ = true;
  thread_.join();
  Stop();
  services_.CommServerClose(server_.get());
}

void FakeRuntime::Loop() {
  while (!quit_) {
    services_.CommServerPoll(server_.get(), nullptr);
    int slot = 0;
    // A kind of 0 ends the inner loop. Waiting requests are thus drained before the next sleep,
    // and each slot is released only after Dispatch has answered it.
    while (int kind = services_.CommServerNextRequest(server_.get(), &slot)) {
      Dispatch(kind, slot);
      services_.CommServerReleaseRequest(server_.get(), slot);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
}

void FakeRuntime::Dispatch(int kind, int slot) {
  CommServer* server = server_.get();
  if (kind == kKindExtended) {
    // The cycle thread changes the counter meanwhile, so the request runs entirely between two
    // increments.
    std::lock_guard<std::mutex> lock(vmdb_lock_);
    const uint8_t* request = services_.CommServerExtendedRequest(server, slot);
    uint8_t* reply = services_.CommServerExtendedReply(server, slot);
    if (request == nullptr || reply == nullptr) {
      services_.CommServerSendStatus(server, slot, 1);
      return;
    }
    services_.CommServerSendDataReply(server, slot, services_.HandleExtendedRequest(vmdb_, request, reply));
    return;
  }
  if (kind >= kKindDownloadBegin && kind <= kKindDownloadEnd) {
    services_.CommServerSendStatus(server, slot, Download(kind, slot));
  } else if (kind >= kKindStop && kind <= kKindHotRestart) {
    services_.CommServerSendStatus(server, slot, Start(kind, slot));
  } else {
    services_.AnswerModbusOnCommPort(server, vmdb_, kind, slot);
  }
}

uint16_t FakeRuntime::Download(int kind, int slot) {
  DownloadRequest request{};
  if (services_.ParseDownloadRequest(server_.get(), slot, &request) != 1 || request.block_type != 1) return 1;
  const std::string path = ProgramPath("j8.cod");
  if (kind == kKindDownloadBegin) {
    WriteWhole(path, {});
    return 0;
  }
  if (kind == kKindDownloadData) {
    // The claimed length is checked against the bytes present before writing: a length of 600 with
    // 500 bytes of data answers 1 and leaves the file as it was.
    if (request.length > request.data_size) return 1;
    // Blocks are appended in order of arrival, so the client must send them in sequence.
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out.write(reinterpret_cast<const char*>(request.data), request.length);
    return out ? 0 : 1;
  }
  if (ReadWhole(path).empty()) return 1;
  // While an application runs, the download only replaces the file, and the running VMDB stays in
  // use. Otherwise the end of the download starts the application, and the result of that start
  // becomes the status.
  return running_ ? 0 : ColdStart();
}

uint16_t FakeRuntime::Start(int kind, int slot) {
  StartRequest request{};
  if (services_.ParseStartRequest(server_.get(), slot, &request) != 1) return 1;
  if (kind == kKindStop) {
    Stop();
    return 0;
  }
  if (running_) return 1;
  // The kind is recorded before the start is tried, so a failed start shows here too. A cold start
  // made by a download leaves it unchanged.
  last_start_kind_ = kind;
  return kind == kKindWarmStart ? WarmStart() : ColdStart();
}

uint16_t FakeRuntime::ColdStart() {
  // Both callers get here only when nothing is running, so the old code bytes can be replaced
  // without a live VMDB using them.
  code_ = ReadWhole(ProgramPath("j8.cod"));
  if (!CodeCrcMatches(CodeImage{code_.data(), static_cast<uint32_t>(code_.size())})) return 1;
  vmdb_ = BuildFromImage(code_);
  if (vmdb_ == nullptr) return 1;
  ++starts_;
  // The flag must be set before the thread exists, as Cycle returns at once when it finds it
  // false.
  running_ = true;
  cycle_ = std::thread([this] { Cycle(); });
  return 0;
}

// The saved block comes back whole, its values included.
uint16_t FakeRuntime::WarmStart() {
  const std::vector<uint8_t> saved = ReadWhole(ProgramPath("j8.hot"));
  code_ = ReadWhole(ProgramPath("j8.cod"));
  if (saved.size() < kVmdbDirectorySize) return 1;
  // The block is copied instead of built, so initial values are not applied: a counter saved at
  // 1500 goes on to 1501.
  vmdb_ = AllocateVmdb(static_cast<uint32_t>(saved.size()));
  std::memcpy(vmdb_, saved.data(), saved.size());
  SetVmdbCode(vmdb_, code_.data(), static_cast<uint32_t>(code_.size()));
  ++starts_;
  running_ = true;
  cycle_ = std::thread([this] { Cycle(); });
  return 0;
}

void FakeRuntime::Stop() {
  if (!running_) return;
  running_ = false;
  // The join comes before taking the lock. Cycle needs the same lock to finish its pass, so
  // joining with it held could deadlock.
  cycle_.join();
  std::lock_guard<std::mutex> lock(vmdb_lock_);
  // The image is saved before the block is freed, and with the cycle thread gone the counter in it
  // is final.
  WriteWhole(ProgramPath("j8.hot"), std::vector<uint8_t>(reinterpret_cast<uint8_t*>(vmdb_),
                                                         reinterpret_cast<uint8_t*>(vmdb_) + VmdbSize(vmdb_)));
  FreeBuilt(vmdb_);
  vmdb_ = nullptr;
}

void FakeRuntime::Cycle() {
  while (running_) {
    {
      std::lock_guard<std::mutex> lock(vmdb_lock_);
      uint8_t* counter = static_cast<uint8_t*>(VarAddress(vmdb_, 2, kCounterIndex));
      uint32_t value;
      std::memcpy(&value, counter, 4);
      ++value;
      std::memcpy(counter, &value, 4);
    }
    // The sleep lies outside the locked scope, so the serving thread can get at the VMDB between
    // increments.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace velmora::testing
