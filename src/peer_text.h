// Text that a peer chose (a viewer id, a backend message, a line of an offer), made fit for a log
// line or an error message: a remote party must not be able to move the cursor, reorder what the
// reader sees or flood the log through what we quote of its input.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vt {

// How much of one peer text is shown: at most this many bytes of its escaped form.
inline constexpr std::size_t kPeerTextShown = 256;

// `text` with every control character (C0, DEL, C1), every bidirectional formatting character, the
// invisible format characters (zero-width space and joiners, word joiner, invisible operators, the
// byte order mark, tags) and the line and paragraph separators written as "\u{..}" ("\n", "\r"
// and "\t" as such), the backslash as "\\" and every byte that is not valid UTF-8 as "\x..". A
// text whose escaped form is longer than kPeerTextShown is cut there and marked with
// "…(<size of the whole text> bytes)".
std::string peer_text(std::string_view text);

}  // namespace vt
