/*
 * Splits the configured text into a host and an optional port: the bracketed form takes the host
 * between the brackets, any other form splits at the last colon, and the port keeps its default of
 * 3478 when none is given.
 */
#include "webrtc/ice/stun_server.h"

#include <charconv>
#include <optional>

namespace vt::webrtc {
namespace {

Result<std::uint16_t> parse_port(std::string_view text, std::string_view whole) {
  unsigned port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  // Rejects an empty or signed port, trailing characters such as "3478x", and 0.
  if (ec != std::errc() || end != text.data() + text.size() || port == 0 || port > 65535)
    return fail(fmt::format("STUN server \"{}\" has an invalid port", whole));
  return static_cast<std::uint16_t>(port);
}

}  // namespace

Result<StunServer> parse_stun_server(std::string_view text) {
  StunServer server;
  std::string_view rest = text;
  std::optional<std::string_view> port_text;
  if (!rest.empty() && rest.front() == '[') {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) return fail(fmt::format("STUN server \"{}\" is malformed", text));
    server.host = rest.substr(1, close - 1);
    rest.remove_prefix(close + 1);
    // After ']' only the end or ":port" may follow: "[::1]" keeps 3478, while "[::1]:" passes an
    // empty port that parse_port rejects.
    if (!rest.empty() && rest.front() != ':') return fail(fmt::format("STUN server \"{}\" is malformed", text));
    if (!rest.empty()) port_text = rest.substr(1);
  } else {
    // The last colon splits, so "a:b:1" gives host "a:b" and port 1; without a colon substr(0,
    // npos) takes the whole text.
    const auto colon = rest.rfind(':');
    server.host = rest.substr(0, colon);
    if (colon != std::string_view::npos) port_text = rest.substr(colon + 1);
  }
  // "", ":3478" and "[]" all end here.
  if (server.host.empty()) return fail(fmt::format("STUN server \"{}\" has no host", text));
  if (port_text) {
    auto port = parse_port(*port_text, text);
    if (!port) return fail(port.error());
    server.port = *port;
  }
  return server;
}

}  // namespace vt::webrtc
