#include "webrtc/dtls/dtls_session.h"

#include <strings.h>

#include <algorithm>
#include <string_view>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/srtp.h>

namespace vt::webrtc {
namespace {

constexpr long kDatagramMtu = 1200;

std::string openssl_error_text() {
  unsigned long code = ERR_get_error();
  if (code == 0) return "no further detail";
  char buffer[256];
  ERR_error_string_n(code, buffer, sizeof buffer);
  ERR_clear_error();
  return buffer;
}

long bio_ctrl(BIO*, int cmd, long, void*) {
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_DGRAM_QUERY_MTU:
    case BIO_CTRL_DGRAM_GET_FALLBACK_MTU:
      return kDatagramMtu;
    case BIO_CTRL_WPENDING:
    case BIO_CTRL_PENDING:
      return 0;
    default:
      return 0;
  }
}

int bio_create(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

// Self-signed peers are the norm here: trust comes from the fingerprint checked after the
// handshake, not from a chain.
int accept_any_certificate(int, X509_STORE_CTX*) { return 1; }

// Every suite DTLS 1.2 can agree on here carries at least a 16-byte tag or MAC.
constexpr std::size_t kSmallestProtectedBody = 16;

// The shortest body a protected record can have under `cipher`: explicit nonce and tag for AEAD
// suites, explicit IV and MAC for the others (a lower bound there: padding comes on top).
std::size_t min_protected_body(const SSL_CIPHER* cipher) {
  if (!cipher) return kSmallestProtectedBody;
  const int cipher_nid = SSL_CIPHER_get_cipher_nid(cipher);
  if (SSL_CIPHER_is_aead(cipher)) {
    if (cipher_nid == NID_chacha20_poly1305) return 16;  // implicit nonce, 16-byte tag
    const std::string_view name = SSL_CIPHER_get_name(cipher);
    if (name.find("CCM8") != std::string_view::npos) return 8 + 8;
    return 8 + 16;  // GCM and CCM: 8-byte explicit nonce, 16-byte tag
  }
  const EVP_CIPHER* evp = EVP_get_cipherbynid(cipher_nid);
  const EVP_MD* digest = EVP_get_digestbynid(SSL_CIPHER_get_digest_nid(cipher));
  const int iv = evp ? EVP_CIPHER_get_iv_length(evp) : 0;
  const int mac = digest ? EVP_MD_get_size(digest) : 0;
  return std::max<std::size_t>(kSmallestProtectedBody, static_cast<std::size_t>(std::max(iv, 0) + std::max(mac, 0)));
}

}  // namespace

int DtlsSession::bio_write(BIO* bio, const char* data, int length) {
  auto* self = static_cast<DtlsSession*>(BIO_get_data(bio));
  if (length <= 0 || !self) return 0;
  // After the handshake OpenSSL writes only alerts. A fatal one would be about a record we could
  // not authenticate and would end the peer's side too, so only our close_notify leaves.
  if (self->connected_ && !self->closing_) return length;
  if (!self->connected_) {
    self->handshake_abort_.note_sent({reinterpret_cast<const std::uint8_t*>(data), static_cast<std::size_t>(length)});
  }
  self->send_({reinterpret_cast<const std::uint8_t*>(data), static_cast<std::size_t>(length)});
  return length;
}

Result<std::unique_ptr<DtlsSession>> DtlsSession::create_client(const Certificate& certificate,
                                                                 Fingerprint expected_peer,
                                                                 SendDatagram send) {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "ice datagram");
    BIO_meth_set_write(m, &DtlsSession::bio_write);
    BIO_meth_set_ctrl(m, bio_ctrl);
    BIO_meth_set_create(m, bio_create);
    return m;
  }();

  std::unique_ptr<DtlsSession> s(new DtlsSession());
  s->expected_ = std::move(expected_peer);
  s->send_ = std::move(send);
  s->ctx_.reset(SSL_CTX_new(DTLS_client_method()));
  SSL_CTX* ctx = s->ctx_.get();
  if (!ctx) return fail(fmt::format("SSL_CTX_new failed: {}", openssl_error_text()));
  SSL_CTX_set_min_proto_version(ctx, DTLS1_2_VERSION);
  if (SSL_CTX_use_certificate(ctx, certificate.x509()) != 1 || SSL_CTX_use_PrivateKey(ctx, certificate.key()) != 1) {
    return fail(fmt::format("cannot load the DTLS certificate: {}", openssl_error_text()));
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, accept_any_certificate);
  // Returns 0 on success, unlike most of OpenSSL.
  if (SSL_CTX_set_tlsext_use_srtp(ctx, "SRTP_AEAD_AES_128_GCM:SRTP_AES128_CM_SHA1_80") != 0) {
    return fail(fmt::format("cannot offer the SRTP profiles: {}", openssl_error_text()));
  }
  s->ssl_.reset(SSL_new(ctx));
  SSL* ssl = s->ssl_.get();
  if (!ssl) return fail(fmt::format("SSL_new failed: {}", openssl_error_text()));
  s->read_bio_ = BIO_new(BIO_s_mem());
  BIO_set_mem_eof_return(s->read_bio_, -1);
  BIO* write_bio = BIO_new(method);
  BIO_set_data(write_bio, s.get());
  SSL_set_bio(ssl, s->read_bio_, write_bio);
  // No renegotiation: the keys exported after the first handshake are the association's keys.
  // No session ticket: we never resume, and without one the server's ChangeCipherSpec is the only
  // thing that can follow our Finished, so a forged one changes nothing.
  SSL_set_options(ssl, SSL_OP_NO_QUERY_MTU | SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_TICKET);
  SSL_set_mtu(ssl, kDatagramMtu);
  DTLS_set_link_mtu(ssl, kDatagramMtu);
  SSL_set_connect_state(ssl);
  return s;
}

DtlsSession::~DtlsSession() = default;

DtlsSession::Event DtlsSession::start() { return drive_handshake(); }

DtlsSession::Event DtlsSession::fail_with(std::string reason) {
  finished_ = true;
  failure_ = std::move(reason);
  return Event::Failed;
}

DtlsSession::Event DtlsSession::drive_handshake() {
  if (finished_) return Event::None;
  int rc = SSL_do_handshake(ssl_.get());
  if (rc == 1) return finish_handshake();
  int error = SSL_get_error(ssl_.get(), rc);
  if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) return Event::None;
  return fail_with(fmt::format("DTLS handshake failed: {}", openssl_error_text()));
}

DtlsSession::Event DtlsSession::finish_handshake() {
  X509* peer = SSL_get0_peer_certificate(ssl_.get());
  if (!peer) return fail_with("DTLS peer sent no certificate");
  auto actual = certificate_fingerprint(peer, expected_.algorithm);
  if (!actual) return fail_with(fmt::format("DTLS peer certificate: {}", actual.error().message()));
  if (strcasecmp(actual->c_str(), expected_.value.c_str()) != 0) {
    return fail_with("DTLS peer certificate does not match the fingerprint of the offer");
  }
  const SRTP_PROTECTION_PROFILE* profile = SSL_get_selected_srtp_profile(ssl_.get());
  if (!profile) return fail_with("DTLS handshake selected no SRTP profile");
  if (profile->id == SRTP_AEAD_AES_128_GCM) {
    keys_.profile = SrtpProfile::AeadAes128Gcm;
  } else if (profile->id == SRTP_AES128_CM_SHA1_80) {
    keys_.profile = SrtpProfile::Aes128CmHmacSha1_80;
  } else {
    return fail_with(fmt::format("unsupported SRTP profile {}", profile->name));
  }
  const std::size_t key = srtp_key_length(keys_.profile);
  const std::size_t salt = srtp_salt_length(keys_.profile);
  std::vector<std::uint8_t> material(2 * (key + salt));
  static constexpr char kLabel[] = "EXTRACTOR-dtls_srtp";
  if (SSL_export_keying_material(ssl_.get(), material.data(), material.size(), kLabel, sizeof kLabel - 1,
                                 nullptr, 0, 0) != 1) {
    return fail_with("cannot export the SRTP keying material");
  }
  // Layout: client key | server key | client salt | server salt. We are the client.
  auto take = [&](std::size_t key_at, std::size_t salt_at) {
    std::vector<std::uint8_t> out(material.begin() + key_at, material.begin() + key_at + key);
    out.insert(out.end(), material.begin() + salt_at, material.begin() + salt_at + salt);
    return out;
  };
  keys_.local = take(0, 2 * key);
  keys_.remote = take(key, 2 * key + salt);
  OPENSSL_cleanse(material.data(), material.size());
  connected_ = true;
  return Event::Connected;
}

DtlsHandshakeStage DtlsSession::handshake_stage() const {
  if (connected_) return DtlsHandshakeStage::Connected;
  // The whole of our last flight is written in one step, so from our ChangeCipherSpec on our
  // Finished is out and the server's answer may come.
  switch (SSL_get_state(ssl_.get())) {
    case TLS_ST_CW_CHANGE:
    case TLS_ST_CW_FINISHED:
    case TLS_ST_CR_SESSION_TICKET:
    case TLS_ST_CR_CHANGE:
    case TLS_ST_CR_FINISHED:
    case TLS_ST_OK:
      return DtlsHandshakeStage::AwaitingServerFinished;
    default:
      return DtlsHandshakeStage::AwaitingServerHello;
  }
}

DtlsRecordRules DtlsSession::record_rules() const {
  const DtlsHandshakeStage stage = handshake_stage();
  const std::size_t min_body = min_protected_body(SSL_get_current_cipher(ssl_.get()));
  // Once connected, the version the handshake agreed on is the only one.
  const auto version = stage == DtlsHandshakeStage::Connected ? static_cast<std::uint16_t>(SSL_version(ssl_.get()))
                                                              : std::uint16_t{0};
  return {.stage = stage, .version = version, .min_protected_body = min_body};
}

DtlsSession::Event DtlsSession::on_datagram(std::span<const std::uint8_t> datagram) {
  if (finished_) return Event::None;
  std::vector<std::uint8_t> records = accepted_dtls_records(datagram, record_rules());
  if (records.empty()) return Event::None;
  plaintext_numbering_.renumber(records);
  // One datagram at a time: nothing OpenSSL left unread may join the next datagram's records.
  (void)BIO_reset(read_bio_);
  BIO_write(read_bio_, records.data(), static_cast<int>(records.size()));
  if (!connected_) return drive_handshake();
  return read_after_handshake();
}

DtlsSession::Event DtlsSession::read_after_handshake() {
  // Only alerts matter after the handshake (we carry no data channel); application data is read
  // and dropped.
  std::uint8_t buffer[1500];
  for (;;) {
    const int rc = SSL_read(ssl_.get(), buffer, sizeof buffer);
    if (rc > 0) continue;
    const int error = SSL_get_error(ssl_.get(), rc);
    if (error == SSL_ERROR_ZERO_RETURN) {  // the peer's close_notify, authenticated by OpenSSL
      finished_ = true;
      return Event::Closed;
    }
    // Anything else is a record the check let through and OpenSSL would not take. The SRTP keys
    // do not depend on the DTLS session any more, so media goes on; consent freshness and ICE
    // decide when the peer is gone.
    ERR_clear_error();
    return Event::None;
  }
}

DtlsSession::Event DtlsSession::on_timer() {
  if (finished_ || connected_) return Event::None;
  if (DTLSv1_handle_timeout(ssl_.get()) < 0) return fail_with("DTLS handshake timed out");
  return Event::None;
}

std::optional<std::chrono::milliseconds> DtlsSession::timeout() {
  if (finished_ || connected_) return std::nullopt;
  timeval tv{};
  if (DTLSv1_get_timeout(ssl_.get(), &tv) != 1) return std::nullopt;
  return std::chrono::milliseconds(tv.tv_sec * 1000 + tv.tv_usec / 1000);
}

void DtlsSession::shutdown() {
  closing_ = true;
  if (!finished_) {
    if (connected_) {
      SSL_shutdown(ssl_.get());
    } else if (auto record = handshake_abort_.close_notify_record()) {
      send_(*record);
    }
  }
  finished_ = true;
}

}  // namespace vt::webrtc
