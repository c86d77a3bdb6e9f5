// What a hostile or broken client can do to the LAN server: hold sockets open while trickling its
// request, send a huge or unreadable request head. Other clients must still be served.
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "lan_server_fixture.h"
#include "transport/viewer_page.h"

namespace vt::transport {
namespace {

using namespace std::chrono_literals;

// Whether the server ends the connection (end of stream or reset) within `wait`, rather than
// keeping it open.
bool closed_by_server_within(tcp::socket& socket, std::chrono::milliseconds wait) {
  pollfd pfd{socket.native_handle(), POLLIN, 0};
  if (::poll(&pfd, 1, static_cast<int>(wait.count())) <= 0) return false;
  char byte;
  return ::recv(socket.native_handle(), &byte, 1, MSG_DONTWAIT) <= 0;
}

// Opens `count` connections from `source`, each with the first line of a request that never ends.
std::vector<tcp::socket> open_unfinished_requests(net::io_context& io, const std::string& source,
                                                  std::uint16_t port, int count) {
  std::vector<tcp::socket> sockets;
  for (int i = 0; i < count; ++i) {
    sockets.push_back(connect_from(io, source, port));
    boost::system::error_code ec;
    net::write(sockets.back(), net::buffer(std::string("GET / HTTP/1.1\r\n")), ec);
  }
  return sockets;
}

// Whether the server drops the connection within `wait`, seen without reading: the client sends
// a byte now and then, which a closed socket answers with a reset (as it does at once when such a
// byte was left unread by the server).
bool reset_by_server_within(tcp::socket& socket, std::chrono::milliseconds wait) {
  const auto give_up = std::chrono::steady_clock::now() + wait;
  do {
    pollfd pfd{socket.native_handle(), POLLRDHUP, 0};  // data arriving does not wake it
    if (::poll(&pfd, 1, 200) > 0) return true;
    ::send(socket.native_handle(), "G", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (std::chrono::steady_clock::now() < give_up);
  return false;
}

// An offer whose answer (the test router echoes the SDP) is far more than the kernel's buffers on
// both sides hold, so that a client that does not read stalls it.
std::string offer_with_big_answer() {
  const std::string body = R"({"type":"offer","sdp":")" + std::string(2'000'000, 'x') + R"("})";
  return fmt::format(
      "POST /offer HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
      body.size(), body);
}

// A client that asks for the big answer, then takes nothing: a receive buffer of 1 KiB that it
// never reads. Returns once the answer has begun to arrive (the server is sending it).
tcp::socket ask_without_reading(net::io_context& io, const std::string& source, std::uint16_t port) {
  tcp::socket socket = connect_from(io, source, port, 1024);
  net::write(socket, net::buffer(offer_with_big_answer()));
  pollfd pfd{socket.native_handle(), POLLIN, 0};
  EXPECT_EQ(::poll(&pfd, 1, 10'000), 1) << "the answer did not begin";
  return socket;
}

// Reads one reply a part of at most 64 KiB at a time, with a pause after each part; the status
// and the body, or 0 when the connection ended first.
std::pair<unsigned, std::string> read_reply_slowly(tcp::socket& socket, std::chrono::milliseconds pause) {
  http::response_parser<http::string_body> parser;
  parser.body_limit(16 * 1024 * 1024);
  boost::beast::flat_buffer buffer(64 * 1024);
  buffer.reserve(64 * 1024);  // a read takes as much as that holds, not the least it may
  boost::system::error_code ec;
  while (!parser.is_done() && !ec) {
    http::read_some(socket, buffer, parser, ec);
    std::this_thread::sleep_for(pause);
  }
  if (ec) return {0, {}};
  return {parser.get().result_int(), parser.get().body()};
}

TEST_F(LanServerTest, AClientTricklingHeadersOnManySocketsDoesNotLockOthersOut) {
  net::io_context io;
  auto held = open_unfinished_requests(io, "127.0.0.1", port(), limits_.max_connections);
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    while (!done) {
      for (auto& socket : held) {
        boost::system::error_code ignored;  // the refused ones are closed
        net::write(socket, net::buffer(std::string("X-Trickle: 1\r\n")), ignored);
      }
      std::this_thread::sleep_for(100ms);
    }
  });
  for (int i = 0; i < 5; ++i) {
    const Reply page = request(http::verb::get, "/", {}, {}, "127.0.0.2");
    EXPECT_EQ(page.status, 200u);
    EXPECT_EQ(page.body, viewer_page());
  }
  done = true;
  trickle.join();
}

TEST_F(LanServerTest, OneAddressGetsItsShareOfConnectionsAndNoMore) {
  net::io_context io;
  const int share = limits_.max_connections_per_address;
  auto held = open_unfinished_requests(io, "127.0.0.3", port(), share);
  tcp::socket extra = connect_from(io, "127.0.0.3", port());
  EXPECT_TRUE(closed_by_server_within(extra, 5s));
  EXPECT_EQ(request(http::verb::get, "/ice-config", {}, {}, "127.0.0.4").status, 200u);

  // The held ones were admitted: finishing a request gets it served.
  net::write(held.front(), net::buffer(std::string("Host: x\r\n\r\n")));
  boost::beast::flat_buffer buffer;
  EXPECT_EQ(read_reply(held.front(), buffer).status, 200u);

  // Places are given back when connections end.
  held.clear();
  Reply again;
  for (int attempt = 0; attempt < 100 && again.status != 200u; ++attempt) {
    std::this_thread::sleep_for(50ms);
    again = request(http::verb::get, "/ice-config", {}, {}, "127.0.0.3");
  }
  EXPECT_EQ(again.status, 200u);
}

TEST_F(LanServerTest, UnreadableRequestHeadsGetTheirStatus) {
  struct Case {
    std::string bytes;
    unsigned status;
    std::string body;
  };
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(20 * 1024, 'a') + "\r\n\r\n", 431,
       "Request header fields too large"},
      {"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n", 400, "Bad request: bad method"},
      {"GET / HTTP/1.1\r\nno colon here\r\n\r\n", 400, "Bad request: bad field"},
      {"GET / HTTX/1.1\r\n\r\n", 400, "Bad request: bad version"},
      {"POST /offer HTTP/1.1\r\nContent-Length: abc\r\n\r\n", 400, "Bad request: bad Content-Length"},
  };
  for (const auto& c : cases) {
    const Reply r = raw_request(c.bytes);
    EXPECT_EQ(r.status, c.status) << c.bytes.substr(0, 40);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.content_type, "text/plain; charset=utf-8");
  }
  EXPECT_EQ(request(http::verb::get, "/ice-config").status, 200u);
}

TEST_F(LanServerTest, TheRequestHeadHasADeadlineOfItsOwn) {
  limits_.head_deadline = 1s;
  net::io_context io;
  auto trickling = open_unfinished_requests(io, "127.0.0.1", port(), 1);
  bool closed = false;
  for (int i = 0; i < 100 && !closed; ++i) {  // 10 s of a header line every 100 ms
    boost::system::error_code ignored;
    net::write(trickling.front(), net::buffer(std::string("X-Trickle: 1\r\n")), ignored);
    closed = closed_by_server_within(trickling.front(), 100ms);
  }
  EXPECT_TRUE(closed);

  // The body is not bound by the head's deadline: an offer whose body comes later is answered.
  tcp::socket slow_body = connect_from(io, "127.0.0.1", port());
  const std::string body = R"({"type":"offer","sdp":"late"})";
  net::write(slow_body, net::buffer(fmt::format("POST /offer HTTP/1.1\r\nHost: x\r\nContent-Type: "
                                                "application/json\r\nContent-Length: {}\r\n\r\n",
                                                body.size())));
  std::this_thread::sleep_for(1500ms);
  net::write(slow_body, net::buffer(body));
  boost::beast::flat_buffer buffer;
  EXPECT_EQ(read_reply(slow_body, buffer).status, 200u);
}

TEST_F(LanServerTest, ARequestBodyMustKeepAMinimumRate) {
  limits_.body_grace = 1s;
  limits_.body_bytes_per_second = 100;
  const std::string body = R"({"type":"offer","sdp":")" + std::string(275, 'x') + R"("})";
  const std::string head = fmt::format(
      "POST /offer HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n",
      body.size());
  struct Case {
    const char* what;
    std::size_t chunk;
    std::chrono::milliseconds pause;
    bool answered;
  };
  const Case cases[] = {
      {"a byte now and then is cut off", 1, 400ms, false},
      {"a steady body that outlasts the grace is answered", 100, 700ms, true},
  };
  net::io_context io;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    tcp::socket socket = connect_from(io, "127.0.0.1", port());
    net::write(socket, net::buffer(head));
    const auto give_up = std::chrono::steady_clock::now() + 5s;
    bool closed = false;
    for (std::size_t sent = 0; sent < body.size() && !closed && std::chrono::steady_clock::now() < give_up;
         sent += c.chunk) {
      closed = closed_by_server_within(socket, c.pause);
      boost::system::error_code ignored;
      if (!closed) net::write(socket, net::buffer(body.substr(sent, c.chunk)), ignored);
    }
    if (!c.answered) {
      EXPECT_TRUE(closed);
      continue;
    }
    boost::beast::flat_buffer buffer;
    EXPECT_FALSE(closed);
    EXPECT_EQ(read_reply(socket, buffer).status, 200u);
  }
}

TEST_F(LanServerTest, RepliesThatNoOneReadsAreClosedToMakeRoom) {
  limits_.max_connections = 4;
  limits_.max_connections_per_address = 2;
  limits_.reply_grace = 30s;  // so that only making room can end them within the test
  net::io_context io;
  std::vector<tcp::socket> stalled;
  for (const char* source : {"127.0.0.2", "127.0.0.2", "127.0.0.3", "127.0.0.3"})
    stalled.push_back(ask_without_reading(io, source, port()));

  // Once a reply has stalled (a second without progress), a visit can take its room. Every
  // visitor comes from an address of its own, so that none finds its address's share still taken
  // by the one before, whose connection the server may not have closed yet.
  int served = 0;
  for (int visit = 0; visit < 50 && served < 5; ++visit) {
    if (request(http::verb::get, "/", {}, {}, fmt::format("127.0.1.{}", visit + 1)).status == 200u) {
      ++served;
      continue;
    }
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(served, 5);
  int closed = 0;
  for (auto& socket : stalled) closed += reset_by_server_within(socket, 1s) ? 1 : 0;
  EXPECT_GE(closed, 1);
}

TEST_F(LanServerTest, AReplyMustKeepAMinimumRate) {
  limits_.reply_grace = 1s;
  limits_.reply_bytes_per_second = 256 * 1024;
  net::io_context io;
  {
    SCOPED_TRACE("a client that takes nothing is cut off");
    tcp::socket socket = ask_without_reading(io, "127.0.0.1", port());
    EXPECT_TRUE(reset_by_server_within(socket, 10s));
  }
  {
    SCOPED_TRACE("a client that takes it steadily gets it whole, though that outlasts the grace");
    tcp::socket socket = connect_from(io, "127.0.0.1", port());
    net::write(socket, net::buffer(offer_with_big_answer()));
    const auto [status, body] = read_reply_slowly(socket, 100ms);
    EXPECT_EQ(status, 200u);
    EXPECT_GT(body.size(), 2'000'000u);
  }
}

TEST_F(LanServerTest, PipelinedRequestsAreAnsweredOnlyAFew) {
  const std::string ask = "GET /ice-config HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    const char* what;
    bool at_once;
    int replies;  // until the connection closes, of 8 requests
  };
  const Case cases[] = {
      {"all sent before any reply", true, limits_.max_pipelined_requests + 1},
      {"each after the reply to the one before", false, 8},
  };
  net::io_context io;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    tcp::socket socket = connect_from(io, "127.0.0.1", port());
    std::string all;
    for (int i = 0; i < 8; ++i) all += ask;
    if (c.at_once) net::write(socket, net::buffer(all));
    boost::beast::flat_buffer buffer;
    int replies = 0;
    for (bool open = true; open && replies < 8;) {
      if (!c.at_once) net::write(socket, net::buffer(ask));
      const Reply r = read_reply(socket, buffer);
      if (r.status != 200u) break;
      ++replies;
      open = r.keep_alive;
    }
    EXPECT_EQ(replies, c.replies);
  }
}

TEST_F(LanServerTest, AKeptAliveConnectionEndsAfterItsShareOfRequestsOrOfTime) {
  limits_.max_requests_per_connection = 4;
  limits_.max_connection_age = 1s;
  struct Case {
    const char* what;
    std::chrono::milliseconds pause;
    int closing_reply;  // the first reply that ends the connection
  };
  const Case cases[] = {
      {"one request after another", 0ms, 4},
      {"a request every 600 ms", 600ms, 3},
  };
  net::io_context io;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    tcp::socket socket = connect_from(io, "127.0.0.1", port());
    boost::beast::flat_buffer buffer;
    int closing_reply = 0;
    for (int n = 1; n <= 5 && closing_reply == 0; ++n) {
      if (n > 1) std::this_thread::sleep_for(c.pause);  // the client's own pace
      net::write(socket, net::buffer(std::string("GET /ice-config HTTP/1.1\r\nHost: x\r\n\r\n")));
      const Reply r = read_reply(socket, buffer);
      ASSERT_EQ(r.status, 200u);
      if (!r.keep_alive) closing_reply = n;
    }
    EXPECT_EQ(closing_reply, c.closing_reply);
  }
}

}  // namespace
}  // namespace vt::transport
