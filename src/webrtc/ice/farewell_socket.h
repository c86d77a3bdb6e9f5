// What is left of an ended connection once the connection itself has gone: the UDP socket its
// stream went out of, and the last record it sent. While the FarewellSchedule runs, each datagram
// that arrives there from the peer's answering address (the one that answered our checks) sends the
// record again, from the same socket, to that address alone: a datagram from anywhere else, a
// check's claimed source included, proves nothing about who would receive it. Then the socket
// closes, and its port is free again. Only FarewellPlaces::kMostAtOnce exist at once in the
// process, so a flood of ended connections holds a bounded number of sockets and ports and little
// memory; a new one takes the place of the one that ended first.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <glib.h>

#include "webrtc/ice/farewell_places.h"
#include "webrtc/ice/farewell_schedule.h"
#include "webrtc/ice/verified_peer_addresses.h"
#include "webrtc/loop/glib_loop.h"

namespace vt::webrtc {

class FarewellSocket {
 public:
  static constexpr std::size_t kMostAtOnce = FarewellPlaces::kMostAtOnce;

  // Takes `fd` (closing it at once when it gives way itself) and serves it on `loop`'s thread until
  // `schedule` is over or a newer farewell takes its place; keeps the loop running until then. On
  // the loop thread.
  static void start(std::shared_ptr<GlibLoop> loop, int fd, const PeerAddress& peer,
                    std::vector<std::uint8_t> record, FarewellSchedule schedule);
  // How many sockets are open now.
  static std::size_t running() { return running_.load(); }

  ~FarewellSocket();
  FarewellSocket(const FarewellSocket&) = delete;
  FarewellSocket& operator=(const FarewellSocket&) = delete;

 private:
  FarewellSocket(std::shared_ptr<GlibLoop> loop, int fd, const PeerAddress& peer, std::vector<std::uint8_t> record,
                 FarewellSchedule schedule);
  // Ends it from any thread, on its own loop's thread. Called with the places' lock held.
  void give_way();
  // Reads what has arrived; false once the schedule is over.
  bool on_readable_or_due();

  static std::atomic<std::size_t> running_;
  std::shared_ptr<GlibLoop> loop_;
  int fd_;
  PeerAddress peer_;
  std::vector<std::uint8_t> record_;
  FarewellSchedule schedule_;
  FarewellPlaces::Id place_ = 0;
  // Owns this object through its callback; the loop's context holds it while it is attached.
  GSource* source_ = nullptr;
};

}  // namespace vt::webrtc
