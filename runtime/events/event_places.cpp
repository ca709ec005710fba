#include "events/event_places.h"

#include <algorithm>

namespace velmora {
namespace {

int PlacesOf(const PlaceHolder (&places)[kEventClientCount], uint32_t peer) {
  int count = 0;
  for (const PlaceHolder& place : places) count += place.connected && place.peer == peer ? 1 : 0;
  return count;
}

bool Quiet(const PlaceHolder& place) { return place.connected && place.streaming && place.quiet_ms >= kQuietPlaceMs; }

// Held up first, then the longer silence; a tie keeps the earlier record.
bool GoesBefore(const PlaceHolder& place, const PlaceHolder& chosen) {
  if (place.held_up != chosen.held_up) return place.held_up;
  return place.quiet_ms > chosen.quiet_ms;
}

}  // namespace

int PlaceGivingWay(const PlaceHolder (&places)[kEventClientCount], uint32_t newcomer) {
  int most = 0;
  for (const PlaceHolder& place : places) {
    if (place.connected) most = std::max(most, PlacesOf(places, place.peer));
  }
  const bool own_among_most = PlacesOf(places, newcomer) == most;
  int chosen = -1;
  for (int k = 0; k < kEventClientCount; ++k) {
    const PlaceHolder& place = places[k];
    if (!Quiet(place)) continue;
    const bool offered = own_among_most ? place.peer == newcomer : PlacesOf(places, place.peer) == most;
    if (offered && (chosen < 0 || GoesBefore(place, places[chosen]))) chosen = k;
  }
  return chosen;
}

}  // namespace velmora
