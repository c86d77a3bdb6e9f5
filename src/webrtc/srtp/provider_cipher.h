// An AES-128 cipher context (CTR or GCM) that calls OpenSSL's provider implementation directly.
// SRTP re-initialises the cipher for every packet with a new IV; in OpenSSL 3.0 each EVP
// re-initialisation asks the provider for the IV length, and fetching a GCM tag goes through a
// control call translated into parameter lookups, which together cost about as much as
// encrypting a 1200-byte packet. The provider's own functions (the ones EVP dispatches to,
// found through OpenSSL's public provider interface) do just the work. Whether they behave as
// EVP would on this OpenSSL build and provider is checked at run time (srtp_cipher_check.h); the
// ordinary EVP calls are the other backend.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include <openssl/types.h>

#include "error.h"

namespace vt::webrtc {

class ProviderCipher {
 public:
  enum class Mode { Ctr, Gcm };
  // Provider: the provider's own functions. Evp: EVP_EncryptInit_ex/EVP_EncryptUpdate and a
  // control call for the tag, slower per packet but right wherever OpenSSL is.
  enum class Backend { Provider, Evp };
  static constexpr std::size_t kKeyLength = 16;
  static constexpr std::size_t kGcmTagLength = 16;

  // Keyed once; encrypts only.
  static Result<ProviderCipher> create(Mode mode, Backend backend, std::span<const std::uint8_t, kKeyLength> key);
  ProviderCipher(ProviderCipher&&) noexcept;
  ProviderCipher& operator=(ProviderCipher&&) noexcept;
  ~ProviderCipher();

  // Starts a message under `iv` (16 bytes for CTR, 12 for GCM).
  Status begin(std::span<const std::uint8_t> iv);
  // GCM: authenticates `aad` (all of it before any encrypt()).
  Status authenticate(std::span<const std::uint8_t> aad);
  // Encrypts `in` to `out` (the same bytes or apart; out holds in.size()), continuing the message.
  Status encrypt(std::span<const std::uint8_t> in, std::uint8_t* out);
  // GCM: ends the message and writes its tag (kGcmTagLength bytes).
  Status finish(std::uint8_t* tag);

  struct Implementation;  // the provider's functions for one cipher

 private:
  ProviderCipher(const Implementation* implementation, void* context);
  explicit ProviderCipher(EVP_CIPHER_CTX* evp);
  static Result<ProviderCipher> create_evp(Mode mode, std::span<const std::uint8_t, kKeyLength> key);
  // One step of the message through either backend: AEAD data when `out` is null, else encryption.
  Status update(std::span<const std::uint8_t> in, std::uint8_t* out, const char* what);
  const Implementation* implementation_ = nullptr;
  void* context_ = nullptr;         // the provider's cipher context (Backend::Provider)
  EVP_CIPHER_CTX* evp_ = nullptr;  // Backend::Evp
};

}  // namespace vt::webrtc
