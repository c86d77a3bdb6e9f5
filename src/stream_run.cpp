/*
 * Runs one streaming session from start to end as a coroutine. It checks the frame rate and the
 * STUN server, then starts either a LAN server or a backend room and publishes the viewer URL and
 * the running state into the shared status. It spawns the sample writer and runs the capture loop
 * on its own thread, with a three-slot sample channel between them. When the loop returns, the
 * status records the outcome, and a share-end notice carries the loop's error text to viewers
 * before the result is returned.
 */
#include "stream_run.h"

#include <chrono>
#include <exception>
#include <thread>

#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "capture_loop.h"
#include "log_line.h"
#include "own_thread.h"
#include "peer_text.h"
#include "sample_channel.h"
#include "transport/sample_writer.h"
#include "transport/share_end.h"
#include "transport/signaling_front_ends.h"
#include "transport/viewer_connection.h"
#include "transport/websocket_url.h"
#include "webrtc/ice/stun_server.h"

namespace vt {

namespace net = boost::asio;

namespace {

// At most three encoded samples wait for the writer; beyond that try_send reports Full instead of
// blocking the capture loop.
constexpr std::size_t kSampleChannelCapacity = 3;
// How long the end of a run waits for the viewers' pages to be told of it. Their replies are a few
// bytes on an open connection, so only a client that does not read can hold it this long.
constexpr std::chrono::seconds kShareEndNoticeBound{1};

// Both strings are replaced under one lock, so a reader never sees a new room code paired with an
// old URL.
void publish(const SharedStatus& status, std::string room_code, std::string viewer_url) {
  auto s = status->lock_or_abort();
  s->room_code = std::move(room_code);
  s->viewer_url = std::move(viewer_url);
}

void print_banner(const std::string& room_code, const std::string& watch_url) {
  const std::string rule(40, '=');
  log_line(stdout, "\n{}\n  Room code : {}\n  Watch URL : {}\n{}\n  Open the URL above to watch "
                   "(multiple viewers OK)\n",
           rule, peer_text(room_code), peer_text(watch_url), rule);
}

}  // namespace

net::awaitable<Status> run_stream(HostConfig config, SharedStatus status, StopFlag stop,
                                  PendingTargetSlot pending) {
  // Checked before any server or backend connection is opened.
  if (config.fps == 0) co_return fail("the frame rate must be at least 1 (--fps 0 was given)");
  auto ice_servers = transport::ice_server_list(config.stun_server);
  auto parsed_stun_server = webrtc::parse_stun_server(config.stun_server);
  if (!parsed_stun_server) co_return fail(parsed_stun_server.error());
  std::optional<webrtc::StunServer> stun_server = std::move(*parsed_stun_server);

  std::shared_ptr<transport::TransportState> transport;
  if (!config.use_mesh) {
    auto started =
        co_await transport::start_lan_server(std::move(ice_servers), std::move(stun_server),
                                             config.bitrate_bps, config.port);
    if (!started) co_return fail(started.error());
    transport = std::move(*started);
    // Built from config.public_host and the configured port.
    std::string viewer_url = fmt::format("http://{}:{}/", config.public_host, config.port);
    log_line(stdout, "Open {} in a browser on the same LAN", viewer_url);
    // A LAN run has no backend room, so the status shows "(direct)" in its place.
    publish(status, "(direct)", std::move(viewer_url));
  } else {
    auto websocket_url = transport::to_websocket_url(config.backend_url);
    auto session = co_await transport::connect_backend(std::move(websocket_url), std::move(ice_servers),
                                                       std::move(stun_server), config.bitrate_bps);
    if (!session) co_return fail(session.error());
    transport = std::move(session->state);
    std::string watch_url = fmt::format("{}/watch/{}", config.backend_url, session->room_code);
    print_banner(session->room_code, watch_url);
    publish(status, std::move(session->room_code), std::move(watch_url));
  }

  {
    auto s = status->lock_or_abort();
    s->running = true;
    // Reset before the optional set, so an external address left over from earlier never survives
    // when this run has no port mapping.
    s->port_forward.reset();
    if (transport->port_mapping) s->port_forward = transport->port_mapping->external_ip.to_string();
  }

  // Copied out before transport moves into the capture lambda, because the end notice is sent
  // after that lambda has released transport.
  auto share_end = transport->share_end;
  auto executor = co_await net::this_coro::executor;
  // The receiver is bound to this coroutine's executor, so receive must be awaited there, and the
  // writer is spawned on it.
  auto [sender, receiver] = make_sample_channel(executor, kSampleChannelCapacity);
  // Detached: the writer gets nullopt from receive once the loop's only sender is gone and the
  // queue is drained.
  net::co_spawn(executor, transport::run_sample_writer(std::move(receiver), transport), net::detached);

  // A named function object: g++ 12 destroys temporaries of a co_await expression twice.
  std::function<Status()> capture_loop =
      [config = std::move(config), transport = std::move(transport), sender = std::move(sender),
       status, stop = std::move(stop), pending = std::move(pending)]() mutable {
        auto result = run_capture_loop(config, transport->encoder_steering(), std::move(sender), status,
                                       std::move(stop), std::move(pending));
        // The run's state goes here, on the capture thread, after the loop has closed the channel.
        transport.reset();
        return result;
      };
  Status loop_result;
  bool aborted = false;
  try {
    loop_result = co_await run_on_own_thread(std::move(capture_loop));
  } catch (const std::exception& e) {
    loop_result = fail(fmt::format("the capture task aborted: {}", e.what()));
    aborted = true;
  }

  // Only a loop that returned updates the status. After an abort, the running flag and error stay
  // as they were.
  if (!aborted) {
    auto s = status->lock_or_abort();
    s->running = false;
    if (!loop_result) s->error = loop_result.error().message();
  }
  // The pages hear why before the run's connections close with its runtime: the reason is the
  // text the window shows.
  transport::ShareEnded ended;
  if (!loop_result) ended.reason = loop_result.error().message();
  // This waits at most kShareEndNoticeBound. Its outcome is discarded, so a slow or failed notice
  // does not change the returned status.
  co_await share_end->announce(std::move(ended), kShareEndNoticeBound);
  co_return loop_result;
}

}  // namespace vt
