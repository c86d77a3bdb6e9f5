#include "upnp/blocking_call.h"

#include <mutex>
#include <system_error>
#include <thread>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vt::upnp {
namespace {

namespace asio = boost::asio;

// Shared by the waiting coroutine and the call's thread. The thread touches nothing else, and it
// reaches the runtime only through `wake` under the mutex, which the waiter empties as soon as it
// stops waiting; so a call that overruns may outlive the coroutine and the runtime without harm.
class Handoff {
 public:
  explicit Handoff(std::function<void()> wake) : wake_(std::move(wake)) {}

  // The call's thread: marks the call finished, then wakes the waiter if it still waits.
  void finish() {
    std::lock_guard lock(mutex_);
    finished_ = true;
    if (wake_) std::exchange(wake_, nullptr)();
  }
  // The waiter: from now on the thread leaves the runtime alone.
  void stop_waiting() {
    std::function<void()> dropped;  // released after the lock
    std::lock_guard lock(mutex_);
    dropped = std::exchange(wake_, nullptr);
  }
  bool finished() {
    std::lock_guard lock(mutex_);
    return finished_;
  }

 private:
  std::mutex mutex_;
  bool finished_ = false;
  std::function<void()> wake_;
};

// Ends the wait on every path out of the coroutine, also when its frame is dropped unresumed.
struct StopWaitingOnExit {
  std::shared_ptr<Handoff> handoff;
  ~StopWaitingOnExit() { handoff->stop_waiting(); }
};

}  // namespace

asio::awaitable<bool> run_detached_with_limit(std::function<void()> work,
                                              std::chrono::milliseconds limit) {
  auto executor = co_await asio::this_coro::executor;
  // The deadline timer is also the wake-up: the finished call cancels it through the runtime. A
  // timer's wait ends only at its deadline or when cancelled, never early by itself, and `finished`
  // (set before the cancel is posted) tells the two apart.
  auto deadline = std::make_shared<asio::steady_timer>(executor, limit);
  auto handoff = std::make_shared<Handoff>([executor, deadline] {
    asio::post(executor, [deadline] { deadline->cancel(); });
  });
  StopWaitingOnExit stop_waiting{handoff};

  // The call's thread is started only once the wait is registered, so that a call that returns at
  // once cannot cancel the timer before anyone waits on it. Once the wait is registered, the waiter
  // may resume on another worker (at the deadline) and destroy this function object: everything
  // used after that point is taken out of it first.
  auto start_call_then_wait = [deadline, handoff, work = std::move(work)](auto resume) mutable {
    auto call = [handoff = std::move(handoff), work = std::move(work)] {
      work();
      handoff->finish();
    };
    auto timer = std::move(deadline);
    timer->async_wait(std::move(resume));
    try {
      std::thread(std::move(call)).detach();
    } catch (const std::system_error&) {
      timer->cancel();  // no thread, so nothing else can resume the waiter meanwhile
    }
  };
  auto token = asio::as_tuple(asio::use_awaitable);
  co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(
      std::move(start_call_then_wait), token);
  co_return handoff->finished();
}

}  // namespace vt::upnp
