// Admission of incoming connections to the LAN server: a cap on all open connections and a smaller
// one per source address, so that one client holding sockets open (trickling its requests) cannot
// take every slot and lock the other viewers out. Several addresses together can still fill every
// slot, so when all are taken a new connection gets in by closing one that is only waiting for its
// client (see admit()); a connection whose request is being answered is never closed for room, and
// the request by which the watching page waits for the end of the share only when nothing else is
// left.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>

#include <boost/asio/ip/address.hpp>

namespace vt::transport {

class ConnectionAdmission : public std::enable_shared_from_this<ConnectionAdmission> {
 public:
  using Clock = std::chrono::steady_clock;
  // Ends a connection that has to make room. Called from the admitting thread, so it must only
  // hand the closing over to the connection's own executor.
  using Close = std::function<void()>;

  // A connection's place; given back when the ticket is destroyed (the connection ended).
  class Ticket {
   public:
    Ticket(std::shared_ptr<ConnectionAdmission> owner, std::uint64_t id);
    Ticket(Ticket&& other) noexcept = default;
    Ticket& operator=(Ticket&&) = delete;
    Ticket(const Ticket&) = delete;
    ~Ticket();

    // The connection waits for its client: for the next request, or for the rest of the current
    // one. It may be closed to make room from now on. A new connection starts in this state.
    void waiting_for_client();
    // A whole request is in and is being answered: not closed for room until the next wait.
    // False when the connection has already been chosen to make room; it must end then.
    [[nodiscard]] bool answering();
    // A reply is going out and has just made progress (it started, or the client took some of
    // it). While it keeps doing so it is being answered; once it has made none for the stall
    // time, the client is not reading and the connection waits for it: it may make room. False
    // when the connection has already been chosen to make room; it must end then.
    [[nodiscard]] bool sending();
    // Its request is held until the share ends (the page's "/share-end"): it waits for its client
    // like an idle connection and may be closed for room, after those (see admit()).
    void held();
    // The offer answered on this connection became the viewer: held requests from its address are
    // the watching page's, and give way last. Until another offer becomes the viewer.
    void became_viewer();

   private:
    std::shared_ptr<ConnectionAdmission> owner_;
    std::uint64_t id_;
  };

  static std::shared_ptr<ConnectionAdmission> create(int max_connections, int max_per_address,
                                                     Clock::duration reply_stall);

  // A ticket when the caps leave room for one more connection from `from`, else nothing. When all
  // places are taken but `from` is under its own cap, room is made by calling the Close of a
  // connection that waits for its client; `close` is this connection's own, for when its turn
  // comes. Which one gives way, in this order: any but a held request of the watching page; one
  // from the address holding the most places; one waiting for a request before a held one; of
  // those waiting for a request the one that has waited longest, of held ones the newest.
  std::optional<Ticket> admit(const boost::asio::ip::address& from, Close close);

  // How many addresses hold places: an address is only counted while it has a connection.
  std::size_t addresses_holding_places();

 private:
  enum class State { Waiting, Held, Answering, Sending };
  struct Connection {
    boost::asio::ip::address from;
    Close close;
    State state = State::Waiting;
    bool evicted = false;  // chosen to make room, not yet gone
    // Waiting and Held: since when. Sending: the reply's last progress.
    Clock::time_point since;
  };
  // How readily a connection gives way to a newcomer: the greatest goes first.
  using Yield = std::tuple<bool /*not the watching page's held request*/, int /*its address's places*/,
                           bool /*waits for a request*/, Clock::duration, std::uint64_t>;

  ConnectionAdmission(int max_connections, int max_per_address, Clock::duration reply_stall)
      : max_connections_(max_connections), max_per_address_(max_per_address), reply_stall_(reply_stall) {}
  std::optional<std::uint64_t> connection_to_evict() const;
  std::optional<Yield> yield(std::uint64_t id, const Connection& connection, Clock::time_point now) const;
  std::optional<Clock::duration> waited(const Connection& connection, Clock::time_point now) const;
  void release(std::uint64_t id);
  void set_waiting(std::uint64_t id, State state);
  bool set_busy(std::uint64_t id, State state);
  void set_watched(std::uint64_t id);

  const int max_connections_;
  const int max_per_address_;
  const Clock::duration reply_stall_;
  std::mutex mutex_;
  std::uint64_t next_id_ = 0;
  int evicted_ = 0;
  std::map<std::uint64_t, Connection> connections_;
  std::map<boost::asio::ip::address, int> open_per_address_;
  std::optional<boost::asio::ip::address> watched_from_;  // the address of the current viewer's offer
};

}  // namespace vt::transport
