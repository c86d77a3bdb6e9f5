// Known answers for the AES work of both SRTP profiles, run through one backend of ProviderCipher:
// RFC 3711 B.3 (session key, salt and authentication key from a master key and salt), RFC 3711
// B.2 (the AES-CM keystream) and RFC 7714 16.1.1 (an RTP packet sealed with AEAD_AES_128_GCM).
// The provider backend reaches around EVP, so only such a check shows that it still computes what
// EVP would on this OpenSSL build and provider; a backend that fails it would make every packet
// unreadable to the viewer.
#pragma once

#include <functional>
#include <memory>

#include "error.h"
#include "webrtc/srtp/provider_cipher.h"

namespace vt::webrtc {

// What the check asks of a cipher: ProviderCipher's operations, so that a test can hand it one
// that answers wrongly.
class SrtpCipherUnderCheck {
 public:
  virtual ~SrtpCipherUnderCheck() = default;
  virtual Status begin(std::span<const std::uint8_t> iv) = 0;
  virtual Status authenticate(std::span<const std::uint8_t> aad) = 0;
  virtual Status encrypt(std::span<const std::uint8_t> in, std::uint8_t* out) = 0;
  virtual Status finish(std::uint8_t* tag) = 0;
};

// Makes a cipher keyed for one known answer.
using SrtpCipherMaker = std::function<Result<std::unique_ptr<SrtpCipherUnderCheck>>(
    ProviderCipher::Mode, std::span<const std::uint8_t, ProviderCipher::kKeyLength>)>;

// ProviderCipher through `backend`, as SRTP would make it.
SrtpCipherMaker srtp_cipher_maker(ProviderCipher::Backend backend);

// Ok when the ciphers `make` gives give every known answer; otherwise the first one they got wrong.
Status check_srtp_cipher(const SrtpCipherMaker& make);
Status check_srtp_cipher(ProviderCipher::Backend backend);

// The provider's functions when `provider` passes the check, else EVP; a failed check is reported
// on stderr.
ProviderCipher::Backend choose_srtp_cipher_backend(const SrtpCipherMaker& provider);

// What SRTP encrypts with: chosen once, at first use, for the provider's own functions.
ProviderCipher::Backend srtp_cipher_backend();

}  // namespace vt::webrtc
