#include "transport/lan_server.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "captured_offer.h"

#include "lan_server_fixture.h"
#include "transport/transport_state.h"
#include "transport/viewer_page.h"

namespace vt::transport {
namespace {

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
      {http::verb::post, "/offer", "{\"type\":\"offer\",\"sdp\":\"\xff\xfe\"}", "application/json", 400,
       "Failed to parse the request body as JSON: invalid unicode code point at line 1 column 24"},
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
      {http::verb::post, "/offer", R"({"type":"offer","sdp":"x","pageId":7})", "application/json", 422,
       "Failed to deserialize the JSON body into the target type: pageId: invalid type: integer `7`, "
       "expected a string at line 1 column 36"},
      {http::verb::post, "/offer", R"({"type":"offer","sdp":"x","pageId":")" + std::string(129, 'p') + "\"}",
       "application/json", 422,
       "Failed to deserialize the JSON body into the target type: pageId: invalid length 129, "
       "expected at most 128 bytes at line 1 column 166"},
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

TEST_F(LanServerTest, HeadOnTheGetRoutesGivesTheirHeadersWithoutABody) {
  net::io_context io;
  tcp::socket socket = connect_from(io, "127.0.0.1", port());
  // Three requests in a row on one connection: a body sent after a HEAD reply would be read as the
  // start of the next reply.
  net::write(socket, net::buffer(std::string("HEAD / HTTP/1.1\r\nHost: x\r\n\r\n"
                                             "HEAD /ice-config HTTP/1.1\r\nHost: x\r\n\r\n"
                                             "GET /ice-config HTTP/1.1\r\nHost: x\r\n\r\n")));
  boost::beast::flat_buffer buffer;
  const Reply page = read_reply(socket, buffer, true);
  EXPECT_EQ(page.status, 200u);
  EXPECT_EQ(page.content_type, "text/html; charset=utf-8");
  EXPECT_EQ(page.content_length, viewer_page().size());
  const Reply ice_head = read_reply(socket, buffer, true);
  const Reply ice = read_reply(socket, buffer);
  EXPECT_EQ(ice_head.status, 200u);
  EXPECT_EQ(ice_head.content_type, "application/json");
  EXPECT_EQ(ice.status, 200u);
  EXPECT_EQ(ice_head.content_length, ice.body.size());
  EXPECT_EQ(ice.body, ice_config_json(router_->ice_servers));

  const Reply offer = request(http::verb::head, "/offer");
  EXPECT_EQ(offer.status, 405u);
  EXPECT_EQ(offer.allow, "POST");
  const Reply put = request(http::verb::put, "/");
  EXPECT_EQ(put.status, 405u);
  EXPECT_EQ(put.allow, "GET,HEAD");
}

TEST_F(LanServerTest, AnOfferThatIsNotUtf8LeavesTheViewerMapsAlone) {
  auto state = make_transport_state({}, 1'000'000, std::nullopt);
  state->viewer_tracks.lock()->emplace(kDirectViewerId, ViewerTrack{});
  state->viewer_bitrates->lock()->emplace(kDirectViewerId, 500'000);
  router_ = std::make_shared<const LanRouter>(make_lan_router(state));
  const Reply r = request(http::verb::post, "/offer", "{\"type\":\"offer\",\"sdp\":\"v=0\xc0\xaf\"}",
                          "application/json");
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(r.body, "Failed to parse the request body as JSON: invalid unicode code point at line 1 column 27");
  EXPECT_TRUE(state->viewer_tracks.lock()->contains(kDirectViewerId));
  EXPECT_TRUE(state->viewer_bitrates->lock()->contains(kDirectViewerId));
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

TEST_F(LanServerTest, FailedSetUpAnswers500WithItsWholeCause) {
  testing::internal::CaptureStderr();
  auto r = request(http::verb::post, "/offer", R"({"type":"offer","sdp":"fail"})", "application/json");
  // A failure soon after another is only counted for a summary line, so that a flood of offers
  // cannot flood the log.
  auto again = request(http::verb::post, "/offer", R"({"type":"offer","sdp":"fail"})", "application/json");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.status, 500u);
  EXPECT_EQ(r.content_type, "text/plain; charset=utf-8");
  // The viewer learns why, not only that the set-up failed.
  EXPECT_EQ(r.body, "peer connection setup failed: outer message: inner cause");
  EXPECT_EQ(again.status, 500u);
  EXPECT_EQ(err, "[transport] failed to handle offer: outer message: inner cause\n");
  // The server goes on: the next offer is handled normally.
  EXPECT_EQ(request(http::verb::post, "/offer", R"({"type":"offer","sdp":"ok"})", "application/json").status,
            200u);
}

// Offers that cannot become the viewer are refused before the current viewer makes room: it keeps
// its place and its picture, and the reply says what is wrong with the offer.
TEST_F(LanServerTest, AnOfferThatCannotBeUsedLeavesTheViewerWatching) {
  auto state = make_transport_state({}, 1'000'000, std::nullopt);
  state->viewer_tracks.lock()->emplace(kDirectViewerId, ViewerTrack{});
  state->viewer_bitrates->lock()->emplace(kDirectViewerId, 500'000);
  router_ = std::make_shared<const LanRouter>(make_lan_router(state));
  struct Case {
    std::string type, sdp, reply;
  };
  const Case cases[] = {
      {"offer", "not a session description",
       "peer connection setup failed: setRemoteDescription: invalid offer: malformed SDP line 1: "},
      {"offer", "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n",
       "peer connection setup failed: setRemoteDescription: unusable offer: offer has no video section"},
      {"answer", test::captured_chromium_offer(),
       "peer connection setup failed: setRemoteDescription: only an offer can be applied (got type \"answer\")"},
  };
  testing::internal::CaptureStderr();
  for (const auto& c : cases) {
    const Reply r = request(http::verb::post, "/offer", nlohmann::json{{"type", c.type}, {"sdp", c.sdp}}.dump(),
                            "application/json");
    EXPECT_EQ(r.status, 500u) << c.sdp;
    EXPECT_TRUE(r.body.starts_with(c.reply)) << r.body;
  }
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(state->viewer_tracks.lock()->contains(kDirectViewerId));
  EXPECT_TRUE(state->viewer_bitrates->lock()->contains(kDirectViewerId));
  EXPECT_EQ(state->connecting_viewers.in_use(), 0);
}

// While a newer viewer's offer is being set up, the page that held the place is asked to try again
// later (not told it was replaced): when that offer fails, the page gets its place back.
TEST_F(LanServerTest, APageWhoseSuccessorIsStillBeingSetUpIsAskedToWait) {
  std::atomic<bool> release{false};
  auto router = std::make_shared<LanRouter>();
  router->handle_offer = [&](webrtc::SessionDescription offer) -> net::awaitable<Result<webrtc::SessionDescription>> {
    ++offers_seen_;
    if (offer.sdp == "slow-fail") {
      net::steady_timer poll(co_await net::this_coro::executor);
      while (!release) {
        poll.expires_after(std::chrono::milliseconds(10));
        co_await poll.async_wait(net::use_awaitable);
      }
      co_return fail("gathering failed");
    }
    co_return webrtc::SessionDescription{"answer", "v=0\r\n"};
  };
  router_ = router;
  const auto post = [&](const std::string& page, const std::string& sdp) {
    return request(http::verb::post, "/offer", nlohmann::json{{"type", "offer"}, {"sdp", sdp}, {"pageId", page}}.dump(),
                   "application/json");
  };
  testing::internal::CaptureStderr();
  ASSERT_EQ(post("A", "ok").status, 200u);
  std::thread newer([&] { EXPECT_EQ(post("B", "slow-fail").status, 500u); });
  while (offers_seen_ < 2) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const Reply waiting = post("A", "ok");
  EXPECT_EQ(waiting.status, 503u);
  EXPECT_EQ(waiting.body, "a newer viewer is connecting");
  release = true;
  newer.join();
  EXPECT_EQ(post("A", "ok").status, 200u);
  testing::internal::GetCapturedStderr();
}

// Offers of viewer pages in turn, each with the status it gets: a page replaced by a newer viewer
// is refused with 409 and stays refused, while the current page and offers without a page id are
// served; an offer that does not become the viewer (its set-up failed) replaces nobody.
TEST_F(LanServerTest, APageReplacedByANewerViewerIsRefusedUntilItLoadsAgain) {
  struct Step {
    std::string page_id;  // empty: an offer without one
    std::string sdp;
    unsigned status;
  };
  const Step steps[] = {
      {"A", "ok", 200}, {"A", "ok", 200},    // the current page may reconnect
      {"B", "ok", 200}, {"A", "ok", 409},    // B replaced A
      {"C", "fail", 500}, {"B", "ok", 200},  // C's failed set-up leaves B the current page
      {"", "ok", 200}, {"B", "ok", 409},     // an offer without a page id replaces B as well
      {"A", "ok", 409}, {"A2", "ok", 200},   // A reloaded (a new page id) takes the stream back
  };
  testing::internal::CaptureStderr();
  int served = 0;
  for (const auto& step : steps) {
    nlohmann::json body = {{"type", "offer"}, {"sdp", step.sdp}};
    if (!step.page_id.empty()) body["pageId"] = step.page_id;
    const Reply r = request(http::verb::post, "/offer", body.dump(), "application/json");
    EXPECT_EQ(r.status, step.status) << "page " << step.page_id << " (step " << served << ")";
    if (r.status == 409) {
      EXPECT_EQ(r.body, "this page was replaced by a newer viewer");
      EXPECT_EQ(r.content_type, "text/plain; charset=utf-8");
    }
    ++served;
  }
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(offers_seen_, 7);  // refused pages never reach the set-up
}

TEST_F(LanServerTest, ASlowClientDoesNotHoldTheServer) {
  net::io_context io;
  tcp::socket idle = connect_from(io, "127.0.0.1", port());
  net::write(idle, net::buffer(std::string("GET / HTTP/1.1\r\nHost: x\r\n")));  // never finished
  EXPECT_EQ(request(http::verb::get, "/ice-config").status, 200u);
}

// Requests for the end of the share wait until the run ends, then get its reason (text that is not
// UTF-8 replaced) as their connection's last reply, and a later one is answered at once. A client
// that goes away while it waits gives its place back, as a page that is reloaded does.
TEST_F(LanServerTest, RequestsForTheEndOfTheShareAreAnsweredWhenItEnds) {
  using namespace std::chrono_literals;
  limits_.max_connections_per_address = 2;
  net::io_context io;
  const std::string ask = "GET /share-end HTTP/1.1\r\nHost: x\r\n\r\n";
  for (int reload = 0; reload < 3; ++reload) {
    tcp::socket left = connect_from(io, "127.0.0.5", port());
    net::write(left, net::buffer(ask));
    std::this_thread::sleep_for(100ms);
  }
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(request(http::verb::get, "/ice-config", {}, {}, "127.0.0.5").status, 200u);

  std::vector<tcp::socket> waiting;
  for (const char* source : {"127.0.0.1", "127.0.0.2"}) {
    waiting.push_back(connect_from(io, source, port()));
    net::write(waiting.back(), net::buffer(ask));
  }
  std::this_thread::sleep_for(300ms);
  for (auto& socket : waiting) EXPECT_EQ(socket.available(), 0u);

  auto announced = net::co_spawn(
      runtime_->io(), router_->share_end->announce({std::string("bad \xff <b>")}, 1s), net::use_future);
  ASSERT_EQ(announced.wait_for(30s), std::future_status::ready);
  const std::string body = "{\"reason\":\"bad \xef\xbf\xbd <b>\"}";
  for (auto& socket : waiting) {
    boost::beast::flat_buffer buffer;
    const Reply reply = read_reply(socket, buffer);
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.content_type, "application/json");
    EXPECT_EQ(reply.body, body);
    EXPECT_FALSE(reply.keep_alive);
  }
  EXPECT_EQ(request(http::verb::get, "/share-end").body, body);
  EXPECT_EQ(share_ended_json({}), R"({"reason":null})");  // a Stop gives no reason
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
