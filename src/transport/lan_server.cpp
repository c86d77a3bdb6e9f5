#include "transport/lan_server.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <optional>
#include <tuple>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include "log_line.h"
#include "transport/connection_admission.h"
#include "transport/offer_body.h"
#include "transport/offer_sdp.h"
#include "transport/viewer_connection.h"
#include "transport/viewer_page.h"
#include "transport/viewer_removal.h"

namespace vt::transport {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using net::ip::tcp;

namespace {

constexpr auto kNoThrow = net::as_tuple(net::use_awaitable);

constexpr const char* kTextPlain = "text/plain; charset=utf-8";

HttpResponse reply(http::status status, unsigned version, std::string content_type,
                   std::string body) {
  HttpResponse res(status, version);
  if (!content_type.empty()) res.set(http::field::content_type, content_type);
  res.body() = std::move(body);
  return res;
}

// "application/json" or any "+json" type, parameters ignored, case-insensitive.
bool is_json_content_type(std::string_view value) {
  std::string mime(value.substr(0, value.find(';')));
  mime.erase(std::remove_if(mime.begin(), mime.end(), [](unsigned char c) { return std::isspace(c); }),
             mime.end());
  std::transform(mime.begin(), mime.end(), mime.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const auto slash = mime.find('/');
  if (slash == std::string::npos || mime.substr(0, slash) != "application") return false;
  const std::string subtype = mime.substr(slash + 1);
  return subtype == "json" || subtype.ends_with("+json");
}

net::awaitable<Result<webrtc::SessionDescription>> replace_direct_viewer(
    std::shared_ptr<TransportState> state, webrtc::SessionDescription offer) {
  // Checked and admitted first, so that an offer that cannot become the viewer (one that does not
  // parse, say) leaves the current viewer watching.
  if (auto usable = check_offer(offer); !usable) co_return fail(std::move(usable.error()));
  auto slot = state->connecting_viewers.admit();
  if (!slot) co_return fail(std::move(slot.error()));
  remove_all_viewers(*state);
  co_return co_await setup_viewer_connection(std::move(offer), kDirectViewerId, std::move(state),
                                             std::move(*slot));
}

// The failure's whole cause chain goes to the page: "the connection failed" alone would leave the
// person watching no wiser than the status code.
HttpResponse setup_failure_reply(http::status status, unsigned version, const Error& error) {
  return reply(status, version, kTextPlain, fmt::format("peer connection setup failed: {:#}", error));
}

HttpResponse refusal_reply(PageSuccession::Refusal refusal, unsigned version) {
  if (refusal == PageSuccession::Refusal::Replaced)
    return reply(http::status::conflict, version, kTextPlain, "this page was replaced by a newer viewer");
  auto res = reply(http::status::service_unavailable, version, kTextPlain, "a newer viewer is connecting");
  res.set(http::field::retry_after, "2");
  return res;
}

net::awaitable<HttpResponse> answer_offer(const LanRouter& router, ConnectionAdmission::Ticket& ticket,
                                          unsigned version, std::string_view body) {
  auto offer = decode_offer_body(body);
  if (!offer) {
    const char* prefix = offer.error().syntax
                             ? "Failed to parse the request body as JSON"
                             : "Failed to deserialize the JSON body into the target type";
    co_return reply(offer.error().syntax ? http::status::bad_request
                                         : http::status::unprocessable_entity,
                    version, kTextPlain, fmt::format("{}: {}", prefix, offer.error().text()));
  }
  auto claim = router.pages->claim(offer->page_id);
  if (const auto* refusal = std::get_if<PageSuccession::Refusal>(&claim))
    co_return refusal_reply(*refusal, version);
  auto& granted = std::get<PageSuccession::Claim>(claim);
  auto answer = co_await router.handle_offer(std::move(offer->description));
  if (answer) {
    router.pages->confirm(granted);
    ticket.became_viewer();
    co_return reply(http::status::ok, version, "application/json", encode_answer_body(*answer));
  }
  router.pages->withdraw(granted);
  const Error& error = answer.error();
  if (error.has_kind(ErrorKind::Overloaded)) {
    // Not logged: under a flood of offers that would be a line per refused request.
    auto res = setup_failure_reply(http::status::service_unavailable, version, error);
    res.set(http::field::retry_after, "2");
    co_return res;
  }
  const auto executor = co_await net::this_coro::executor;
  router.failed_offers->write(fmt::format("[transport] failed to handle offer: {:#}", error),
                              fmt::format("{:#}", error), executor);
  co_return setup_failure_reply(http::status::internal_server_error, version, error);
}

// The page goes out straight from the program's constant data; every other reply is built text.
using PageResponse = http::response<http::span_body<const char>>;
using Response = std::variant<HttpResponse, PageResponse>;

PageResponse page_reply(unsigned version) {
  PageResponse res(http::status::ok, version);
  res.set(http::field::content_type, "text/html; charset=utf-8");
  const std::string_view page = viewer_page();
  res.body() = {page.data(), page.size()};
  return res;
}

enum class Route { ViewerPage, IceConfig, Offer, ShareEnd, NotFound, WrongMethod };

Route route_of(const http::request_header<>& header) {
  std::string_view target = header.target();
  const std::string_view path = target.substr(0, target.find('?'));
  const auto method = header.method();
  // HEAD is GET without the body, so the GET routes answer it too (their 405 says "GET,HEAD").
  const bool reads = method == http::verb::get || method == http::verb::head;
  if (path == "/") return reads ? Route::ViewerPage : Route::WrongMethod;
  if (path == "/ice-config") return reads ? Route::IceConfig : Route::WrongMethod;
  if (path == "/offer") return method == http::verb::post ? Route::Offer : Route::WrongMethod;
  if (path == "/share-end") return reads ? Route::ShareEnd : Route::WrongMethod;
  return Route::NotFound;
}

// What serving one connection needs, step by step.
struct Connection {
  beast::tcp_stream& stream;
  beast::flat_buffer buffer;
  const LanServerLimits& limits;
  ConnectionAdmission::Ticket& ticket;
};

// When a transfer that must keep moving runs out of time: `grace` after its start, and one second
// later for each `bytes_per_second` bytes moved so far, but never after the transfer deadline.
std::chrono::steady_clock::time_point keep_moving_deadline(std::chrono::steady_clock::time_point start,
                                                           std::uint64_t moved,
                                                           std::chrono::milliseconds grace,
                                                           std::size_t bytes_per_second,
                                                           std::chrono::milliseconds transfer_deadline) {
  const std::chrono::milliseconds earned(moved * 1000 / bytes_per_second);
  return start + std::min<std::chrono::milliseconds>(grace + earned, transfer_deadline);
}

// Reads the rest of a request after its head. The body must keep coming: a slot held by a client
// that sends a byte now and then is a slot lost to the viewers. Once the request is whole the
// connection is being answered.
net::awaitable<beast::error_code> read_rest_of_request(Connection& connection,
                                                       http::request_parser<http::string_body>& parser) {
  const LanServerLimits& limits = connection.limits;
  const auto start = std::chrono::steady_clock::now();
  std::uint64_t received = 0;
  while (!parser.is_done()) {
    connection.stream.expires_at(keep_moving_deadline(start, received, limits.body_grace,
                                                      limits.body_bytes_per_second,
                                                      limits.transfer_deadline));
    auto [ec, n] = co_await http::async_read_some(connection.stream, connection.buffer, parser, kNoThrow);
    if (ec) co_return ec;
    received += n;
  }
  if (!connection.ticket.answering()) co_return net::error::operation_aborted;
  co_return beast::error_code{};
}

// One request: reads whatever of the body the route needs and builds the reply. Sets `keep_alive`
// to false when the connection cannot carry another request (a body left unread).
net::awaitable<Response> handle_request(Connection& connection,
                                        http::request_parser<http::string_body>& parser,
                                        const LanRouter& router, bool declared_too_long,
                                        bool& keep_alive) {
  const auto& header = parser.get();
  const unsigned version = header.version();
  const Route route = route_of(header);
  if (route != Route::Offer && !parser.is_done()) keep_alive = false;
  switch (route) {
    case Route::ViewerPage:
      co_return page_reply(version);
    case Route::IceConfig:
      co_return reply(http::status::ok, version, "application/json",
                      ice_config_json(router.ice_servers));
    case Route::NotFound:
      co_return reply(http::status::not_found, version, "", "");
    case Route::WrongMethod: {
      auto res = reply(http::status::method_not_allowed, version, "", "");
      const std::string_view target = header.target();
      res.set(http::field::allow, target.starts_with("/offer") ? "POST" : "GET,HEAD");
      co_return res;
    }
    case Route::Offer:
      break;
    case Route::ShareEnd:  // held by serve_share_end, never answered here
      co_return reply(http::status::not_found, version, "", "");
  }
  auto content_type = header.find(http::field::content_type);
  if (content_type == header.end() || !is_json_content_type(content_type->value())) {
    if (!parser.is_done()) keep_alive = false;
    co_return reply(http::status::unsupported_media_type, version, kTextPlain,
                    "Expected request with `Content-Type: application/json`");
  }
  if (declared_too_long || !parser.is_done()) {
    beast::error_code ec = http::error::body_limit;
    if (!declared_too_long) ec = co_await read_rest_of_request(connection, parser);
    if (ec) {
      keep_alive = false;
      const bool too_long = ec == http::error::body_limit;
      co_return reply(too_long ? http::status::payload_too_large : http::status::bad_request,
                      version, kTextPlain,
                      fmt::format("Failed to buffer the request body: {}",
                                  too_long ? "length limit exceeded" : ec.message()));
    }
  }
  connection.stream.expires_never();
  co_return co_await answer_offer(router, connection.ticket, version, parser.get().body());
}

// The reply to a request head that could not be read, or nothing when no one is left to read one:
// the client closed the connection, or ran out of time (its socket is closed by then).
std::optional<HttpResponse> head_refusal(const beast::error_code& ec) {
  if (ec == http::error::header_limit || ec == http::error::buffer_overflow)
    return reply(http::status::request_header_fields_too_large, 11, kTextPlain,
                 "Request header fields too large");
  const bool unparsable = ec.category() == http::make_error_code(http::error::bad_method).category() &&
                          ec != http::error::end_of_stream && ec != http::error::partial_message;
  if (!unparsable) return std::nullopt;
  return reply(http::status::bad_request, 11, kTextPlain, fmt::format("Bad request: {}", ec.message()));
}

// Sends a reply; to a HEAD request only its head, with the Content-Length its body would have.
// Whatever the reply, the connection is being answered while it goes out, as long as the client
// takes it. A client that does not read holds its slot for nothing: its reply stalls, which makes
// its connection one that may be closed for room, and must keep a minimum rate, or it is cut.
template <class Body>
net::awaitable<beast::error_code> write_response(Connection& connection, http::response<Body>& res,
                                                 bool keep_alive, bool head_only) {
  const LanServerLimits& limits = connection.limits;
  res.keep_alive(keep_alive);
  res.prepare_payload();
  http::response_serializer<Body> serializer(res);
  serializer.split(head_only);
  const auto written = [&] { return head_only ? serializer.is_header_done() : serializer.is_done(); };
  const auto start = std::chrono::steady_clock::now();
  std::uint64_t sent = 0;
  while (!written()) {
    if (!connection.ticket.sending()) co_return net::error::operation_aborted;
    connection.stream.expires_at(keep_moving_deadline(start, sent, limits.reply_grace,
                                                      limits.reply_bytes_per_second,
                                                      limits.transfer_deadline));
    auto [ec, n] = co_await http::async_write_some(connection.stream, serializer, kNoThrow);
    if (ec) co_return ec;
    sent += n;
  }
  co_return beast::error_code{};
}

// A page's request for the end of the share, held with no deadline until the run ends and then
// answered with the end's reason as the connection's last reply. While held the connection only
// waits for its client, so it may be closed to make room (the watching page's last); a client that
// sends more or goes away ends it without a reply.
net::awaitable<void> serve_share_end(Connection& connection, ShareEnd& share_end, unsigned version,
                                     bool head_only) {
  using namespace net::experimental::awaitable_operators;
  auto hold = share_end.hold(co_await net::this_coro::executor);
  connection.ticket.held();
  connection.stream.expires_never();
  std::array<char, 1> sink;
  auto woke = co_await (hold.ended() || connection.stream.socket().async_read_some(net::buffer(sink), kNoThrow));
  if (woke.index() != 0 || !connection.ticket.answering()) co_return;
  auto res = reply(http::status::ok, version, "application/json", share_ended_json(*share_end.ended()));
  co_await write_response(connection, res, false, head_only);
}

// Whether the client has already sent more than the request being answered: it asked again
// before it could have read this reply.
bool another_request_waiting(Connection& connection) {
  beast::error_code ignored;
  return connection.buffer.size() > 0 || connection.stream.socket().available(ignored) > 0;
}

// Closing a socket with unread input makes the kernel send a reset, which can destroy the reply
// before the client has read it; so the sending side is shut first and the rest of the input read
// and dropped, for a short while at most.
net::awaitable<void> close_gracefully(beast::tcp_stream& stream) {
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.expires_after(std::chrono::seconds(2));
  std::array<char, 16 * 1024> sink;
  std::size_t drained = 0;
  while (drained < 2 * kMaxOfferBody) {
    auto [ec, n] = co_await stream.async_read_some(net::buffer(sink), kNoThrow);
    if (ec) break;
    drained += n;
  }
}

// Whether a kept-alive connection may carry a request after its `served`th.
bool may_serve_another(int served, std::chrono::steady_clock::time_point opened,
                       const LanServerLimits& limits) {
  return served < limits.max_requests_per_connection &&
         std::chrono::steady_clock::now() - opened < limits.max_connection_age;
}

// Serves requests on one connection until it closes (or is closed to make room); `ticket` holds
// its admission place until the connection is gone.
net::awaitable<void> serve_connection(std::shared_ptr<beast::tcp_stream> stream_owner,
                                      std::shared_ptr<const LanRouter> router,
                                      LanServerLimits limits, ConnectionAdmission::Ticket ticket) {
  beast::tcp_stream& stream = *stream_owner;
  Connection connection{stream, {}, limits, ticket};
  const auto opened = std::chrono::steady_clock::now();
  int pipelined = 0;
  try {
    for (int served = 1;; ++served) {
      ticket.waiting_for_client();
      http::request_parser<http::string_body> parser;
      parser.header_limit(static_cast<std::uint32_t>(limits.max_head_bytes));
      parser.body_limit(kMaxOfferBody);
      stream.expires_after(limits.head_deadline);
      auto [ec, n] = co_await http::async_read_header(stream, connection.buffer, parser, kNoThrow);
      // A declared length over the limit is reported with the header; the request still gets
      // its reply (415 or 413 for an offer).
      // (The parser learns the length from the header, so the header has been read.)
      const bool declared_too_long = ec == http::error::body_limit;
      if (ec && !declared_too_long) {
        if (auto refusal = head_refusal(ec))
          co_await write_response(connection, *refusal, false, false);
        break;
      }
      if (parser.is_done() && !ticket.answering()) break;
      bool keep_alive = parser.get().keep_alive() && !declared_too_long &&
                        may_serve_another(served, opened, limits);
      const bool head_only = parser.get().method() == http::verb::head;
      if (route_of(parser.get()) == Route::ShareEnd) {
        co_await serve_share_end(connection, *router->share_end, parser.get().version(), head_only);
        break;
      }
      stream.expires_after(limits.transfer_deadline);
      Response res =
          co_await handle_request(connection, parser, *router, declared_too_long, keep_alive);
      // A client that asks again before it has the reply (pipelining) can ask faster than it
      // reads, and each request costs a reply: only a few such are answered.
      if (another_request_waiting(connection) && ++pipelined > limits.max_pipelined_requests)
        keep_alive = false;
      const beast::error_code wec = co_await std::visit(
          [&](auto& r) { return write_response(connection, r, keep_alive, head_only); }, res);
      if (wec || !keep_alive) break;
    }
  } catch (const std::exception& e) {
    log_line(stderr, "[transport] connection error: {}", e.what());
  }
  // Draining what the client still sends is waiting for it too: such a connection may make room.
  ticket.waiting_for_client();
  co_await close_gracefully(stream);
}

// Closes a connection chosen to make room. Its socket belongs to its own strand, so the closing
// is handed over there; a connection that has ended by then is left alone.
ConnectionAdmission::Close closer_of(const std::shared_ptr<beast::tcp_stream>& stream) {
  return [weak = std::weak_ptr<beast::tcp_stream>(stream), executor = stream->get_executor()] {
    net::post(executor, [weak] {
      if (auto stream = weak.lock()) stream->close();
    });
  };
}

bool only_this_connection_failed(const beast::error_code& ec) {
  return ec == net::error::connection_refused || ec == net::error::connection_aborted ||
         ec == net::error::connection_reset;
}

}  // namespace

LanRouter make_lan_router(std::shared_ptr<TransportState> state) {
  LanRouter router;
  router.ice_servers = state->ice_servers;
  router.share_end = state->share_end;
  router.handle_offer = [state](webrtc::SessionDescription offer) {
    return replace_direct_viewer(state, std::move(offer));
  };
  return router;
}

std::string ice_config_json(const std::vector<webrtc::IceServer>& servers) {
  nlohmann::json entries = nlohmann::json::array();
  for (const auto& server : servers) {
    nlohmann::json entry = nlohmann::json::object();  // std::map: keys come out sorted
    entry["urls"] = server.urls;
    entry["username"] = server.username;
    entry["credential"] = server.credential;
    entries.push_back(std::move(entry));
  }
  nlohmann::json config = nlohmann::json::object();
  config["iceServers"] = std::move(entries);
  return config.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

net::awaitable<void> run_http_server(tcp::acceptor listener, std::shared_ptr<const LanRouter> router,
                                     LanServerLimits limits) {
  auto executor = co_await net::this_coro::executor;
  auto admission = ConnectionAdmission::create(limits.max_connections,
                                               limits.max_connections_per_address, limits.reply_stall);
  while (true) {
    auto [ec, socket] = co_await listener.async_accept(net::make_strand(executor), kNoThrow);
    if (ec) {
      if (!listener.is_open()) {
        log_line(stderr, "[transport] server error: {}", ec.message());
        co_return;
      }
      if (!only_this_connection_failed(ec)) {
        net::steady_timer pause(executor, std::chrono::seconds(1));
        co_await pause.async_wait(kNoThrow);
      }
      continue;
    }
    beast::error_code peer_error;
    const tcp::endpoint peer = socket.remote_endpoint(peer_error);
    if (peer_error) continue;
    beast::error_code ignored;
    socket.set_option(tcp::socket::send_buffer_size(limits.send_buffer), ignored);
    auto stream = std::make_shared<beast::tcp_stream>(std::move(socket));
    auto ticket = admission->admit(peer.address(), closer_of(stream));
    if (!ticket) continue;  // over a cap: the socket closes as the stream goes out of scope
    auto connection_executor = stream->get_executor();
    net::co_spawn(connection_executor,
                  serve_connection(std::move(stream), router, limits, std::move(*ticket)),
                  net::detached);
  }
}

}  // namespace vt::transport
