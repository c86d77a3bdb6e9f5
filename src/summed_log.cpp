/*
 * Decides, under one mutex, whether each line is written now or held back and counted. Both write
 * overloads go through write_or_hold. The executor overload arms a steady_timer for the summary,
 * while the clock overload leaves the caller to call write_summary_if_due. write_summary takes the
 * count and the last detail, ends the period by bumping summaries_, and writes one line. Log
 * output always happens after the lock is released.
 */
#include "summed_log.h"

#include <utility>

#include <boost/asio/steady_timer.hpp>

#include "log_line.h"

namespace vt {

SummedLog::Summary SummedLog::more_like_it() {
  return [](std::uint64_t held, const std::string& last) {
    return fmt::format("{} (and {} more like it in the last {}s)", last, held, kPeriod.count());
  };
}

SummedLog::Outcome SummedLog::write_or_hold(const std::string& line, std::string detail, Clock::time_point now) {
  {
    std::lock_guard lock(mutex_);
    // A period is over when no line has been written yet, or when kPeriod (5 s) has passed since
    // the last written line. With a line written at t=0, a line at t=3 is held, and a line at t=5
    // is written.
    const bool period_over = !last_line_ || now - *last_line_ >= kPeriod;
    // While a summary is pending, every line is held, even after its period has ended, so that the
    // summary counts all of them.
    if (summary_due_ || !period_over) {
      ++held_;
      last_held_ = std::move(detail);
      const Held held{summaries_};
      if (summary_due_) return {.held = held};
      // Only reached with last_line_ set, since a missing last_line_ makes period_over true. The
      // summary falls due one period after the last written line, not after this one: written at
      // t=0 and held at t=3, the summary comes at t=5. Only this first held line returns
      // summary_due, so one timer is armed per summary.
      summary_due_ = *last_line_ + kPeriod;
      return {.held = held, .summary_due = summary_due_};
    }
    last_line_ = now;
  }
  log_line(stream_, "{}", line);
  return {};
}

std::optional<SummedLog::Held> SummedLog::write(const std::string& line, std::string detail,
                                               const boost::asio::any_io_executor& executor) {
  const Outcome outcome = write_or_hold(line, std::move(detail), Clock::now());
  if (outcome.summary_due) {
    auto timer = std::make_shared<boost::asio::steady_timer>(executor, *outcome.summary_due);
    // The handler owns both the timer and the log, keeping each alive until the wait completes. A
    // failed or cancelled wait writes nothing.
    timer->async_wait([self = shared_from_this(), timer](boost::system::error_code ec) {
      if (!ec) self->write_summary(Clock::now());
    });
  }
  return outcome.held;
}

std::optional<SummedLog::Held> SummedLog::write(const std::string& line, std::string detail, Clock::time_point now) {
  return write_or_hold(line, std::move(detail), now).held;
}

void SummedLog::withdraw(Held held) {
  std::lock_guard lock(mutex_);
  // A ticket counts only against the summary still pending with its number. One from an earlier
  // summary changes nothing, and the held_ check keeps the count from wrapping below zero.
  if (summary_due_ && held.summary == summaries_ && held_ > 0) --held_;
}

void SummedLog::write_summary_if_due(Clock::time_point now) {
  {
    std::lock_guard lock(mutex_);
    // The timer or another caller may write the summary between this check and the call, so
    // write_summary checks again.
    if (!summary_due_ || now < *summary_due_) return;
  }
  write_summary(now);
}

void SummedLog::write_summary(Clock::time_point now) {
  std::uint64_t held = 0;
  std::string last;
  {
    std::lock_guard lock(mutex_);
    if (!summary_due_) return;
    held = std::exchange(held_, 0);
    last = std::exchange(last_held_, {});
    summary_due_.reset();
    // Bumped even when nothing is written, so tickets from the ended period no longer match
    // withdraw.
    ++summaries_;
    if (held == 0) return;  // every line held was written whole after all
    // The summary counts as a written line: the next line within 5 s of it is held again.
    last_line_ = now;
  }
  log_line(stream_, "{}", summary_(held, last));
}

}  // namespace vt
