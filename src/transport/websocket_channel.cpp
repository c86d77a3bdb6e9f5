#include "transport/websocket_channel.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace vt::transport {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using net::ip::tcp;
using namespace net::experimental::awaitable_operators;

namespace {

constexpr auto kNoThrow = net::as_tuple(net::use_awaitable);
using Strand = net::strand<net::any_io_executor>;

// The trust store for a wss connection: the system's CA bundle (honouring SSL_CERT_FILE and
// SSL_CERT_DIR), read for each connection, which is rare enough for the cost not to matter.
std::shared_ptr<net::ssl::context> client_tls_context() {
  auto ctx = std::make_shared<net::ssl::context>(net::ssl::context::tls_client);
  ctx->set_default_verify_paths();
  ctx->set_verify_mode(net::ssl::verify_peer);
  return ctx;
}

bool is_end_of_stream(const boost::system::error_code& ec) {
  return ec == websocket::error::closed || ec == net::error::eof ||
         ec == net::ssl::error::stream_truncated;
}

// A server that answers the upgrade with another status (503 while it is overloaded, say) has
// said why: its status is the reason, not what the stream did afterwards.
std::string upgrade_failure(const boost::system::error_code& ec, const websocket::response_type& response) {
  const unsigned status = response.result_int();
  if (status != 0 && status != 101) return fmt::format("HTTP {}", status);
  return ec.message();
}

template <class Next>
class BeastChannel final : public WebSocketChannel,
                           public std::enable_shared_from_this<BeastChannel<Next>> {
 public:
  explicit BeastChannel(Strand strand, std::shared_ptr<net::ssl::context> tls = nullptr)
      : strand_(strand), tls_(std::move(tls)), ws_(make_stream(strand, tls_)), resolver_(strand) {}

  // Coroutines that run on the strand are static and take everything by value (including the
  // owning reference), so that nothing they use lives in a temporary.
  net::awaitable<Result<void>> open(const WebSocketUrl& url, WebSocketTimeouts timeouts) {
    co_return co_await net::co_spawn(strand_, open_on_strand(this->shared_from_this(), url, timeouts),
                                     net::use_awaitable);
  }

  static net::awaitable<Result<void>> open_on_strand(std::shared_ptr<BeastChannel> self,
                                                     WebSocketUrl url, WebSocketTimeouts timeouts) {
    net::steady_timer deadline(self->strand_, timeouts.handshake);
    auto outcome = co_await (self->handshake(url, timeouts) || deadline.async_wait(kNoThrow));
    if (outcome.index() == 0) co_return std::get<0>(std::move(outcome));
    self->resolver_.cancel();
    beast::get_lowest_layer(self->ws_).close();
    co_return fail(fmt::format("timed out after {} s", timeouts.handshake.count()));
  }

  net::awaitable<WebSocketRead> read(bool control_frames_count) override {
    co_return co_await net::co_spawn(
        strand_, read_with_owner(this->shared_from_this(), control_frames_count), net::use_awaitable);
  }

  static net::awaitable<WebSocketRead> read_with_owner(std::shared_ptr<BeastChannel> self,
                                                       bool control_frames_count) {
    co_return co_await self->read_on_strand(control_frames_count);
  }

  static net::awaitable<std::optional<WebSocketRead>> read_first_on_strand(
      std::shared_ptr<BeastChannel> self, std::chrono::seconds limit) {
    net::steady_timer deadline(self->strand_, limit);
    auto outcome = co_await (self->delivered_read() || self->give_up_after(deadline));
    if (outcome.index() != 0) co_return std::nullopt;
    websocket::stream_base::timeout limits{};
    self->ws_.get_option(limits);
    limits.keep_alive_pings = true;
    self->ws_.set_option(limits);
    co_return std::get<0>(std::move(outcome)).read;
  }

  net::awaitable<WebSocketRead> read_first(std::chrono::seconds limit) override {
    auto outcome = co_await net::co_spawn(
        strand_, read_first_on_strand(this->shared_from_this(), limit), net::use_awaitable);
    if (outcome) co_return std::move(*outcome);
    co_return WebSocketReadError{fmt::format("no message within {} s", limit.count())};
  }

  net::awaitable<boost::system::error_code> write_text(std::string text) override {
    co_return co_await net::co_spawn(
        strand_, write_on_strand(this->shared_from_this(), std::move(text)), net::use_awaitable);
  }

  static net::awaitable<boost::system::error_code> write_on_strand(
      std::shared_ptr<BeastChannel> self, std::string text) {
    self->ws_.text(true);
    auto [ec, n] = co_await self->ws_.async_write(net::buffer(text), kNoThrow);
    co_return ec;
  }

 private:
  net::awaitable<Result<void>> handshake(WebSocketUrl url, WebSocketTimeouts timeouts) {
    auto [rec, endpoints] =
        co_await resolver_.async_resolve(url.host, std::to_string(url.port), kNoThrow);
    if (rec) co_return fail(rec.message());
    auto [cec, ep] = co_await beast::get_lowest_layer(ws_).async_connect(endpoints, kNoThrow);
    if (cec) co_return fail(cec.message());
    if constexpr (!std::is_same_v<Next, beast::tcp_stream>) {
      auto& tls = ws_.next_layer();
      boost::system::error_code address_ec;
      net::ip::make_address(url.host, address_ec);
      if (address_ec && !SSL_set_tlsext_host_name(tls.native_handle(), url.host.c_str()))
        co_return fail("cannot set the TLS server name");
      tls.set_verify_callback(net::ssl::host_name_verification(url.host));
      auto [tec] = co_await tls.async_handshake(net::ssl::stream_base::client, kNoThrow);
      if (tec) co_return fail(tec.message());
    }
    // From here on the WebSocket layer keeps its own time: handshake limit and idle pings.
    beast::get_lowest_layer(ws_).expires_never();
    websocket::stream_base::timeout limits{};
    limits.handshake_timeout = timeouts.handshake;
    limits.idle_timeout = timeouts.idle;
    // Pings start only after the first message: a pong must not pass for the backend's reply.
    limits.keep_alive_pings = false;
    ws_.set_option(limits);
    websocket::response_type response;
    auto [hec] = co_await ws_.async_handshake(response, url.host_header, url.target, kNoThrow);
    if (hec) co_return fail(upgrade_failure(hec, response));
    co_return Result<void>{};
  }

  // A read result in a box of its own: racing a bare variant against a timer would merge the
  // two result types into one flat variant.
  struct Delivered {
    WebSocketRead read;
  };
  net::awaitable<Delivered> delivered_read() {
    auto read = co_await read_on_strand(true);  // not inside the braces: g++ 12 miscompiles that
    co_return Delivered{std::move(read)};
  }

  net::awaitable<void> give_up_after(net::steady_timer& deadline) {
    auto [ec] = co_await deadline.async_wait(kNoThrow);
    if (!ec) beast::get_lowest_layer(ws_).close();  // not when the read won the race
  }

  net::awaitable<WebSocketRead> read_on_strand(bool control_frames_count) {
    bool control_seen = false;
    if (control_frames_count) {
      // A control frame ahead of the first data message ends the read (and the connection,
      // which the caller gives up anyway): closing the socket fails the pending reply and read.
      ws_.control_callback([this, &control_seen](websocket::frame_type, beast::string_view) {
        control_seen = true;
        beast::get_lowest_layer(ws_).close();
      });
    }
    auto [ec, n] = co_await ws_.async_read(buffer_, kNoThrow);
    if (control_frames_count) ws_.control_callback();
    if (control_seen) co_return WebSocketMessage{WebSocketMessage::Kind::Control, {}};
    if (ec) {
      if (is_end_of_stream(ec)) co_return WebSocketEnded{};
      co_return WebSocketReadError{ec.message()};
    }
    WebSocketMessage message{ws_.got_text() ? WebSocketMessage::Kind::Text
                                            : WebSocketMessage::Kind::Binary,
                             beast::buffers_to_string(buffer_.data())};
    buffer_.consume(buffer_.size());
    co_return message;
  }

  static websocket::stream<Next> make_stream(Strand strand,
                                             const std::shared_ptr<net::ssl::context>& tls) {
    if constexpr (std::is_same_v<Next, beast::tcp_stream>) {
      return websocket::stream<Next>(strand);
    } else {
      return websocket::stream<Next>(strand, *tls);
    }
  }

  Strand strand_;
  std::shared_ptr<net::ssl::context> tls_;  // outlives the stream that uses it
  websocket::stream<Next> ws_;
  tcp::resolver resolver_;
  beast::flat_buffer buffer_;
};

template <class Channel, class... Args>
net::awaitable<Result<std::shared_ptr<WebSocketChannel>>> open_channel(
    const WebSocketUrl& url, WebSocketTimeouts timeouts, Args&&... args) {
  auto strand = net::make_strand(co_await net::this_coro::executor);
  auto channel = std::make_shared<Channel>(strand, std::forward<Args>(args)...);
  if (auto opened = co_await channel->open(url, timeouts); !opened) co_return fail(opened.error());
  co_return std::shared_ptr<WebSocketChannel>(std::move(channel));
}

}  // namespace

net::awaitable<Result<std::shared_ptr<WebSocketChannel>>> open_websocket(
    const WebSocketUrl& url, WebSocketTimeouts timeouts) {
  if (url.scheme == "ws") co_return co_await open_channel<BeastChannel<beast::tcp_stream>>(url, timeouts);
  if (url.scheme == "wss")
    co_return co_await open_channel<BeastChannel<net::ssl::stream<beast::tcp_stream>>>(
        url, timeouts, client_tls_context());
  co_return fail("URL error: URL scheme not supported");
}

}  // namespace vt::transport
