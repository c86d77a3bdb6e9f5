// A LAN server on 127.0.0.1 at a free port, served by the real run_http_server, and clients that
// talk to it from any loopback address (127.0.0.2 and so on count as other machines).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "runtime.h"
#include "transport/lan_server.h"

namespace vt::transport {

namespace net = boost::asio;
namespace http = boost::beast::http;
using net::ip::tcp;

struct Reply {
  unsigned status = 0;  // 0: no reply (the connection ended first)
  std::string content_type;
  std::string body;
  std::optional<std::uint64_t> content_length;
  std::string allow;
  bool keep_alive = false;
};

// A connected socket whose source address is `source`, with a receive buffer of `receive_buffer`
// bytes when that is given (set before connecting, so that the window it offers is that small).
inline tcp::socket connect_from(net::io_context& io, const std::string& source, std::uint16_t port,
                                int receive_buffer = 0) {
  tcp::socket socket(io);
  socket.open(tcp::v4());
  if (receive_buffer > 0) socket.set_option(net::socket_base::receive_buffer_size(receive_buffer));
  socket.bind(tcp::endpoint(net::ip::make_address(source), 0));
  socket.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
  return socket;
}

// Reads one reply; for the reply to a HEAD request pass `head` (it has headers only).
inline Reply read_reply(tcp::socket& socket, boost::beast::flat_buffer& buffer, bool head = false) {
  http::response_parser<http::string_body> parser;
  parser.body_limit(16 * 1024 * 1024);
  parser.skip(head);
  boost::system::error_code ec;
  http::read(socket, buffer, parser, ec);
  if (ec) return {};
  auto& res = parser.get();
  Reply reply{res.result_int(), std::string(res[http::field::content_type]), res.body(), {},
              std::string(res[http::field::allow]), res.keep_alive()};
  if (res.has_content_length()) reply.content_length = std::stoull(std::string(res[http::field::content_length]));
  return reply;
}

class LanServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_ = std::move(*Runtime::create(2));
    auto router = std::make_shared<LanRouter>();
    router->ice_servers = {{{"stun:10.0.0.1:3478"}, "", ""}};
    router->handle_offer = [this](webrtc::SessionDescription offer) {
      return answer(std::move(offer));
    };
    router_ = router;
  }
  void TearDown() override { runtime_->shutdown(); }

  // The server starts with the first request, with the router and limits set by then.
  std::uint16_t port() {
    if (port_ != 0) return port_;
    tcp::acceptor acceptor(runtime_->io(), tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
    port_ = acceptor.local_endpoint().port();
    net::co_spawn(runtime_->io(), run_http_server(std::move(acceptor), router_, limits_),
                  net::detached);
    return port_;
  }

  net::awaitable<Result<webrtc::SessionDescription>> answer(webrtc::SessionDescription offer) {
    ++offers_seen_;
    {
      std::lock_guard lock(last_offer_mutex_);  // offers on several connections come at once
      last_offer_ = offer;
    }
    if (offer.sdp == "fail") co_return fail(Error("inner cause").context("outer message"));
    co_return webrtc::SessionDescription{"answer", "v=0\r\nanswer-for:" + offer.sdp + "\r\n"};
  }

  Reply request(http::verb verb, const std::string& target, std::string body = {},
                std::string content_type = {}, const std::string& source = "127.0.0.1") {
    net::io_context io;
    tcp::socket socket = connect_from(io, source, port());
    http::request<http::string_body> req(verb, target, 11);
    req.set(http::field::host, "127.0.0.1");
    if (!content_type.empty()) req.set(http::field::content_type, content_type);
    req.body() = std::move(body);
    req.prepare_payload();
    boost::system::error_code ec;
    http::write(socket, req, ec);
    boost::beast::flat_buffer buffer;
    return read_reply(socket, buffer, verb == http::verb::head);
  }

  // Sends `bytes` as they are and reads one reply.
  Reply raw_request(const std::string& bytes) {
    net::io_context io;
    tcp::socket socket = connect_from(io, "127.0.0.1", port());
    boost::system::error_code ec;
    net::write(socket, net::buffer(bytes), ec);
    boost::beast::flat_buffer buffer;
    return read_reply(socket, buffer);
  }

  std::unique_ptr<Runtime> runtime_;
  std::shared_ptr<const LanRouter> router_;
  LanServerLimits limits_;
  std::atomic<int> offers_seen_{0};
  std::mutex last_offer_mutex_;
  webrtc::SessionDescription last_offer_;

 private:
  std::uint16_t port_ = 0;
};

}  // namespace vt::transport
