// The DTLS client against an OpenSSL DTLS server in memory (standing in for the browser's side):
// plaintext alerts and other records that cannot belong to the handshake are ignored; after it,
// records that do not authenticate are dropped without a word to the peer, a failure OpenSSL
// reports on a later record keeps the keys, and the peer's close_notify ends it.
#include "webrtc/dtls/dtls_session.h"

#include <gtest/gtest.h>

#include <openssl/err.h>

#include "forged_dtls_records.h"

namespace vt::webrtc {
namespace {

using test::Bytes;
using Event = DtlsSession::Event;

int accept_any(int, X509_STORE_CTX*) { return 1; }

// The server's side: fed one client datagram at a time; what it writes is collected.
class MemoryDtlsServer {
 public:
  MemoryDtlsServer() : certificate_(*Certificate::generate()) {
    ctx_ = SSL_CTX_new(DTLS_server_method());
    SSL_CTX_use_certificate(ctx_, certificate_.x509());
    SSL_CTX_use_PrivateKey(ctx_, certificate_.key());
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, accept_any);
    SSL_CTX_set_tlsext_use_srtp(ctx_, "SRTP_AES128_CM_SHA1_80");
    ssl_ = SSL_new(ctx_);
    in_ = BIO_new(BIO_s_mem());
    out_ = BIO_new(BIO_s_mem());
    BIO_set_mem_eof_return(in_, -1);
    SSL_set_bio(ssl_, in_, out_);
    SSL_set_options(ssl_, SSL_OP_NO_QUERY_MTU);
    DTLS_set_link_mtu(ssl_, 1200);
    SSL_set_accept_state(ssl_);
  }
  ~MemoryDtlsServer() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
  }
  Fingerprint fingerprint() const { return {"sha-256", certificate_.sha256_fingerprint()}; }

  // One datagram from the client; returns everything the server wrote in answer.
  Bytes receive(const Bytes& datagram) {
    BIO_write(in_, datagram.data(), static_cast<int>(datagram.size()));
    if (!SSL_is_init_finished(ssl_)) {
      SSL_do_handshake(ssl_);
    } else {
      std::uint8_t buffer[1500];
      while (SSL_read(ssl_, buffer, sizeof buffer) > 0) {
      }
    }
    ERR_clear_error();
    return take_output();
  }
  Bytes close_notify() {
    SSL_shutdown(ssl_);
    return take_output();
  }
  bool heard_close_notify() const { return (SSL_get_shutdown(ssl_) & SSL_RECEIVED_SHUTDOWN) != 0; }

 private:
  Bytes take_output() {
    Bytes out(static_cast<std::size_t>(BIO_ctrl_pending(out_)));
    if (!out.empty()) BIO_read(out_, out.data(), static_cast<int>(out.size()));
    return out;
  }
  Certificate certificate_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  BIO* in_ = nullptr;
  BIO* out_ = nullptr;
};

struct Connected {
  MemoryDtlsServer server;
  std::vector<Bytes> to_server;
  std::unique_ptr<DtlsSession> client;

  // `ahead_of_each_flight`: a forged datagram the client gets before each of the server's flights.
  explicit Connected(const std::optional<Bytes>& ahead_of_each_flight = std::nullopt) {
    auto certificate = Certificate::generate();
    auto session = DtlsSession::create_client(*certificate, server.fingerprint(), [this](auto datagram) {
      to_server.emplace_back(datagram.begin(), datagram.end());
    });
    client = std::move(*session);
    Event event = client->start();
    for (int round = 0; round < 10 && event != Event::Connected; ++round) {
      if (ahead_of_each_flight && client->on_datagram(*ahead_of_each_flight) == Event::Failed) break;
      Bytes answer;
      for (const auto& datagram : std::exchange(to_server, {})) {
        const Bytes part = server.receive(datagram);
        answer.insert(answer.end(), part.begin(), part.end());
      }
      if (!answer.empty()) event = client->on_datagram(answer);
    }
    if (event != Event::Connected) throw std::runtime_error("no handshake: " + client->failure());
    // The client's last flight, for the server to finish too.
    for (const auto& datagram : std::exchange(to_server, {})) server.receive(datagram);
  }
};

TEST(DtlsSession, ForgedRecordsAfterTheHandshakeAreDroppedWithoutAWordToThePeer) {
  Connected c;
  const SrtpKeys keys = c.client->keys();
  for (const auto& forged : test::forged_datagrams()) {
    EXPECT_EQ(c.client->on_datagram(forged.datagram), Event::None) << forged.what << ": " << c.client->failure();
  }
  EXPECT_TRUE(c.to_server.empty()) << "the client answered a forged record";
  EXPECT_EQ(c.client->keys().local, keys.local);
  EXPECT_EQ(c.client->keys().remote, keys.remote);
  // The session still reads authenticated records: the peer's close_notify ends it.
  EXPECT_EQ(c.client->on_datagram(c.server.close_notify()), Event::Closed);
}

// Before the handshake is done nothing authenticates an alert: a forged fatal one from the peer's
// address is dropped and the handshake goes on.
TEST(DtlsSession, PlaintextAlertsDuringTheHandshakeDoNotEndIt) {
  for (const std::uint16_t version : {0xfefd, 0xfeff}) {
    SCOPED_TRACE(version);
    std::unique_ptr<Connected> c;
    ASSERT_NO_THROW(c = std::make_unique<Connected>(test::dtls_record(21, version, 0, {2, 40})));
    EXPECT_EQ(c->client->on_datagram(c->server.close_notify()), Event::Closed);
  }
}

// Plaintext records that cannot belong to the handshake at its stage, forged ahead of each of the
// server's flights: dropped before OpenSSL, which would end the handshake on some and, on others,
// move its replay window past every genuine record to come.
TEST(DtlsSession, PlaintextRecordsThatCannotBelongToTheHandshakeDoNotEndIt) {
  for (const auto& forged : test::forged_handshake_datagrams()) {
    SCOPED_TRACE(forged.what);
    std::unique_ptr<Connected> c;
    EXPECT_NO_THROW(c = std::make_unique<Connected>(forged.datagram));
    if (c) {
      EXPECT_EQ(c->client->on_datagram(c->server.close_notify()), Event::Closed);
    }
  }
}

TEST(DtlsSession, AFailureOpenSslReportsOnALaterRecordKeepsTheKeys) {
  Connected c;
  const SrtpKeys keys = c.client->keys();
  // The server falls for the short epoch-1 alert itself and sends an authenticated fatal alert.
  const Bytes fatal = c.server.receive(test::dtls_record(21, 0xfefd, 1, {2, 40}));
  ASSERT_FALSE(fatal.empty());
  EXPECT_EQ(c.client->on_datagram(fatal), Event::None) << c.client->failure();
  EXPECT_TRUE(c.to_server.empty());
  EXPECT_EQ(c.client->keys().local, keys.local);
  EXPECT_EQ(c.client->keys().remote, keys.remote);
}

// OpenSSL sends nothing when a handshake under way is ended (SSL_shutdown refuses to): the session
// sends a plaintext close_notify of its own, numbered after its last record, which the peer takes.
TEST(DtlsSession, AHandshakeEndedBeforeItFinishedTellsThePeer) {
  MemoryDtlsServer server;
  std::vector<Bytes> to_server;
  auto session = DtlsSession::create_client(*Certificate::generate(), server.fingerprint(), [&](auto datagram) {
    to_server.emplace_back(datagram.begin(), datagram.end());
  });
  ASSERT_TRUE(session);
  auto& client = *session;
  ASSERT_EQ(client->start(), Event::None);
  ASSERT_EQ(to_server.size(), 1u);
  EXPECT_FALSE(server.receive(to_server.front()).empty()) << "the server did not answer the ClientHello";
  const Bytes client_hello = std::exchange(to_server, {}).front();

  client->shutdown();
  ASSERT_EQ(to_server.size(), 1u) << "no alert left";
  const Bytes& alert = to_server.front();
  ASSERT_EQ(alert.size(), 15u);
  EXPECT_EQ(alert[0], 21);
  EXPECT_EQ(Bytes(alert.begin() + 1, alert.begin() + 5), Bytes(client_hello.begin() + 1, client_hello.begin() + 5))
      << "version and epoch as the ClientHello's";
  EXPECT_EQ(Bytes(alert.begin() + 5, alert.begin() + 11), (Bytes{0, 0, 0, 0, 0, 1})) << "numbered after it";
  EXPECT_EQ(Bytes(alert.begin() + 13, alert.end()), (Bytes{1, 0})) << "a warning-level close_notify";
  server.receive(alert);
  EXPECT_TRUE(server.heard_close_notify());

  client->shutdown();  // once only
  EXPECT_EQ(to_server.size(), 1u);
}

TEST(DtlsSession, OurCloseNotifyStillLeaves) {
  Connected c;
  c.client->shutdown();
  ASSERT_EQ(c.to_server.size(), 1u);
  EXPECT_EQ(c.to_server[0][0], 21);  // an alert record
}

}  // namespace
}  // namespace vt::webrtc
