// The peer connections created for one io_context (their runtime). A connection can outlive its
// runtime: its last reference may go later on a loop thread. What it holds of the io_context (the
// strand its state handler runs on, the keep-alive timer, the handler itself) must not outlive it,
// because destroying those touches the io_context's services. So this service, which the
// io_context shuts down while all its services still exist, closes every connection still alive
// and makes it let go of them there.
//
// This relies on Boost.Asio shutting services down in reverse order of registration. This one is
// registered with the first connection, after the io_context's scheduler, so it shuts down before
// the scheduler does: what letting go posts there (the cancelled keep-alive wait, which holds its
// connection) is then destroyed by the scheduler's own shutdown, while every service still exists,
// not by the scheduler's destructor after the other services are gone.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/execution_context.hpp>

namespace vt::webrtc {

struct PeerConnectionCore;

class RuntimeConnections : public boost::asio::execution_context::service {
 public:
  static inline boost::asio::execution_context::id id;

  explicit RuntimeConnections(boost::asio::execution_context& context);
  void add(const std::shared_ptr<PeerConnectionCore>& core);

 private:
  void shutdown() override;

  std::mutex mutex_;
  std::vector<std::weak_ptr<PeerConnectionCore>> cores_;  // expired ones are pruned on add
};

}  // namespace vt::webrtc
