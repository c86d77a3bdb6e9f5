// The log of offers that the direct-mode server could not answer. Anyone on the LAN can send
// offers as fast as the server replies, and under such a flood most of them fail (each is closed
// when the next one replaces it), so one line per failure would be thousands of lines. The first
// failure of each period is written in full; the ones after it are counted and summed up in one
// line when the period ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/any_io_executor.hpp>

#include "error.h"

namespace vt::transport {

class FailedOfferLog : public std::enable_shared_from_this<FailedOfferLog> {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kPeriod{5};

  static std::shared_ptr<FailedOfferLog> create() {
    return std::shared_ptr<FailedOfferLog>(new FailedOfferLog);
  }

  // Writes the failure's line to standard error, or counts it for the period's summary, which a
  // timer on `executor` writes.
  void record(const Error& error, const boost::asio::any_io_executor& executor);

 private:
  FailedOfferLog() = default;
  void write_summary();

  std::mutex mutex_;
  std::optional<Clock::time_point> last_line_;  // when the last line was written
  bool summary_due_ = false;
  std::uint64_t held_ = 0;          // failures since the last line
  std::optional<Error> last_held_;  // the latest of them
};

}  // namespace vt::transport
