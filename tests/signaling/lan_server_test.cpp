#include "transport/lan_server.h"

#include <gtest/gtest.h>

#include <atomic>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "runtime.h"
#include "transport/viewer_page.h"

namespace vt::transport {
namespace {

namespace net = boost::asio;
namespace http = boost::beast::http;
using net::ip::tcp;

struct Reply {
  unsigned status = 0;
  std::string content_type;
  std::string body;
};

// A server on 127.0.0.1 at a free port with a router whose offer handling the test decides.
class LanServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_ = std::move(*Runtime::create(2));
    tcp::acceptor acceptor(runtime_->io(), tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
    port_ = acceptor.local_endpoint().port();
    auto router = std::make_shared<LanRouter>();
    router->ice_servers = {{{"stun:10.0.0.1:3478"}, "", ""}};
    router->handle_offer = [this](webrtc::SessionDescription offer) {
      return answer(std::move(offer));
    };
    net::co_spawn(runtime_->io(), run_http_server(std::move(acceptor), router), net::detached);
  }
  void TearDown() override { runtime_->shutdown(); }

  net::awaitable<Result<webrtc::SessionDescription>> answer(webrtc::SessionDescription offer) {
    ++offers_seen_;
    last_offer_ = offer;
    if (offer.sdp == "fail") co_return fail(Error("inner cause").context("outer message"));
    co_return webrtc::SessionDescription{"answer", "v=0\r\nanswer-for:" + offer.sdp + "\r\n"};
  }

  Reply request(http::verb verb, const std::string& target, std::string body = {},
                std::string content_type = {}) {
    net::io_context io;
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port_));
    http::request<http::string_body> req(verb, target, 11);
    req.set(http::field::host, "127.0.0.1");
    if (!content_type.empty()) req.set(http::field::content_type, content_type);
    req.body() = std::move(body);
    req.prepare_payload();
    http::write(socket, req);
    boost::beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(16 * 1024 * 1024);
    http::read(socket, buffer, parser);
    auto& res = parser.get();
    return {res.result_int(), std::string(res[http::field::content_type]), res.body()};
  }

  std::unique_ptr<Runtime> runtime_;
  std::uint16_t port_ = 0;
  std::atomic<int> offers_seen_{0};
  webrtc::SessionDescription last_offer_;
};

TEST_F(LanServerTest, ServesTheViewerPageAndTheIceConfiguration) {
  auto page = request(http::verb::get, "/");
  EXPECT_EQ(page.status, 200u);
  EXPECT_EQ(page.content_type, "text/html; charset=utf-8");
  EXPECT_EQ(page.body, viewer_page());
  auto ice = request(http::verb::get, "/ice-config");
  EXPECT_EQ(ice.status, 200u);
  EXPECT_EQ(ice.content_type, "application/json");
  EXPECT_EQ(ice.body, R"({"iceServers":[{"credential":"","urls":["stun:10.0.0.1:3478"],"username":""}]})");
}

TEST_F(LanServerTest, AnswersAnOfferWithTypeBeforeSdp) {
  auto r = request(http::verb::post, "/offer", R"({"sdp":"o1","extra":[1,2],"type":"offer"})",
                   "application/json");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.content_type, "application/json");
  EXPECT_EQ(r.body, R"({"type":"answer","sdp":"v=0\r\nanswer-for:o1\r\n"})");
  EXPECT_EQ(last_offer_.type, "offer");
  // A "+json" type with parameters is a JSON type too.
  EXPECT_EQ(request(http::verb::post, "/offer", R"({"type":"offer","sdp":"o2"})",
                    "application/sdp+json; charset=utf-8")
                .status,
            200u);
  EXPECT_EQ(offers_seen_, 2);
}

TEST_F(LanServerTest, RefusedRequestsGetTheirStatusAndText) {
  struct Case {
    http::verb verb;
    std::string target, body, content_type;
    unsigned status;
    std::string reply;
  };
  const Case cases[] = {
      {http::verb::post, "/offer", R"({"type":"offer","sdp":"x"})", "text/plain", 415,
       "Expected request with `Content-Type: application/json`"},
      {http::verb::post, "/offer", R"({"type":"offer","sdp":"x"})", "", 415,
       "Expected request with `Content-Type: application/json`"},
      {http::verb::post, "/offer", "not json", "application/json", 400,
       "Failed to parse the request body as JSON: expected ident at line 1 column 2"},
      {http::verb::post, "/offer", R"({"type":"offer")", "application/json", 400,
       "Failed to parse the request body as JSON: EOF while parsing an object at line 1 column 15"},
      {http::verb::post, "/offer", R"({"type":"offer"})", "application/json", 422,
       "Failed to deserialize the JSON body into the target type: missing field `sdp` at line 1 column 16"},
      {http::verb::post, "/offer", R"({"type":"bogus","sdp":"x"})", "application/json", 422,
       "Failed to deserialize the JSON body into the target type: type: unknown variant `bogus`, "
       "expected one of `Unspecified`, `offer`, `pranswer`, `answer`, `rollback` at line 1 column 15"},
      {http::verb::post, "/offer", R"({"type":"offer","sdp":5})", "application/json", 422,
       "Failed to deserialize the JSON body into the target type: sdp: invalid type: integer `5`, "
       "expected a string at line 1 column 23"},
      {http::verb::post, "/offer", R"([1])", "application/json", 422,
       "Failed to deserialize the JSON body into the target type: invalid type: sequence, expected "
       "struct RTCSessionDescription at line 1 column 3"},
      {http::verb::get, "/offer", "", "", 405, ""},
      {http::verb::post, "/", "", "", 405, ""},
      {http::verb::get, "/favicon.ico", "", "", 404, ""},
  };
  for (const auto& c : cases) {
    auto r = request(c.verb, c.target, c.body, c.content_type);
    EXPECT_EQ(r.status, c.status) << c.body.substr(0, 40);
    EXPECT_EQ(r.body, c.reply);
    if (!c.reply.empty()) {
      EXPECT_EQ(r.content_type, "text/plain; charset=utf-8");
    }
  }
  EXPECT_EQ(offers_seen_, 0);
}

TEST_F(LanServerTest, BodiesOverTwoMebibytesAreRefused) {
  const std::string at_limit = R"({"type":"offer","sdp":")" + std::string(2 * 1024 * 1024 - 25, 'a') + R"("})";
  ASSERT_EQ(at_limit.size(), 2u * 1024 * 1024);
  EXPECT_EQ(request(http::verb::post, "/offer", at_limit, "application/json").status, 200u);
  auto r = request(http::verb::post, "/offer", at_limit + " ", "application/json");
  EXPECT_EQ(r.status, 413u);
  EXPECT_EQ(r.body, "Failed to buffer the request body: length limit exceeded");
  EXPECT_EQ(offers_seen_, 1);
}

TEST_F(LanServerTest, FailedSetUpAnswers500WithTheOutermostMessage) {
  testing::internal::CaptureStderr();
  auto r = request(http::verb::post, "/offer", R"({"type":"offer","sdp":"fail"})", "application/json");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.status, 500u);
  EXPECT_EQ(r.content_type, "text/plain; charset=utf-8");
  EXPECT_EQ(r.body, "peer connection setup failed: outer message");
  EXPECT_EQ(err, "[transport] failed to handle offer: outer message: inner cause\n");
  // The server goes on: the next offer is handled normally.
  EXPECT_EQ(request(http::verb::post, "/offer", R"({"type":"offer","sdp":"ok"})", "application/json").status,
            200u);
}

TEST_F(LanServerTest, ASlowClientDoesNotHoldTheServer) {
  net::io_context io;
  tcp::socket idle(io);
  idle.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port_));
  net::write(idle, net::buffer(std::string("GET / HTTP/1.1\r\nHost: x\r\n")));  // never finished
  EXPECT_EQ(request(http::verb::get, "/ice-config").status, 200u);
}

TEST(ViewerPage, IsUtf8WithCrLfLineEndsAndNoByteOrderMark) {
  const std::string_view page = viewer_page();
  EXPECT_TRUE(page.starts_with("<!DOCTYPE html>\r\n<html lang=\"ja\">\r\n"));
  EXPECT_TRUE(page.ends_with("</html>\r\n"));
  for (std::size_t i = 0; i < page.size(); ++i)
    if (page[i] == '\n') {
      ASSERT_EQ(page[i - 1], '\r') << "bare line feed at " << i;
    }
  EXPECT_NE(page.find("<title>Veltrasol</title>"), std::string_view::npos);
  EXPECT_NE(page.find("S: 統計表示切替 / F: フルスクリーン"), std::string_view::npos);
  EXPECT_EQ(page.find("src="), std::string_view::npos);  // loads nothing else
}

}  // namespace
}  // namespace vt::transport
