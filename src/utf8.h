// Strict UTF-8 checks for text that arrives from outside (JSON bodies, window titles, arguments):
// no overlong forms, no surrogates (U+D800..U+DFFF), nothing above U+10FFFF, no stray bytes.
#pragma once

#include <cstddef>
#include <string_view>

namespace vt {

// Length (1 to 4) of the valid UTF-8 sequence at the start of `bytes`, or 0 when none starts there
// (also for an empty view).
std::size_t utf8_sequence_length(std::string_view bytes);

bool is_valid_utf8(std::string_view text);

}  // namespace vt
