// What is left of an ended connection once the connection itself has gone: the UDP socket its
// stream went out of, and the last record it sent. While the FarewellSchedule runs, each datagram
// that arrives there from one of the peer's verified addresses sends the record again, from the
// same socket, to those addresses; then the socket closes. Only a few exist at once, so a flood of
// ended connections holds a bounded number of sockets and ports and little memory.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "webrtc/ice/farewell_schedule.h"
#include "webrtc/ice/verified_peer_addresses.h"
#include "webrtc/loop/glib_loop.h"

namespace vt::webrtc {

class FarewellSocket {
 public:
  static constexpr std::size_t kMostAtOnce = 16;

  // Takes `fd` (closing it at once when kMostAtOnce are still running) and serves it on `loop`'s
  // thread until `schedule` is over; keeps the loop running until then. On the loop thread.
  static void start(std::shared_ptr<GlibLoop> loop, int fd, std::vector<PeerAddress> peer,
                    std::vector<std::uint8_t> record, FarewellSchedule schedule);
  // How many are running now.
  static std::size_t running() { return running_.load(); }

  ~FarewellSocket();
  FarewellSocket(const FarewellSocket&) = delete;
  FarewellSocket& operator=(const FarewellSocket&) = delete;

 private:
  FarewellSocket(std::shared_ptr<GlibLoop> loop, int fd, std::vector<PeerAddress> peer,
                 std::vector<std::uint8_t> record, FarewellSchedule schedule);
  // Reads what has arrived; false once the schedule is over.
  bool on_readable_or_due();
  bool from_peer(const PeerAddress& source) const;
  void send_record();

  static std::atomic<std::size_t> running_;
  std::shared_ptr<GlibLoop> loop_;
  int fd_;
  std::vector<PeerAddress> peer_;
  std::vector<std::uint8_t> record_;
  FarewellSchedule schedule_;
};

}  // namespace vt::webrtc
