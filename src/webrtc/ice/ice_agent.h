// ICE for one connection with libnice: full ICE in the controlled role, one stream with one
// component (BUNDLE and rtcp-mux), UDP only, libnice's own UPnP off. libnice's consent freshness is
// off: it gives up 10 s after the last answered check, and with checks 4-6 s apart and never
// resent, one check lost in a break of a second or two ends the connection for good. The peer
// connection judges consent itself from what the peer sends (see peer_connection.cpp).
// Server-reflexive candidates come from ServerReflexiveDiscovery rather than libnice's own STUN
// discovery; gathering is done when both have finished.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nice/agent.h>

#include "error.h"
#include "webrtc/ice/datagram_transport.h"
#include "webrtc/ice/port_range.h"
#include "webrtc/ice/server_reflexive_discovery.h"
#include "webrtc/ice/verified_peer_addresses.h"

namespace vt::webrtc {

class IceAgent {
 public:
  struct Callbacks {
    std::function<void(NiceComponentState)> on_state;
    std::function<void()> on_gathering_done;
    std::function<void(std::span<const std::uint8_t>)> on_datagram;
  };

  // Callbacks run on `context`'s thread. The agent must be destroyed on that thread too.
  static Result<std::unique_ptr<IceAgent>> create(GMainContext* context, Callbacks callbacks);
  ~IceAgent();
  IceAgent(const IceAgent&) = delete;
  IceAgent& operator=(const IceAgent&) = delete;

  // Remote ICE credentials and candidates ("candidate:..." values). Candidates that cannot be
  // used here (mDNS names, TCP) are skipped; the peer's checks then reveal its address.
  Status set_remote(const std::string& ufrag, const std::string& pwd, const std::vector<std::string>& candidates);
  // Starts gathering without waiting for anything. With a STUN server's address, each IPv4 host
  // candidate learns its server-reflexive address from it, within
  // ServerReflexiveDiscovery::kGiveUpAfterMs.
  Status gather(const std::optional<PortRange>& ports, const std::optional<ServerReflexiveDiscovery::Endpoint>& server);

  struct Credentials {
    std::string ufrag;
    std::string pwd;
  };
  Credentials local_credentials() const;
  struct LocalCandidate {
    std::string line;  // "candidate:..."
    bool host = false;
    std::string address;
    std::uint16_t port = 0;
  };
  std::vector<LocalCandidate> local_candidates() const;

  // Sends one datagram on the selected pair. Thread-safe; drops silently without a pair.
  void send(std::span<const std::uint8_t> datagram);
  // Sends one datagram on the selected pair and, from the same socket, to the peer's other
  // verified addresses: for the last word of a connection whose peer may have moved while the
  // selected pair stayed. On the loop thread.
  void send_to_verified_addresses(std::span<const std::uint8_t> datagram);
  // Where the peer answered our check: the selected pair's address, if any (see
  // VerifiedPeerAddresses). On the loop thread.
  std::optional<PeerAddress> answering_address() const { return verified_.selected(); }
  // A descriptor of its own for the selected pair's UDP socket, which stays open through it after
  // the agent has gone; -1 without one (no pair selected, or relayed). On the loop thread.
  int duplicate_selected_socket() const;
  // The selected pair's own UDP socket and peer address, for sending batches past the agent;
  // nothing without a usable pair (none selected, relayed, or ICE not connected).
  // On the loop thread; the socket stays valid while the agent lives.
  std::optional<UdpPath> selected_udp_path() const;

 private:
  static constexpr guint kComponent = 1;  // the one component: RTP and RTCP muxed
  IceAgent() = default;
  static void on_gathering_done_signal(NiceAgent*, guint, gpointer self);
  static void on_state_signal(NiceAgent*, guint, guint, guint state, gpointer self);
  static void on_receive(NiceAgent*, guint, guint, guint length, gchar* data, gpointer self);
  static void on_selected_pair_signal(NiceAgent*, guint, guint, NiceCandidate*, NiceCandidate* remote, gpointer self);
  static void on_remote_candidate_signal(NiceAgent*, NiceCandidate* remote, gpointer self);
  void discover_server_reflexive(const ServerReflexiveDiscovery::Endpoint& server);
  void share_host_ports(bool shared);
  void on_server_reflexive(const std::vector<ServerReflexiveDiscovery::Learned>& learned);
  void report_gathering_done_when_complete();

  NiceAgent* agent_ = nullptr;
  guint stream_ = 0;
  GMainContext* context_ = nullptr;
  Callbacks callbacks_;
  std::unique_ptr<ServerReflexiveDiscovery> reflexive_discovery_;
  std::vector<LocalCandidate> reflexive_candidates_;
  VerifiedPeerAddresses verified_;
  bool libnice_gathering_done_ = false;
  bool reflexive_pending_ = false;
  bool gathering_done_reported_ = false;
};

}  // namespace vt::webrtc
