/*
 * Sends each of a viewer connection's lines to one of three places, chosen in write(): the
 * replaced logs once the connection is marked replaced, standard output once it has connected, and
 * otherwise the unconnected logs, which may hold a line back. The first Connected state takes back
 * every line held so far and writes it whole, then writes its own line. The bitrate lines bypass
 * this routing and go to the connection's own summed log, driven by the now_ clock.
 */
#include "transport/connection_log.h"

#include "log_line.h"
#include "peer_text.h"

namespace vt::transport {

void ConnectionLog::state_changed(webrtc::PeerConnectionState state) {
  // The exchange lets only the first Connected state write the held lines, even when two state
  // changes race.
  if (state == webrtc::PeerConnectionState::Connected && !connected_.exchange(true)) write_held_lines();
  write(&SummedConnectionLogs::state_changes,
        fmt::format("[transport] PeerConnectionState(viewer={}): {}", peer_text(viewer_id_), state));
}

void ConnectionLog::rtcp_reader_ended() {
  bitrate_changes_->write_summary(now_());
  write(&SummedConnectionLogs::rtcp_reader_ends,
        fmt::format("[transport] RTCP read loop ended (viewer={} disconnected)", peer_text(viewer_id_)));
}

void ConnectionLog::bitrate_adapted(const std::string& line) { bitrate_changes_->write(line, line, now_()); }

void ConnectionLog::rtcp_read() { bitrate_changes_->write_summary_if_due(now_()); }

void ConnectionLog::write(Kind kind, const std::string& line) {
  // Replaced is checked before connected, so a connection replaced after it connected goes back to
  // summing its lines.
  if (replaced_) {
    (replaced_logs_.*kind)->write(line, line, executor_);
    return;
  }
  if (connected_) {
    log_line(stdout, "{}", line);
    return;
  }
  SummedLog& summed_log = *(unconnected_logs_.*kind);
  const auto held = summed_log.write(line, line, executor_);
  // Only a line that the summed log held back is remembered.
  if (!held) return;
  std::lock_guard lock(held_mutex_);
  held_before_connected_.push_back({line, &summed_log, *held});
}

void ConnectionLog::write_held_lines() {
  std::vector<HeldLine> held;
  {
    std::lock_guard lock(held_mutex_);
    // The lines are swapped out under the lock and written outside it.
    held.swap(held_before_connected_);
  }
  // A connection replaced before it connected leaves its held lines in their summaries.
  if (replaced_) return;
  for (const auto& h : held) {
    h.log->withdraw(h.held);
    log_line(stdout, "{}", h.line);
  }
}

}  // namespace vt::transport
