/*
 * Creates a connection's DTLS identity and computes certificate fingerprints.
 * Certificate::generate makes a P-256 key, builds a self-signed X.509 v3 certificate around it,
 * signs it with SHA-256 and stores the SHA-256 fingerprint from certificate_fingerprint, which
 * hashes the certificate with the named digest and formats the digest as colon-separated
 * upper-case hex.
 */
#include "webrtc/dtls/certificate.h"

#include <openssl/ec.h>
#include <openssl/rand.h>
#include <strings.h>

namespace vt::webrtc {

Result<std::string> certificate_fingerprint(X509* cert, std::string_view hash_name) {
  const EVP_MD* md = nullptr;
  std::string name(hash_name);
  // Case is ignored, so "SHA-256" selects the same digest as "sha-256".
  if (strcasecmp(name.c_str(), "sha-256") == 0) md = EVP_sha256();
  else if (strcasecmp(name.c_str(), "sha-1") == 0) md = EVP_sha1();
  else if (strcasecmp(name.c_str(), "sha-384") == 0) md = EVP_sha384();
  else if (strcasecmp(name.c_str(), "sha-512") == 0) md = EVP_sha512();
  else return fail(fmt::format("unsupported fingerprint hash {}", name));
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (X509_digest(cert, md, digest, &length) != 1) return fail("X509_digest failed");
  std::string out;
  // Each byte takes two hex digits, and a colon separates bytes, so a 32-byte SHA-256 digest gives
  // 95 characters.
  out.reserve(length * 3);
  for (unsigned i = 0; i < length; ++i) {
    if (i) out += ':';
    out += fmt::format("{:02X}", digest[i]);
  }
  return out;
}

Result<Certificate> Certificate::generate() {
  Certificate c;
  c.key_.reset(EVP_EC_gen("P-256"));
  if (!c.key_) return fail("cannot generate the ECDSA P-256 key");
  c.cert_.reset(X509_new());
  X509* x = c.cert_.get();
  if (!x) return fail("X509_new failed");
  X509_set_version(x, 2);
  std::uint64_t serial = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial);
  // The shift keeps the random serial below 2^63.
  ASN1_INTEGER_set_uint64(X509_get_serialNumber(x), serial >> 1);
  X509_gmtime_adj(X509_getm_notBefore(x), -24 * 3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 30L * 24 * 3600);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("veltrasol"),
                             -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509_set_pubkey(x, c.key_.get());
  if (X509_sign(x, c.key_.get(), EVP_sha256()) == 0) return fail("cannot sign the DTLS certificate");
  auto fp = certificate_fingerprint(x, "sha-256");
  if (!fp) return fail(fp.error());
  c.fingerprint_ = std::move(*fp);
  return c;
}

}  // namespace vt::webrtc
