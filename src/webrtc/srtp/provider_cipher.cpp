/*
 * Encrypts SRTP with AES-128-CTR or AES-128-GCM, either through EVP or by calling directly the
 * cipher functions of the OpenSSL provider that EVP would use. find() fetches each cipher once and
 * copies the function pointers out of the provider's dispatch table into a function-local static.
 * create() makes a context and sets the key. Each packet then calls begin() with its IV,
 * authenticate() for GCM's additional data, encrypt(), and for GCM finish() to get the tag. A
 * ProviderCipher owns a provider context or an EVP context, depending on its constructor, and
 * frees it when destroyed.
 */
#include "webrtc/srtp/provider_cipher.h"

#include <openssl/core_dispatch.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/provider.h>

#include <strings.h>

#include <climits>
#include <string_view>
#include <utility>

namespace vt::webrtc {

// Function pointers into the provider module; the fetched cipher keeps that provider loaded for
// as long as the process runs.
struct ProviderCipher::Implementation {
  // Held so the provider stays loaded while its function pointers are in use; freed only when
  // find() fails.
  EVP_CIPHER* fetched = nullptr;
  // Passed to newctx() for every new cipher context.
  void* provider_context = nullptr;
  OSSL_FUNC_cipher_newctx_fn* newctx = nullptr;
  OSSL_FUNC_cipher_freectx_fn* freectx = nullptr;
  OSSL_FUNC_cipher_encrypt_init_fn* encrypt_init = nullptr;
  OSSL_FUNC_cipher_update_fn* update = nullptr;
  OSSL_FUNC_cipher_final_fn* final = nullptr;
  OSSL_FUNC_cipher_get_ctx_params_fn* get_ctx_params = nullptr;

  // find() fails unless all six functions were found.
  bool complete() const { return newctx && freectx && encrypt_init && update && final && get_ctx_params; }
};

namespace {

// An algorithm's names are one string, "AES-128-GCM:id-aes128-GCM:2.16.840.1.101.3.4.1.6".
bool names_include(std::string_view names, std::string_view name) {
  // Each ':'-separated name is compared by length first, then case-insensitively, so "aes-128-gcm"
  // matches the first name of the example.
  while (!names.empty()) {
    const auto end = names.find(':');
    const auto candidate = names.substr(0, end);
    if (candidate.size() == name.size() && ::strncasecmp(candidate.data(), name.data(), name.size()) == 0) return true;
    if (end == std::string_view::npos) break;
    names.remove_prefix(end + 1);
  }
  return false;
}

// The table ends at function id 0; unknown ids are skipped and a repeated id overwrites the
// earlier pointer.
void take_functions(const OSSL_DISPATCH* dispatch, ProviderCipher::Implementation& out) {
  for (; dispatch->function_id != 0; ++dispatch) {
    switch (dispatch->function_id) {
      case OSSL_FUNC_CIPHER_NEWCTX: out.newctx = OSSL_FUNC_cipher_newctx(dispatch); break;
      case OSSL_FUNC_CIPHER_FREECTX: out.freectx = OSSL_FUNC_cipher_freectx(dispatch); break;
      case OSSL_FUNC_CIPHER_ENCRYPT_INIT: out.encrypt_init = OSSL_FUNC_cipher_encrypt_init(dispatch); break;
      case OSSL_FUNC_CIPHER_UPDATE: out.update = OSSL_FUNC_cipher_update(dispatch); break;
      case OSSL_FUNC_CIPHER_FINAL: out.final = OSSL_FUNC_cipher_final(dispatch); break;
      case OSSL_FUNC_CIPHER_GET_CTX_PARAMS: out.get_ctx_params = OSSL_FUNC_cipher_get_ctx_params(dispatch); break;
      default: break;
    }
  }
}

// The implementation EVP would use for `name`: fetched the usual way, then looked up in the
// provider that supplies it.
Result<ProviderCipher::Implementation> find(const char* name) {
  ProviderCipher::Implementation found;
  // The default library context with no property query, as EVP's own fetch for this name uses.
  found.fetched = EVP_CIPHER_fetch(nullptr, name, nullptr);
  if (!found.fetched) return fail(fmt::format("OpenSSL offers no {}", name));
  const OSSL_PROVIDER* provider = EVP_CIPHER_get0_provider(found.fetched);
  found.provider_context = OSSL_PROVIDER_get0_provider_ctx(provider);
  int no_cache = 0;
  // The flag is required by the call; the table is handed back with unquery right after the scan.
  const OSSL_ALGORITHM* algorithms = OSSL_PROVIDER_query_operation(provider, OSSL_OP_CIPHER, &no_cache);
  // The array ends at an entry with null names; the first entry that lists `name` supplies the
  // functions.
  for (const OSSL_ALGORITHM* a = algorithms; a && a->algorithm_names; ++a) {
    if (names_include(a->algorithm_names, name)) {
      take_functions(a->implementation, found);
      break;
    }
  }
  if (algorithms) OSSL_PROVIDER_unquery_operation(provider, OSSL_OP_CIPHER, algorithms);
  // On success the fetched cipher is never freed, because the Implementation lives in a static.
  if (!found.complete()) {
    EVP_CIPHER_free(found.fetched);
    return fail(fmt::format("OpenSSL's provider of {} lacks a cipher function", name));
  }
  return found;
}

const Result<ProviderCipher::Implementation>& implementation(ProviderCipher::Mode mode) {
  // Each lookup runs once, on first use, under C++'s thread-safe static initialisation; a failure
  // is cached too, so every later create() for that mode fails with the same error.
  static const auto ctr = find("AES-128-CTR");
  static const auto gcm = find("AES-128-GCM");
  return mode == ProviderCipher::Mode::Gcm ? gcm : ctr;
}

[[gnu::cold, gnu::noinline]] Status failed(const char* what) { return fail(fmt::format("OpenSSL {} failed", what)); }

// Called several times per packet: the success path stays inline.
Status check(int ok, const char* what) { return ok == 1 ? Status{} : failed(what); }

// EVP counts bytes in int; SRTP packets are far smaller.
Status check_length(std::size_t length) {
  return length <= INT_MAX ? Status{} : fail("cipher input too long");
}

}  // namespace

// Backend::Evp goes through EVP; any other backend uses the provider functions. Only the key is
// set here; the IV comes per packet in begin().
Result<ProviderCipher> ProviderCipher::create(Mode mode, Backend backend,
                                              std::span<const std::uint8_t, kKeyLength> key) {
  if (backend == Backend::Evp) return create_evp(mode, key);
  const auto& found = implementation(mode);
  if (!found) return fail(found.error());
  // The provider allocates the context, and the destructor frees it with freectx().
  void* context = found->newctx(found->provider_context);
  if (!context) return fail("OpenSSL cipher context allocation failed");
  // Wrapped before key set-up, so a failure below still frees the context when `cipher` goes out
  // of scope.
  ProviderCipher cipher(&*found, context);
  // A null IV of length 0 and null parameters set only the key.
  if (auto s = check(found->encrypt_init(context, key.data(), key.size(), nullptr, 0, nullptr), "cipher key set-up");
      !s) {
    return fail(s.error());
  }
  return cipher;
}

Result<ProviderCipher> ProviderCipher::create_evp(Mode mode, std::span<const std::uint8_t, kKeyLength> key) {
  EVP_CIPHER_CTX* evp = EVP_CIPHER_CTX_new();
  if (!evp) return fail("OpenSSL cipher context allocation failed");
  ProviderCipher cipher(evp);
  // Type and key are set once here; begin() re-initialises with null type and key, so only the IV
  // changes.
  const EVP_CIPHER* type = mode == Mode::Gcm ? EVP_aes_128_gcm() : EVP_aes_128_ctr();
  if (auto s = check(EVP_EncryptInit_ex(evp, type, nullptr, key.data(), nullptr), "cipher key set-up"); !s) {
    return fail(s.error());
  }
  return cipher;
}

ProviderCipher::ProviderCipher(const Implementation* implementation, void* context)
    : implementation_(implementation), context_(context) {}

ProviderCipher::ProviderCipher(EVP_CIPHER_CTX* evp) : evp_(evp) {}

// The moved-from object keeps implementation_, but its context_ and evp_ become null, so its
// destructor frees nothing.
ProviderCipher::ProviderCipher(ProviderCipher&& other) noexcept
    : implementation_(other.implementation_),
      context_(std::exchange(other.context_, nullptr)),
      evp_(std::exchange(other.evp_, nullptr)) {}

// This object's former contexts go to `other`, whose destructor frees them.
ProviderCipher& ProviderCipher::operator=(ProviderCipher&& other) noexcept {
  std::swap(implementation_, other.implementation_);
  std::swap(context_, other.context_);
  std::swap(evp_, other.evp_);
  return *this;
}

// Both frees wipe the key schedule.
ProviderCipher::~ProviderCipher() {
  // Only the provider context needs a null check: EVP_CIPHER_CTX_free accepts null.
  if (context_) implementation_->freectx(context_);
  EVP_CIPHER_CTX_free(evp_);
}

Status ProviderCipher::begin(std::span<const std::uint8_t> iv) {
  // Null type and key keep the cipher and key from create(), and only the IV is installed, which
  // starts each packet afresh.
  if (evp_) return check(EVP_EncryptInit_ex(evp_, nullptr, nullptr, nullptr, iv.data()), "cipher IV");
  // A null key of length 0 leaves the key schedule in place; the IV and its length start the new
  // message.
  return check(implementation_->encrypt_init(context_, nullptr, 0, iv.data(), iv.size(), nullptr), "cipher IV");
}

Status ProviderCipher::authenticate(std::span<const std::uint8_t> aad) {
  // With a null output, GCM takes the bytes as additional authenticated data and does not encrypt
  // them.
  return update(aad, nullptr, "AEAD data");
}

Status ProviderCipher::encrypt(std::span<const std::uint8_t> in, std::uint8_t* out) {
  return update(in, out, "encryption");
}

Status ProviderCipher::update(std::span<const std::uint8_t> in, std::uint8_t* out, const char* what) {
  // Empty input does nothing on either backend, so callers may pass an empty payload or empty
  // additional data.
  if (in.empty()) return {};
  if (evp_) {
    int written = 0;
    if (auto s = check_length(in.size()); !s) return s;
    // check_length() has already guarded the narrowing to int that EVP needs.
    return check(EVP_EncryptUpdate(evp_, out, &written, in.data(), static_cast<int>(in.size())), what);
  }
  std::size_t written = 0;
  // The output size passed equals the input size, since CTR and GCM write as many bytes as they
  // read.
  return check(implementation_->update(context_, out, &written, in.size(), in.data(), in.size()), what);
}

// Completes the message and writes the GCM tag to `tag`, which must hold kGcmTagLength bytes.
Status ProviderCipher::finish(std::uint8_t* tag) {
  if (evp_) {
    std::uint8_t none[kGcmTagLength];  // GCM writes nothing here; the room is for providers that look
    int written = 0;
    if (auto s = check(EVP_EncryptFinal_ex(evp_, none, &written), "cipher final"); !s) return s;
    // The tag is read only after final, once GCM has computed it.
    return check(EVP_CIPHER_CTX_ctrl(evp_, EVP_CTRL_AEAD_GET_TAG, kGcmTagLength, tag), "GCM tag");
  }
  std::size_t written = 0;
  // No output room is passed, since the final step writes no bytes for these modes.
  if (auto s = check(implementation_->final(context_, nullptr, &written, 0), "cipher final"); !s) return s;
  // The tag parameter points at the caller's buffer, so get_ctx_params() writes the tag straight
  // into it.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag, kGcmTagLength),
                         OSSL_PARAM_construct_end()};
  return check(implementation_->get_ctx_params(context_, params), "GCM tag");
}

}  // namespace vt::webrtc
