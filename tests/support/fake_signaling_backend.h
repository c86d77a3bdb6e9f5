// A WebSocket signaling backend for tests, listening on 127.0.0.1 at a free port. Each accepted
// connection runs the current script on a thread of its own with a small blocking API, so that a
// test can say exactly what the backend does, in order (send room_created, drop, reject...).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vt::test {

class BackendPeer {
 public:
  virtual ~BackendPeer() = default;
  virtual void send_text(const std::string& text) = 0;
  virtual void send_binary(const std::string& bytes) = 0;
  virtual void send_ping() = 0;
  // A close handshake.
  virtual void close() = 0;
  // Ends the TCP connection without a close message.
  virtual void drop() = 0;
  // The next text message from the host, or nullopt on time-out or when the connection ended.
  virtual std::optional<std::string> read_text(std::chrono::milliseconds limit) = 0;
  // Waits until the host ends the connection (or the limit passes); true if it ended.
  virtual bool wait_closed(std::chrono::milliseconds limit) = 0;
  // The request target of the upgrade ("/v1/host-signal?...").
  virtual const std::string& target() const = 0;
};

struct TlsIdentity {
  std::string certificate_pem_path;
  std::string private_key_pem_path;
};

class FakeSignalingBackend {
 public:
  using Script = std::function<void(BackendPeer&)>;

  // Plain ws, or wss with the given certificate.
  explicit FakeSignalingBackend(std::optional<TlsIdentity> tls = std::nullopt);
  ~FakeSignalingBackend();
  FakeSignalingBackend(const FakeSignalingBackend&) = delete;
  FakeSignalingBackend& operator=(const FakeSignalingBackend&) = delete;

  std::uint16_t port() const { return port_; }
  // "ws://127.0.0.1:{port}" (or wss).
  std::string base_url() const;
  // The script for the connections accepted from now on (the default sends nothing).
  void set_script(Script script);
  // The connections accepted from now on are refused: their upgrade request is answered with this
  // HTTP status (a plain response with a short body) and the connection is closed.
  void refuse_upgrades(unsigned status);
  // Upgrade targets of the connections accepted so far, in order.
  std::vector<std::string> targets() const;
  // Waits until at least `count` connections were accepted; false on time-out.
  bool wait_for_connections(std::size_t count, std::chrono::milliseconds limit) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
  bool tls_ = false;
};

// A self-signed certificate for 127.0.0.1 and "localhost", made with the openssl tool in `dir`.
TlsIdentity make_self_signed_identity(const std::string& dir);

}  // namespace vt::test
