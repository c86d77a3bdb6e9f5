// Admission of incoming connections to the LAN server: a cap on all open connections and a smaller
// one per source address, so that one client holding sockets open (trickling its requests) cannot
// take every slot and lock the other viewers out.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/ip/address.hpp>

namespace vt::transport {

class ConnectionAdmission : public std::enable_shared_from_this<ConnectionAdmission> {
 public:
  // A connection's place; given back when the ticket is destroyed (the connection ended).
  class Ticket {
   public:
    Ticket(std::shared_ptr<ConnectionAdmission> owner, boost::asio::ip::address from);
    Ticket(Ticket&& other) noexcept = default;
    Ticket& operator=(Ticket&&) = delete;
    Ticket(const Ticket&) = delete;
    ~Ticket();

   private:
    std::shared_ptr<ConnectionAdmission> owner_;
    boost::asio::ip::address from_;
  };

  static std::shared_ptr<ConnectionAdmission> create(int max_connections, int max_per_address);

  // A ticket when both caps leave room for one more connection from `from`, else nothing.
  std::optional<Ticket> admit(const boost::asio::ip::address& from);

 private:
  ConnectionAdmission(int max_connections, int max_per_address)
      : max_connections_(max_connections), max_per_address_(max_per_address) {}
  void release(const boost::asio::ip::address& from);

  const int max_connections_;
  const int max_per_address_;
  std::mutex mutex_;
  int open_ = 0;
  std::map<boost::asio::ip::address, int> open_per_address_;
};

}  // namespace vt::transport
