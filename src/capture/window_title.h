// Window titles as UTF-8 text: _NET_WM_NAME is UTF-8 by definition (but clients do send broken
// bytes), WM_NAME of type STRING is Latin-1. Any client may set a title of many megabytes, so only
// its beginning is read and shown.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vt::capture {

// The most characters of a title that the picker shows; a card shows far fewer anyway.
inline constexpr std::size_t kTitleDisplayLength = 128;
// Bytes read of a title property. A character takes at most 4 bytes, so the first
// kTitleDisplayLength characters are always whole within them.
inline constexpr std::uint32_t kTitleReadBytes = 4 * kTitleDisplayLength;

// `text` (valid UTF-8) cut to kTitleDisplayLength characters. A cut, or a property that held more
// than was read (`more_follows`), is marked with a trailing ellipsis, U+2026.
std::string cut_for_display(std::string text, bool more_follows);

// The text with every byte sequence that is not valid UTF-8 replaced by U+FFFD.
std::string utf8_with_replacements(std::string_view bytes);

std::string latin1_to_utf8(std::string_view bytes);

}  // namespace vt::capture
