// Known answers for the AES work of both SRTP profiles, run through one backend of ProviderCipher:
// RFC 3711 B.3 (session key, salt and authentication key from a master key and salt), RFC 3711
// B.2 (the AES-CM keystream) and RFC 7714 16.1.1 (an RTP packet sealed with AEAD_AES_128_GCM).
// The provider backend reaches around EVP, so only such a check shows that it still computes what
// EVP would on this OpenSSL build and provider; a backend that fails it would make every packet
// unreadable to the viewer.
#pragma once

#include "error.h"
#include "webrtc/srtp/provider_cipher.h"

namespace vt::webrtc {

// Ok when `backend` gives every known answer; otherwise the first one it got wrong.
Status check_srtp_cipher(ProviderCipher::Backend backend);

// What SRTP encrypts with: the provider's functions when they pass the check, else EVP. Checked
// once, at first use; a failed check is reported once on stderr.
ProviderCipher::Backend srtp_cipher_backend();

}  // namespace vt::webrtc
