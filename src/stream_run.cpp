#include "stream_run.h"

namespace vt {

boost::asio::awaitable<Status> run_stream(HostConfig, SharedStatus, StopFlag, PendingTargetSlot) {
  co_return fail("streaming is not available in this build yet");
}

}  // namespace vt
