#include "upnp/local_ipv4.h"

#include <boost/asio/io_context.hpp>

namespace vt::upnp {

std::optional<boost::asio::ip::address_v4> local_ipv4_toward(
    const boost::asio::ip::udp::endpoint& gateway) {
  using boost::asio::ip::udp;
  // The socket only needs a descriptor, never an event loop: a private context is enough.
  boost::asio::io_context io;
  udp::socket socket(io);
  boost::system::error_code ec;
  socket.open(udp::v4(), ec);
  if (ec) return std::nullopt;
  socket.bind(udp::endpoint(boost::asio::ip::address_v4::any(), 0), ec);
  if (ec) return std::nullopt;
  socket.connect(gateway, ec);
  if (ec) return std::nullopt;
  udp::endpoint local = socket.local_endpoint(ec);
  if (ec || !local.address().is_v4()) return std::nullopt;
  return local.address().to_v4();
}

}  // namespace vt::upnp
