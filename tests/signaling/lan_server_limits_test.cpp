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

}  // namespace
}  // namespace vt::transport
