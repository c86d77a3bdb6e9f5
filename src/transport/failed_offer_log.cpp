#include "transport/failed_offer_log.h"

#include <boost/asio/steady_timer.hpp>

#include "log_line.h"

namespace vt::transport {

void FailedOfferLog::record(const Error& error, const boost::asio::any_io_executor& executor) {
  const auto now = Clock::now();
  std::optional<Clock::time_point> summary_at;  // when this failure is the first one held back
  {
    std::lock_guard lock(mutex_);
    const bool period_over = !last_line_ || now - *last_line_ >= kPeriod;
    if (!summary_due_ && period_over) {
      last_line_ = now;
    } else {
      ++held_;
      last_held_ = error;
      if (summary_due_) return;
      summary_due_ = true;
      summary_at = *last_line_ + kPeriod;
    }
  }
  if (!summary_at) {
    log_line(stderr, "[transport] failed to handle offer: {:#}", error);
    return;
  }
  // Dropped unrun with the runtime at the end of the run: a summary then is not worth waiting for.
  auto timer = std::make_shared<boost::asio::steady_timer>(executor, *summary_at);
  timer->async_wait([self = shared_from_this(), timer](boost::system::error_code ec) {
    if (!ec) self->write_summary();
  });
}

void FailedOfferLog::write_summary() {
  std::uint64_t count = 0;
  std::optional<Error> last;
  {
    std::lock_guard lock(mutex_);
    count = std::exchange(held_, 0);
    last = std::exchange(last_held_, std::nullopt);
    summary_due_ = false;
    last_line_ = Clock::now();
  }
  log_line(stderr, "[transport] failed to handle {} more offers in the last {}s (the last: {:#})", count,
           kPeriod.count(), *last);
}

}  // namespace vt::transport
