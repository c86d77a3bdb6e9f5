#include "transport/connection_admission.h"

namespace vt::transport {

ConnectionAdmission::Ticket::Ticket(std::shared_ptr<ConnectionAdmission> owner,
                                    boost::asio::ip::address from)
    : owner_(std::move(owner)), from_(std::move(from)) {}

ConnectionAdmission::Ticket::~Ticket() {
  if (owner_) owner_->release(from_);  // a moved-from ticket holds no place
}

std::shared_ptr<ConnectionAdmission> ConnectionAdmission::create(int max_connections,
                                                                 int max_per_address) {
  return std::shared_ptr<ConnectionAdmission>(
      new ConnectionAdmission(max_connections, max_per_address));
}

std::optional<ConnectionAdmission::Ticket> ConnectionAdmission::admit(
    const boost::asio::ip::address& from) {
  std::lock_guard lock(mutex_);
  if (open_ >= max_connections_) return std::nullopt;
  int& from_this_address = open_per_address_[from];
  if (from_this_address >= max_per_address_) return std::nullopt;
  ++from_this_address;
  ++open_;
  return Ticket(shared_from_this(), from);
}

void ConnectionAdmission::release(const boost::asio::ip::address& from) {
  std::lock_guard lock(mutex_);
  --open_;
  if (--open_per_address_[from] == 0) open_per_address_.erase(from);
}

}  // namespace vt::transport
