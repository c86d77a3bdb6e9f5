// Admission of incoming connections to the LAN server: a cap on all open connections and a smaller
// one per source address, so that one client holding sockets open (trickling its requests) cannot
// take every slot and lock the other viewers out. Several addresses together can still fill every
// slot, so when all are taken a new connection gets in by closing one that is only waiting for its
// client (see admit()); a connection whose request is being answered is never closed for room.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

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

   private:
    std::shared_ptr<ConnectionAdmission> owner_;
    std::uint64_t id_;
  };

  static std::shared_ptr<ConnectionAdmission> create(int max_connections, int max_per_address,
                                                     Clock::duration reply_stall);

  // A ticket when the caps leave room for one more connection from `from`, else nothing. When all
  // places are taken but `from` is under its own cap, room is made by calling the Close of a
  // waiting connection; `close` is this connection's own, for when its turn comes.
  std::optional<Ticket> admit(const boost::asio::ip::address& from, Close close);

  // How many addresses hold places: an address is only counted while it has a connection.
  std::size_t addresses_holding_places();

 private:
  enum class State { Waiting, Answering, Sending };
  struct Connection {
    boost::asio::ip::address from;
    Close close;
    State state = State::Waiting;
    bool evicted = false;  // chosen to make room, not yet gone
    // Waiting: since when. Sending: the reply's last progress.
    Clock::time_point since;
  };

  ConnectionAdmission(int max_connections, int max_per_address, Clock::duration reply_stall)
      : max_connections_(max_connections), max_per_address_(max_per_address), reply_stall_(reply_stall) {}
  std::optional<std::uint64_t> connection_to_evict() const;
  std::optional<Clock::duration> waited(const Connection& connection, Clock::time_point now) const;
  void release(std::uint64_t id);
  void set_waiting(std::uint64_t id);
  bool set_busy(std::uint64_t id, State state);

  const int max_connections_;
  const int max_per_address_;
  const Clock::duration reply_stall_;
  std::mutex mutex_;
  std::uint64_t next_id_ = 0;
  int evicted_ = 0;
  std::map<std::uint64_t, Connection> connections_;
  std::map<boost::asio::ip::address, int> open_per_address_;
};

}  // namespace vt::transport
