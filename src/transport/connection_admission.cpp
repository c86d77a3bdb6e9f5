#include "transport/connection_admission.h"

#include <tuple>
#include <utility>

namespace vt::transport {

ConnectionAdmission::Ticket::Ticket(std::shared_ptr<ConnectionAdmission> owner, std::uint64_t id)
    : owner_(std::move(owner)), id_(id) {}

ConnectionAdmission::Ticket::~Ticket() {
  if (owner_) owner_->release(id_);  // a moved-from ticket holds no place
}

void ConnectionAdmission::Ticket::waiting_for_client() { owner_->set_waiting(id_, State::Waiting); }

void ConnectionAdmission::Ticket::held() { owner_->set_waiting(id_, State::Held); }

void ConnectionAdmission::Ticket::became_viewer() { owner_->set_watched(id_); }

bool ConnectionAdmission::Ticket::answering() { return owner_->set_busy(id_, State::Answering); }

bool ConnectionAdmission::Ticket::sending() { return owner_->set_busy(id_, State::Sending); }

std::shared_ptr<ConnectionAdmission> ConnectionAdmission::create(int max_connections,
                                                                 int max_per_address,
                                                                 Clock::duration reply_stall) {
  return std::shared_ptr<ConnectionAdmission>(
      new ConnectionAdmission(max_connections, max_per_address, reply_stall));
}

std::optional<ConnectionAdmission::Ticket> ConnectionAdmission::admit(
    const boost::asio::ip::address& from, Close close) {
  Close make_room;
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mutex_);
    // Looked up, not inserted: a refused address must leave no entry behind, or a stream of
    // connections from ever new addresses would grow the map without bound.
    const auto held = open_per_address_.find(from);
    if (held != open_per_address_.end() && held->second >= max_per_address_) return std::nullopt;
    const int open = static_cast<int>(connections_.size());
    if (open - evicted_ >= max_connections_) {
      // Connections chosen earlier may not have gone yet; they count against a hard bound of
      // twice the cap, so that a flood of new connections cannot pile up sockets.
      const auto victim = connection_to_evict();
      if (!victim || open >= 2 * max_connections_) return std::nullopt;
      Connection& evicted = connections_.at(*victim);
      evicted.evicted = true;
      ++evicted_;
      make_room = std::move(evicted.close);
    }
    ++open_per_address_[from];
    id = next_id_++;
    connections_.emplace(id, Connection{from, std::move(close), State::Waiting, false, Clock::now()});
  }
  if (make_room) make_room();
  return Ticket(shared_from_this(), id);
}

// Who makes room: only a connection that waits for its client (idle between requests, still
// sending a request's head or body, not reading its reply, or holding a request until the share
// ends), never one whose request is being answered or whose reply its client is taking. Among
// those, one from the address that holds the most places, so that whoever takes the most gives
// back first.
std::optional<std::uint64_t> ConnectionAdmission::connection_to_evict() const {
  std::optional<std::uint64_t> chosen;
  Yield chosen_yield{};
  const auto now = Clock::now();
  for (const auto& [id, connection] : connections_) {
    const auto yields = yield(id, connection, now);
    if (yields && (!chosen || *yields > chosen_yield)) {
      chosen = id;
      chosen_yield = *yields;
    }
  }
  return chosen;
}

// How readily `connection` gives way, or nothing when it may not (it is being answered, or has
// already been chosen). A connection waiting for a request goes before a held one: a browser sends
// its request as soon as it has connected and reads the reply at once, so the one that has waited
// longest is the likeliest to have no one behind it. A held request is meant to wait for as long as
// the share lasts, so the newest goes first: those that come in a burst from a flood of clients
// give way, and a page that has watched for a while keeps its request. The watching page's own
// goes last of all: it is how that page hears that the share ended.
std::optional<ConnectionAdmission::Yield> ConnectionAdmission::yield(std::uint64_t id,
                                                                    const Connection& connection,
                                                                    Clock::time_point now) const {
  if (connection.evicted) return std::nullopt;
  const int places = open_per_address_.at(connection.from);
  if (connection.state == State::Held) {
    const bool watching = watched_from_ == connection.from;
    return Yield{!watching, places, false, connection.since.time_since_epoch(), id};
  }
  const auto wait = waited(connection, now);
  if (!wait) return std::nullopt;
  return Yield{true, places, true, *wait, ~id};  // of equal waits, the older connection
}

// How long a connection has been waiting for its client, or nothing while it is being answered.
// A reply that has stalled waits from the moment its stall time ran out.
std::optional<ConnectionAdmission::Clock::duration> ConnectionAdmission::waited(
    const Connection& connection, Clock::time_point now) const {
  switch (connection.state) {
    case State::Waiting:
      return now - connection.since;
    case State::Sending:
      if (now - connection.since < reply_stall_) return std::nullopt;
      return now - connection.since - reply_stall_;
    case State::Held:
    case State::Answering:
      break;
  }
  return std::nullopt;
}

void ConnectionAdmission::set_waiting(std::uint64_t id, State state) {
  std::lock_guard lock(mutex_);
  Connection& connection = connections_.at(id);
  if (connection.state == state) return;  // still the same wait: it keeps its age
  connection.state = state;
  connection.since = Clock::now();
}

void ConnectionAdmission::set_watched(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  watched_from_ = connections_.at(id).from;
}

bool ConnectionAdmission::set_busy(std::uint64_t id, State state) {
  std::lock_guard lock(mutex_);
  Connection& connection = connections_.at(id);
  if (connection.evicted) return false;
  connection.state = state;
  connection.since = Clock::now();
  return true;
}

std::size_t ConnectionAdmission::addresses_holding_places() {
  std::lock_guard lock(mutex_);
  return open_per_address_.size();
}

void ConnectionAdmission::release(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  const auto it = connections_.find(id);
  if (it->second.evicted) --evicted_;
  if (--open_per_address_[it->second.from] == 0) open_per_address_.erase(it->second.from);
  connections_.erase(it);
}

}  // namespace vt::transport
