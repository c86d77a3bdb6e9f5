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

   private:
    std::shared_ptr<ConnectionAdmission> owner_;
    std::uint64_t id_;
  };

  static std::shared_ptr<ConnectionAdmission> create(int max_connections, int max_per_address);

  // A ticket when the caps leave room for one more connection from `from`, else nothing. When all
  // places are taken but `from` is under its own cap, room is made by calling the Close of a
  // waiting connection; `close` is this connection's own, for when its turn comes.
  std::optional<Ticket> admit(const boost::asio::ip::address& from, Close close);

 private:
  struct Connection {
    boost::asio::ip::address from;
    Close close;
    bool waiting = true;
    bool evicted = false;  // chosen to make room, not yet gone
    Clock::time_point waiting_since;
  };

  ConnectionAdmission(int max_connections, int max_per_address)
      : max_connections_(max_connections), max_per_address_(max_per_address) {}
  std::optional<std::uint64_t> connection_to_evict() const;
  void release(std::uint64_t id);
  void set_waiting(std::uint64_t id);
  bool set_answering(std::uint64_t id);

  const int max_connections_;
  const int max_per_address_;
  std::mutex mutex_;
  std::uint64_t next_id_ = 0;
  int evicted_ = 0;
  std::map<std::uint64_t, Connection> connections_;
  std::map<boost::asio::ip::address, int> open_per_address_;
};

}  // namespace vt::transport
