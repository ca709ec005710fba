#include "events/event_places.h"

#include <algorithm>

namespace velmora {
namespace {

bool Quiet(const PlaceHolder& place) { return place.connected && place.streaming && place.quiet_ms >= kQuietPlaceMs; }

// Held up first, then the longer silence; a tie keeps the earlier record.
bool GoesBefore(const PlaceHolder& place, const PlaceHolder& chosen) {
  if (place.held_up != chosen.held_up) return place.held_up;
  return place.quiet_ms > chosen.quiet_ms;
}

// The least recently active place of the addresses holding `most`, whatever
// its state.
int FairShare(const PlaceHolder (&places)[kEventClientCount], int most) {
  int chosen = -1;
  for (int k = 0; k < kEventClientCount; ++k) {
    const PlaceHolder& place = places[k];
    if (!place.connected || PlacesHeldBy(places, place.peer) != most) continue;
    if (chosen < 0 || place.quiet_ms > places[chosen].quiet_ms) chosen = k;
  }
  return chosen;
}

// The newcomer's own address's best quiet streaming place.
int OwnQuietPlace(const PlaceHolder (&places)[kEventClientCount], uint32_t newcomer) {
  int chosen = -1;
  for (int k = 0; k < kEventClientCount; ++k) {
    const PlaceHolder& place = places[k];
    if (!Quiet(place) || place.peer != newcomer) continue;
    if (chosen < 0 || GoesBefore(place, places[chosen])) chosen = k;
  }
  return chosen;
}

}  // namespace

int PlacesHeldBy(const PlaceHolder (&places)[kEventClientCount], uint32_t peer) {
  int count = 0;
  for (const PlaceHolder& place : places) count += place.connected && place.peer == peer ? 1 : 0;
  return count;
}

int PlaceGivingWay(const PlaceHolder (&places)[kEventClientCount], uint32_t newcomer) {
  int most = 0;
  for (const PlaceHolder& place : places) {
    if (place.connected) most = std::max(most, PlacesHeldBy(places, place.peer));
  }
  if (PlacesHeldBy(places, newcomer) < most) return FairShare(places, most);
  return OwnQuietPlace(places, newcomer);
}

}  // namespace velmora
