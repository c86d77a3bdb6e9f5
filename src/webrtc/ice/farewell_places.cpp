#include "webrtc/ice/farewell_places.h"

#include <algorithm>

namespace vt::webrtc {

FarewellPlaces::Taken FarewellPlaces::take(Clock::time_point ended_at) {
  const Id id = next_id_++;
  places_.push_back({id, ended_at});
  if (places_.size() <= kMostAtOnce) return {id, std::nullopt};
  // Of equal ends the one that came first gives way, so the newcomer stays.
  const auto oldest = std::min_element(places_.begin(), places_.end(),
                                       [](const Place& a, const Place& b) { return a.ended_at < b.ended_at; });
  const Id gives_way = oldest->id;
  places_.erase(oldest);
  return {id, gives_way};
}

void FarewellPlaces::leave(Id id) {
  std::erase_if(places_, [id](const Place& place) { return place.id == id; });
}

}  // namespace vt::webrtc
