// Admission of incoming connections to the LAN server: a cap on all open connections and a smaller
// one per source address, so that one client holding sockets open (trickling its requests) cannot
// take every slot and lock the other viewers out.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/ip/address.hpp>

#include "transport/counted_slots.h"

namespace vt::transport {

class ConnectionAdmission {
 public:
  // A connection's place under both caps; given back when the ticket is destroyed (the connection
  // ended).
  struct Ticket {
    std::unique_ptr<CountedSlot> from_address;
    std::unique_ptr<CountedSlot> overall;
  };

  static std::shared_ptr<ConnectionAdmission> create(int max_connections, int max_per_address);

  // A ticket when both caps leave room for one more connection from `from`, else nothing.
  std::optional<Ticket> admit(const boost::asio::ip::address& from);

 private:
  ConnectionAdmission(int max_connections, int max_per_address)
      : overall_(max_connections), max_per_address_(max_per_address) {}

  CountedSlots overall_;
  const int max_per_address_;
  std::mutex mutex_;
  // Only addresses that hold a place stay here beyond the next admission.
  std::map<boost::asio::ip::address, CountedSlots> per_address_;
};

}  // namespace vt::transport
