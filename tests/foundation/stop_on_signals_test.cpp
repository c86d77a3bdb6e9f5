#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <functional>

#include <boost/asio/io_context.hpp>

#include "run_control.h"
#include "stop_on_signals.h"

namespace vt {
namespace {

bool default_action(int signal) {
  struct sigaction action{};
  ::sigaction(signal, nullptr, &action);
  return action.sa_handler == SIG_DFL;
}

// The first signal asks for the stop; copies of SIGINT or SIGTERM that follow it closely (a service
// manager's and the starting script's) are taken as the same request, and only after that time is
// the default action back, so that a later signal ends the program at once.
TEST(StopOnSignals, CopiesSoonAfterTheFirstSignalAreOneRequestAndALaterSignalEndsTheProgram) {
  boost::asio::io_context io;
  StopFlag stop = new_stop_flag();
  StopOnSignals signals(io, stop);
  // Runs the handlers that are due until `done` holds, or for at most a few times the time for copies.
  const auto run_until = [&io](const std::function<bool()>& done) {
    const auto give_up = std::chrono::steady_clock::now() + 5 * StopOnSignals::kSameRequest;
    while (!done() && std::chrono::steady_clock::now() < give_up) io.run_one_for(std::chrono::milliseconds(100));
  };

  ASSERT_EQ(::raise(SIGTERM), 0);
  run_until([&] { return stop->load(); });
  ASSERT_TRUE(stop->load());
  ASSERT_FALSE(default_action(SIGTERM)) << "the copy that follows would end the program";
  ASSERT_FALSE(default_action(SIGINT));
  ASSERT_EQ(::raise(SIGTERM), 0);
  ASSERT_EQ(::raise(SIGINT), 0);

  run_until([] { return default_action(SIGTERM) && default_action(SIGINT); });
  EXPECT_TRUE(default_action(SIGTERM));
  EXPECT_TRUE(default_action(SIGINT));
}

}  // namespace
}  // namespace vt
