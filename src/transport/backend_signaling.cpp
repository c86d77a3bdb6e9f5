/*
 * Runs the mesh-mode signaling task. handle_backend_messages reads one message at a time and
 * awaits its handling before the next read, so offers are answered strictly in order and a slow
 * setup delays later messages. run_backend_signaling serves the connection it is handed, then
 * loops forever. It reconnects to the same room code and waits with a doubling back-off only after
 * a failed attempt. A VersionRejected failure is the only exit. One failed-offer SummedLog serves
 * every connection of the task.
 */
#include "transport/backend_signaling.h"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "log_line.h"
#include "peer_text.h"
#include "transport/host_inbound.h"
#include "transport/offer_sdp.h"
#include "transport/viewer_connection.h"
#include "transport/viewer_removal.h"

namespace vt::transport {

namespace net = boost::asio;

namespace {

// Back-off counts in units of backoff_unit, doubled after each failure and capped at kMaxBackoff:
// 2, 4, 8, 16, then 30 (not 32) and 30 thereafter.
constexpr int kFirstBackoff = 2;
constexpr int kMaxBackoff = 30;

// A failed offer's line goes through the run's failed-offer log: the backend relays whatever
// its viewers send, as fast as they send it.
void log_failed_offer(SummedLog& failed_offers, const std::string& line,
                      const net::any_io_executor& executor) {
  // The prefixed line is written whole, and the unprefixed line is kept as the detail, so a
  // summary repeats the last failure.
  failed_offers.write("[transport] " + line, line, executor);
}

// Parses the offer's SDP, sets up the viewer connection, and sends the answer frame. A failure in
// either of the first two steps is only logged, and that viewer gets no answer.
net::awaitable<void> answer_offer(std::shared_ptr<TransportState> state, SharedWriteHalf& write,
                                  SummedLog& failed_offers, Offer offer) {
  const auto executor = co_await net::this_coro::executor;
  auto description = offer_from_sdp(std::move(offer.sdp));
  if (!description) {
    log_failed_offer(failed_offers,
                     fmt::format("failed to parse offer from viewer {}: {}", peer_text(offer.viewer_id),
                                 description.error()),
                     executor);
    co_return;
  }
  auto answer = co_await setup_viewer_connection(std::move(*description), offer.viewer_id, state);
  if (!answer) {
    log_failed_offer(failed_offers,
                     fmt::format("failed to set up connection for viewer {}: {:#}",
                                 peer_text(offer.viewer_id), answer.error()),
                     executor);
    co_return;
  }
  std::string frame = answer_frame(offer.viewer_id, answer->sdp);
  // The lock is taken only after setup, so it is held just for the send; it is released when the
  // coroutine returns.
  auto lock = co_await write.mutex.lock();
  // A send failure goes straight to stderr, not through the summed log.
  if (auto ec = co_await write.half.send_text(std::move(frame)))
    log_line(stderr, "[transport] failed to send answer: {}", ec.message());
}

net::awaitable<void> handle_text(std::shared_ptr<TransportState> state, SharedWriteHalf& write,
                                 SummedLog& failed_offers, const std::string& text) {
  // An unparsable message is logged and skipped; the connection keeps being served.
  auto message = deserialize_host_inbound(text);
  if (!message) {
    log_line(stderr, "[transport] failed to parse signaling message: {} raw={}", message.error(),
             peer_text(text));
    co_return;
  }
  if (auto* offer = std::get_if<Offer>(&*message)) {
    co_await answer_offer(state, write, failed_offers, std::move(*offer));
  } else if (auto* left = std::get_if<ViewerLeft>(&*message)) {
    co_await remove_viewer(state, left->viewer_id);
  } else if (auto* rejected = std::get_if<VersionRejected>(&*message)) {
    log_line(stderr,
             "[transport] unexpected version_rejected on an established connection (min_version={})",
             peer_text(rejected->min_version));
  }
  // A repeated room_created changes nothing on an established connection.
}

}  // namespace

net::awaitable<void> handle_backend_messages(std::shared_ptr<TransportState> state,
                                             BackendReadHalf read,
                                             std::shared_ptr<SharedWriteHalf> write,
                                             std::shared_ptr<SummedLog> failed_offers) {
  while (true) {
    auto next = co_await read.next();
    // Both an orderly end and a read error return to the caller, which then reconnects.
    if (std::holds_alternative<WebSocketEnded>(next)) co_return;
    if (const auto* e = std::get_if<WebSocketReadError>(&next)) {
      log_line(stderr, "[transport] signaling receive error: {}", e->description);
      co_return;
    }
    const auto& message = std::get<WebSocketMessage>(next);
    // Binary messages are ignored.
    if (message.kind != WebSocketMessage::Kind::Text) continue;
    // Awaited before the next read, so one message is fully handled before the next is taken.
    co_await handle_text(state, *write, *failed_offers, message.payload);
  }
}

net::awaitable<void> run_backend_signaling(std::string websocket_base_url, std::string room_code,
                                           std::shared_ptr<TransportState> state,
                                           BackendReadHalf read,
                                           std::shared_ptr<SharedWriteHalf> write,
                                           BackoffUnit backoff_unit) {
  // One log for the whole task, so that a reconnection does not start a new period.
  const auto failed_offers = make_failed_offer_log();
  co_await handle_backend_messages(state, std::move(read), std::move(write), failed_offers);
  log_line(stdout, "[transport] signaling connection to backend dropped, reconnecting...");
  int backoff = kFirstBackoff;
  auto executor = co_await net::this_coro::executor;
  while (true) {
    // The room code from the first connection is passed on every attempt.
    auto connection = co_await backend_connect_once(websocket_base_url, room_code);
    if (connection) {
      // A differing code is logged, but room_code is not updated, so later attempts still ask for
      // the original room.
      if (connection->room_code != room_code)
        log_line(stderr, "[transport] room code changed on reconnect: {} != {}",
                 peer_text(connection->room_code), peer_text(room_code));
      log_line(stdout, "[transport] reconnected to backend (room={})", peer_text(connection->room_code));
      // Reset after a success, so a later run of failures starts again at 2.
      backoff = kFirstBackoff;
      co_await handle_backend_messages(state, std::move(connection->read),
                                       std::move(connection->write), failed_offers);
      log_line(stdout, "[transport] signaling connection to backend dropped, reconnecting...");
      // A dropped connection is retried at once; the wait follows only a failed attempt.
      continue;
    }
    if (connection.error().has_kind(ErrorKind::VersionRejected)) {
      log_line(stderr, "[transport] {}; giving up (no point retrying)", connection.error());
      co_return;
    }
    log_line(stderr, "[transport] reconnect to backend failed: {:#} (retrying in {}s)",
             connection.error(), backoff);
    // With the default unit of seconds(1), held as 1000 ms, a back-off of 4 waits 4000 ms.
    net::steady_timer wait(executor, backoff * backoff_unit);
    // as_tuple makes the wait report its error instead of throwing; the result is ignored and the
    // loop carries on.
    co_await wait.async_wait(net::as_tuple(net::use_awaitable));
    backoff = std::min(backoff * 2, kMaxBackoff);
  }
}

}  // namespace vt::transport
