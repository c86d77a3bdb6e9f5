#include "transport/connection_admission.h"

#include <algorithm>

namespace vt::transport {

std::shared_ptr<ConnectionAdmission> ConnectionAdmission::create(int max_connections,
                                                                 int max_per_address) {
  return std::shared_ptr<ConnectionAdmission>(
      new ConnectionAdmission(max_connections, max_per_address));
}

std::optional<ConnectionAdmission::Ticket> ConnectionAdmission::admit(
    const boost::asio::ip::address& from) {
  std::lock_guard lock(mutex_);
  // Addresses whose connections all ended go, so the map is bounded by the open connections.
  std::erase_if(per_address_, [](const auto& entry) { return entry.second.in_use() == 0; });
  auto overall = overall_.take();
  if (!overall) return std::nullopt;
  auto from_address = per_address_.try_emplace(from, max_per_address_).first->second.take();
  if (!from_address) return std::nullopt;
  return Ticket{std::move(from_address), std::move(overall)};
}

}  // namespace vt::transport
