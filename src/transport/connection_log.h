// What one viewer connection writes about itself: its state changes and the end of its RTCP
// reader. While the connection is the viewer's own (or is being set up to be), each line is
// written whole. Once a newer connection has taken its place, its lines go through the run's summed
// logs: under a flood of offers, each one replacing the last, every replaced connection would
// otherwise add its lines to the flood.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "summed_log.h"
#include "webrtc/peer_connection_state.h"

namespace vt::transport {

// The run's logs of replaced connections, one per kind of line (standard output).
struct ReplacedConnectionLogs {
  std::shared_ptr<SummedLog> state_changes = SummedLog::create(stdout, SummedLog::more_like_it());
  std::shared_ptr<SummedLog> rtcp_reader_ends = SummedLog::create(stdout, SummedLog::more_like_it());
};

class ConnectionLog {
 public:
  ConnectionLog(std::string viewer_id, ReplacedConnectionLogs logs, boost::asio::any_io_executor executor)
      : viewer_id_(std::move(viewer_id)), logs_(std::move(logs)), executor_(std::move(executor)) {}

  // Called before a newer connection's arrival closes this one.
  void mark_replaced() { replaced_ = true; }

  // "[transport] PeerConnectionState(viewer={}): {}"
  void state_changed(webrtc::PeerConnectionState state);
  // "[transport] RTCP read loop ended (viewer={} disconnected)"
  void rtcp_reader_ended();

 private:
  void write(SummedLog& replaced_log, const std::string& line);

  const std::string viewer_id_;
  const ReplacedConnectionLogs logs_;
  const boost::asio::any_io_executor executor_;
  std::atomic<bool> replaced_{false};
};

}  // namespace vt::transport
