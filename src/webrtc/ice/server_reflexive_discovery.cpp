/*
 * Runs one STUN Binding transaction per IPv4 host candidate, each on a socket bound to the
 * candidate's address and port and connected to the server. start() opens the sockets, sends every
 * request at once and arms the one timer; on_timer resends to each transaction still open, paced
 * by kDelaysMs, and ends every transaction after the last wait. on_readable ends its transaction
 * on the first matching answer or on a hard receive error. Whichever path ends the last open
 * transaction calls finish_if_complete, which hands the learned addresses to `done` once; a
 * transaction counts as open while its fd is not -1.
 */
#include "webrtc/ice/server_reflexive_discovery.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <utility>

#include <glib-unix.h>

namespace vt::webrtc {
namespace {

// Delays before the 2nd, 3rd and 4th request, then the wait after the last one: short, because
// the answer to the viewer waits for discovery, and a STUN server worth using answers in
// milliseconds. Sums to kGiveUpAfterMs.
constexpr std::array<int, 4> kDelaysMs = {100, 200, 400, 300};

// Nothing unless `endpoint.ip` is dotted IPv4 text; the port is stored in network byte order.
std::optional<sockaddr_in> ipv4_address(const ServerReflexiveDiscovery::Endpoint& endpoint) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(endpoint.port);
  if (inet_pton(AF_INET, endpoint.ip.c_str(), &address.sin_addr) != 1) return std::nullopt;
  return address;
}

// A non-blocking UDP socket on `base` (shared with libnice's socket there), connected to `server`.
int open_transaction_socket(const sockaddr_in& base, const sockaddr_in& server) {
  // Non-blocking so that on_readable can drain the socket until EAGAIN; SO_REUSEADDR has to come
  // before bind, or bind fails on the port libnice's socket already holds, and connect makes the
  // kernel deliver only the server's datagrams here.
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int on = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      ::bind(fd, reinterpret_cast<const sockaddr*>(&base), sizeof base) != 0 ||
      ::connect(fd, reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0) {
    ::close(fd);
    // Any failed step closes the socket and gives -1, and start() then skips that base.
    return -1;
  }
  return fd;
}

}  // namespace

// One request's state: `id` ties the answer to this request, and `fd` is -1 and `watch` null once
// end() has run.
struct ServerReflexiveDiscovery::Transaction {
  ServerReflexiveDiscovery* owner = nullptr;
  Endpoint base;
  StunTransactionId id{};
  std::vector<std::uint8_t> request;
  int fd = -1;
  GSource* watch = nullptr;
};

std::unique_ptr<ServerReflexiveDiscovery> ServerReflexiveDiscovery::start(GMainContext* context,
                                                                          const Endpoint& server,
                                                                          const std::vector<Endpoint>& bases,
                                                                          Done done) {
  std::unique_ptr<ServerReflexiveDiscovery> self(new ServerReflexiveDiscovery());
  self->context_ = context;
  self->done_ = std::move(done);
  const auto server_address = ipv4_address(server);
  for (const auto& base : bases) {
    const auto base_address = ipv4_address(base);
    // A server address that is not IPv4 text skips every base, so no transaction starts.
    if (!server_address || !base_address) continue;
    const int fd = open_transaction_socket(*base_address, *server_address);
    if (fd < 0) continue;
    auto transaction = std::make_unique<Transaction>();
    transaction->owner = self.get();
    transaction->base = base;
    transaction->id = new_stun_transaction_id();
    transaction->request = stun_binding_request(transaction->id);
    transaction->fd = fd;
    transaction->watch = g_unix_fd_source_new(fd, G_IO_IN);
    // A unix fd source calls its callback with the (fd, condition, data) signature, so on_readable
    // only fits g_source_set_callback's GSourceFunc parameter through a cast; the Transaction
    // pointer stays valid because transactions_ owns it and end() removes the watch.
    g_source_set_callback(transaction->watch, reinterpret_cast<GSourceFunc>(reinterpret_cast<void (*)()>(on_readable)),
                          transaction.get(), nullptr);
    g_source_attach(transaction->watch, context);
    self->transactions_.push_back(std::move(transaction));
  }
  // Sends the first request of every transaction (send 1), then arms the timer: 100 ms, or 0 ms
  // without transactions, so that on_timer finds nothing outstanding and calls `done` with an
  // empty list.
  self->send_outstanding();
  // Also when nothing could start: `done` then runs from the loop, as promised.
  self->schedule(self->transactions_.empty() ? 0 : kDelaysMs[0]);
  return self;
}

// Closing every socket and removing every source means no callback reaches this object afterwards;
// `done` is never called from here.
ServerReflexiveDiscovery::~ServerReflexiveDiscovery() {
  for (auto& transaction : transactions_) end(*transaction);
  cancel_timer();
}

void ServerReflexiveDiscovery::cancel_timer() {
  // Destroying detaches the source from the context; the unref then drops the reference taken by
  // g_timeout_source_new.
  if (!timer_) return;
  g_source_destroy(timer_);
  g_source_unref(std::exchange(timer_, nullptr));
}

void ServerReflexiveDiscovery::schedule(int delay_ms) {
  // Only one timer at a time: any earlier one is removed first.
  cancel_timer();
  timer_ = g_timeout_source_new(static_cast<guint>(delay_ms));
  g_source_set_callback(timer_, on_timer, this, nullptr);
  g_source_attach(timer_, context_);
}

void ServerReflexiveDiscovery::send_outstanding() {
  for (auto& transaction : transactions_) {
    // Ended transactions are skipped; `sends_` counts rounds, not datagrams.
    if (transaction->fd < 0) continue;
    // A lost or refused send is what retransmission is for.
    (void)::send(transaction->fd, transaction->request.data(), transaction->request.size(), MSG_NOSIGNAL);
  }
  ++sends_;
}

gboolean ServerReflexiveDiscovery::on_timer(gpointer data) {
  auto* self = static_cast<ServerReflexiveDiscovery*>(data);
  // The timer fires once (it returns G_SOURCE_REMOVE), so its reference is dropped and `timer_`
  // cleared here, which keeps cancel_timer from destroying it a second time.
  g_source_unref(std::exchange(self->timer_, nullptr));
  if (self->outstanding() && self->sends_ < kDelaysMs.size()) {
    self->send_outstanding();
    // Pacing: sends at 0 ms, then with sends_ 1, 2, 3 the next round waits 100, 200, 400 ms (sends
    // at 100, 300, 700); after the fourth send the wait is kDelaysMs[3] = 300, and at 1000 ms
    // sends_ is 4, so this branch no longer runs.
    self->schedule(kDelaysMs[self->sends_ - 1]);
    return G_SOURCE_REMOVE;
  }
  // Past the last wait every open transaction gives up; answers already in `learned_` are kept.
  for (auto& transaction : self->transactions_) self->end(*transaction);
  self->finish_if_complete();  // may destroy `self`
  return G_SOURCE_REMOVE;
}

gboolean ServerReflexiveDiscovery::on_readable(gint fd, GIOCondition, gpointer data) {
  auto* transaction = static_cast<Transaction*>(data);
  ServerReflexiveDiscovery* self = transaction->owner;
  // A datagram longer than the buffer is cut short by recv and then fails the exact-length check
  // of read_stun_binding_response.
  std::array<std::uint8_t, 1500> buffer;
  for (;;) {
    const ssize_t received = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (received < 0) {
      if (errno == EINTR) continue;
      // Nothing more to read for now: the watch stays and waits for the next datagram.
      if (errno == EAGAIN || errno == EWOULDBLOCK) return G_SOURCE_CONTINUE;
      break;  // e.g. ECONNREFUSED: nothing listens at the server's address
    }
    auto mapped = read_stun_binding_response({buffer.data(), static_cast<std::size_t>(received)}, transaction->id);
    if (!mapped) continue;  // not our answer: ignored
    // The first matching answer is recorded and ends the transaction.
    self->learned_.push_back({transaction->base, std::move(*mapped)});
    break;
  }
  self->end(*transaction);
  self->finish_if_complete();  // may destroy `self`
  return G_SOURCE_REMOVE;
}

// Can run more than once on the same transaction: each field is reset after it is released.
void ServerReflexiveDiscovery::end(Transaction& transaction) {
  if (transaction.watch) {
    g_source_destroy(transaction.watch);
    g_source_unref(std::exchange(transaction.watch, nullptr));
  }
  if (transaction.fd >= 0) ::close(std::exchange(transaction.fd, -1));
}

bool ServerReflexiveDiscovery::outstanding() const {
  return std::any_of(transactions_.begin(), transactions_.end(), [](auto& t) { return t->fd >= 0; });
}

// `finished_` keeps `done` to one call; `done_` and `learned_` are moved into locals first, so
// they stay alive while `done` runs even if it destroys this object.
void ServerReflexiveDiscovery::finish_if_complete() {
  if (finished_ || outstanding()) return;
  finished_ = true;
  cancel_timer();
  auto done = std::move(done_);
  auto learned = std::move(learned_);
  done(std::move(learned));  // the last thing: it may destroy this object
}

}  // namespace vt::webrtc
