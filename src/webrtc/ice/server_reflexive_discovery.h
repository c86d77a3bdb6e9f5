// Learns the server-reflexive address of each host candidate from a STUN server (RFC 5389), sent
// from the candidate's own address and port. libnice 0.1.21 cannot: its discovery speaks the
// RFC 3489 form (no magic cookie) that current servers ignore, and the answer then waits out its
// retransmissions.
//
// Each transaction has a socket of its own on the candidate's address and port (SO_REUSEADDR on
// both sockets), connected to the server: the kernel hands the server's answers to this socket,
// the best match, and everything else to libnice's; on the wire, and to a NAT, it is the same
// source address and port.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <glib.h>

#include "webrtc/ice/stun_binding.h"

namespace vt::webrtc {

class ServerReflexiveDiscovery {
 public:
  struct Endpoint {
    std::string ip;  // dotted IPv4
    std::uint16_t port = 0;
  };
  struct Learned {
    Endpoint base;               // the host candidate
    StunMappedAddress reflexive;  // what the server saw
  };
  using Done = std::function<void(std::vector<Learned>)>;

  // Requests are sent at once and again after 100, 300 and 700 ms; a transaction gives up after
  // 1 s or when the server is unreachable.
  static constexpr int kGiveUpAfterMs = 1000;

  // Starts one transaction per base. `done` runs once, on `context`'s thread, when each has an
  // answer or has given up; never from within start(). Destroy on that thread; destroying it
  // earlier drops `done`.
  static std::unique_ptr<ServerReflexiveDiscovery> start(GMainContext* context, const Endpoint& server,
                                                         const std::vector<Endpoint>& bases, Done done);
  ~ServerReflexiveDiscovery();
  ServerReflexiveDiscovery(const ServerReflexiveDiscovery&) = delete;
  ServerReflexiveDiscovery& operator=(const ServerReflexiveDiscovery&) = delete;

 private:
  struct Transaction;
  ServerReflexiveDiscovery() = default;
  static gboolean on_readable(gint fd, GIOCondition condition, gpointer transaction);
  static gboolean on_timer(gpointer self);
  void send_outstanding();
  void end(Transaction& transaction);
  bool outstanding() const;
  void finish_if_complete();
  void schedule(int delay_ms);
  void cancel_timer();

  GMainContext* context_ = nullptr;
  std::vector<std::unique_ptr<Transaction>> transactions_;
  std::vector<Learned> learned_;
  GSource* timer_ = nullptr;
  std::size_t sends_ = 0;
  bool finished_ = false;
  Done done_;
};

}  // namespace vt::webrtc
