/*
 * Turns raw title bytes into UTF-8 that can be shown. utf8_with_replacements and latin1_to_utf8
 * make valid UTF-8 from the two title encodings, and cut_for_display then trims the result by
 * characters, counting bytes that are not continuation bytes.
 */
#include "capture/window_title.h"

#include <cstdint>

#include "utf8.h"

namespace vt::capture {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
constexpr std::string_view kEllipsis = "\xE2\x80\xA6";

bool is_continuation_byte(char c) { return (static_cast<std::uint8_t>(c) & 0xC0) == 0x80; }

// Byte offset where character `count` of the UTF-8 `text` starts (its size when shorter).
std::size_t offset_of_character(std::string_view text, std::size_t count) {
  for (std::size_t at = 0; at < text.size(); ++at) {
    // Counts down lead bytes only. For example, "abc" with count 2 gives offset 2, and with count
    // 5 gives the size, 3.
    if (!is_continuation_byte(text[at]) && count-- == 0) return at;
  }
  return text.size();
}

}  // namespace

std::string utf8_with_replacements(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  while (!bytes.empty()) {
    const std::size_t length = utf8_sequence_length(bytes);
    // No valid sequence starts at this byte, so just that one byte is replaced and scanning
    // restarts at the next.
    if (length == 0) {
      text += kReplacement;
      bytes.remove_prefix(1);
    } else {
      text += bytes.substr(0, length);
      bytes.remove_prefix(length);
    }
  }
  return text;
}

std::string cut_for_display(std::string text, bool more_follows) {
  const std::size_t end = offset_of_character(text, kTitleDisplayLength);
  // A 100-character title without more_follows is returned untouched. A 128-character title with
  // more_follows keeps all its characters and only gains the ellipsis.
  if (end == text.size() && !more_follows) return text;
  text.resize(end);
  text += kEllipsis;
  return text;
}

std::string latin1_to_utf8(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  for (const char c : bytes) {
    const auto code = static_cast<std::uint8_t>(c);
    if (code < 0x80) {
      text += c;
    } else {
      // Each Latin-1 byte maps to the code point of the same value, for example 0xE9 becomes 0xC3
      // 0xA9.
      text += static_cast<char>(0xC0 | (code >> 6));
      text += static_cast<char>(0x80 | (code & 0x3F));
    }
  }
  return text;
}

}  // namespace vt::capture
