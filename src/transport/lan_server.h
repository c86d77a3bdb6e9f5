// The direct-mode HTTP server: GET "/" (the viewer page), GET "/ice-config" (the ICE servers as
// JSON), POST "/offer" (offer in, answer out) and GET "/share-end" (held until the run ends, then
// the end's reason as JSON, see ShareEnd). Each connection is served as its own task, so a slow
// client never holds up another one.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "error.h"
#include "transport/failed_offer_log.h"
#include "transport/page_succession.h"
#include "transport/share_end.h"
#include "transport/transport_state.h"
#include "webrtc/ice_server.h"
#include "webrtc/session_description.h"

namespace vt::transport {

// The direct viewer's key in both viewer maps.
inline constexpr const char* kDirectViewerId = "direct";
// Largest accepted request body (the offer).
inline constexpr std::size_t kMaxOfferBody = 2 * 1024 * 1024;

using OfferHandler = std::function<boost::asio::awaitable<Result<webrtc::SessionDescription>>(
    webrtc::SessionDescription offer)>;

// What the routes need: the ICE servers to publish, what to do with a decoded offer, where its
// failures are logged, which viewer page holds the direct viewer's place (an offer from a page
// replaced by a newer viewer is refused with 409, so that the page stops taking the stream back;
// one from the page that held the place while a newer offer is being set up gets 503), and the
// end of the share that held requests wait for.
struct LanRouter {
  std::vector<webrtc::IceServer> ice_servers;
  OfferHandler handle_offer;
  std::shared_ptr<SummedLog> failed_offers = make_failed_offer_log();
  std::shared_ptr<PageSuccession> pages = std::make_shared<PageSuccession>();
  std::shared_ptr<ShareEnd> share_end = ShareEnd::create();
};

// The router of a run: the offer replaces the direct viewer of `state` (both maps emptied, one
// after the other, then the viewer's connection set up under "direct"); the end of the share is
// the state's.
LanRouter make_lan_router(std::shared_ptr<TransportState> state);

// {"iceServers":[{"credential":..,"urls":[..],"username":..}]}, compact, keys sorted.
std::string ice_config_json(const std::vector<webrtc::IceServer>& servers);

using HttpResponse = boost::beast::http::response<boost::beast::http::string_body>;

// What one client may cost the server. A viewer's browser opens a handful of connections; a
// client that opens more, or sends its request a line at a time, must not lock the others out.
struct LanServerLimits {
  int max_connections = 64;
  int max_connections_per_address = 8;
  // From the connection's start (or the end of its previous reply) to the end of the request
  // head; an idle kept-alive connection is closed when it runs out.
  std::chrono::milliseconds head_deadline = std::chrono::seconds(10);
  // For the rest of a request (the offer's body) and again for sending a reply. The offer's own
  // set-up (with ICE gathering) is not limited.
  std::chrono::milliseconds transfer_deadline = std::chrono::seconds(30);
  // Within that, the body must keep coming: it gets `body_grace`, and one second more for each
  // `body_bytes_per_second` bytes that have arrived. A browser sends its offer at once.
  std::chrono::milliseconds body_grace = std::chrono::seconds(3);
  std::size_t body_bytes_per_second = 2 * 1024;
  // A reply must keep going in the same way: `reply_grace`, and one second more for each
  // `reply_bytes_per_second` bytes sent, within the transfer deadline.
  std::chrono::milliseconds reply_grace = std::chrono::seconds(3);
  std::size_t reply_bytes_per_second = 16 * 1024;
  // A reply that has made no progress for this long has a client that does not read it: the
  // connection waits for its client and may be closed to make room.
  std::chrono::milliseconds reply_stall = std::chrono::seconds(1);
  // The kernel's send buffer of a connection: how much of its replies it holds for a client that
  // does not read, so that what a reply has sent is near to what its client has taken.
  int send_buffer = 64 * 1024;
  // Requests that arrive before the reply to the one ahead of them (pipelining, which browsers do
  // not use): a client that asks without reading gets this many of them answered, then the
  // connection closes after its reply.
  int max_pipelined_requests = 4;
  // A kept-alive connection is closed after the reply that reaches either bound, so that no
  // client keeps a slot by asking for something now and then.
  int max_requests_per_connection = 100;
  std::chrono::milliseconds max_connection_age = std::chrono::seconds(60);
  std::size_t max_head_bytes = 16 * 1024;
};

// Serves connections from `listener` until the runtime is dropped.
boost::asio::awaitable<void> run_http_server(boost::asio::ip::tcp::acceptor listener,
                                             std::shared_ptr<const LanRouter> router,
                                             LanServerLimits limits = {});

}  // namespace vt::transport
