// The resource table: run-time arrays by number, the memory limit, look-ups
// by value and kind, and the release at a stop that closes and frees
// everything the application left open.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "foundation/object_table.h"
#include "std_resource_fixture.h"
#include "vm/handle_table.h"

namespace velmora::testing {
namespace {

constexpr uint16_t kResult = 1, kA = 2, kB = 3, kC = 4;  // 32-bit indexes

// Returns the routine's status: 1 for created, 2 for a number that is taken or refused or when no
// entry is free, 3 for a count below 1, 4 when the memory limit would be passed.
int32_t Create(TestVmdb& t, int32_t number, int32_t count) {
  t.Set<int32_t>(kTypeDint, kA, number);
  t.Set<int32_t>(kTypeDint, kB, count);
  EXPECT_EQ(t.Call(60, {kResult, kA, kB}), 1);
  return t.Get<int32_t>(kTypeDint, kResult);
}

// A missing array and an index past the end both read as 0, so 12345 is preset to prove that the
// routine wrote that 0.
int32_t Read(TestVmdb& t, int32_t number, uint32_t index) {
  t.Set<int32_t>(kTypeDint, kA, number);
  t.Set<uint32_t>(kTypeDint, kB, index);
  t.Set<int32_t>(kTypeDint, kResult, 12345);
  EXPECT_EQ(t.Call(61, {kResult, kA, kB}), 1);
  return t.Get<int32_t>(kTypeDint, kResult);
}

// Unlike a read, a write tells the failures apart: 2 for no such array, 3 for an index past the
// end, 1 for done.
int32_t Write(TestVmdb& t, int32_t number, uint32_t index, int32_t value) {
  t.Set<int32_t>(kTypeDint, kA, number);
  t.Set<uint32_t>(kTypeDint, kB, index);
  t.Set<int32_t>(kTypeDint, kC, value);
  EXPECT_EQ(t.Call(62, {kResult, kA, kB, kC}), 1);
  return t.Get<int32_t>(kTypeDint, kResult);
}

TEST(HandleTable, RunArraysByNumber) {
  TestVmdb t;
  ASSERT_TRUE(t.ok());
  struct Step {
    int32_t number, count, status;
  };
  // The order matters: the second {5, 10} fails only because the first one created array 5. Later
  // checks use array 5 with last index 9 and array 0 with the single index 0.
  const Step steps[] = {
      {5, 10, 1}, {5, 10, 2},  // taken
      {128, 1, 2}, {-1, 1, 2}, {6, 0, 3}, {6, -4, 3},
      {0, 1, 1},  // number 0 is an ordinary number
  };
  for (const Step& s : steps) EXPECT_EQ(Create(t, s.number, s.count), s.status) << s.number << " " << s.count;

  EXPECT_EQ(Read(t, 5, 0), 0) << "created zeroed";
  EXPECT_EQ(Write(t, 5, 9, -77), 1);
  EXPECT_EQ(Write(t, 0, 0, 42), 1);
  EXPECT_EQ(Read(t, 5, 9), -77);
  EXPECT_EQ(Read(t, 0, 0), 42) << "array 0 is found again by its number";
  EXPECT_EQ(Read(t, 5, 10), 0);
  EXPECT_EQ(Read(t, 5, 0xFFFFFFFF), 0);
  EXPECT_EQ(Write(t, 5, 10, 1), 3);
  EXPECT_EQ(Write(t, 5, 0xFFFFFFFF, 1), 3);
  EXPECT_EQ(Read(t, 9, 0), 0) << "never created";
  EXPECT_EQ(Write(t, 9, 0, 1), 2);
  EXPECT_EQ(Write(t, -1, 0, 1), 2);
  ReleaseAllHandles(t.vmdb);
  EXPECT_EQ(AnyHandleInUse(t.vmdb), 0);
}

TEST(HandleTable, ArrayMemoryIsCappedAndATableFullOfEntriesRefusesMore) {
  TestVmdb t;
  ASSERT_TRUE(t.ok());
  const uint32_t objects = ObjectCount();
  EXPECT_EQ(Create(t, 1, INT32_MAX), 4) << "8 GiB: beyond the limit, nothing allocated";
  EXPECT_EQ(ObjectCount(), objects);
  EXPECT_EQ(AnyHandleInUse(t.vmdb), 0) << "the entry stays free";
  // Elements take 4 bytes, so this array leaves room for exactly one more. Two elements in array 2
  // are then refused and one is accepted, which shows that reaching the limit is allowed and
  // passing it is not.
  EXPECT_EQ(Create(t, 1, static_cast<int32_t>(kRunArrayMemoryLimit / 4 - 1)), 1);
  EXPECT_EQ(Create(t, 2, 2), 4) << "the limit counts every array";
  EXPECT_EQ(Create(t, 2, 1), 1);
  ReleaseAllHandles(t.vmdb);
  EXPECT_EQ(ObjectCount(), objects);

  // Numbers from an earlier process: the entries count as in use, resolve to
  // nothing, and are simply cleared at the release.
  while (HandleEntry* free = FindFreeHandleEntry(t.vmdb)) TakeHandleEntry(free, 0x7FFF0000, kHandleFile);
  EXPECT_EQ(Create(t, 3, 1), 2) << "no free entry";
  EXPECT_EQ(AnyHandleInUse(t.vmdb), 1);
  ReleaseAllHandles(t.vmdb);
  EXPECT_EQ(AnyHandleInUse(t.vmdb), 0);
  EXPECT_EQ(ObjectCount(), objects);
}

TEST(HandleTable, LookupsKeepKindsApart) {
  TestVmdb t;
  ASSERT_TRUE(t.ok());
  HandleEntry* file = FindFreeHandleEntry(t.vmdb);
  TakeHandleEntry(file, 1234, kHandleFile);
  // Finding an entry does not reserve it. The file entry had to be taken first, or this search
  // would return the same one again.
  HandleEntry* socket = FindFreeHandleEntry(t.vmdb);
  TakeHandleEntry(socket, 0xFFFFFFFF, kHandleSocket);
  EXPECT_EQ(FindHandleByValue(t.vmdb, 1234), file);
  EXPECT_EQ(FindSocketHandle(t.vmdb, 1234), nullptr) << "a file handle is no socket";
  EXPECT_EQ(FindSocketHandle(t.vmdb, -1), socket);
  EXPECT_EQ(FindArrayHandle(t.vmdb, 0), nullptr) << "in-use word 1 of a file is not array 0";
  ReleaseAllHandles(t.vmdb);  // the socket -1 is cleared without a close
  EXPECT_EQ(FindFreeHandleEntry(t.vmdb), file);
  EXPECT_EQ(AnyHandleInUse(t.vmdb), 0);
}

// Binding to port 0 lets the system pick a free port, and getsockname reads back which one.
// Closing the socket releases the port for the test to use.
uint16_t FreeTcpPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t length = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
  close(fd);
  return ntohs(a.sin_port);
}

// The address stays zero, meaning all local interfaces, so bind fails while another socket listens
// on this port. The probe closes its own socket either way and leaves the port as it found it.
bool CanListenOn(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd, 1) == 0;
  close(fd);
  return ok;
}

TEST(HandleTable, ReleaseClosesFilesAndSocketsAndFreesArrays) {
  ScratchProgramDir dir;
  TestVmdb t(ResourceImage());
  ASSERT_TRUE(t.ok());
  const uint32_t objects = ObjectCount();
  const uint16_t port = FreeTcpPort();

  t.SetText(1, "log.txt");
  ASSERT_EQ(t.Call(71, {kResult, 1}), 1);
  const int32_t file = t.Get<int32_t>(kTypeDint, kResult);
  ASSERT_NE(file, 0);
  // The handle is copied out of kResult because the next call overwrites that variable with its
  // own status.
  t.Set<int32_t>(kTypeDint, kA, file);
  t.SetText(2, "last line");
  ASSERT_EQ(t.Call(75, {kResult, kA, 2}), 1);
  t.Set<int32_t>(kTypeDint, kA, port);
  t.Set<int32_t>(kTypeDint, kB, 4);
  ASSERT_EQ(t.Call(148, {kResult, kA, kB}), 1);
  ASSERT_NE(t.Get<int32_t>(kTypeDint, kResult), -1);
  // Takes the port still held in kA from the call before; -1 is the failure value for both socket
  // calls.
  ASSERT_EQ(t.Call(183, {kResult, kA}), 1);
  ASSERT_NE(t.Get<int32_t>(kTypeDint, kResult), -1);
  ASSERT_EQ(Create(t, 7, 100), 1);
  EXPECT_FALSE(CanListenOn(port));
  // One file, two sockets and one array make four objects. The release has to bring the count back
  // to the starting value.
  EXPECT_EQ(ObjectCount(), objects + 4);

  ReleaseAllHandles(t.vmdb);
  EXPECT_EQ(AnyHandleInUse(t.vmdb), 0);
  EXPECT_EQ(ObjectCount(), objects) << "every file, socket and array is gone";
  EXPECT_TRUE(CanListenOn(port));
  EXPECT_EQ(dir.Read("log.txt"), "last line\r\n") << "the file was closed, so its text is complete";
}

}  // namespace
}  // namespace velmora::testing
