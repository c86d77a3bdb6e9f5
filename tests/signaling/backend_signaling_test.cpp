#include "transport/backend_signaling.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "fake_signaling_backend.h"
#include "peer_text.h"
#include "runtime.h"
#include "summed_log.h"

namespace vt::transport {
namespace {

using namespace std::chrono_literals;
using test::BackendPeer;
using test::FakeSignalingBackend;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::shared_ptr<TransportState> fresh_state() {
  return make_transport_state({}, 1'000'000, std::nullopt);
}

// Opens the first connection itself, as the streaming run does, then runs the task to its end. A
// task that does not end within a minute (one that retries for ever) is dropped with the runtime.
Status run_task(FakeSignalingBackend& backend, std::chrono::milliseconds unit) {
  auto rt = Runtime::create(2);
  auto ended = boost::asio::co_spawn(
      (*rt)->io(),
      [](std::string base, BackoffUnit unit) -> boost::asio::awaitable<Status> {
        auto first = co_await backend_connect_once(base, std::nullopt);
        if (!first) co_return fail(first.error());
        co_await run_backend_signaling(base, first->room_code, fresh_state(), std::move(first->read),
                                       std::move(first->write), unit);
        co_return Status{};
      }(backend.base_url(), unit),
      boost::asio::use_future);
  if (ended.wait_for(60s) == std::future_status::ready) return ended.get();
  (*rt)->shutdown();
  return fail("the signaling task did not end within a minute");
}

// Opens one connection and handles its messages until it ends.
Status serve_first_connection(FakeSignalingBackend& backend) {
  auto rt = Runtime::create(2);
  return (*rt)->block_on([](std::string base) -> boost::asio::awaitable<Status> {
    auto c = co_await backend_connect_once(base, std::nullopt);
    if (!c) co_return fail(c.error());
    co_await handle_backend_messages(fresh_state(), std::move(c->read), std::move(c->write));
    co_return Status{};
  }(backend.base_url()));
}

// The task's result with the lines it printed.
struct TaskLines {
  Status result;
  std::vector<std::string> out;
  std::vector<std::string> err;
};
TaskLines run_task_printing(FakeSignalingBackend& backend, std::chrono::milliseconds unit) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  auto result = run_task(backend, unit);
  auto out = lines_of(testing::internal::GetCapturedStdout());
  return {std::move(result), std::move(out), lines_of(testing::internal::GetCapturedStderr())};
}

const std::string kDropped = "[transport] signaling connection to backend dropped, reconnecting...";

TEST(BackendSignaling, MessagesOfAnEstablishedConnection) {
  FakeSignalingBackend backend;
  std::promise<std::optional<std::string>> reply_to_bad_offer;
  backend.set_script([&](BackendPeer& p) {
    p.send_text(R"({"type":"room_created","room_code":"R"})");
    p.send_text("not json");
    p.send_binary("\x01\x02");
    p.send_ping();
    p.send_text(R"({"type":"room_created","room_code":"other"})");
    p.send_text(R"({"type":"offer","viewer_id":"alpha","sdp":"hello"})");
    p.send_text(R"({"type":"offer","viewer_id":"beta","sdp":"v=0\r\nx=unusable\r\n"})");
    p.send_text(R"({"type":"viewer_left","viewer_id":"nobody"})");
    p.send_text(R"({"type":"version_rejected","min_version":"9.9.9"})");
    p.send_text(R"({"type":"viewer_left"})");
    reply_to_bad_offer.set_value(p.read_text(300ms));
    p.close();
  });
  testing::internal::CaptureStderr();
  auto r = serve_first_connection(backend);
  const auto err = lines_of(testing::internal::GetCapturedStderr());
  ASSERT_TRUE(r) << r.error().alternate();
  // Beta's failure, coming right after alpha's, is held back for the period's summary (see
  // FailedOffersAreSummedUp), which the connection's end comes before.
  ASSERT_EQ(err.size(), 4u) << testing::PrintToString(err);
  EXPECT_EQ(err[0],
            "[transport] failed to parse signaling message: expected ident at line 1 column 2 raw=not json");
  EXPECT_EQ(err[1], "[transport] failed to parse offer from viewer alpha: SdpInvalidSyntax: hello");
  EXPECT_EQ(err[2],
            "[transport] unexpected version_rejected on an established connection (min_version=9.9.9)");
  EXPECT_EQ(err[3], "[transport] failed to parse signaling message: missing field `viewer_id` "
                    "raw={\"type\":\"viewer_left\"}");
  EXPECT_EQ(reply_to_bad_offer.get_future().get(), std::nullopt);  // no answer for failed offers
}

// A backend relays whatever its viewers send, as fast as they send it: failed offers cost the first
// one's line and one summary per period, whichever way they fail.
TEST(BackendSignaling, FailedOffersAreSummedUp) {
  constexpr int kOffers = 20;
  FakeSignalingBackend backend;
  backend.set_script([&](BackendPeer& p) {
    p.send_text(R"({"type":"room_created","room_code":"R"})");
    p.send_text(R"({"type":"offer","viewer_id":"first","sdp":"v=0\r\nx=unusable\r\n"})");
    for (int i = 1; i < kOffers; ++i)
      p.send_text(fmt::format(R"({{"type":"offer","viewer_id":"v{}","sdp":"bad{}"}})", i, i));
    p.wait_closed(SummedLog::kPeriod + 3s);  // the host never closes: the summary is due meanwhile
    p.close();
  });
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  auto r = serve_first_connection(backend);
  testing::internal::GetCapturedStdout();
  const auto err = lines_of(testing::internal::GetCapturedStderr());
  ASSERT_TRUE(r) << r.error().alternate();
  ASSERT_EQ(err.size(), 2u) << testing::PrintToString(err);
  EXPECT_TRUE(err[0].starts_with("[transport] failed to set up connection for viewer first: ")) << err[0];
  EXPECT_EQ(err[1], fmt::format("[transport] failed to handle {} more offers in the last 5s (the last: "
                                "failed to parse offer from viewer v{}: SdpInvalidSyntax: bad{})",
                                kOffers - 1, kOffers - 1, kOffers - 1));
}

TEST(BackendSignaling, ReconnectsWithTheFirstRoomCodeAndBacksOff) {
  FakeSignalingBackend backend;
  std::atomic<int> accepted{0};
  // 1: the run's own connection, dropped at once. 2: a new room code, then dropped. 3-8: refused
  // (a first message that is not room_created). 9: accepted, dropped. 10: refused. 11: rejected.
  backend.set_script([&](BackendPeer& p) {
    const int n = ++accepted;
    if (n == 1) p.send_text(R"({"type":"room_created","room_code":"A"})");
    if (n == 2) p.send_text(R"({"type":"room_created","room_code":"B"})");
    if ((n >= 3 && n <= 8) || n == 10) p.send_text(R"({"type":"viewer_left","viewer_id":"x"})");
    if (n == 9) p.send_text(R"({"type":"room_created","room_code":"A"})");
    if (n == 11) p.send_text(R"({"type":"version_rejected","min_version":"0.2.0"})");
    if (n <= 2 || n == 9) p.drop();
    p.wait_closed(5s);
  });
  const auto [r, out, err] = run_task_printing(backend, 1ms);
  ASSERT_TRUE(r) << r.error().alternate();

  EXPECT_EQ(out, (std::vector<std::string>{kDropped, "[transport] reconnected to backend (room=B)",
                                           kDropped, "[transport] reconnected to backend (room=A)",
                                           kDropped}));
  const std::string refused =
      "[transport] reconnect to backend failed: backendからの初回応答がroom_createdではありません: "
      "{\"type\":\"viewer_left\",\"viewer_id\":\"x\"} (retrying in ";
  EXPECT_EQ(err, (std::vector<std::string>{
                     "[transport] room code changed on reconnect: B != A",
                     refused + "2s)", refused + "4s)", refused + "8s)", refused + "16s)",
                     refused + "30s)", refused + "30s)", refused + "2s)",
                     "[transport] このバージョンは古いためbackendに拒否されました（必要バージョン: "
                     "0.2.0以上）。新しいveltrasol.exeをダウンロードしてください。; giving up (no "
                     "point retrying)"}));
  const auto targets = backend.targets();
  ASSERT_EQ(targets.size(), 11u);
  EXPECT_EQ(targets[0], "/v1/host-signal?client_version=0.1.0");
  for (std::size_t i = 1; i < targets.size(); ++i)
    EXPECT_EQ(targets[i], "/v1/host-signal?room_code=A&client_version=0.1.0");
}

// The room code is the backend's opaque text. Whatever it holds, every reconnection asks for that
// same room with the code percent-encoded in the query, and gets in.
TEST(BackendSignaling, ReconnectionsAskForAnyRoomCodeTheBackendGave) {
  struct Case {
    std::string code;
    std::string query_value;
  };
  const Case cases[] = {{"A B", "A%20B"},
                        {"A&B=C#D?", "A%26B%3DC%23D%3F"},
                        {"100%/x+y", "100%25%2Fx%2By"},
                        {"部屋\x01\"<>", "%E9%83%A8%E5%B1%8B%01%22%3C%3E"},
                        {"", ""},
                        {"aZ09-._~", "aZ09-._~"}};
  for (const auto& c : cases) {
    FakeSignalingBackend backend;
    std::atomic<int> accepted{0};
    // 1: the run's own connection, dropped at once. 2: the reconnection, dropped. 3: rejected.
    backend.set_script([&](BackendPeer& p) {
      const int n = ++accepted;
      if (n <= 2) {
        p.send_text(nlohmann::json{{"type", "room_created"}, {"room_code", c.code}}.dump());
        p.drop();
      } else {
        p.send_text(R"({"type":"version_rejected","min_version":"0.2.0"})");
      }
      p.wait_closed(5s);
    });
    const auto [r, out, err] = run_task_printing(backend, 1ms);
    ASSERT_TRUE(r) << r.error().alternate();

    EXPECT_EQ(out, (std::vector<std::string>{
                       kDropped, fmt::format("[transport] reconnected to backend (room={})", peer_text(c.code)),
                       kDropped}))
        << c.code;
    EXPECT_EQ(err.size(), 1u) << testing::PrintToString(err);
    const auto targets = backend.targets();
    ASSERT_EQ(targets.size(), 3u) << c.code;
    for (std::size_t i = 1; i < targets.size(); ++i)
      EXPECT_EQ(targets[i], fmt::format("/v1/host-signal?room_code={}&client_version=0.1.0", c.query_value));
  }
}

}  // namespace
}  // namespace vt::transport
