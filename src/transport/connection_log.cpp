#include "transport/connection_log.h"

#include "log_line.h"
#include "peer_text.h"

namespace vt::transport {

void ConnectionLog::state_changed(webrtc::PeerConnectionState state) {
  write(*logs_.state_changes,
        fmt::format("[transport] PeerConnectionState(viewer={}): {}", peer_text(viewer_id_), state));
}

void ConnectionLog::rtcp_reader_ended() {
  write(*logs_.rtcp_reader_ends,
        fmt::format("[transport] RTCP read loop ended (viewer={} disconnected)", peer_text(viewer_id_)));
}

void ConnectionLog::write(SummedLog& replaced_log, const std::string& line) {
  if (replaced_)
    replaced_log.write(line, line, executor_);
  else
    log_line(stdout, "{}", line);
}

}  // namespace vt::transport
