/*
 * Starts a run's signaling in one of two ways. Each makes the transport state first, then spawns
 * its long-lived coroutine detached on the caller's executor. The LAN path binds a TCP listener on
 * every IPv4 address and hands it, with a router over the state, to the HTTP server. The backend
 * path makes a first connection without a room code and passes that connection's read and write
 * halves and its room to the signaling task. Both return as soon as their task is spawned.
 */
#include "transport/signaling_front_ends.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>

#include "log_line.h"
#include "peer_text.h"
#include "transport/backend_signaling.h"
#include "transport/lan_server.h"

namespace vt::transport {

namespace net = boost::asio;
using net::ip::tcp;

namespace {

// Keeps the system's message and appends its numeric code as "(os error N)".
Error os_error(const boost::system::error_code& ec) {
  return Error(fmt::format("{} (os error {})", ec.message(), ec.value()));
}

Result<tcp::acceptor> bind_listener(net::any_io_executor executor, const tcp::endpoint& endpoint) {
  tcp::acceptor acceptor(executor);
  boost::system::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return fail(os_error(ec));
  // Lets a restarted host bind again while old connections linger in TIME_WAIT; two live
  // listeners on one port stay impossible on Linux.
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  acceptor.bind(endpoint, ec);
  if (ec) return fail(os_error(ec));
  // Any failure in open, bind or listen returns its own os_error. The reuse-address option's
  // result is not checked.
  acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return fail(os_error(ec));
  return acceptor;
}

}  // namespace

net::awaitable<Result<std::shared_ptr<TransportState>>> start_lan_server(
    std::vector<webrtc::IceServer> ice_servers, std::optional<webrtc::StunServer> stun_server,
    std::uint32_t bitrate_bps, std::uint16_t port) {
  auto state = co_await new_transport_state(std::move(ice_servers), std::move(stun_server), bitrate_bps);
  // Built once over the state and shared, read-only, by every connection the server accepts.
  auto router = std::make_shared<const LanRouter>(make_lan_router(state));
  auto executor = co_await net::this_coro::executor;
  const tcp::endpoint endpoint(net::ip::address_v4::any(), port);
  auto listener = bind_listener(executor, endpoint);
  // The system's reason alone ("Address already in use") names neither the port nor the way to
  // another one.
  if (!listener)
    co_return fail(listener.error().context(
        fmt::format("failed to listen on {}:{} (choose another port with --port)", "0.0.0.0", port)));
  log_line(stdout, "[transport] signaling server listening on http://{}:{}/", "0.0.0.0", port);
  // The listener and the router move into the server task, which outlives this coroutine.
  net::co_spawn(executor, run_http_server(std::move(*listener), std::move(router)), net::detached);
  co_return state;
}

net::awaitable<Result<BackendSession>> connect_backend(std::string websocket_base_url,
                                                       std::vector<webrtc::IceServer> ice_servers,
                                                       std::optional<webrtc::StunServer> stun_server,
                                                       std::uint32_t bitrate_bps) {
  auto state = co_await new_transport_state(std::move(ice_servers), std::move(stun_server), bitrate_bps);
  // No room code is passed, so the room this run uses is the one the connection reports. It is
  // logged, handed to the signaling task and returned.
  auto connection = co_await backend_connect_once(websocket_base_url, std::nullopt);
  if (!connection) co_return fail(connection.error());
  log_line(stdout, "[transport] connected to backend signaling (room={})",
           peer_text(connection->room_code));
  auto executor = co_await net::this_coro::executor;
  // The connection's read and write halves move into the task. From here on, only the state and
  // the room code are used.
  net::co_spawn(executor,
                run_backend_signaling(std::move(websocket_base_url), connection->room_code, state,
                                      std::move(connection->read), std::move(connection->write)),
                net::detached);
  co_return BackendSession{std::move(state), std::move(connection->room_code)};
}

}  // namespace vt::transport
