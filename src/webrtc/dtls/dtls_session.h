// The DTLS client of a connection (RFC 5763/5764): OpenSSL over a datagram BIO of our own that
// sends through the ICE component. It verifies the peer's certificate against the fingerprint of
// the offer and exports the SRTP keys for the profile the handshake selected.
//
// During the handshake, plaintext records that cannot belong to it at its current stage (alerts,
// application data, messages a server never sends, malformed fragments) are dropped before OpenSSL
// sees them: they cannot prove that the peer sent them, so the handshake's retransmissions and its
// time-out decide instead. Those that pass are numbered by us, so that a forged one cannot move
// OpenSSL's replay window past the genuine ones.
// Once connected, the association ends only on the peer's authenticated close_notify: records
// that do not pass the record check never reach OpenSSL, a failure OpenSSL still reports on a
// later record is ignored (the SRTP keys stay valid), and OpenSSL's own alerts are not sent.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <openssl/ssl.h>

#include "error.h"
#include "webrtc/dtls/certificate.h"
#include "webrtc/dtls/dtls_record_check.h"
#include "webrtc/dtls/handshake_abort.h"
#include "webrtc/dtls/plaintext_record_numbering.h"
#include "webrtc/dtls/srtp_profile.h"

namespace vt::webrtc {

struct Fingerprint {
  std::string algorithm;  // "sha-256"
  std::string value;      // "AA:BB:..."
};

struct SrtpKeys {
  SrtpProfile profile = SrtpProfile::Aes128CmHmacSha1_80;
  std::vector<std::uint8_t> local;   // our master key || salt (we send with it)
  std::vector<std::uint8_t> remote;  // the peer's master key || salt
};

class DtlsSession {
 public:
  using SendDatagram = std::function<void(std::span<const std::uint8_t>)>;
  enum class Event { None, Connected, Failed, Closed };

  // Not thread-safe: every call, and every send, happens on the connection's loop thread.
  static Result<std::unique_ptr<DtlsSession>> create_client(const Certificate& certificate,
                                                            Fingerprint expected_peer,
                                                            SendDatagram send);
  ~DtlsSession();
  DtlsSession(const DtlsSession&) = delete;
  DtlsSession& operator=(const DtlsSession&) = delete;

  // Sends the ClientHello.
  Event start();
  // One received DTLS datagram; its records that cannot be authenticated are dropped silently.
  Event on_datagram(std::span<const std::uint8_t> datagram);
  // Retransmits a lost flight when its timer has run out.
  Event on_timer();
  // Time until on_timer() is due, while a flight awaits an answer.
  std::optional<std::chrono::milliseconds> timeout();
  // Ends the session towards the peer: close_notify once connected; during the handshake, once
  // something was sent, a plaintext close_notify (see HandshakeAbort). Nothing after that.
  void shutdown();

  // Valid after Connected.
  const SrtpKeys& keys() const { return keys_; }
  // Why the session failed (after Failed); never contains key material.
  const std::string& failure() const { return failure_; }

 private:
  DtlsSession() = default;
  Event drive_handshake();
  Event fail_with(std::string reason);
  Event finish_handshake();
  Event read_after_handshake();
  DtlsHandshakeStage handshake_stage() const;
  DtlsRecordRules record_rules() const;
  static int bio_write(BIO* bio, const char* data, int length);

  struct SslCtxFree {
    void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
  };
  struct SslFree {
    void operator()(SSL* p) const { SSL_free(p); }
  };
  std::unique_ptr<SSL_CTX, SslCtxFree> ctx_;
  std::unique_ptr<SSL, SslFree> ssl_;  // owns both BIOs
  BIO* read_bio_ = nullptr;
  Fingerprint expected_;
  SendDatagram send_;
  PlaintextRecordNumbering plaintext_numbering_;
  HandshakeAbort handshake_abort_;
  SrtpKeys keys_;
  std::string failure_;
  bool connected_ = false;
  bool finished_ = false;
  bool closing_ = false;  // our close_notify is the one thing sent after the handshake
};

}  // namespace vt::webrtc
