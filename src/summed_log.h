// A log line that a flood can repeat without end (a failed offer, the end of a connection that a
// newer viewer replaced, a forced key frame): the first of each period is written whole; the ones
// after it are counted and summed up in one line when the period ends. So a flood costs a few lines
// per period, while a single event still shows as it happened.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

namespace vt {

class SummedLog : public std::enable_shared_from_this<SummedLog> {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kPeriod{5};
  // The summary line, from the number of lines held back and the detail given with the last one.
  using Summary = std::function<std::string(std::uint64_t held, const std::string& last)>;

  // The summary "{last} (and {held} more like it in the last 5s)": the detail is the whole line.
  static Summary more_like_it();

  static std::shared_ptr<SummedLog> create(std::FILE* stream, Summary summary) {
    return std::shared_ptr<SummedLog>(new SummedLog(stream, std::move(summary)));
  }

  // A line held back: which summary counts it.
  struct Held {
    std::uint64_t summary = 0;
  };

  // Writes `line` (and gives back nothing), or holds it back, keeping `detail` for the summary. A
  // timer on `executor` writes the summary when the period is over; a summary due when the runtime
  // is dropped is not written.
  std::optional<Held> write(const std::string& line, std::string detail, const boost::asio::any_io_executor& executor);

  // The same for a caller without a runtime (a loop on its own thread): it calls
  // write_summary_if_due now and then, with the same clock.
  std::optional<Held> write(const std::string& line, std::string detail, Clock::time_point now);
  void write_summary_if_due(Clock::time_point now);
  // Writes the summary of what is held at once, for such a caller that ends before its period does.
  void write_summary(Clock::time_point now);

  // Takes a held line out of its summary's count, for a caller that writes it whole after all; a
  // summary left with nothing to count is not written.
  void withdraw(Held held);

 private:
  SummedLog(std::FILE* stream, Summary summary) : stream_(stream), summary_(std::move(summary)) {}
  struct Outcome {
    std::optional<Held> held;
    // Set for the first line held back in a period: when its summary is due.
    std::optional<Clock::time_point> summary_due;
  };
  Outcome write_or_hold(const std::string& line, std::string detail, Clock::time_point now);

  std::FILE* stream_;
  Summary summary_;
  std::mutex mutex_;
  std::optional<Clock::time_point> last_line_;    // when the last line was written
  std::optional<Clock::time_point> summary_due_;  // set while lines are held back
  std::uint64_t held_ = 0;
  std::uint64_t summaries_ = 0;  // summaries finished so far: the number of the one being held for
  std::string last_held_;
};

}  // namespace vt
