/*
 * Tests the URL helpers and backend_connect_once against a FakeSignalingBackend whose script plays
 * the server side of each connection. connect runs one attempt on a two-thread Runtime through
 * block_on and reduces it to the room code or the error. failure returns just the error text. Many
 * tests compare exact error strings, so changing the wording in the connect path breaks them.
 */
#include "transport/backend_handshake.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "fake_signaling_backend.h"
#include "runtime.h"
#include "transport/websocket_url.h"

namespace vt::transport {
namespace {

using namespace std::chrono_literals;
using test::BackendPeer;
using test::FakeSignalingBackend;

// The room code of one connection attempt; the connection is closed before the runtime goes.
Result<std::string> connect(const std::string& base, std::optional<std::string> room = {}) {
  auto rt = Runtime::create(2);
  return (*rt)->block_on([](std::string base, std::optional<std::string> room)
                             -> boost::asio::awaitable<Result<std::string>> {
    auto c = co_await backend_connect_once(std::move(base), std::move(room));
    if (!c) co_return fail(c.error());
    co_return c->room_code;
  }(base, std::move(room)));
}

std::string failure(const std::string& base, std::optional<std::string> room = {}) {
  auto r = connect(base, std::move(room));
  EXPECT_FALSE(r.has_value());
  // An unexpected success is recorded by EXPECT_FALSE and yields an empty string, so the caller's
  // comparison also fails.
  return r ? std::string() : r.error().alternate();
}

TEST(WebSocketUrl, SchemesAreRewrittenByteForByte) {
  EXPECT_EQ(to_websocket_url("https://a.example/x"), "wss://a.example/x");
  EXPECT_EQ(to_websocket_url("http://a.example"), "ws://a.example");
  EXPECT_EQ(to_websocket_url("https://"), "wss://");
  EXPECT_EQ(to_websocket_url("HTTPS://a.example"), "HTTPS://a.example");
  EXPECT_EQ(to_websocket_url("wss://a.example"), "wss://a.example");
  EXPECT_EQ(to_websocket_url("ftp://a.example"), "ftp://a.example");
}

TEST(WebSocketUrl, EndpointUrlsCarryTheRoomCodePercentEncoded) {
  // The path is appended without trimming a trailing slash, giving "//". With no room code the
  // query holds only client_version.
  EXPECT_EQ(host_signal_url("wss://b.example/", std::nullopt),
            "wss://b.example//v1/host-signal?client_version=0.1.0");
  EXPECT_EQ(host_signal_url("wss://b.example", std::string("A&B")),
            "wss://b.example/v1/host-signal?room_code=A%26B&client_version=0.1.0");
  // The fragment is dropped from the target, a non-default port goes into host_header, and a URL
  // with no path gets target "/".
  auto parsed = parse_websocket_url("wss://b.example:8443/p?q=1#frag");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->host, "b.example");
  EXPECT_EQ(parsed->port, 8443);
  EXPECT_EQ(parsed->target, "/p?q=1");
  EXPECT_EQ(parsed->host_header, "b.example:8443");
  EXPECT_EQ(parse_websocket_url("ws://h")->target, "/");
}

TEST(BackendHandshake, FirstConnectionGetsTheRoomCode) {
  FakeSignalingBackend backend;
  backend.set_script([](BackendPeer& p) {
    // Unknown fields such as "extra" are ignored. read_text keeps the server side open until the
    // client is done.
    p.send_text(R"({"type":"room_created","room_code":"ROOM1","extra":true})");
    p.read_text(5s);
  });
  auto c = connect(backend.base_url());
  ASSERT_TRUE(c) << c.error().alternate();
  EXPECT_EQ(*c, "ROOM1");
  EXPECT_EQ(backend.targets().at(0), "/v1/host-signal?client_version=0.1.0");
}

TEST(BackendHandshake, ReconnectionAsksForTheRoomAndGetsHalvesThatWork) {
  FakeSignalingBackend backend;
  std::promise<std::optional<std::string>> received;
  backend.set_script([&](BackendPeer& p) {
    // When a room code is asked for, an empty code in room_created is still accepted, which is why
    // the result ends with "|".
    p.send_text(R"({"type":"room_created","room_code":""})");
    p.send_text(R"({"type":"viewer_left","viewer_id":"v1"})");
    received.set_value(p.read_text(5s));
  });
  auto rt = Runtime::create(2);
  auto r = (*rt)->block_on([&]() -> boost::asio::awaitable<Result<std::string>> {
    auto c = co_await backend_connect_once(backend.base_url(), std::string("R1"));
    if (!c) co_return fail(c.error());
    auto next = co_await c->read.next();
    // The write half sits behind an async mutex, held here across the send.
    auto lock = co_await c->write->mutex.lock();
    auto ec = co_await c->write->half.send_text("hello");
    if (ec) co_return fail(ec.message());
    co_return std::get<WebSocketMessage>(next).payload + "|" + c->room_code;
  }());
  ASSERT_TRUE(r) << r.error().alternate();
  EXPECT_EQ(*r, R"({"type":"viewer_left","viewer_id":"v1"}|)");
  EXPECT_EQ(received.get_future().get(), "hello");
  EXPECT_EQ(backend.targets().at(0), "/v1/host-signal?room_code=R1&client_version=0.1.0");
  (*rt)->shutdown();
}

TEST(BackendHandshake, FirstMessageFailures) {
  struct Case {
    // Each case gets a fresh backend. The script waits for the client to close, so the error comes
    // from the message alone.
    std::function<void(BackendPeer&)> script;
    std::string message;
  };
  const Case cases[] = {
      {[](BackendPeer& p) { p.drop(); }, "backendからの初回応答がありません"},
      {[](BackendPeer& p) { p.send_binary("xx"); }, "backendからの初回応答がテキストではありません"},
      {[](BackendPeer& p) { p.send_ping(); }, "backendからの初回応答がテキストではありません"},
      {[](BackendPeer& p) { p.close(); }, "backendからの初回応答がテキストではありません"},
      {[](BackendPeer& p) { p.send_text(R"({"type":"hello"})"); },
       "room_created応答のパースに失敗: unknown variant `hello`, expected one of `room_created`, "
       "`offer`, `viewer_left`, `version_rejected` at line 1 column 15 raw={\"type\":\"hello\"}"},
      {[](BackendPeer& p) { p.send_text(R"({"type":"viewer_left","viewer_id":"x"})"); },
       R"(backendからの初回応答がroom_createdではありません: {"type":"viewer_left","viewer_id":"x"})"},
      {[](BackendPeer& p) { p.send_text(R"({"type":"version_rejected","min_version":"0.2.0"})"); },
       "このバージョンは古いためbackendに拒否されました（必要バージョン: 0.2.0以上）。"
       "新しいveltrasol.exeをダウンロードしてください。"},
  };
  for (const auto& c : cases) {
    FakeSignalingBackend backend;
    backend.set_script([&](BackendPeer& p) {
      c.script(p);
      p.wait_closed(5s);
    });
    auto r = connect(backend.base_url());
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_EQ(r.error().alternate(), c.message);
    // VersionRejected is expected exactly for the case whose message holds "0.2.0", the
    // version_rejected reply.
    EXPECT_EQ(r.error().kind() == ErrorKind::VersionRejected, c.message.find("0.2.0") != std::string::npos);
  }
}

TEST(BackendHandshake, UrlAndConnectFailures) {
  // Malformed or scheme-less URLs fail while building the URL. Unsupported schemes, including
  // uppercase HTTPS, pass building and fail at connect.
  EXPECT_EQ(failure("ws://127.0.0.1:1/a b"), "backend接続URLの構築に失敗: URL error: invalid character in URL");
  EXPECT_EQ(failure("backend.example"), "backend接続URLの構築に失敗: URL error: relative URL without a base");
  EXPECT_EQ(failure("ftp://127.0.0.1:1"), "backendへの接続に失敗: URL error: URL scheme not supported");
  EXPECT_EQ(failure("HTTPS://127.0.0.1:1"), "backendへの接続に失敗: URL error: URL scheme not supported");
  // A port that was free a moment ago: nothing listens there.
  std::uint16_t port;
  { FakeSignalingBackend gone; port = gone.port(); }
  EXPECT_EQ(failure(fmt::format("ws://127.0.0.1:{}", port)), "backendへの接続に失敗: Connection refused");
  // A backend that answers the upgrade with an HTTP status: the status is the reason.
  FakeSignalingBackend busy;
  busy.refuse_upgrades(503);
  // An upgrade refused with an HTTP status is reported as "HTTP" plus that code.
  EXPECT_EQ(failure(busy.base_url()), "backendへの接続に失敗: HTTP 503");
}

TEST(BackendHandshake, TlsVerifiesTheChainAndTheHostName) {
  // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array, not a string
  // literal.
  char dir_template[] = "/tmp/vt-tls-XXXXXX";
  const std::string dir = mkdtemp(dir_template);
  auto identity = test::make_self_signed_identity(dir);
  FakeSignalingBackend backend(identity);
  backend.set_script([](BackendPeer& p) {
    p.send_text(R"({"type":"room_created","room_code":"T"})");
    p.wait_closed(5s);
  });
  const std::string url = fmt::format("wss://localhost:{}", backend.port());
  // Not trusted yet: the system's roots do not include our test certificate.
  ::setenv("SSL_CERT_FILE", "/dev/null", 1);
  ::setenv("SSL_CERT_DIR", dir.c_str(), 1);
  // setenv changes the whole process, so these variables outlive this test; the next test sets
  // SSL_CERT_FILE again before connecting.
  EXPECT_TRUE(failure(url).starts_with("backendへの接続に失敗: certificate verify failed"));
  std::filesystem::remove_all(dir);
}

TEST(BackendHandshake, TlsConnectsWhenTheCertificateIsTrusted) {
  char dir_template[] = "/tmp/vt-tls-XXXXXX";
  const std::string dir = mkdtemp(dir_template);
  auto identity = test::make_self_signed_identity(dir);
  ::setenv("SSL_CERT_FILE", identity.certificate_pem_path.c_str(), 1);
  FakeSignalingBackend backend(identity);
  backend.set_script([](BackendPeer& p) {
    p.send_text(R"({"type":"room_created","room_code":"T"})");
    p.wait_closed(5s);
  });
  auto ok = connect(fmt::format("wss://localhost:{}", backend.port()));
  ASSERT_TRUE(ok) << ok.error().alternate();
  EXPECT_EQ(*ok, "T");
  // 127.0.0.2 is not a name that the certificate holds.
  auto wrong = failure(fmt::format("wss://127.0.0.2:{}", backend.port()));
  // Only the prefix is pinned, because the text of a host-name mismatch is not fixed by this test.
  EXPECT_TRUE(wrong.starts_with("backendへの接続に失敗: ")) << wrong;
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vt::transport
