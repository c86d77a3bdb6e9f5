// The page that a direct-mode viewer's browser loads from "/": it fetches the ICE configuration,
// posts a receive-only offer with every candidate, plays the video full-window and retries a lost
// connection for ever. One fixed text: UTF-8 without byte-order mark, CR LF line ends.
#pragma once

#include <string_view>

namespace vt::transport {

std::string_view viewer_page();

}  // namespace vt::transport
