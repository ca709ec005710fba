// Which place a connection takes when all eight are taken: from an address
// that holds more places than the newcomer's, its least recently active one
// whatever its state; else only a quiet streaming place of the newcomer's own
// address.
#include "events/event_places.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora {
namespace {

// Peer addresses; the rule only tells them apart.
constexpr uint32_t kA = 0x0200007F;  // 127.0.0.2
constexpr uint32_t kB = 0x0300007F;  // 127.0.0.3
constexpr uint32_t kC = 0x0400007F;  // 127.0.0.4
// Holds no place in any case below, so as a newcomer it counts as an address with zero places.
constexpr uint32_t kNew = 0x0500007F;

// The name fits only from kQuietPlaceMs upwards: Fresh builds the same streaming record one
// millisecond short of it, so the two differ for the rule by the silence alone.
PlaceHolder Quiet(uint32_t peer, uint32_t ms, bool held_up = false) { return {true, peer, true, held_up, ms}; }
// Streaming, but heard from lately.
PlaceHolder Fresh(uint32_t peer) { return Quiet(peer, kQuietPlaceMs - 1); }
// Requests each frame; its silence is the request time-out's business.
PlaceHolder Requesting(uint32_t peer, uint32_t ms = 60000) { return {true, peer, false, false, ms}; }

// One full table of places and one newcomer. The name is printed when the case fails, so it states
// the rule that the case pins down.
struct Case {
  std::string name;
  std::vector<PlaceHolder> places;  // records 0 to 7
  uint32_t newcomer;
  // Index of the record that gives way, or -1 when the newcomer is refused.
  int expected;
};

// The cases fall into two branches, chosen by how many places each address holds. If the
// newcomer's address is among those holding the most, only its own streaming places silent for
// 5000 ms or more count, and a held up one goes before a longer silence: with 9000, 5000 held up
// and 6000 held up, record 3 with 6000 goes. Otherwise the places of the addresses holding the
// most are compared by silence alone, without a threshold: 6000 held up loses to a plain 9000. In
// both branches equal silences go to the lower index.
TEST(EventPlaces, AnAddressHoldingFewerTakesFromTheMostElseOnlyItsOwnQuietPlace) {
  // Two traces. Addresses holding 3, 3 and 2 with newcomer kNew: kC holds two, so its 60000 ms
  // places are left out, and among the places of kA and kB the 6000 at record 7 beats the 5000 at
  // record 3. Holdings of 4 and 4 with newcomer kB: kB is itself among the largest, so kA's 9000
  // ms places are out of reach and kB's own 5000 at record 5 goes; had none of kB's been quiet,
  // the answer would be -1, as the next case shows.
  const std::vector<Case> cases = {
      // One address, as the server always did.
      {"one address: the longest silent",
       {Quiet(kA, 5000), Quiet(kA, 7000), Quiet(kA, 6000), Quiet(kA, 9000), Quiet(kA, 5000), Fresh(kA), Fresh(kA),
        Requesting(kA)},
       kA, 3},
      {"one address: held up before a longer silence",
       {Quiet(kA, 9000), Fresh(kA), Quiet(kA, 5000, true), Quiet(kA, 6000, true), Fresh(kA), Fresh(kA), Fresh(kA),
        Fresh(kA)},
       kA, 3},
      {"one address: silent for exactly the quiet time",
       {Fresh(kA), Fresh(kA), Fresh(kA), Fresh(kA), Fresh(kA), Quiet(kA, kQuietPlaceMs), Fresh(kA), Fresh(kA)}, kA,
       5},
      {"one address: a silent requesting client never gives way",
       {Requesting(kA), Requesting(kA), Requesting(kA), Requesting(kA), Fresh(kA), Fresh(kA), Fresh(kA), Fresh(kA)},
       kA, -1},
      {"equal silences: the earlier record",
       {Fresh(kA), Quiet(kA, 6000), Fresh(kA), Quiet(kA, 6000), Fresh(kA), Fresh(kA), Fresh(kA), Fresh(kA)}, kA, 1},

      // A peer that connects again and again.
      {"it takes back its own place, not the other's quieter one",
       {Quiet(kA, 60000, true), Quiet(kB, 5000), Quiet(kB, 6000), Fresh(kB), Fresh(kB), Fresh(kB), Fresh(kB),
        Fresh(kB)},
       kB, 2},
      {"it is refused while none of its own is quiet",
       {Quiet(kA, 60000, true), Fresh(kB), Fresh(kB), Fresh(kB), Fresh(kB), Fresh(kB), Fresh(kB), Fresh(kB)}, kB,
       -1},
      {"a third address takes from it, not from the quieter other",
       {Quiet(kA, 60000, true), Fresh(kB), Fresh(kB), Quiet(kB, 5000), Fresh(kB), Fresh(kB), Fresh(kB), Fresh(kB)},
       kNew, 3},
      {"a third address takes the least recently active of the most, requesting or not",
       {Quiet(kA, 90000), Fresh(kB), Requesting(kB), Fresh(kB), Fresh(kB), Fresh(kB), Fresh(kB), Fresh(kB)}, kNew,
       2},
      {"a newcomer whose address holds fewer takes from the most, not its own",
       {Quiet(kA, 5000), Quiet(kA, 5000), Fresh(kA), Fresh(kA), Fresh(kA), Quiet(kB, 9000), Quiet(kB, 9000),
        Fresh(kB)},
       kB, 0},

      // Addresses holding equally many.
      {"tie: the newcomer's own address gives its own place",
       {Quiet(kA, 9000, true), Quiet(kA, 9000), Fresh(kA), Fresh(kA), Fresh(kB), Quiet(kB, 5000), Fresh(kB),
        Fresh(kB)},
       kB, 5},
      {"tie: the newcomer's own address without a quiet place is refused",
       {Quiet(kA, 9000), Quiet(kA, 9000), Fresh(kA), Fresh(kA), Fresh(kB), Fresh(kB), Fresh(kB), Fresh(kB)}, kB, -1},
      {"tie, newcomer from elsewhere: the best place of either",
       {Quiet(kA, 6000), Fresh(kA), Fresh(kA), Fresh(kA), Fresh(kB), Quiet(kB, 8000), Fresh(kB), Fresh(kB)}, kNew,
       5},
      {"tie, newcomer from elsewhere: the longest silent, quiet or not",
       {Fresh(kA), Fresh(kA), Fresh(kA), Fresh(kA), Fresh(kB), Fresh(kB), Quiet(kB, 5000), Fresh(kB)}, kNew, 6},
      {"three addresses 3, 3, 2: the one holding two keeps its quieter places",
       {Quiet(kC, 60000, true), Quiet(kC, 60000), Fresh(kA), Quiet(kA, 5000), Fresh(kA), Fresh(kB), Fresh(kB),
        Quiet(kB, 6000)},
       kNew, 7},
      // The flood: one address whose clients are all busy or fresh.
      {"eight requesting clients of one address: another address takes the least recently active",
       {Requesting(kA, 20), Requesting(kA, 20), Requesting(kA, 35), Requesting(kA, 0), Requesting(kA, 35),
        Requesting(kA, 10), Requesting(kA, 20), Requesting(kA, 30)},
       kB, 2},
      {"eight fresh streaming clients of one address: another address takes the first",
       {Fresh(kA), Fresh(kA), Fresh(kA), Fresh(kA), Fresh(kA), Fresh(kA), Fresh(kA), Fresh(kA)}, kB, 0},
      {"eight requesting clients of one address: that address itself is refused",
       {Requesting(kA, 20), Requesting(kA, 20), Requesting(kA, 35), Requesting(kA, 0), Requesting(kA, 35),
        Requesting(kA, 10), Requesting(kA, 20), Requesting(kA, 30)},
       kA, -1},
      {"a fair share goes by activity alone: held up comes first only among quiet places of one's own",
       {Quiet(kA, 6000, true), Quiet(kA, 9000), Fresh(kA), Fresh(kA), Fresh(kA), Fresh(kA), Fresh(kA), Fresh(kA)},
       kB, 1},
      {"the place it took stays: the flooding address, holding the most, is refused",
       {Requesting(kA, 10), Requesting(kB, 60000), Requesting(kA, 10), Requesting(kA, 10), Requesting(kA, 10),
        Requesting(kA, 10), Requesting(kA, 10), Requesting(kA, 10)},
       kA, -1},
      {"the place it took stays: a third address takes from the flooding one, not the quieter newcomer",
       {Requesting(kA, 10), Requesting(kB, 60000), Requesting(kA, 10), Requesting(kA, 40), Requesting(kA, 10),
        Requesting(kA, 10), Requesting(kA, 10), Requesting(kA, 10)},
       kNew, 3},
      {"addresses 5 and 3: the one holding 3 takes from the other, whatever its state",
       {Requesting(kA, 10), Requesting(kA, 10), Fresh(kA), Requesting(kA, 10), Fresh(kA), Quiet(kB, 9000),
        Quiet(kB, 9000), Requesting(kB, 60000)},
       kB, 2},

      {"eight addresses of one place each: the newcomer takes the quietest",
       {Quiet(0x01, 6000), Quiet(0x02, 9000), Quiet(0x03, 7000), Quiet(0x04, 5000), Quiet(0x05, 6000),
        Fresh(0x06), Fresh(0x07), Fresh(0x08)},
       kNew, 1},
  };
  for (const Case& c : cases) {
    // Must come before the copy, which reads eight elements whatever the vector's size: a case
    // listing fewer would be read past its end. Being an ASSERT, it ends the whole test at such a
    // case, and the cases after it do not run.
    ASSERT_EQ(c.places.size(), size_t{kEventClientCount}) << c.name;
    PlaceHolder places[kEventClientCount];
    for (int k = 0; k < kEventClientCount; ++k) places[k] = c.places[k];
    // The choice depends only on the array and the newcomer's address, so the rule is tested
    // without sockets, a server or a clock. An EXPECT lets the remaining cases run after a
    // mismatch.
    EXPECT_EQ(PlaceGivingWay(places, c.newcomer), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace velmora
