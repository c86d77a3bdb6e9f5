// What one viewer connection writes about itself: its state changes, the end of its RTCP reader
// and the changes of the encoder's target that its reports cause. Once the connection has
// connected, and while it is the viewer's own, each state line is written whole. Before, and once
// a newer connection has taken its place, its state lines go through the run's summed logs: anyone
// on the LAN can make handshakes fail one after the other, and under a flood of offers each one
// replaces the last; every such connection would otherwise add its lines to the flood. A line held
// back before the connection connected is taken out of its summary and written whole when it does,
// so a connection that worked shows every line.
//
// The bitrate lines are summed per connection: a viewer whose reports flip between loss and none
// moves the target with each of them, hundreds of times a second if it sends that many. The first
// of a period is written whole, the rest summed, and so a lone change, or the first after a quiet
// period, still shows as it happened. The reports themselves are the clock of that summing: a
// summary that is due is written with the next report, or when the reader ends.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "summed_log.h"
#include "webrtc/peer_connection_state.h"

namespace vt::transport {

// Summed logs of connections, one per kind of line (standard output).
struct SummedConnectionLogs {
  std::shared_ptr<SummedLog> state_changes = SummedLog::create(stdout, SummedLog::more_like_it());
  std::shared_ptr<SummedLog> rtcp_reader_ends = SummedLog::create(stdout, SummedLog::more_like_it());
};

class ConnectionLog {
 public:
  using Now = std::function<SummedLog::Clock::time_point()>;
  // `replaced`: for its lines once a newer connection took its place; `unconnected`: for its lines
  // until it connects; `now`: the clock of the bitrate lines' summing.
  ConnectionLog(std::string viewer_id, SummedConnectionLogs replaced, SummedConnectionLogs unconnected,
                boost::asio::any_io_executor executor, Now now = SummedLog::Clock::now)
      : viewer_id_(std::move(viewer_id)),
        replaced_logs_(std::move(replaced)),
        unconnected_logs_(std::move(unconnected)),
        executor_(std::move(executor)),
        now_(std::move(now)) {}

  // Called before a newer connection's arrival closes this one.
  void mark_replaced() { replaced_ = true; }

  // "[transport] PeerConnectionState(viewer={}): {}"
  void state_changed(webrtc::PeerConnectionState state);
  // "[transport] RTCP read loop ended (viewer={} disconnected)", after the summary of any bitrate
  // lines still held.
  void rtcp_reader_ended();
  // "[transport] bitrate adapt (viewer={}): ...", summed.
  void bitrate_adapted(const std::string& line);
  // Once per RTCP read: writes the bitrate lines' summary when it is due.
  void rtcp_read();

 private:
  using Kind = std::shared_ptr<SummedLog> SummedConnectionLogs::*;
  void write(Kind kind, const std::string& line);
  void write_held_lines();

  const std::string viewer_id_;
  const SummedConnectionLogs replaced_logs_;
  const SummedConnectionLogs unconnected_logs_;
  const boost::asio::any_io_executor executor_;
  const Now now_;
  const std::shared_ptr<SummedLog> bitrate_changes_ = SummedLog::create(stdout, SummedLog::more_like_it());
  std::atomic<bool> replaced_{false};
  std::atomic<bool> connected_{false};
  struct HeldLine {
    std::string line;
    SummedLog* log;
    SummedLog::Held held;
  };
  std::mutex held_mutex_;
  std::vector<HeldLine> held_before_connected_;  // a state or two at most
};

}  // namespace vt::transport
