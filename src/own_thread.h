// Runs a blocking piece of work (the capture loop) on a thread of its own and lets a coroutine of
// the run await its end without occupying a worker of the runtime.
#pragma once

#include <functional>

#include <boost/asio/awaitable.hpp>

#include "error.h"

namespace vt {

// Resumes the awaiting coroutine with `work`'s result once the thread has ended; an exception that
// escapes `work` is rethrown in the coroutine (an aborted task), and so is a failure to start the
// thread. `work` may return at once: its result is never lost and never read before it exists.
boost::asio::awaitable<Status> run_on_own_thread(std::function<Status()> work);

}  // namespace vt
