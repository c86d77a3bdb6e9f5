#include "own_thread.h"

#include <exception>
#include <latch>
#include <memory>
#include <system_error>
#include <thread>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vt {

namespace net = boost::asio;

namespace {

// Owns the thread object. A coroutine frame dropped without being resumed (its runtime went away
// first) must not end the program: a thread still running is then let go rather than joined (the
// drop may even happen on that thread); everything it touches is its own.
struct ThreadOwner {
  std::thread thread;
  ~ThreadOwner() {
    if (thread.joinable()) thread.detach();
  }
};

template <class Handler>
void complete(Handler handler, std::exception_ptr aborted, Status outcome) {
  auto executor = net::get_associated_executor(handler);
  net::dispatch(executor, [handler = std::move(handler), aborted = std::move(aborted),
                           outcome = std::move(outcome)]() mutable {
    handler(aborted, std::move(outcome));
  });
}

}  // namespace

net::awaitable<Status> run_on_own_thread(std::function<Status()> work) {
  ThreadOwner owner;
  // Taken as a tuple rather than thrown at the co_await, so that the thread is joined on every
  // path: its last step, handing the outcome to the executor, must be over before the runtime
  // that owns the executor can go away.
  const auto completion = net::as_tuple(net::use_awaitable);
  auto outcome = co_await net::async_initiate<decltype(completion),
                                              void(std::exception_ptr, Status)>(
      [&work, &owner](auto resume) {
        // The work waits at this gate until the thread object is stored: otherwise a work that
        // returns at once resumes the coroutine, which joins a thread object not yet assigned.
        struct Job {
          std::function<Status()> work;
          decltype(resume) handler;
          std::latch stored{1};
        };
        auto job = std::make_shared<Job>(std::move(work), std::move(resume));
        try {
          owner.thread = std::thread([job] {
            job->stored.wait();
            std::exception_ptr aborted;
            Status outcome;
            try {
              outcome = job->work();
            } catch (...) {
              aborted = std::current_exception();
            }
            // What the work holds (the transport state, the channel's sending side) is released
            // before the coroutine goes on.
            job->work = nullptr;
            complete(std::move(job->handler), std::move(aborted), std::move(outcome));
          });
        } catch (const std::system_error&) {
          complete(std::move(job->handler), std::current_exception(), Status());
          return;
        }
        // Nothing reached through the captured references is touched after this point: the
        // coroutine may be resumed on another thread as soon as the gate opens.
        job->stored.count_down();
      },
      completion);
  owner.thread.join();
  if (auto aborted = std::get<0>(outcome)) std::rethrow_exception(aborted);
  co_return std::move(std::get<1>(outcome));
}

}  // namespace vt
