/*
 * Builds the backend's WebSocket URLs and splits a ws or wss URL into the parts a connection
 * needs. to_websocket_url and host_signal_url turn the backend address into the signaling
 * endpoint, and percent_encode keeps the room code from breaking the query. parse_websocket_url
 * makes one pass over a string_view and copies out the scheme, host, port, request target and Host
 * header used for resolving, connecting and the upgrade request.
 */
#include "transport/websocket_url.h"

#include <algorithm>
#include <cctype>

namespace vt::transport {

std::string to_websocket_url(std::string_view backend_url) {
  if (backend_url.starts_with("https://")) return "wss://" + std::string(backend_url.substr(8));
  if (backend_url.starts_with("http://")) return "ws://" + std::string(backend_url.substr(7));
  return std::string(backend_url);
}

std::string host_signal_url(std::string_view websocket_base_url,
                            const std::optional<std::string>& room_code) {
  // Without a room code, the query carries only the client version.
  if (!room_code)
    return fmt::format("{}/v1/host-signal?client_version={}", websocket_base_url, kClientVersion);
  return fmt::format("{}/v1/host-signal?room_code={}&client_version={}", websocket_base_url,
                     percent_encode(*room_code), kClientVersion);
}

std::string percent_encode(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (const char c : value) {
    // The byte must be unsigned before it is split: a byte above 0x7F in a signed char would shift
    // as a negative value. A space becomes "%20".
    const auto byte = static_cast<unsigned char>(c);
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                            c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    }
  }
  return out;
}

namespace {

// Control characters, space and DEL, plus a few punctuation marks, are refused anywhere in the
// URL; bytes above 0x7F pass.
bool forbidden_in_url(unsigned char c) {
  return c <= 0x20 || c == 0x7F || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' ||
         c == '`' || c == '{' || c == '|' || c == '}';
}

std::unexpected<Error> url_error(std::string_view what) {
  return fail(fmt::format("URL error: {}", what));
}

}  // namespace

Result<WebSocketUrl> parse_websocket_url(std::string_view url) {
  if (std::any_of(url.begin(), url.end(),
                  [](char c) { return forbidden_in_url(static_cast<unsigned char>(c)); }))
    return url_error("invalid character in URL");

  // The scheme must start with a letter and hold only letters, digits, "+", "-" or "."; a string
  // with no colon, or with the colon first, counts as relative.
  const auto colon = url.find(':');
  const bool scheme_ok =
      colon != std::string_view::npos && colon > 0 && std::isalpha(static_cast<unsigned char>(url[0])) &&
      std::all_of(url.begin(), url.begin() + static_cast<std::ptrdiff_t>(colon), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
      });
  if (!scheme_ok) return url_error("relative URL without a base");

  WebSocketUrl out;
  out.scheme = std::string(url.substr(0, colon));
  std::transform(out.scheme.begin(), out.scheme.end(), out.scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::string_view rest = url.substr(colon + 1);
  // Only the authority form is accepted: "ws:host" has no "//" and fails as an empty host.
  if (!rest.starts_with("//")) return url_error("empty host");
  rest.remove_prefix(2);

  const auto authority_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authority_end);
  std::string_view after = authority_end == std::string_view::npos ? "" : rest.substr(authority_end);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);

  std::string_view host = authority;
  std::string_view port_text;
  // Brackets mark an IPv6 literal: "[::1]:8443" gives host "::1" and port text "8443"; anything
  // after "]" other than ":port" fails.
  if (authority.starts_with("[")) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return url_error("invalid IPv6 address");
    host = authority.substr(1, close - 1);
    std::string_view tail = authority.substr(close + 1);
    if (!tail.empty()) {
      if (tail[0] != ':') return url_error("invalid IPv6 address");
      port_text = tail.substr(1);
    }
  } else if (auto pc = authority.rfind(':'); pc != std::string_view::npos) {
    // The last colon splits the host from the port, so "h:" leaves an empty port text, which
    // counts as no explicit port.
    host = authority.substr(0, pc);
    port_text = authority.substr(pc + 1);
  }
  if (host.empty()) return url_error("empty host");
  out.host = std::string(host);

  // Other schemes get port 0 unless one is given.
  std::uint32_t port = out.scheme == "wss" ? 443 : (out.scheme == "ws" ? 80 : 0);
  const bool explicit_port = !port_text.empty();
  if (explicit_port) {
    // A limit of five digits keeps stoul in range, so the 65535 check below sees the real value.
    if (port_text.size() > 5 || !std::all_of(port_text.begin(), port_text.end(),
                                             [](char c) { return c >= '0' && c <= '9'; }))
      return url_error("invalid port number");
    port = static_cast<std::uint32_t>(std::stoul(std::string(port_text)));
    if (port > 65535) return url_error("invalid port number");
  }
  out.port = static_cast<std::uint16_t>(port);

  if (auto hash = after.find('#'); hash != std::string_view::npos) after = after.substr(0, hash);
  out.target = after.starts_with("/") ? std::string(after) : "/" + std::string(after);

  const bool ipv6 = out.host.find(':') != std::string::npos;
  out.host_header = ipv6 ? "[" + out.host + "]" : out.host;
  const std::uint32_t default_port = out.scheme == "wss" ? 443 : 80;
  if (explicit_port && port != default_port) out.host_header += fmt::format(":{}", port);
  return out;
}

}  // namespace vt::transport
