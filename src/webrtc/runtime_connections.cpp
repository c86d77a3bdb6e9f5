/*
 * Tracks the connections of one io_context through weak references, and when the io_context shuts
 * its services down, makes each connection still alive let go of what it holds of that runtime.
 */
#include "webrtc/runtime_connections.h"

#include <algorithm>

#include "webrtc/peer_connection_core.h"

namespace vt::webrtc {

RuntimeConnections::RuntimeConnections(boost::asio::execution_context& context)
    : boost::asio::execution_context::service(context) {}

void RuntimeConnections::add(const std::shared_ptr<PeerConnectionCore>& core) {
  std::lock_guard lock(mutex_);
  // Pruning on every add keeps the list at the live connections plus the new one.
  std::erase_if(cores_, [](const auto& weak) { return weak.expired(); });
  cores_.push_back(core);
}

void RuntimeConnections::shutdown() {
  std::vector<std::weak_ptr<PeerConnectionCore>> cores;
  {
    std::lock_guard lock(mutex_);
    cores = std::move(cores_);
    cores_.clear();
  }
  // Without our lock: a connection may end here, as its last reference goes.
  for (const auto& weak : cores) {
    // lock() skips connections already gone.
    if (auto core = weak.lock()) core->release_runtime();
  }
}

}  // namespace vt::webrtc
