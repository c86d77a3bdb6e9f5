// Headless Chromium as a WebRTC viewer (tests/js/webrtc_viewer.mjs via playwright-core), optionally
// inside a network namespace. It makes a recvonly video offer with every candidate, applies the
// answer it is given and reports getStats() of its inbound video.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

namespace vt::test {

class ChromiumViewer {
 public:
  struct Options {
    std::string netns;      // run inside this namespace (empty: the test's own)
    bool loopback = false;  // a loopback-only namespace: fake camera so Chromium gathers candidates
    std::string stun_server;  // "host:port" of a STUN server for the browser (empty: none)
    int connections = 1;      // connections in the one page, as that many viewers would make
  };
  // Starts the viewer. Throws std::runtime_error when node cannot be started.
  explicit ChromiumViewer(const Options& options);
  ~ChromiumViewer();
  ChromiumViewer(const ChromiumViewer&) = delete;
  ChromiumViewer& operator=(const ChromiumViewer&) = delete;

  // The next connection's offer SDP once gathering is complete (the connections' in order). Throws
  // on time-out or a viewer error.
  std::string wait_offer(std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // Applies the answer to connection `index`; returns an empty text or the browser's error message.
  std::string apply_answer(const std::string& sdp, int index = 0);
  // Of the first connection: {"framesDecoded","frameWidth","frameHeight","packetsReceived","pliCount",
  //  "firCount","nackCount","codec","connectionState","transportState" (its DTLS transport's),
  //  "states"} and the pair in use: "localPort" (the browser's
  //  own port), "remoteType", "remoteAddress", "remotePort" (the host's candidate).
  nlohmann::json stats();
  // Closes the browser's peer connection (the page stays until the viewer ends).
  void close_connection();

 private:
  void send(const nlohmann::json& message);
  nlohmann::json wait_event(const std::string& name, std::chrono::milliseconds timeout);
  nlohmann::json read_line(std::chrono::steady_clock::time_point deadline);

  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  std::string buffer_;
};

}  // namespace vt::test
