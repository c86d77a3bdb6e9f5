// The known-answer check of the AES work SRTP does, on both cipher backends, and the backend SRTP
// ends up with on this machine.
#include "webrtc/srtp/srtp_cipher_check.h"

#include <gtest/gtest.h>

namespace vt::webrtc {
namespace {

using Backend = ProviderCipher::Backend;

TEST(SrtpCipherCheck, BothBackendsGiveTheKnownAnswers) {
  for (const Backend backend : {Backend::Provider, Backend::Evp}) {
    const Status check = check_srtp_cipher(backend);
    EXPECT_TRUE(check) << (backend == Backend::Evp ? "EVP: " : "provider: ") << fmt::format("{:#}", check.error());
  }
}

TEST(SrtpCipherCheck, SrtpUsesTheProvidersFunctionsWhenTheyPass) {
  EXPECT_EQ(srtp_cipher_backend(), Backend::Provider);
}

}  // namespace
}  // namespace vt::webrtc
