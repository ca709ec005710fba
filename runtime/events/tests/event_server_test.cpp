// The event server over loopback TCP against the test client, on a tick the
// test drives: hello frames, the request time-out, acknowledgement and
// repetition, keys and masks, frame sizes, full queues and lost-event
// reports, streaming, many clients at once, and the places that streaming
// clients that never read give up to new ones, shared by peer address.
#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <deque>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "concat.h"
#include "event_fixture.h"
#include "events/event_frame.h"
#include "foundation/elapsed_time.h"
#include "foundation/refusal_trace.h"
#include "foundation/trace_print.h"
#include "trace_capture.h"

namespace velmora {
namespace {

using evclient::Frame;
using evclient::Item;
using evclient::Link;
using evclient::RequestOptions;

std::vector<std::string> Texts(const Frame& frame) {
  std::vector<std::string> texts;
  for (const Item& item : frame.items) texts.push_back(item.Text());
  return texts;
}

TEST(EventServer, HelloFrameOnConnectAndDisconnectAfterSilence) {
  DrivenServer server;
  ASSERT_TRUE(server.opened());
  ASSERT_NE(server.port(), 0);
  Link link;
  ASSERT_TRUE(link.Connect(server.port()));
  const auto hello = server.NextFrame(link, 1000);
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->size, 21u);
  EXPECT_EQ(hello->version, 18);
  ASSERT_EQ(hello->items.size(), 1u);
  EXPECT_EQ(hello->items[0].event_class, 8);
  EXPECT_EQ(hello->items[0].code, 0);
  EXPECT_EQ(hello->items[0].client, 1);
  EXPECT_EQ(hello->items[0].data, (evclient::Bytes{9, 4, 1}));

  // No request: the connection lives 3000 ms after the frame began, no longer.
  EXPECT_TRUE(server.NoFrame(link, 4000));
  EXPECT_EQ(CountEventClients(server.get()), 1);
  EXPECT_TRUE(server.Closed(link, 4001));
  EXPECT_EQ(CountEventClients(server.get()), 0);
}

TEST(EventServer, IdleClientGetsHelloEvery2000Ms) {
  DrivenServer server;
  Link link;
  ASSERT_TRUE(server.Connect(link, 0));
  ASSERT_TRUE(link.Request({}));
  EXPECT_TRUE(server.NoFrame(link, 2000));
  auto frame = server.NextFrame(link, 2001);
  ASSERT_TRUE(frame);
  ASSERT_EQ(frame->items.size(), 1u);
  EXPECT_EQ(frame->items[0].code, 0);
  // Each hello restarts both clocks: requesting keeps the client.
  ASSERT_TRUE(link.Request({}));
  EXPECT_TRUE(server.NoFrame(link, 4001));
  EXPECT_TRUE(server.NextFrame(link, 4002));
  EXPECT_EQ(CountEventClients(server.get()), 1);
}

TEST(EventServer, EventsAreSentWhenQueuedAndRepeatedUntilAcknowledged) {
  DrivenServer server;
  Link link;
  ASSERT_TRUE(server.Connect(link, 0));
  ASSERT_TRUE(link.Request({}));
  EXPECT_TRUE(server.NoFrame(link, 100));

  EXPECT_EQ(PostAppStartedEvent(server.get(), "j8"), 0);
  auto frame = server.NextFrame(link, 200);
  ASSERT_TRUE(frame);
  ASSERT_EQ(frame->items.size(), 1u);
  EXPECT_EQ(frame->items[0].event_class, 1);
  EXPECT_EQ(frame->items[0].code, 5);
  EXPECT_EQ(frame->items[0].Text(), "j8");

  // An invalid request (bad tag, wrong version) acknowledges nothing: the
  // same item comes again, joined by what was posted meanwhile.
  for (const RequestOptions& bad : {RequestOptions().BadTag(), RequestOptions().Version(17)}) {
    PostTraceEvent(server.get(), "more");
    ASSERT_TRUE(link.Request(bad));
    frame = server.NextFrame(link, 300);
    ASSERT_TRUE(frame);
    ASSERT_GE(frame->items.size(), 2u);
    EXPECT_EQ(frame->items[0].code, 5);
  }
  ASSERT_TRUE(link.Request({}));
  EXPECT_TRUE(server.NoFrame(link, 400)) << "everything was acknowledged";
}

TEST(EventServer, UnacknowledgedItemsGoToTheRecordsNextConnection) {
  DrivenServer server;
  Link first;
  ASSERT_TRUE(server.Connect(first, 0));
  ASSERT_TRUE(first.Request({}));
  server.NoFrame(first, 5);
  PostTraceEvent(server.get(), "kept");
  ASSERT_TRUE(server.NextFrame(first, 10));
  first.Close();
  EXPECT_TRUE(server.NoFrame(first, 20));  // the server notices the close
  EXPECT_EQ(CountEventClients(server.get()), 0);

  Link second;
  ASSERT_TRUE(server.Connect(second, 30));
  ASSERT_TRUE(second.Request({}));
  const auto frame = server.NextFrame(second, 40);
  ASSERT_TRUE(frame);
  ASSERT_EQ(frame->items.size(), 1u);
  EXPECT_EQ(frame->items[0].Text(), "kept");
  EXPECT_EQ(frame->items[0].client, 1);
}

TEST(EventServer, KeyGrantsTheQueuesFromItsOwnOn) {
  EventServerConfig config = RuntimeEventConfig();
  const uint32_t keys[4] = {10, 20, 30, 40};
  std::copy(keys, keys + 4, config.queue_keys);
  struct Case {
    uint32_t key;
    uint16_t mask;
  } cases[] = {{10, 0x0F}, {20, 0x0E}, {30, 0x0C}, {40, 0x08}, {99, 0}, {0, 0}};
  for (const Case& c : cases) {
    DrivenServer server(config);
    Link link;
    ASSERT_TRUE(server.Connect(link, 0));
    ASSERT_TRUE(link.Request(RequestOptions().Mask(0x0F).Key(c.key)));
    server.NoFrame(link, 10);
    EXPECT_EQ(EventClientMask(server.get(), 0), c.mask) << "key " << c.key;
  }
}

TEST(EventServer, MaskSelectsClassesAndPublicValues) {
  DrivenServer server;
  Link link;
  ASSERT_TRUE(server.Connect(link, 0));
  ASSERT_TRUE(link.Request(RequestOptions().Mask(evclient::kMaskValues | evclient::kMaskNoPublic)));
  server.NoFrame(link, 10);
  const uint8_t value[6] = {0, 1, 2, 0, 1, 7};
  uint8_t absent = 9;
  // Not asked for: not queued, and not a refusal.
  EXPECT_EQ(PostTraceEvent(server.get(), "ignored"), 0);
  EXPECT_EQ(PostEventToClient(server.get(), 4, 255, sizeof value, value, 0, &absent, 1, 2), 0);
  EXPECT_EQ(absent, 0);
  EXPECT_EQ(PostEventToClient(server.get(), 4, 2, sizeof value, value, 0, &absent, 1, 2), 0);
  EXPECT_EQ(PostEventToClient(server.get(), 4, 2, sizeof value, value, 3, &absent, 1, 2), 1);
  EXPECT_EQ(absent, 1);
  EXPECT_EQ(PostEvent(server.get(), 16, 1, 0, nullptr), 0) << "no client asked for bit 0x10";
  const auto frame = server.NextFrame(link, 20);
  ASSERT_TRUE(frame);
  ASSERT_EQ(frame->items.size(), 1u);
  EXPECT_EQ(frame->items[0].code, 2);
  EXPECT_EQ(frame->items[0].date, 1u);
  EXPECT_EQ(frame->items[0].time, 2u);
}

TEST(EventServer, MaximumFrameSize) {
  DrivenServer server;
  Link link;
  ASSERT_TRUE(server.Connect(link, 0));
  ASSERT_TRUE(link.Request(RequestOptions().MaxFrame(100)));
  server.NoFrame(link, 1);
  const std::string text(30, 'x');  // 42 bytes as an item: two fit below 100
  for (int i = 0; i < 9; ++i) PostTraceEvent(server.get(), (text + std::to_string(i)).substr(0, 30).c_str());
  size_t items = 0;
  for (int i = 0; i < 5; ++i) {
    const auto frame = server.NextFrame(link, 2);
    ASSERT_TRUE(frame);
    EXPECT_LT(frame->size, 100u);
    EXPECT_EQ(frame->items.size(), i < 4 ? 2u : 1u);
    items += frame->items.size();
    // The last request asks for frames below 22 bytes.
    ASSERT_TRUE(link.Request(RequestOptions().MaxFrame(i < 4 ? 100u : 21u)));
  }
  EXPECT_EQ(items, 9u);

  // Items that never fit are dropped and reported lost instead of blocking
  // the queue; the 18-byte report itself still fits.
  server.NoFrame(link, 3);
  PostTraceEvent(server.get(), "too large for any frame");
  auto frame = server.NextFrame(link, 4);
  ASSERT_TRUE(frame);
  ASSERT_EQ(frame->items.size(), 1u);
  EXPECT_EQ(frame->items[0].event_class, 1);
  EXPECT_EQ(frame->items[0].code, 4) << "lost in queue 3";
  // Not even the hello item fits below 22 bytes: the hello frame is empty.
  ASSERT_TRUE(link.Request(RequestOptions().MaxFrame(21)));
  EXPECT_TRUE(server.NoFrame(link, 2004));
  frame = server.NextFrame(link, 2005);
  ASSERT_TRUE(frame);
  EXPECT_TRUE(frame->items.empty());
  EXPECT_EQ(frame->size, 6u);
}

TEST(EventServer, FrameItemLimits) {
  DrivenServer server;
  EventClient* client = server.record(0);
  client->max_frame = 0;
  StartEventFrame(client);
  const EventItemHeader empty{8, 1, 0, 1, 0, 0};
  int appended = 0;
  while (AppendEventItem(client, empty, nullptr)) ++appended;
  EXPECT_EQ(appended, 84) << "6 + 84 * 12 = 1014; one more would reach 1026";
  EXPECT_LE(client->total, 1023);
  // The count byte never passes 255.
  StartEventFrame(client);
  client->frame[5] = 255;
  EXPECT_EQ(AppendEventItem(client, empty, nullptr), 0);
}

TEST(EventServer, TraceTextsAreCutTo255) {
  DrivenServer server;
  Link link;
  ASSERT_TRUE(server.Connect(link, 0));
  ASSERT_TRUE(link.Request({}));
  server.NoFrame(link, 1);
  const std::string long_text(300, 'a');
  PostTraceEvent(server.get(), long_text.c_str());
  const auto frame = server.NextFrame(link, 2);
  ASSERT_TRUE(frame);
  ASSERT_EQ(frame->items.size(), 1u);
  EXPECT_EQ(frame->items[0].Text(), std::string(255, 'a'));
}

TEST(EventServer, FullQueueLosesEventsOfThatClientOnlyAndReportsThemOnce) {
  EventServerConfig config = RuntimeEventConfig();
  config.queue_sizes[3] = 100;  // three 20-character traces (32 bytes each)
  DrivenServer server(config);
  Link fast, slow;
  ASSERT_TRUE(server.Connect(fast, 0));
  ASSERT_TRUE(server.Connect(slow, 0));
  ASSERT_TRUE(fast.Request({}));
  ASSERT_TRUE(slow.Request({}));
  server.NoFrame(fast, 1);

  // The slow client takes its first frame and stops requesting.
  PostTraceEvent(server.get(), "trace 00000000000000");
  ASSERT_TRUE(server.NextFrame(slow, 2));
  std::vector<std::string> fast_texts;
  auto take_fast = [&](uint32_t now) {
    const auto frame = server.NextFrame(fast, now);
    ASSERT_TRUE(frame);
    for (const std::string& t : Texts(*frame)) fast_texts.push_back(t);
    ASSERT_TRUE(fast.Request({}));
  };
  take_fast(3);
  int refused = 0;
  for (int i = 1; i <= 5; ++i) {
    char text[32];
    std::snprintf(text, sizeof text, "trace %014d", i);
    refused += PostTraceEvent(server.get(), text);
    take_fast(3);
  }
  EXPECT_EQ(fast_texts.size(), 6u) << "the fast client loses nothing";
  EXPECT_EQ(refused, 3) << "the slow client's queue holds its unacknowledged item and two more";

  ASSERT_TRUE(slow.Request({}));
  auto frame = server.NextFrame(slow, 4);
  ASSERT_TRUE(frame);
  ASSERT_EQ(frame->items.size(), 3u);
  EXPECT_EQ(frame->items[0].event_class, 1);
  EXPECT_EQ(frame->items[0].code, 4);
  EXPECT_EQ(frame->items[1].Text(), "trace 00000000000001");
  EXPECT_EQ(frame->items[2].Text(), "trace 00000000000002");

  ASSERT_TRUE(slow.Request({}));
  PostTraceEvent(server.get(), "trace after the loss");
  frame = server.NextFrame(slow, 5);
  ASSERT_TRUE(frame);
  ASSERT_EQ(frame->items.size(), 1u) << "the acknowledged report is not repeated";
  EXPECT_EQ(frame->items[0].Text(), "trace after the loss");
}

TEST(EventServer, StreamingClientIsNeverTimedOut) {
  DrivenServer server;
  Link link;
  ASSERT_TRUE(server.Connect(link, 0));
  ASSERT_TRUE(link.Request(RequestOptions().Mask(evclient::kMaskAll | evclient::kMaskStreaming)));
  server.NoFrame(link, 5);
  PostTraceEvent(server.get(), "one");
  auto frame = server.NextFrame(link, 10);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->items.at(0).Text(), "one");
  PostTraceEvent(server.get(), "two");
  frame = server.NextFrame(link, 20);
  ASSERT_TRUE(frame) << "no request needed";
  EXPECT_EQ(frame->items.at(0).Text(), "two");
  for (uint32_t now = 2021; now < 20000; now += 2001) {
    frame = server.NextFrame(link, now);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->items.at(0).code, 0) << "hello";
  }
  EXPECT_EQ(CountEventClients(server.get()), 1);
}

TEST(EventServer, PeerThatStopsReadingIsClosed) {
  DrivenServer server;
  Link link;
  ASSERT_TRUE(server.Connect(link, 0));
  const int small = 1024;
  setsockopt(link.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ASSERT_TRUE(link.Request(RequestOptions().Mask(evclient::kMaskAll | evclient::kMaskStreaming)));
  server.NoFrame(link, 1);
  // Frames of about 1000 bytes, one per poll, until the socket takes no more.
  const std::string text(250, 't');
  uint32_t now = 2;
  for (int i = 0; i < 20000 && server.record(0)->state != kClientSending; ++i) {
    for (int k = 0; k < 4; ++k) PostTraceEvent(server.get(), text.c_str());
    server.Poll(now);
  }
  ASSERT_EQ(server.record(0)->state, kClientSending) << "the socket never filled";
  const uint32_t stuck = server.record(0)->frame_start;
  server.Poll(stuck + 3000);
  EXPECT_EQ(CountEventClients(server.get()), 1);
  server.Poll(stuck + 3001);
  EXPECT_EQ(CountEventClients(server.get()), 0);
}

TEST(EventServer, RequestInPiecesIsAssembledAndOversizedRequestCloses) {
  DrivenServer server;
  Link link;
  ASSERT_TRUE(server.Connect(link, 0));
  const evclient::Bytes request = evclient::RequestBytes(RequestOptions().MaxFrame(200));
  for (uint8_t byte : request) {
    ASSERT_TRUE(link.Send({byte}));
    server.NoFrame(link, 1);
  }
  EXPECT_EQ(server.record(0)->max_frame, 200u);
  EXPECT_EQ(EventClientMask(server.get(), 0), 0x0F);

  PostTraceEvent(server.get(), "x");
  ASSERT_TRUE(server.NextFrame(link, 2));
  ASSERT_TRUE(link.Send({'J', '8', 0x03, 0xFD}));  // 1021 bytes declared
  EXPECT_TRUE(server.Closed(link, 3));
}

TEST(EventServer, NinthClientIsClosedAndBadClientsStallNoOne) {
  DrivenServer server;
  std::vector<Link> links(9);
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(server.Connect(links[i], 0)) << i;
  ASSERT_TRUE(links[8].Connect(server.port()));
  EXPECT_TRUE(server.Closed(links[8], 0));
  EXPECT_EQ(CountEventClients(server.get()), 8);

  // Client 0 stays silent, client 1 sends garbage without end; the others
  // go on receiving.
  for (int i = 2; i < 8; ++i) ASSERT_TRUE(links[i].Request({}));
  server.NoFrame(links[2], 1);
  const evclient::Bytes garbage(3000, 'Z');
  for (int round = 0; round < 5; ++round) {
    links[1].Send(garbage);
    PostTraceEvent(server.get(), ("round " + std::to_string(round)).c_str());
    for (int i = 2; i < 8; ++i) {
      const auto frame = server.NextFrame(links[i], 2 + round);
      ASSERT_TRUE(frame) << "client " << i << " round " << round;
      EXPECT_EQ(frame->items.at(0).Text(), "round " + std::to_string(round));
      EXPECT_EQ(frame->items.at(0).client, i + 1);
      ASSERT_TRUE(links[i].Request({}));
    }
  }
  EXPECT_EQ(CountEventClients(server.get()), 8);
}

using testing_support::TraceCapture;

std::string GivenUp(DrivenServer& server, int id, uint32_t silent_ms, const char* how = "") {
  return "Event client " + std::to_string(id) + " on port " + std::to_string(server.port()) +
         " (peer 127.0.0.1) closed: streaming, silent for " + std::to_string(silent_ms) + " ms" + how +
         ", while a new client needed its place";
}

TEST(EventServer, QuietStreamingPeersGiveTheirPlacesToNewClients) {
  TraceCapture traces;
  DrivenServer server;
  // Seven peers ask for streaming at tick 0 and never read; the eighth
  // place is a client that answers every frame.
  std::vector<Link> quiet(7);
  for (int k = 0; k < 7; ++k) ASSERT_TRUE(server.ConnectStreaming(quiet[k], k, 0)) << k;
  Link reader;
  ASSERT_TRUE(server.Connect(reader, 0));
  ASSERT_TRUE(reader.Request({}));
  const auto serve = [&](uint32_t now) {
    const auto frame = server.NextFrame(reader, now);
    return frame && reader.Request({}) ? frame : std::nullopt;
  };
  ASSERT_TRUE(serve(2001));
  ASSERT_TRUE(serve(4002));

  // Silent for 4999 ms: no place gives way yet, and the refusal says why.
  const std::string refused = "Event server on port " + std::to_string(server.port()) +
                              ": a new client (peer 127.0.0.1) refused: all 8 places are taken and none gives way";
  Link early;
  ASSERT_TRUE(early.Connect(server.port()));
  EXPECT_TRUE(server.Closed(early, 4999));
  EXPECT_FALSE(traces.Has("closed: streaming"));
  EXPECT_EQ(traces.Count(refused + "\n"), 1);

  // For 5000 ms: the first of them gives way, and the new client gets events.
  Link late;
  ASSERT_TRUE(server.Connect(late, 5000));
  EXPECT_TRUE(quiet[0].ClosedByPeer());
  EXPECT_TRUE(traces.Has(GivenUp(server, 1, 5000)));
  ASSERT_TRUE(late.Request({}));
  ASSERT_TRUE(server.PollUntil(5000, [&] { return EventClientMask(server.get(), 0) != 0; }));
  PostTraceEvent(server.get(), "welcome");
  auto frame = server.NextFrame(late, 5001);
  ASSERT_TRUE(frame);
  EXPECT_EQ(Texts(*frame), std::vector<std::string>{"welcome"});
  EXPECT_EQ(frame->items.at(0).client, 1);
  frame = serve(5001);
  ASSERT_TRUE(frame);
  EXPECT_EQ(Texts(*frame), std::vector<std::string>{"welcome"});

  // The other six go the same way, within the minute of the first one's
  // line: counted, not traced. The reader keeps its place.
  std::vector<Link> newcomers(6);
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(server.Connect(newcomers[i], 5002)) << i;
  for (int k = 1; k < 7; ++k) EXPECT_TRUE(quiet[k].ClosedByPeer()) << k;
  EXPECT_FALSE(traces.Has("closed: streaming, silent for 5002 ms"));
  PostTraceEvent(server.get(), "still there");
  frame = serve(5003);
  ASSERT_TRUE(frame);
  EXPECT_EQ(Texts(*frame), std::vector<std::string>{"still there"});
  EXPECT_EQ(frame->items.at(0).client, 8);

  // No quiet streaming client is left: the next connection is closed at once.
  Link one_more;
  ASSERT_TRUE(one_more.Connect(server.port()));
  EXPECT_TRUE(server.Closed(one_more, 5003));
  EXPECT_EQ(CountEventClients(server.get()), 8);
}

TEST(EventServer, ARefusedNewcomerIsSaidAtMostOnceAMinute) {
  TraceCapture traces;
  DrivenServer server;
  // Eight streaming clients that are heard from every 4 s: none gives way.
  std::vector<Link> streaming(8);
  for (int k = 0; k < 8; ++k) ASSERT_TRUE(server.ConnectStreaming(streaming[k], k, 0)) << k;
  const std::string refused = "Event server on port " + std::to_string(server.port()) +
                              ": a new client (peer 127.0.0.1) refused: all 8 places are taken and none gives way";
  const auto refuse_at = [&](uint32_t now) {
    for (Link& link : streaming) link.Send({0});
    Link newcomer;
    return newcomer.Connect(server.port()) && server.Closed(newcomer, now);
  };
  ASSERT_TRUE(refuse_at(1000));
  EXPECT_EQ(traces.Count(refused + "\n"), 1);
  for (uint32_t now = 4000; now < 61000; now += 4000) ASSERT_TRUE(refuse_at(now)) << now;
  EXPECT_EQ(traces.Count(refused + "\n"), 1);
  ASSERT_TRUE(refuse_at(61000));
  EXPECT_TRUE(traces.Has(refused + " (15 more refused since the last such line)\n"));
  EXPECT_EQ(CountEventClients(server.get()), 8);
}

TEST(EventServer, SilenceIsMeasuredPastTheDayAndTheTickHalfWay) {
  for (const uint32_t later : {kDayMs + 1000u, 0x80000000u + 1000u}) {
    DrivenServer server;
    std::vector<Link> quiet(8);
    for (int k = 0; k < 8; ++k) ASSERT_TRUE(server.ConnectStreaming(quiet[k], k, 0)) << k;
    // The runtime polls all the time; every half hour is enough here.
    for (uint32_t now = 0; now < later; now += std::min(1800000u, later - now)) server.Poll(now);
    Link late;
    EXPECT_TRUE(server.Connect(late, later)) << later;
    EXPECT_TRUE(quiet[0].ClosedByPeer()) << later;
  }
}

TEST(EventServer, APeerThatConnectsAgainAndAgainTakesBackOnlyItsOwnPlaces) {
  TraceCapture traces;
  DrivenServer server;
  // A streaming client on 127.0.0.2 that reads every frame and, streaming,
  // sends nothing after its request at tick 0.
  Link watcher;
  ASSERT_TRUE(server.ConnectStreaming(watcher, 0, 0, evclient::kMaskTraces, "127.0.0.2"));
  // A peer on 127.0.0.3 takes the seven other places a second later, keeps
  // them, and connects once more every second.
  std::deque<Link> flood;
  for (int k = 1; k < 8; ++k) ASSERT_TRUE(server.ConnectStreaming(flood.emplace_back(), k, 1000, 0, "127.0.0.3"));
  const auto all_streaming = [&] {
    for (int k = 0; k < kEventClientCount; ++k) {
      if ((EventClientMask(server.get(), k) & kMaskStreaming) == 0) return false;
    }
    return true;
  };
  const auto watcher_receives = [&](const std::string& text, uint32_t now) {
    PostTraceEvent(server.get(), text.c_str());
    for (int frames = 0; frames < 3; ++frames) {
      const auto frame = server.NextFrame(watcher, now);
      if (!frame) return false;
      if (!frame->items.empty() && frame->items.back().Text() == text) return frame->items.back().client == 1;
    }
    return false;
  };

  for (int round = 0; round < 20; ++round) {
    const uint32_t now = 5000 + 1000 * round;
    Link& again = flood.emplace_back();
    ASSERT_TRUE(again.Connect(server.port(), evclient::Millis(3000), "127.0.0.3")) << round;
    const auto hello = server.NextFrame(again, now);
    // At 5000 ms only the watcher has been silent long enough; from then on
    // the peer's own oldest place has too, and is the one it takes.
    EXPECT_EQ(hello.has_value(), round > 0) << round;
    if (hello) {
      ASSERT_TRUE(again.Request(RequestOptions().Mask(evclient::kMaskStreaming))) << round;
      ASSERT_TRUE(server.PollUntil(now, all_streaming)) << round;
    }
    ASSERT_TRUE(watcher_receives("round " + std::to_string(round), now)) << round;
    ASSERT_EQ(CountEventClients(server.get()), 8) << round;
  }
  EXPECT_TRUE(traces.Has("(peer 127.0.0.3) closed: streaming"));

  // A third address takes its place from the peer that holds the most too.
  Link third;
  ASSERT_TRUE(server.Connect(third, 25000, "127.0.0.4"));
  EXPECT_TRUE(watcher_receives("third", 25001));
  EXPECT_FALSE(traces.Has("(peer 127.0.0.2)"));
}

uint32_t Address(const char* dotted) { return inet_addr(dotted); }

std::string TakenForNewcomer(const char* from, int held, const char* newcomer) {
  return "(peer " + std::string(from) + ") closed for a new client (peer " + newcomer + "): its address holds " +
         std::to_string(held) + " places, the new client's 0, and of those it was heard from least lately";
}

// One address whose eight clients request a frame each cycle holds every
// place and is never quiet; a newcomer of another address takes the place of
// its least recently active client all the same, keeps it while that client
// connects again, and a third address takes its place from the flood too.
TEST(EventServer, EightRequestingClientsOfOneAddressKeepNoOtherAddressOut) {
  TraceCapture traces;
  DrivenServer server;
  std::vector<Link> flood(8);
  for (int k = 0; k < 8; ++k) {
    ASSERT_TRUE(server.Connect(flood[k], 0, "127.0.0.3")) << k;
    ASSERT_TRUE(flood[k].Request({}));
  }
  uint32_t now = 0;
  // A cycle: an event, and every client that has its frame asks for the next.
  const auto cycle = [&](std::vector<Link*> clients) {
    now += 10;
    PostTraceEvent(server.get(), "cycle");
    for (Link* link : clients) {
      if (link->connected() && server.NextFrame(*link, now)) link->Request({});
    }
  };
  std::vector<Link*> all;
  for (Link& link : flood) all.push_back(&link);
  for (int i = 0; i < 5; ++i) cycle(all);

  Link newcomer;
  ASSERT_TRUE(server.Connect(newcomer, now, "127.0.0.4")) << "kept out by a flood of requests";
  const int taken = [&] {
    for (int k = 0; k < 8; ++k) {
      if (server.record(k)->peer == Address("127.0.0.4")) return k;
    }
    return -1;
  }();
  ASSERT_GE(taken, 0);
  EXPECT_TRUE(flood[taken].ClosedByPeer());
  EXPECT_TRUE(traces.Has(TakenForNewcomer("127.0.0.3", 8, "127.0.0.4")));
  ASSERT_TRUE(newcomer.Request({}));

  // The client that gave way comes again at once: its address still holds
  // the most, and none of its places is a quiet streaming one.
  flood[taken].Close();
  ASSERT_TRUE(flood[taken].Connect(server.port(), evclient::Millis(3000), "127.0.0.3"));
  EXPECT_TRUE(server.Closed(flood[taken], now));
  all.push_back(&newcomer);
  for (int i = 0; i < 3; ++i) cycle(all);
  EXPECT_EQ(server.record(taken)->peer, Address("127.0.0.4"));

  // A third address takes from the seven, not from the newcomer's one.
  Link third;
  ASSERT_TRUE(server.Connect(third, now, "127.0.0.5"));
  EXPECT_TRUE(traces.Has(TakenForNewcomer("127.0.0.3", 7, "127.0.0.5")));
  PostTraceEvent(server.get(), "still served");
  const auto frame = server.NextFrame(newcomer, now);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->items.back().Text(), "still served");
  EXPECT_EQ(CountEventClients(server.get()), 8);
}

// One address that holds every place and reconnects in a loop (a client of
// it closes and a new one comes at once, ahead of anyone else) keeps no other
// address out: each try of another address gets in, and keeps its place
// against the loop until it leaves.
TEST(EventServer, AnAddressThatReconnectsInALoopKeepsNoOtherAddressOut) {
  TraceCapture traces;
  DrivenServer server;
  std::deque<Link> loop;
  for (int k = 0; k < 8; ++k) ASSERT_TRUE(server.Connect(loop.emplace_back(), 0, "127.0.0.3")) << k;
  const auto loop_holds_all = [&] {
    for (int k = 0; k < 8; ++k) {
      const EventClient* record = server.record(k);
      if (record->socket == kNoSocket || record->peer != Address("127.0.0.3")) return false;
    }
    return true;
  };
  for (int attempt = 0; attempt < 10; ++attempt) {
    const uint32_t now = 100 * (attempt + 1);
    loop.front().Close();
    loop.pop_front();
    ASSERT_TRUE(loop.emplace_back().Connect(server.port(), evclient::Millis(3000), "127.0.0.3"));
    Link newcomer;
    ASSERT_TRUE(server.Connect(newcomer, now, "127.0.0.4")) << "try " << attempt;
    // The loop's client that gave way comes again at once, and is refused.
    for (Link& link : loop) {
      if (!link.ClosedByPeer(evclient::Millis(20))) continue;
      link.Close();
      ASSERT_TRUE(link.Connect(server.port(), evclient::Millis(3000), "127.0.0.3"));
      EXPECT_TRUE(server.Closed(link, now)) << "try " << attempt;
      ASSERT_TRUE(link.Connect(server.port(), evclient::Millis(3000), "127.0.0.3"));
    }
    // The newcomer leaves; the loop takes the place back.
    newcomer.Close();
    ASSERT_TRUE(server.PollUntil(now, loop_holds_all)) << "try " << attempt;
  }
  EXPECT_TRUE(traces.Has(TakenForNewcomer("127.0.0.3", 8, "127.0.0.4")));
}

// The captured lines that hold `part`.
std::vector<std::string> LinesWith(const std::string& part) {
  std::vector<std::string> lines;
  const std::string all = TraceCapture::All();
  for (size_t at = 0, end = 0; at < all.size(); at = end + 1) {
    end = std::min(all.find('\n', at), all.size());
    if (all.find(part, at) < end) lines.push_back(all.substr(at, end - at));
  }
  return lines;
}

// Two addresses whose clients come and go take each other's places again and
// again: one line for the pair a minute, whichever of the two gave way, and
// the next one tells how many went untraced; another pair is not held up.
TEST(EventServer, PlacesTakenBackAndForthAreOneLineAMinuteForEachPairOfAddresses) {
  TraceCapture traces;
  DrivenServer server;
  const char* kA = "127.0.0.3";
  const char* kB = "127.0.0.4";
  uint32_t now = 0;
  // Each address's streaming clients, the least recently active first: each
  // joins at a tick of its own and never speaks again. They ask for trace
  // texts, so that a frame sent shows the server one that left.
  std::map<std::string, std::deque<Link>> held;
  const auto join = [&](const char* address) {
    now += 10;
    Link& link = held[address].emplace_back();
    return server.Connect(link, now, address) &&
           link.Request(RequestOptions().Mask(evclient::kMaskStreaming | evclient::kMaskTraces)) &&
           server.PollUntil(now, [&] { return server.EveryClientStreams(); });
  };
  const auto leave = [&](const char* address) {
    held[address].pop_front();
    PostTraceEvent(server.get(), "left?");
    return server.PollUntil(now, [&] { return CountEventClients(server.get()) == kEventClientCount - 1; });
  };
  // The newcomer takes the place of the other's least recently active client.
  const auto take = [&](const char* newcomer, const char* from) {
    const bool joined = join(newcomer);
    const bool closed = held[from].front().ClosedByPeer();
    held[from].pop_front();
    return joined && closed;
  };
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(join(kA));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(join(kB));

  const uint32_t first = now + 10;  // the tick of the first take's join
  for (int round = 0; round < 10; ++round) {
    // 5 to 3: B takes one of A's; A leaves one more and B fills it.
    ASSERT_TRUE(take(kB, kA)) << round;
    ASSERT_TRUE(leave(kA) && join(kB)) << round;
    // 3 to 5: A takes one of B's; B leaves one more and A fills it.
    ASSERT_TRUE(take(kA, kB)) << round;
    ASSERT_TRUE(leave(kB) && join(kA)) << round;
  }
  EXPECT_EQ(LinesWith("closed for a new client").size(), 1u);

  // A third address takes from A within the same minute, and is told.
  ASSERT_TRUE(take("127.0.0.5", kA));
  EXPECT_EQ(LinesWith("(peer 127.0.0.3) closed for a new client (peer 127.0.0.5)").size(), 1u);
  ASSERT_TRUE(leave("127.0.0.5") && join(kA));

  // A minute after the pair's line, to the tick: the next one, with the count.
  now = first + static_cast<uint32_t>(RefusalTrace::kQuietTimeMs) - 10;
  ASSERT_TRUE(take(kB, kA));
  const auto pair = LinesWith("(peer 127.0.0.3) closed for a new client (peer 127.0.0.4)");
  ASSERT_EQ(pair.size(), 2u);
  EXPECT_TRUE(pair[1].ends_with(" ms ago) [19 more like it not traced]")) << pair[1];
  EXPECT_EQ(LinesWith("closed for a new client").size(), 3u);
}

// One address that takes its own silent streaming places again and again:
// one line a minute for the address, and the next one tells how many went
// untraced; another address taking its own places meanwhile is told all the
// same.
TEST(EventServer, AnAddressTakingItsOwnSilentPlacesIsOneLineAMinute) {
  TraceCapture traces;
  DrivenServer server;
  const char* kA = "127.0.0.3";
  const char* kC = "127.0.0.5";
  // Each address's streaming clients, the least recently active first.
  std::map<std::string, std::deque<Link>> held;
  const auto join = [&](const char* address, uint32_t now) {
    Link& link = held[address].emplace_back();
    return server.Connect(link, now, address) && link.Request(RequestOptions().Mask(evclient::kMaskStreaming)) &&
           server.PollUntil(now, [&] { return server.EveryClientStreams(); });
  };
  // Four places each: both hold the most, so each takes only its own.
  const auto take_own = [&](const char* address, uint32_t now) {
    const bool joined = join(address, now);
    const bool closed = held[address].front().ClosedByPeer();
    held[address].pop_front();
    return joined && closed && CountEventClients(server.get()) == kEventClientCount;
  };
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(join(kA, 0) && join(kC, 0)) << i;

  // Every 5 s the oldest, from 5000 ms to 60000 ms.
  for (uint32_t now = 5000; now <= 60000; now += 5000) ASSERT_TRUE(take_own(kA, now)) << now;
  const std::string a_line = "(peer 127.0.0.3) closed: streaming, silent for ";
  ASSERT_EQ(LinesWith(a_line).size(), 1u) << TraceCapture::All();
  EXPECT_TRUE(LinesWith(a_line)[0].ends_with("silent for 5000 ms, while a new client needed its place"));
  ASSERT_TRUE(take_own(kC, 60000));
  EXPECT_EQ(LinesWith("(peer 127.0.0.5) closed: streaming, silent for 60000 ms").size(), 1u);

  // To the tick a minute after the address's line: the next one, with the count.
  ASSERT_TRUE(take_own(kA, 64999));
  EXPECT_EQ(LinesWith(a_line).size(), 1u);
  ASSERT_TRUE(take_own(kA, 65000));
  const auto lines = LinesWith(a_line);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[1].ends_with(", while a new client needed its place [12 more like it not traced]")) << lines[1];
}

TEST(EventServer, AStreamingClientThatDoesNotReadGivesWayBeforeOneWithNothingToRead) {
  TraceCapture traces;
  DrivenServer server;
  // Record 0 asks for nothing but the hello frames, and reads them.
  Link reader;
  ASSERT_TRUE(server.ConnectStreaming(reader, 0, 0));
  // Records 1 to 7 ask for trace texts and never read.
  std::vector<Link> stuck(7);
  for (int k = 1; k < 8; ++k) {
    ASSERT_TRUE(server.ConnectStreaming(stuck[k - 1], k, 1000, evclient::kMaskTraces)) << k;
    const int small = 1024;
    setsockopt(stuck[k - 1].fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  }
  ASSERT_TRUE(server.NextFrame(reader, 2001));
  ASSERT_TRUE(server.NextFrame(reader, 4002));

  // Frames of about 1000 bytes until no socket of theirs takes more.
  const auto all_held_up = [&] {
    for (int k = 1; k < 8; ++k) {
      if (server.record(k)->state != kClientSending) return false;
    }
    return true;
  };
  const std::string text(250, 't');
  for (int i = 0; i < 20000 && !all_held_up(); ++i) {
    for (int n = 0; n < 4; ++n) PostTraceEvent(server.get(), text.c_str());
    server.Poll(5000);
  }
  ASSERT_TRUE(all_held_up()) << "the sockets never filled";

  // The reader has been silent longer (6000 ms against 5000), but one that
  // does not take its frames goes first.
  Link newcomer;
  ASSERT_TRUE(server.Connect(newcomer, 6000));
  EXPECT_TRUE(stuck[0].ClosedByPeer());
  EXPECT_TRUE(traces.Has(GivenUp(server, 2, 5000, " and not taking its frames")));
  const auto hello = server.NextFrame(reader, 6100);
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->items.at(0).code, 0);
  EXPECT_EQ(hello->items.at(0).client, 1);
}

TEST(EventServer, HooksAreCalledInOrderAndRemoved) {
  static std::vector<std::string> calls;
  calls.clear();
  struct Hooks {
    static void A(uint8_t c, uint8_t code, uint8_t n, const uint8_t*) {
      calls.push_back(testing_support::Concat("A", std::to_string(c), "/", std::to_string(code), "/", std::to_string(n)));
    }
    static void B(uint8_t, uint8_t, uint8_t, const uint8_t*) { calls.push_back("B"); }
  };
  DrivenServer server;
  EXPECT_EQ(AddServerHook(server.get(), &Hooks::A), 0);
  EXPECT_EQ(AddServerHook(server.get(), &Hooks::B), 0);
  EXPECT_EQ(AddServerHook(server.get(), nullptr), 1);
  PostTraceEvent(server.get(), "abc");
  EXPECT_EQ(RemoveServerHook(server.get(), &Hooks::A), 0);
  EXPECT_EQ(RemoveServerHook(server.get(), &Hooks::A), 1);
  PostPublicVariablesProduced(server.get());
  EXPECT_EQ(calls, (std::vector<std::string>{"A8/1/3", "B", "B"}));
  for (int i = 0; i < 7; ++i) EXPECT_EQ(AddServerHook(server.get(), &Hooks::A), 0);
  EXPECT_EQ(AddServerHook(server.get(), &Hooks::A), 1) << "eight slots";
}

}  // namespace
}  // namespace velmora

namespace velmora {
namespace {

// Traces from several threads while the owner polls: every text arrives once,
// each thread's texts in their order.
TEST(EventServer, PostsFromOtherThreadsWhilePolling) {
  DrivenServer server;
  evclient::Link link;
  ASSERT_TRUE(server.Connect(link, 0));
  ASSERT_TRUE(link.Request({}));
  server.NoFrame(link, 1);
  constexpr int kThreads = 4, kPosts = 150;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&server, t] {
      for (int i = 0; i < kPosts; ++i) PostTraceEvent(server.get(), (std::to_string(t) + ":" + std::to_string(i)).c_str());
    });
  }
  std::vector<int> next(kThreads, 0);
  int received = 0;
  for (int round = 0; round < 2000 && received < kThreads * kPosts; ++round) {
    const auto frame = server.NextFrame(link, 2);
    if (!frame) continue;
    for (const evclient::Item& item : frame->items) {
      const std::string text = item.Text();
      const int t = std::stoi(text.substr(0, text.find(':')));
      EXPECT_EQ(std::stoi(text.substr(text.find(':') + 1)), next[t]++);
      ++received;
    }
    ASSERT_TRUE(link.Request({}));
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(received, kThreads * kPosts);
}

}  // namespace
}  // namespace velmora
