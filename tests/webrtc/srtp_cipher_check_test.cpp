// The known-answer check of the AES work SRTP does, on both cipher backends and on ciphers that
// answer wrongly, and the backend SRTP ends up with.
#include "webrtc/srtp/srtp_cipher_check.h"

#include <gtest/gtest.h>

#include <vector>

namespace vt::webrtc {
namespace {

using Backend = ProviderCipher::Backend;
using Mode = ProviderCipher::Mode;

// A faithful EVP cipher with one fault of the kind a provider's functions could have.
enum class Fault { None, RestartsEveryPiece, FlipsThirdKeystreamBlock, DropsLaterAeadData, FlipsTag, CannotKey };

// Wraps a working EVP cipher and passes every call through to it, adding only the one fault
// chosen. It keeps the IV, the byte offset into the keystream since the last begin, and the count
// of AAD pieces, so that each fault lands at a fixed place in the data.
class FaultyCipher final : public SrtpCipherUnderCheck {
 public:
  FaultyCipher(std::unique_ptr<SrtpCipherUnderCheck> inner, Fault fault) : inner_(std::move(inner)), fault_(fault) {}
  // Resetting the offset and the AAD count here makes each known-answer message meet the fault
  // afresh; the IV is kept so that RestartsEveryPiece can begin the inner cipher again.
  Status begin(std::span<const std::uint8_t> iv) override {
    iv_.assign(iv.begin(), iv.end());
    offset_ = 0;
    aad_pieces_ = 0;
    return inner_->begin(iv);
  }
  Status authenticate(std::span<const std::uint8_t> aad) override {
    // The count is taken after the test, so the first AAD piece goes through and every later one
    // is dropped while still reporting success; only AAD given in two or more pieces shows the
    // fault.
    if (fault_ == Fault::DropsLaterAeadData && aad_pieces_++ > 0) return {};
    return inner_->authenticate(aad);
  }
  Status encrypt(std::span<const std::uint8_t> in, std::uint8_t* out) override {
    // Loses the counter (and any partial block) carried from the previous piece.
    if (fault_ == Fault::RestartsEveryPiece && offset_ > 0) {
      // Beginning again with the saved IV sets the counter back to the start, so a later piece is
      // encrypted with the first piece's keystream. A single-piece encryption is unaffected,
      // because offset_ is still 0 there.
      if (auto s = inner_->begin(iv_); !s) return s;
    }
    if (auto s = inner_->encrypt(in, out); !s) return s;
    constexpr std::size_t kThirdBlock = 32;
    // Flips byte 32, the first byte of the third 16-byte block counted from begin, in whichever
    // piece holds it. With pieces of 16 and 20 bytes, the second call has offset_ 16; since 16 <=
    // 32 < 36, out[16] is flipped.
    if (fault_ == Fault::FlipsThirdKeystreamBlock && offset_ <= kThirdBlock && kThirdBlock < offset_ + in.size()) {
      out[kThirdBlock - offset_] ^= 1;
    }
    // This must come after the flip, which tests the piece's start offset, not its end.
    offset_ += in.size();
    return {};
  }
  Status finish(std::uint8_t* tag) override {
    if (auto s = inner_->finish(tag); !s) return s;
    // The inner cipher has already written a correct tag, so only a comparison of the tag itself
    // can catch this flipped bit.
    if (fault_ == Fault::FlipsTag) tag[ProviderCipher::kGcmTagLength - 1] ^= 0x80;
    return {};
  }

 private:
  std::unique_ptr<SrtpCipherUnderCheck> inner_;
  Fault fault_;
  std::vector<std::uint8_t> iv_;
  std::size_t offset_ = 0;
  int aad_pieces_ = 0;
};

SrtpCipherMaker faulty(Fault fault) {
  return [fault](Mode mode, auto key) -> Result<std::unique_ptr<SrtpCipherUnderCheck>> {
    // Fails before any cipher exists, so the check reports the maker's own error text rather than
    // a wrong answer.
    if (fault == Fault::CannotKey) return fail("OpenSSL cipher key set-up failed");
    auto inner = srtp_cipher_maker(Backend::Evp)(mode, key);
    if (!inner) return fail(inner.error());
    return std::make_unique<FaultyCipher>(std::move(*inner), fault);
  };
}

TEST(SrtpCipherCheck, BothBackendsGiveTheKnownAnswers) {
  for (const Backend backend : {Backend::Provider, Backend::Evp}) {
    const Status check = check_srtp_cipher(backend);
    EXPECT_TRUE(check) << (backend == Backend::Evp ? "EVP: " : "provider: ") << fmt::format("{:#}", check.error());
  }
}

// The expected texts follow the check's order: session key derivation, then the AES-CM keystream,
// then GCM. The first answer a fault breaks is the one named; an empty string means every answer
// was right.
TEST(SrtpCipherCheck, NamesTheFirstKnownAnswerAFaultyCipherGetsWrong) {
  struct Case {
    Fault fault;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {Fault::None, ""},
      {Fault::RestartsEveryPiece, "session key derivation (RFC 3711 B.3) gives a wrong answer"},
      {Fault::FlipsThirdKeystreamBlock, "AES-CM keystream (RFC 3711 B.2) gives a wrong answer"},
      {Fault::DropsLaterAeadData, "AEAD_AES_128_GCM (RFC 7714 16.1.1) gives a wrong answer"},
      {Fault::FlipsTag, "AEAD_AES_128_GCM (RFC 7714 16.1.1) gives a wrong answer"},
      {Fault::CannotKey, "session key derivation (RFC 3711 B.3): OpenSSL cipher key set-up failed"},
  };
  for (const auto& c : cases) {
    const Status check = check_srtp_cipher(faulty(c.fault));
    // Turning a pass into "" lets one comparison cover both outcomes; the fault is printed as a
    // number because the enum has no formatter.
    EXPECT_EQ(check ? "" : fmt::format("{:#}", check.error()), c.expected) << static_cast<int>(c.fault);
  }
}

TEST(SrtpCipherCheck, AFaultyProviderFallsBackToEvpAndSaysSo) {
  // The fallback is reported on stderr, so it is captured to check the exact line, and that a
  // passing check prints nothing.
  testing::internal::CaptureStderr();
  EXPECT_EQ(choose_srtp_cipher_backend(faulty(Fault::FlipsTag)), Backend::Evp);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[transport] SRTP cipher check failed, encrypting through EVP instead: "
            "AEAD_AES_128_GCM (RFC 7714 16.1.1) gives a wrong answer\n");

  testing::internal::CaptureStderr();
  EXPECT_EQ(choose_srtp_cipher_backend(faulty(Fault::None)), Backend::Provider);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(SrtpCipherCheck, SrtpUsesTheProvidersFunctionsWhenTheyPass) {
  // Holds only while the real provider passes its check, as the first test requires.
  EXPECT_EQ(srtp_cipher_backend(), Backend::Provider);
}

}  // namespace
}  // namespace vt::webrtc
