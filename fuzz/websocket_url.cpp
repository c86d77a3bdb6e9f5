// The signaling backend's URL (command line or build setting) as the WebSocket connection reads it.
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
  return 0;
}
