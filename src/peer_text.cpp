#include "peer_text.h"

#include <cstdint>

#include <fmt/format.h>

#include "utf8.h"

namespace vt {
namespace {

char32_t decode(std::string_view sequence) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(sequence[i]); };
  switch (sequence.size()) {
    case 1:
      return byte(0);
    case 2:
      return (char32_t(byte(0) & 0x1F) << 6) | (byte(1) & 0x3F);
    case 3:
      return (char32_t(byte(0) & 0x0F) << 12) | (char32_t(byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
    default:
      return (char32_t(byte(0) & 0x07) << 18) | (char32_t(byte(1) & 0x3F) << 12) |
             (char32_t(byte(2) & 0x3F) << 6) | (byte(3) & 0x3F);
  }
}

// Characters that change how the text around them is shown rather than showing themselves, or
// that do not show at all (zero-width and invisible characters, tags) and so hide what the text
// really holds. The backslash is escaped too: a peer's literal "\u{202e}" must not read like one
// of our escapes.
bool must_escape(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == '\\' || c == 0x061C ||
         (c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) ||
         (c >= 0x2060 && c <= 0x2064) || (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF ||
         (c >= 0xE0000 && c <= 0xE007F);
}

std::string escaped(char32_t c) {
  switch (c) {
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    case '\\':
      return "\\\\";
    default:
      return fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
  }
}

}  // namespace

std::string peer_text(std::string_view text) {
  std::string out;
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t length = utf8_sequence_length(rest);
    std::string piece;
    if (length == 0) {
      piece = fmt::format("\\x{:02x}", static_cast<std::uint8_t>(rest.front()));
    } else if (const char32_t c = decode(rest.substr(0, length)); must_escape(c)) {
      piece = escaped(c);
    } else {
      piece = rest.substr(0, length);
    }
    if (out.size() + piece.size() > kPeerTextShown) return out + fmt::format("…({} bytes)", text.size());
    out += piece;
    rest.remove_prefix(length == 0 ? 1 : length);
  }
  return out;
}

}  // namespace vt
