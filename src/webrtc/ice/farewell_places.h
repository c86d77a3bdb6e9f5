// Which ended connections may go on telling their peers. A farewell holds a socket and the port it
// is bound to, so only a few run at once. Peers that keep sending must not keep those places from
// a viewer ended after them, which is the case the farewell exists for: when all are taken, the
// farewell whose connection ended first (it has had the longest to get through) gives way to the
// newer one. A newcomer that ended before all of them gives way itself.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace vt::webrtc {

class FarewellPlaces {
 public:
  using Clock = std::chrono::steady_clock;
  using Id = std::uint64_t;
  static constexpr std::size_t kMostAtOnce = 16;

  struct Taken {
    Id id;                      // the newcomer's, for leave()
    std::optional<Id> gives_way;  // the farewell that must end now: the newcomer's own id when refused
  };
  // A place for a farewell whose connection ended at `ended_at`.
  Taken take(Clock::time_point ended_at);
  // The farewell has ended (or gave way); unknown ids are ignored.
  void leave(Id id);
  std::size_t taken() const { return places_.size(); }

 private:
  struct Place {
    Id id;
    Clock::time_point ended_at;
  };
  std::vector<Place> places_;  // in the order taken
  Id next_id_ = 1;
};

}  // namespace vt::webrtc
