// The connection's DTLS identity: an ECDSA P-256 key with a self-signed certificate.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "error.h"

namespace vt::webrtc {

struct EvpPkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, EvpPkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

class Certificate {
 public:
  static Result<Certificate> generate();

  EVP_PKEY* key() const { return key_.get(); }
  X509* x509() const { return cert_.get(); }
  // "AA:BB:..." SHA-256 of the DER certificate, for a=fingerprint:sha-256.
  const std::string& sha256_fingerprint() const { return fingerprint_; }

 private:
  EvpPkeyPtr key_;
  X509Ptr cert_;
  std::string fingerprint_;
};

// Upper-case hex digest of `cert` with the SDP hash name ("sha-1", "sha-256", "sha-384",
// "sha-512"), colon-separated; fails for another name.
Result<std::string> certificate_fingerprint(X509* cert, std::string_view hash_name);

}  // namespace vt::webrtc
