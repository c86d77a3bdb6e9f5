// Ending a headless run from outside: SIGINT or SIGTERM asks the run to stop as the window's Stop
// does, so that the run ends in order and every viewer's connection is closed (its browser told at
// once) before the program exits. A second signal finds the default action again and ends the
// program at once.
#pragma once

#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "run_control.h"

namespace vt {

// Watches SIGINT and SIGTERM on `io` while the returned set lives.
std::unique_ptr<boost::asio::signal_set> stop_on_signals(boost::asio::io_context& io, StopFlag stop);

}  // namespace vt
