#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <csignal>
#include <functional>

#include <boost/asio/io_context.hpp>

#include "run_control.h"
#include "stop_on_signals.h"

namespace vt {
namespace {

using Handler = void (*)(int);

Handler action_of(int signal) {
  struct sigaction action{};
  ::sigaction(signal, nullptr, &action);
  return action.sa_handler;
}
bool default_action(int signal) { return action_of(signal) == SIG_DFL; }

// Runs the handlers that are due until `done` holds, or for at most a few times the time for copies.
void run_until(boost::asio::io_context& io, const std::function<bool()>& done) {
  const auto give_up = std::chrono::steady_clock::now() + 5 * StopOnSignals::kSameRequest;
  while (!done() && std::chrono::steady_clock::now() < give_up) io.run_one_for(std::chrono::milliseconds(100));
}

// Sends `signal` to this process and waits until it has become the stop request.
void request_stop_by(int signal, boost::asio::io_context& io, const StopFlag& stop) {
  ASSERT_EQ(::raise(signal), 0);
  run_until(io, [&] { return stop->load(); });
  ASSERT_TRUE(stop->load());
}

// The first signal asks for the stop; copies of SIGINT or SIGTERM that follow it closely (a service
// manager's and the starting script's) are taken as the same request, and only after that time is
// the default action back, so that a later signal ends the program at once.
TEST(StopOnSignals, CopiesSoonAfterTheFirstSignalAreOneRequestAndALaterSignalEndsTheProgram) {
  boost::asio::io_context io;
  StopFlag stop = new_stop_flag();
  StopOnSignals signals(io, stop);

  request_stop_by(SIGTERM, io, stop);
  ASSERT_FALSE(default_action(SIGTERM)) << "the copy that follows would end the program";
  ASSERT_FALSE(default_action(SIGINT));
  ASSERT_EQ(::raise(SIGTERM), 0);
  ASSERT_EQ(::raise(SIGINT), 0);

  run_until(io, [] { return default_action(SIGTERM) && default_action(SIGINT); });
  EXPECT_TRUE(default_action(SIGTERM));
  EXPECT_TRUE(default_action(SIGINT));
}

// A run that ends at once after the first signal: a copy still on its way finds the signal
// ignored, not the default action that would make the orderly end a death by signal.
TEST(StopOnSignals, CopiesAfterARunThatEndedAtOnceAreIgnored) {
  boost::asio::io_context io;
  StopFlag stop = new_stop_flag();
  {
    StopOnSignals signals(io, stop);
    request_stop_by(SIGINT, io, stop);
  }
  EXPECT_EQ(action_of(SIGTERM), SIG_IGN);
  EXPECT_EQ(action_of(SIGINT), SIG_IGN);
  ASSERT_EQ(::raise(SIGTERM), 0);  // the copy; the test goes on
  std::signal(SIGTERM, SIG_DFL);
  std::signal(SIGINT, SIG_DFL);
}

}  // namespace
}  // namespace vt
