/*
 * Runs the AES work of both SRTP profiles against known answers to decide which ProviderCipher
 * backend SRTP may use. The checks reach the cipher only through an SrtpCipherMaker, which hands
 * out SrtpCipherUnderCheck objects, so a test can supply a faulty cipher. check_srtp_cipher runs
 * key derivation, the AES-CM keystream and GCM sealing in that order and stops at the first
 * failure. srtp_cipher_backend runs the check on the provider backend once per process and falls
 * back to EVP when it fails.
 */
#include "webrtc/srtp/srtp_cipher_check.h"

#include <string_view>
#include <vector>

#include "log_line.h"

namespace vt::webrtc {
namespace {

using Backend = ProviderCipher::Backend;
using Mode = ProviderCipher::Mode;
using Bytes = std::vector<std::uint8_t>;
using Key = std::span<const std::uint8_t, ProviderCipher::kKeyLength>;

// Adapts a ProviderCipher to the interface the checks use by forwarding each call unchanged.
class BackendCipher final : public SrtpCipherUnderCheck {
 public:
  explicit BackendCipher(ProviderCipher cipher) : cipher_(std::move(cipher)) {}
  Status begin(std::span<const std::uint8_t> iv) override { return cipher_.begin(iv); }
  Status authenticate(std::span<const std::uint8_t> aad) override { return cipher_.authenticate(aad); }
  Status encrypt(std::span<const std::uint8_t> in, std::uint8_t* out) override { return cipher_.encrypt(in, out); }
  Status finish(std::uint8_t* tag) override { return cipher_.finish(tag); }

 private:
  ProviderCipher cipher_;
};

// Expects hex digits only, in either case; with an odd count the last character is dropped.
Bytes from_hex(std::string_view text) {
  auto nibble = [](char c) { return static_cast<std::uint8_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10); };
  Bytes out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(nibble(text[i]) << 4 | nibble(text[i + 1])));
  }
  return out;
}

// Encrypts `data` in place in two calls split at `split`, as a packet gathered from pieces is: the
// counter and any partial block must carry over from one call to the next.
Status encrypt_in_two(SrtpCipherUnderCheck& cipher, std::span<std::uint8_t> data, std::size_t split) {
  // `split` must not exceed data.size(); either half may be empty.
  if (auto s = cipher.encrypt(data.first(split), data.data()); !s) return s;
  return cipher.encrypt(data.subspan(split), data.data() + split);
}

Status compare(const Bytes& got, std::string_view expected, std::string_view what) {
  if (got == from_hex(expected)) return {};
  return fail(fmt::format("{} gives a wrong answer", what));
}

// The AES-CM keystream under `key` from `iv`: what encrypting zeros gives (RFC 3711 4.1.1).
Result<Bytes> keystream(const SrtpCipherMaker& make, std::string_view key, const Bytes& iv, std::size_t length) {
  const Bytes key_bytes = from_hex(key);
  // `key` must be 32 hex digits, or first<16> would reach past the decoded bytes.
  auto cipher = make(Mode::Ctr, std::span(key_bytes).first<ProviderCipher::kKeyLength>());
  if (!cipher) return fail(cipher.error());
  Bytes out(length, 0);
  if (auto s = (*cipher)->begin(iv); !s) return fail(s.error());
  // Splitting at a third puts the break inside a block for the B.3 lengths (16→5, 20→6, 14→4), so
  // a lost partial block shows up; for B.2's 48 bytes it falls on the block edge at 16.
  if (auto s = encrypt_in_two(**cipher, out, length / 3); !s) return fail(s.error());
  return out;
}

// RFC 3711 B.3: key_derivation_rate 0, so the IV is the master salt with the label in byte 7.
Status check_key_derivation(const SrtpCipherMaker& make) {
  constexpr std::string_view kMasterKey = "E1D1A04BBDFB00F95C07463AF37BB78B";
  const Bytes master_salt = from_hex("0EC675AD498AFEEBB6960B3AABE6");
  struct Derived {
    std::uint8_t label;
    std::string_view expected;
    std::string_view what;
  };
  const Derived derived[] = {
      {0, "C61E7A93744F39EE10734AFE3FF7A087", "session key derivation (RFC 3711 B.3)"},
      {1, "CEBE321F6FF7716B6FD4AB49AF256A156D38BAA4", "authentication key derivation (RFC 3711 B.3)"},
      {2, "30CBBC08863D8C85D49DB34A9AE1", "session salt derivation (RFC 3711 B.3)"},
  };
  for (const auto& d : derived) {
    // The 14-byte salt fills bytes 0..13, and bytes 14..15 stay zero as the block counter.
    Bytes iv(16, 0);
    std::copy(master_salt.begin(), master_salt.end(), iv.begin());
    iv[7] ^= d.label;
    // Two hex digits per byte, so the keystream is 16, 20 and 14 bytes long for labels 0, 1 and 2.
    auto got = keystream(make, kMasterKey, iv, d.expected.size() / 2);
    if (!got) return fail(got.error().context(std::string(d.what)));
    if (auto s = compare(*got, d.expected, d.what); !s) return s;
  }
  return {};
}

// RFC 3711 B.2: the first three keystream blocks under the session key and salt of the example.
Status check_aes_cm(const SrtpCipherMaker& make) {
  constexpr std::string_view kWhat = "AES-CM keystream (RFC 3711 B.2)";
  auto got = keystream(make, "2B7E151628AED2A6ABF7158809CF4F3C", from_hex("F0F1F2F3F4F5F6F7F8F9FAFBFCFD0000"), 48);
  if (!got) return fail(got.error().context(std::string(kWhat)));
  return compare(*got,
                 "E03EAD0935C95E80E166B16DD92B4EB4D23513162B02D0F72A43A2FE4A5F97AB41E95B3BB0A2E8DD477901E4FCA894C0",
                 kWhat);
}

// RFC 7714 16.1.1: the RTP header is the AAD (given in two parts, as SRTCP's is), the payload is
// "Gallia est omnis divisa in partes tres"; ciphertext and tag follow each other as on the wire.
Status check_gcm(const SrtpCipherMaker& make) {
  constexpr std::string_view kWhat = "AEAD_AES_128_GCM (RFC 7714 16.1.1)";
  const Bytes key = from_hex("000102030405060708090a0b0c0d0e0f");
  const Bytes header = from_hex("8040f17b8041f8d35501a0b2");
  Bytes sealed = from_hex("47616c6c696120657374206f6d6e69732064697669736120696e207061727465732074726573");
  const std::size_t payload = sealed.size();
  auto made = make(Mode::Gcm, std::span(key).first<ProviderCipher::kKeyLength>());
  if (!made) return fail(made.error().context(std::string(kWhat)));
  SrtpCipherUnderCheck& cipher = **made;
  sealed.resize(payload + ProviderCipher::kGcmTagLength);
  Status s = cipher.begin(from_hex("51753c6580c2726f20718414"));
  // The 12-byte header is fed as 8 bytes and then 4, so AAD split across calls must add up the
  // same as one call.
  if (s) s = cipher.authenticate(std::span(header).first(8));
  if (s) s = cipher.authenticate(std::span(header).subspan(8));
  // Splitting at 17 breaks the payload one byte into its second block, so a partial block has to
  // carry over.
  if (s) s = encrypt_in_two(cipher, std::span(sealed).first(payload), 17);
  if (s) s = cipher.finish(sealed.data() + payload);
  // Each step runs only if every earlier one succeeded, so the first failing step's error is the
  // one reported.
  if (!s) return fail(s.error().context(std::string(kWhat)));
  // The expected bytes are the ciphertext followed by the 16-byte tag, matching `sealed` after
  // resize.
  return compare(sealed,
                 "f24de3a3fb34de6cacba861c9d7e4bcabe633bd50d294e6f42a5f47a51c7d19b36de3adf8833"
                 "899d7f27beb16a9152cf765ee4390cce",
                 kWhat);
}

}  // namespace

SrtpCipherMaker srtp_cipher_maker(Backend backend) {
  // `backend` is captured by value, and each call keys a fresh ProviderCipher for one known
  // answer.
  return [backend](Mode mode, Key key) -> Result<std::unique_ptr<SrtpCipherUnderCheck>> {
    auto cipher = ProviderCipher::create(mode, backend, key);
    if (!cipher) return fail(cipher.error());
    return std::make_unique<BackendCipher>(std::move(*cipher));
  };
}

Status check_srtp_cipher(const SrtpCipherMaker& make) {
  // Runs in a fixed order and returns the first failure without running the checks after it.
  for (auto check : {check_key_derivation, check_aes_cm, check_gcm}) {
    if (auto s = check(make); !s) return s;
  }
  return {};
}

Status check_srtp_cipher(Backend backend) { return check_srtp_cipher(srtp_cipher_maker(backend)); }

Backend choose_srtp_cipher_backend(const SrtpCipherMaker& provider) {
  const Status check = check_srtp_cipher(provider);
  if (check) return Backend::Provider;
  // The failure is only logged; SRTP still works, just through EVP.
  log_line(stderr, "[transport] SRTP cipher check failed, encrypting through EVP instead: {:#}", check.error());
  return Backend::Evp;
}

Backend srtp_cipher_backend() {
  // A function-local static, so the check runs once, at first call, even with concurrent callers,
  // and the choice then lasts for the rest of the process.
  static const Backend chosen = choose_srtp_cipher_backend(srtp_cipher_maker(Backend::Provider));
  return chosen;
}

}  // namespace vt::webrtc
