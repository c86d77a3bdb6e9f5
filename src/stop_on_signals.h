// Ending a headless run from outside: SIGINT or SIGTERM asks the run to stop as the window's Stop
// does, so that the run ends in order and every viewer's connection is closed (its browser told at
// once) before the program exits.
//
// Copies of the signal that arrive within a short time of the first are the same request: a
// service manager signals every process of the service at once, and the script that started the
// host hands its own copy on, so two copies arrive within milliseconds. A signal after that time
// finds the default action again and ends the program at once, as a user who presses Ctrl-C a
// second time, because the first stop takes too long, expects. A run that ends within that time
// leaves the copies still on their way ignored: they must not turn the orderly end of the program
// into a death by signal.
#pragma once

#include <chrono>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "run_control.h"

namespace vt {

// Watches SIGINT and SIGTERM on `io` while it lives; it is destroyed once `io` has stopped running.
class StopOnSignals {
 public:
  // Copies of the first signal within this time are the same request.
  static constexpr std::chrono::milliseconds kSameRequest{1000};

  StopOnSignals(boost::asio::io_context& io, StopFlag stop);
  ~StopOnSignals();
  StopOnSignals(const StopOnSignals&) = delete;
  StopOnSignals& operator=(const StopOnSignals&) = delete;

 private:
  void await_signal();
  void request_stop();

  // The signal and timer handlers run one at a time on the strand.
  boost::asio::strand<boost::asio::io_context::executor_type> strand_;
  boost::asio::signal_set signals_;
  boost::asio::steady_timer same_request_timer_;
  StopFlag stop_;
  bool requested_ = false;
  std::chrono::steady_clock::time_point copies_end_;
};

}  // namespace vt
