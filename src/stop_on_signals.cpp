#include "stop_on_signals.h"

#include <csignal>

namespace vt {

std::unique_ptr<boost::asio::signal_set> stop_on_signals(boost::asio::io_context& io, StopFlag stop) {
  auto signals = std::make_unique<boost::asio::signal_set>(io, SIGINT, SIGTERM);
  signals->async_wait([set = signals.get(), stop = std::move(stop)](const boost::system::error_code& ec, int) {
    if (ec) return;  // the set went away with the run
    stop->store(true);
    boost::system::error_code ignored;
    set->clear(ignored);  // the default action is back for a second signal
  });
  return signals;
}

}  // namespace vt
