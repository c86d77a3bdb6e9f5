// One streaming run from start to end.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "error.h"
#include "host_config.h"
#include "run_control.h"

namespace vt {

boost::asio::awaitable<Status> run_stream(HostConfig config, SharedStatus status, StopFlag stop,
                                          PendingTargetSlot pending);

}  // namespace vt
