// Window titles as UTF-8 text: _NET_WM_NAME is UTF-8 by definition (but clients do send broken
// bytes), WM_NAME of type STRING is Latin-1.
#pragma once

#include <string>
#include <string_view>

namespace vt::capture {

// The text with every byte sequence that is not valid UTF-8 replaced by U+FFFD.
std::string utf8_with_replacements(std::string_view bytes);

std::string latin1_to_utf8(std::string_view bytes);

}  // namespace vt::capture
