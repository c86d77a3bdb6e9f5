// The signaling backend's URL (command line or build setting) as the WebSocket connection reads it,
// and the reconnection URL made with any room code.
#include <optional>
#include <string>

#include "fuzz_input.h"
#include "transport/websocket_url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vt::transport;
  const std::string_view text = vt::fuzz::as_text({data, size});
  (void)parse_websocket_url(text);
  const std::string url = host_signal_url(to_websocket_url(text), std::optional<std::string>("ROOM42"));
  auto parsed = parse_websocket_url(url);
  if (parsed) vt::fuzz::require(!parsed->target.empty() && parsed->target.front() == '/');
  // The input as a room code: whatever the backend gave, the reconnection URL parses and keeps the
  // code inside its own query value.
  auto with_room = parse_websocket_url(host_signal_url("wss://b.example", std::string(text)));
  vt::fuzz::require(with_room.has_value());
  vt::fuzz::require(with_room->host == "b.example" && with_room->target.ends_with("&client_version=0.1.0") &&
                    with_room->target.find('&') == with_room->target.rfind('&'));
  return 0;
}
