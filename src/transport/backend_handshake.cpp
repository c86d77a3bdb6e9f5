/*
 * Makes one connection attempt to the signaling backend as a coroutine. It builds and parses the
 * host-signal URL, then opens the WebSocket with a 15 s handshake limit and a 20 s idle limit. It
 * reads the first message within 15 s and accepts only room_created. On success the same channel
 * is split into a read half and a mutex-guarded write half made on this coroutine's executor. Each
 * failure becomes one Japanese message naming the step it happened in.
 */
#include "transport/backend_handshake.h"

#include "peer_text.h"
#include "transport/host_inbound.h"

namespace vt::transport {

namespace net = boost::asio;

namespace {

// Judges the first message of a connection: only "room_created" opens it.
Result<std::string> room_code_from_first_message(const WebSocketRead& first) {
  // The stream closed before any message arrived.
  if (std::holds_alternative<WebSocketEnded>(first)) return fail("backendからの初回応答がありません");
  if (const auto* e = std::get_if<WebSocketReadError>(&first))
    return fail(fmt::format("backendからの初回応答の受信に失敗: {}", e->description));
  const auto& message = std::get<WebSocketMessage>(first);
  if (message.kind != WebSocketMessage::Kind::Text)
    return fail("backendからの初回応答がテキストではありません");
  // Any payload that does not parse is reported with its raw text passed through peer_text.
  auto inbound = deserialize_host_inbound(message.payload);
  if (!inbound)
    return fail(fmt::format("room_created応答のパースに失敗: {} raw={}", inbound.error().message(),
                            peer_text(message.payload)));
  // Any other message the parser knows, such as an offer, is refused as a first message at the
  // last line.
  if (const auto* room = std::get_if<RoomCreated>(&*inbound)) return room->room_code;
  if (const auto* rejected = std::get_if<VersionRejected>(&*inbound))
    return fail(version_rejected_error(rejected->min_version));
  return fail(fmt::format("backendからの初回応答がroom_createdではありません: {}", peer_text(message.payload)));
}

}  // namespace

net::awaitable<Result<BackendConnection>> backend_connect_once(std::string websocket_base_url,
                                                               std::optional<std::string> room_code) {
  auto url = parse_websocket_url(host_signal_url(websocket_base_url, room_code));
  if (!url) co_return fail(fmt::format("backend接続URLの構築に失敗: {}", url.error().message()));

  auto channel = co_await open_websocket(
      *url, WebSocketTimeouts{.handshake = kBackendStartupLimit, .idle = std::chrono::seconds(20)});
  if (!channel) co_return fail(fmt::format("backendへの接続に失敗: {}", channel.error().message()));

  auto first = co_await (*channel)->read_first(kBackendStartupLimit);
  // Only a read timeout is reported as a connection failure; it is recognised by its description
  // prefix. Any other read error is judged by room_code_from_first_message.
  if (const auto* e = std::get_if<WebSocketReadError>(&first); e && e->description.starts_with("no message within"))
    co_return fail(fmt::format("backendへの接続に失敗: {}", e->description));
  auto code = room_code_from_first_message(first);
  if (!code) co_return fail(code.error());  // the channel is dropped here: nothing stays open

  auto executor = co_await net::this_coro::executor;
  // The write half goes behind a shared pointer with an AsyncMutex, so every sender awaiting that
  // mutex uses the channel one at a time. The read half takes the channel pointer last.
  auto write = std::make_shared<SharedWriteHalf>(executor, BackendWriteHalf(*channel));
  co_return BackendConnection{std::move(*code), std::move(write), BackendReadHalf(std::move(*channel))};
}

}  // namespace vt::transport
