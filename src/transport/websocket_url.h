// URLs of the signaling backend's WebSocket endpoint.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"

namespace vt::transport {

// The client version sent with every connection to the backend.
inline constexpr std::string_view kClientVersion = "0.1.0";

// "https://..." -> "wss://...", "http://..." -> "ws://..." (case-sensitive); anything else as is.
std::string to_websocket_url(std::string_view backend_url);

// "{base}/v1/host-signal?client_version=0.1.0", or with "room_code={}&" before client_version. The
// room code is the backend's opaque text: it goes in percent-encoded, so that any code (spaces,
// "&", "#", non-ASCII) makes a URL that parses and reads back as the same code.
std::string host_signal_url(std::string_view websocket_base_url,
                            const std::optional<std::string>& room_code);

// RFC 3986 percent-encoding of a query value: unreserved characters as they are, every other byte
// as "%XX".
std::string percent_encode(std::string_view value);

struct WebSocketUrl {
  std::string scheme;  // lower case
  std::string host;    // without IPv6 brackets
  std::uint16_t port = 0;
  std::string target;  // path and query, at least "/"
  std::string host_header;  // host, plus ":port" when not the scheme's default
};

// Splits an absolute URL. Fails with a description of what is wrong; the scheme is not checked
// here (a connection refuses schemes other than ws and wss).
Result<WebSocketUrl> parse_websocket_url(std::string_view url);

}  // namespace vt::transport
