#include "stop_on_signals.h"

#include <csignal>

namespace vt {

StopOnSignals::StopOnSignals(boost::asio::io_context& io, StopFlag stop)
    : strand_(boost::asio::make_strand(io)),
      signals_(strand_, SIGINT, SIGTERM),
      same_request_timer_(strand_),
      stop_(std::move(stop)) {
  await_signal();
}

StopOnSignals::~StopOnSignals() {
  if (!requested_ || std::chrono::steady_clock::now() >= copies_end_) return;
  boost::system::error_code ignored;
  signals_.clear(ignored);
  std::signal(SIGINT, SIG_IGN);
  std::signal(SIGTERM, SIG_IGN);
}

void StopOnSignals::await_signal() {
  signals_.async_wait([this](const boost::system::error_code& ec, int) {
    if (ec) return;  // the set went away with the run, or was cleared
    if (!requested_) request_stop();
    await_signal();  // copies of the first signal are taken and dropped
  });
}

void StopOnSignals::request_stop() {
  requested_ = true;
  stop_->store(true);
  copies_end_ = std::chrono::steady_clock::now() + kSameRequest;
  same_request_timer_.expires_after(kSameRequest);
  same_request_timer_.async_wait([this](const boost::system::error_code& ec) {
    if (ec) return;
    boost::system::error_code ignored;
    signals_.clear(ignored);  // the default action is back for a later signal
  });
}

}  // namespace vt
