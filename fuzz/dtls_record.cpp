// Datagrams from a viewer's 5-tuple that reach the DTLS session, before and after the handshake
// (the record check alone has a target of its own, dtls_record_check).
// The first byte picks the phase; the rest is a list of datagrams, each behind a 2-byte length.
// After the handshake the session talks to an in-process OpenSSL server over memory, so no network
// is involved; what the fuzzer sends is what a spoofing third party could send.
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <deque>
#include <memory>
#include <vector>

#include "fuzz_input.h"
#include "webrtc/dtls/certificate.h"
#include "webrtc/dtls/dtls_session.h"

namespace {

using vt::webrtc::Certificate;
using vt::webrtc::DtlsSession;

using Datagram = std::vector<std::uint8_t>;

const Certificate& certificate(int which) {
  static const Certificate client = *Certificate::generate();
  static const Certificate server = *Certificate::generate();
  return which == 0 ? client : server;
}

// The viewer's side of the handshake: a plain OpenSSL DTLS server that offers DTLS-SRTP.
class Server {
 public:
  Server() {
    ctx_.reset(SSL_CTX_new(DTLS_server_method()));
    SSL_CTX_use_certificate(ctx_.get(), certificate(1).x509());
    SSL_CTX_use_PrivateKey(ctx_.get(), certificate(1).key());
    SSL_CTX_set_tlsext_use_srtp(ctx_.get(), "SRTP_AEAD_AES_128_GCM:SRTP_AES128_CM_SHA1_80");
    ssl_.reset(SSL_new(ctx_.get()));
    in_ = BIO_new(BIO_s_mem());
    out_ = BIO_new(BIO_s_mem());
    BIO_set_mem_eof_return(in_, -1);
    SSL_set_bio(ssl_.get(), in_, out_);
    SSL_set_mtu(ssl_.get(), 1200);
    SSL_set_accept_state(ssl_.get());
  }
  // Takes one datagram of the client and returns what the server sends back.
  Datagram exchange(const Datagram& datagram) {
    BIO_write(in_, datagram.data(), static_cast<int>(datagram.size()));
    SSL_do_handshake(ssl_.get());
    ERR_clear_error();
    Datagram reply(static_cast<std::size_t>(BIO_ctrl_pending(out_)));
    if (!reply.empty()) BIO_read(out_, reply.data(), static_cast<int>(reply.size()));
    return reply;
  }

 private:
  struct CtxFree {
    void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
  };
  struct SslFree {
    void operator()(SSL* p) const { SSL_free(p); }
  };
  std::unique_ptr<SSL_CTX, CtxFree> ctx_;
  std::unique_ptr<SSL, SslFree> ssl_;
  BIO* in_ = nullptr;
  BIO* out_ = nullptr;
};

// Runs the handshake to its end; false when it does not complete.
bool handshake(DtlsSession& session, Server& server, std::deque<Datagram>& sent) {
  DtlsSession::Event event = session.start();
  for (int round = 0; round < 16 && event == DtlsSession::Event::None; ++round) {
    if (sent.empty()) return false;
    Datagram reply;
    while (!sent.empty()) {
      Datagram part = server.exchange(sent.front());
      sent.pop_front();
      reply.insert(reply.end(), part.begin(), part.end());
    }
    if (!reply.empty()) event = session.on_datagram(reply);
  }
  return event == DtlsSession::Event::Connected;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vt::fuzz::FuzzInput input(data, size);
  const bool after_handshake = input.byte() & 1;

  std::deque<Datagram> sent;
  auto session = DtlsSession::create_client(
      certificate(0), {"sha-256", certificate(1).sha256_fingerprint()},
      [&sent](std::span<const std::uint8_t> datagram) { sent.emplace_back(datagram.begin(), datagram.end()); });
  vt::fuzz::require(session.has_value());
  DtlsSession& dtls = **session;
  if (after_handshake) {
    Server server;
    vt::fuzz::require(handshake(dtls, server, sent));
  } else {
    (void)dtls.start();
  }

  while (!input.empty()) {
    const std::size_t length = (std::size_t{input.byte()} << 8) | input.byte();
    const auto datagram = input.take(length);
    const DtlsSession::Event event = dtls.on_datagram(datagram);
    // Nothing that does not authenticate may end a connected association, and nothing here can
    // authenticate: the fuzzer does not know the keys of this handshake.
    if (after_handshake) vt::fuzz::require(event == DtlsSession::Event::None);
    if (event != DtlsSession::Event::None) break;
    (void)dtls.timeout();
  }
  (void)dtls.on_timer();
  dtls.shutdown();
  ERR_clear_error();
  return 0;
}
