/*
 * Checks waiting on several sockets and wake-ups at once over a real loopback connection. The
 * first test follows one connection from listening through accepting to the first byte, with a new
 * ReadyWait for each stage. The second checks that a signal ends a wait and is used up by it.
 */
#include "foundation/ready_wait.h"

#include <gtest/gtest.h>

#include <thread>

namespace velmora {
namespace {

TEST(ReadyWaitTest, ListenerConnectionAndSendingRoomEndTheWait) {
  Socket listener = kNoSocket;
  // Port 0 lets the system choose a free port, which SocketLocalPort then tells the client.
  ASSERT_EQ(TcpListen(0, 4, &listener), 0);
  {
    ReadyWait idle;
    idle.AddSocket(listener, false);
    idle.AddSocket(987654, true);  // names nothing: left out
    EXPECT_FALSE(idle.Wait(0)) << "nobody connected";
  }
  Socket client = kNoSocket;
  uint8_t pending = 0;
  ASSERT_EQ(TcpConnect("127.0.0.1", SocketLocalPort(listener), &client, &pending), 0);
  ReadyWait accept;
  accept.AddSocket(listener, false);
  ASSERT_TRUE(accept.Wait(10000)) << "a connection waits to be accepted";
  EXPECT_TRUE(accept.Ready(listener));
  const Socket served = TcpAccept(listener);
  ASSERT_NE(served, kNoSocket);
  // Ready answers true for a socket that was never added, so a caller tries it rather than passing
  // it over.
  EXPECT_TRUE(accept.Ready(served)) << "not watched: to be tried";

  ReadyWait quiet;
  quiet.AddSocket(served, false);
  quiet.AddSocket(listener, false);
  EXPECT_FALSE(quiet.Wait(0)) << "no bytes yet";
  EXPECT_FALSE(quiet.Ready(served));
  EXPECT_FALSE(quiet.Ready(listener));
  ReadyWait room;
  // The flag true asks for room to send; a new connection with nothing queued has it.
  room.AddSocket(served, true);
  EXPECT_TRUE(room.Wait(10000)) << "a reply to send finds room";

  uint8_t broken = 0;
  const uint8_t byte = 7;
  ASSERT_EQ(TcpSend(client, 1, &byte, &broken), 1);
  ReadyWait bytes;
  bytes.AddSocket(listener, false);
  bytes.AddSocket(served, false);
  EXPECT_TRUE(bytes.Wait(10000));
  EXPECT_TRUE(bytes.Ready(served));
  EXPECT_FALSE(bytes.Ready(listener)) << "only what is ready is tried";
  SocketClose(served);
  SocketClose(client);
  SocketClose(listener);
}

TEST(ReadyWaitTest, AWakeUpFromAnotherThreadEndsTheWaitAndIsConsumed) {
  WakeUp wake;
  std::thread other([&] { wake.Signal(); });
  ReadyWait wait;
  wait.AddWakeUp(wake);
  // The signal may come before or during the wait; the long limit only keeps a lost one from
  // hanging the test.
  EXPECT_TRUE(wait.Wait(60000));
  other.join();
  ReadyWait again;
  again.AddWakeUp(wake);
  EXPECT_FALSE(again.Wait(0)) << "the signal was taken by the first wait";

  wake.Signal();  // before the wait: kept for it
  wake.Signal();
  ReadyWait early;
  early.AddWakeUp(wake);
  EXPECT_TRUE(early.Wait(60000));
}

}  // namespace
}  // namespace velmora
