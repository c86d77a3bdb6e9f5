/*
 * Starts and stops the runtime's worker threads.
 */
#include "runtime.h"

#include <system_error>

namespace vt {

Result<std::unique_ptr<Runtime>> Runtime::create(unsigned worker_threads) {
  // With 0 requested, at least two workers run even when hardware_concurrency reports 0 or 1.
  if (worker_threads == 0) worker_threads = std::max(2u, std::thread::hardware_concurrency());
  std::unique_ptr<Runtime> rt(new Runtime());
  try {
    for (unsigned i = 0; i < worker_threads; ++i)
      rt->workers_.emplace_back([io = &rt->io_] { io->run(); });
  } catch (const std::system_error& e) {
    // rt is destroyed on this return, so its destructor's shutdown joins any workers that had
    // already started.
    return fail(Error::platform(e.code().message(), static_cast<std::uint32_t>(e.code().value())));
  }
  return rt;
}

void Runtime::shutdown() {
  // The work guard is released and the context stopped, so each worker's run call returns and the
  // joins below complete.
  work_.reset();
  io_.stop();
  for (auto& t : workers_)
    if (t.joinable()) t.join();
  workers_.clear();
}

Runtime::~Runtime() { shutdown(); }

}  // namespace vt
