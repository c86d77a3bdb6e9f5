/*
 * Strips the PNG data-URL prefix and base64-decodes the rest with OpenSSL.
 */
#include "png_reader.h"

#include <openssl/evp.h>

std::optional<std::vector<std::uint8_t>> png_from_data_url(const std::string& url) {
  const std::string prefix = "data:image/png;base64,";
  if (url.rfind(prefix, 0) != 0) return std::nullopt;
  const std::string text = url.substr(prefix.size());
  // Unpadded or line-broken text fails this check, giving nullopt.
  if (text.size() % 4 != 0) return std::nullopt;
  std::vector<std::uint8_t> bytes(text.size() / 4 * 3);
  const int n = EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  std::size_t padding = 0;
  for (auto it = text.rbegin(); it != text.rend() && *it == '='; ++it) ++padding;
  // EVP_DecodeBlock counts padding as zero bytes, so "TQ==" decodes to 3 bytes and keeps 1.
  bytes.resize(static_cast<std::size_t>(n) - padding);
  return bytes;
}
