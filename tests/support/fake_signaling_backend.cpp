/*
 * Serves WebSocket connections, plain or over TLS, on an ephemeral loopback port. One io_context
 * thread runs the accept loop and each peer's read loop as coroutines. After a successful upgrade,
 * each peer gets its own thread that runs the current script against it. Calls from script or test
 * threads reach a socket by posting onto the io thread and blocking until it is done. Received
 * text returns through a mutex-guarded inbox and a condition variable. The backend mutex guards
 * the script, the refusal status and the lists of targets, peers and script threads.
 */
#include "fake_signaling_backend.h"

#include <deque>
#include <future>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <fmt/format.h>

#include "test_paths.h"

namespace vt::test {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
using net::ip::tcp;
// Awaited operations return their error_code in a tuple instead of throwing, so each failure is
// handled by an `if (ec)` check.
constexpr auto kNoThrow = net::as_tuple(net::use_awaitable);

namespace {

// Runs `work` on the io thread and waits for it.
template <class F>
void run_on(net::io_context& io, F work) {
  // The posted lambda captures by reference, which holds only because the caller blocks on the
  // future until the io thread has run it. Calling run_on from the io thread itself would wait
  // forever.
  std::promise<void> done;
  net::post(io, [&] {
    work();
    done.set_value();
  });
  done.get_future().wait();
}

// One connection, generic over the stream under the WebSocket: beast::tcp_stream for ws, or an
// ssl::stream over it for wss.
template <class Next>
class Peer final : public BackendPeer, public std::enable_shared_from_this<Peer<Next>> {
 public:
  template <class... Args>
  Peer(net::io_context& io, Args&&... args) : io_(io), ws_(std::forward<Args>(args)...) {}

  // `refusal`: the status to refuse the upgrade with, if any.
  net::awaitable<bool> accept(std::optional<unsigned> refusal) {
    // The TLS handshake runs only for the ssl variant, before the HTTP upgrade request is read.
    if constexpr (!std::is_same_v<Next, beast::tcp_stream>) {
      auto [ec] = co_await ws_.next_layer().async_handshake(net::ssl::stream_base::server, kNoThrow);
      if (ec) co_return false;
    }
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    // The upgrade request is read separately from async_accept, so its target can be recorded and
    // a refusal can be answered with a plain HTTP response.
    auto [rec, n] = co_await http::async_read(ws_.next_layer(), buffer, request, kNoThrow);
    if (rec) co_return false;
    target_ = std::string(request.target());
    if (refusal) {
      // 11 is HTTP/1.1 in beast's version encoding.
      http::response<http::string_body> response(static_cast<http::status>(*refusal), 11);
      response.set(http::field::content_type, "text/plain");
      response.keep_alive(false);
      response.body() = "refused by the test backend";
      response.prepare_payload();
      co_await http::async_write(ws_.next_layer(), response, kNoThrow);
      beast::error_code ignored;
      // The socket is shut down after the response, and the false result makes serve record
      // nothing for a refused peer.
      beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
      co_return false;
    }
    auto [aec] = co_await ws_.async_accept(request, kNoThrow);
    co_return !aec;
  }

  // Collects the host's messages until the connection ends.
  net::awaitable<void> read_loop() {
    // The shared pointer keeps the peer alive while this coroutine runs, even after every other
    // owner has let go.
    auto self = this->shared_from_this();
    beast::flat_buffer buffer;
    while (true) {
      auto [ec, n] = co_await ws_.async_read(buffer, kNoThrow);
      // Any read error, including a normal close, marks the peer ended and wakes every waiter.
      std::lock_guard lock(mutex_);
      if (ec) {
        ended_ = true;
        changed_.notify_all();
        co_return;
      }
      // Binary frames are read and discarded; only text goes into the inbox.
      if (ws_.got_text()) inbox_.push_back(beast::buffers_to_string(buffer.data()));
      buffer.consume(buffer.size());
      changed_.notify_all();
    }
  }

  void send_text(const std::string& text) override { write(text, true); }
  void send_binary(const std::string& bytes) override { write(bytes, false); }
  void send_ping() override {
    run_on(io_, [&] {
      boost::system::error_code ec;
      ws_.ping({}, ec);
    });
  }
  void close() override {
    run_on(io_, [&] {
      // The completion handler owns a shared pointer so the peer outlives the asynchronous close;
      // run_on returns once the close has started, not when it has finished.
      auto self = this->shared_from_this();
      ws_.async_close(websocket::close_code::normal, [self](boost::system::error_code) {});
    });
  }
  // Closes the TCP socket without a WebSocket close frame, which ends the read loop with an error
  // and so sets ended_.
  void drop() override {
    run_on(io_, [&] {
      boost::system::error_code ec;
      auto& socket = beast::get_lowest_layer(ws_).socket();
      socket.shutdown(tcp::socket::shutdown_both, ec);
      socket.close(ec);
    });
  }
  std::optional<std::string> read_text(std::chrono::milliseconds limit) override {
    std::unique_lock lock(mutex_);
    // Returns the oldest unread text. Messages already queued are still returned after the
    // connection ends. The result is nullopt only when the inbox is empty at the limit or at the
    // end.
    changed_.wait_for(lock, limit, [&] { return !inbox_.empty() || ended_; });
    if (inbox_.empty()) return std::nullopt;
    std::string text = std::move(inbox_.front());
    inbox_.pop_front();
    return text;
  }
  bool wait_closed(std::chrono::milliseconds limit) override {
    std::unique_lock lock(mutex_);
    // True once the read loop has ended, whatever the cause.
    return changed_.wait_for(lock, limit, [&] { return ended_; });
  }
  const std::string& target() const override { return target_; }

 private:
  // Setting the text or binary mode and writing happen in one io-thread step, so another writer
  // can't change the mode between them.
  void write(const std::string& payload, bool text) {
    run_on(io_, [&] {
      // Blocking writes on the io thread are fine here: test messages are small.
      boost::system::error_code ec;
      ws_.text(text);
      ws_.write(net::buffer(payload), ec);
    });
  }

  net::io_context& io_;
  websocket::stream<Next> ws_;
  std::string target_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> inbox_;
  bool ended_ = false;
};

}  // namespace

struct FakeSignalingBackend::Impl {
  net::io_context io;
  // Keeps the io thread serving the scripts' requests after the last socket has gone.
  net::executor_work_guard<net::io_context::executor_type> keep_running{io.get_executor()};
  tcp::acceptor acceptor{io};
  std::optional<net::ssl::context> tls;
  std::thread io_thread;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  // Does nothing by default. serve copies the script when a peer is accepted, so set_script
  // applies only to later connections.
  Script script = [](BackendPeer&) {};
  std::optional<unsigned> refusal;
  std::vector<std::string> targets;
  std::vector<std::thread> script_threads;
  std::vector<std::shared_ptr<BackendPeer>> peers;
  std::vector<std::function<void()>> droppers;

  template <class PeerType>
  net::awaitable<void> serve(std::shared_ptr<PeerType> peer) {
    // The refusal is read once, under the mutex, when serving starts.
    std::optional<unsigned> refused_with;
    {
      std::lock_guard lock(mutex);
      refused_with = refusal;
    }
    if (!co_await peer->accept(refused_with)) co_return;
    // The read loop is spawned before the peer is published, so messages are queued from the
    // host's first frame.
    net::co_spawn(io, peer->read_loop(), net::detached);
    std::lock_guard lock(mutex);
    targets.push_back(peer->target());
    peers.push_back(peer);
    // Each script runs on its own thread with a copy of the script and a shared pointer to the
    // peer, so it can block in read_text without stalling the io thread.
    script_threads.emplace_back([peer, script = script] { script(*peer); });
    changed.notify_all();
  }

  net::awaitable<void> accept_loop() {
    while (true) {
      auto [ec, socket] = co_await acceptor.async_accept(kNoThrow);
      // An error, such as the destructor closing the acceptor, ends the loop.
      if (ec) co_return;
      if (tls) {
        using P = Peer<net::ssl::stream<beast::tcp_stream>>;
        net::co_spawn(io, serve(std::make_shared<P>(io, std::move(socket), *tls)), net::detached);
      } else {
        using P = Peer<beast::tcp_stream>;
        net::co_spawn(io, serve(std::make_shared<P>(io, std::move(socket))), net::detached);
      }
    }
  }
};

// These asio calls throw on failure, so a certificate or key that can't be loaded, or a failed
// bind or listen, throws from the constructor.
FakeSignalingBackend::FakeSignalingBackend(std::optional<TlsIdentity> tls)
    : impl_(std::make_unique<Impl>()), tls_(tls.has_value()) {
  if (tls) {
    impl_->tls.emplace(net::ssl::context::tls_server);
    impl_->tls->use_certificate_chain_file(tls->certificate_pem_path);
    impl_->tls->use_private_key_file(tls->private_key_pem_path, net::ssl::context::pem);
  }
  // Port 0 lets the kernel pick a free port; port_ reads it back after bind so base_url can name
  // it.
  tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  net::co_spawn(impl_->io, impl_->accept_loop(), net::detached);
  // The io thread starts last, after the accept loop is queued; the work guard keeps run() from
  // returning while no socket is busy.
  impl_->io_thread = std::thread([io = &impl_->io] { io->run(); });
}

FakeSignalingBackend::~FakeSignalingBackend() {
  // Teardown stops accepting first, then drops each connected peer so blocked scripts see their
  // connection end, joins the script threads, and only then stops the io_context. The join waits
  // until every script returns.
  run_on(impl_->io, [&] { impl_->acceptor.close(); });
  std::vector<std::shared_ptr<BackendPeer>> peers;
  {
    std::lock_guard lock(impl_->mutex);
    // The peers are copied out under the lock so that drop, which waits on the io thread, runs
    // without holding the mutex that the io thread's serve also takes.
    peers = impl_->peers;
  }
  for (auto& peer : peers) peer->drop();
  for (auto& t : impl_->script_threads) t.join();
  impl_->io.stop();
  impl_->io_thread.join();
}

std::string FakeSignalingBackend::base_url() const {
  return fmt::format("{}://127.0.0.1:{}", tls_ ? "wss" : "ws", port_);
}

void FakeSignalingBackend::set_script(Script script) {
  std::lock_guard lock(impl_->mutex);
  impl_->script = std::move(script);
}

void FakeSignalingBackend::refuse_upgrades(unsigned status) {
  std::lock_guard lock(impl_->mutex);
  impl_->refusal = status;
}

std::vector<std::string> FakeSignalingBackend::targets() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->targets;
}

bool FakeSignalingBackend::wait_for_connections(std::size_t count,
                                                std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mutex);
  // targets gains one entry per successful upgrade, so refused or failed handshakes never count.
  return impl_->changed.wait_for(lock, limit, [&] { return impl_->targets.size() >= count; });
}

TlsIdentity make_self_signed_identity(const std::string& dir) {
  TlsIdentity id{dir + "/cert.pem", dir + "/key.pem"};
  auto r = run_command(fmt::format(
      "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost "
      "-addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout {} -out {}",
      id.private_key_pem_path, id.certificate_pem_path));
  if (r.exit_status != 0) throw std::runtime_error("openssl req failed: " + r.err);
  return id;
}

}  // namespace vt::test
