// Each viewer's feedback task: reads the RTCP its browser sends about the host's video and turns
// key-frame requests (picture loss, full intra) and loss reports into the run's lost-picture flag
// (the encoder answers it at most once per key-frame floor) and target bitrate. What it writes about
// the target goes through the connection's log, summed per period (ConnectionLog).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "transport/connection_log.h"
#include "transport/transport_state.h"
#include "webrtc/rtp_sender.h"

namespace vt::transport {

// Whether the viewer id is still registered with this task's own connection. A connection that was
// replaced by a newer one under the same id, or removed, must not speak for the viewer any more.
using RegistrationCheck = std::function<bool()>;

// Spawns run_rtcp_feedback detached on `executor`.
void spawn_rtcp_feedback(boost::asio::any_io_executor executor, std::string viewer_id,
                         std::shared_ptr<webrtc::RtpSender> sender,
                         std::shared_ptr<std::atomic<bool>> lost_picture_request,
                         std::shared_ptr<ViewerBitrates> viewer_bitrates,
                         std::shared_ptr<std::atomic<std::uint32_t>> target_bitrate,
                         std::uint32_t max_bitrate, RegistrationCheck is_registered,
                         std::shared_ptr<ConnectionLog> log);

// Reads until the sender's read fails, then prints the loop-ended line through the connection's
// log.
boost::asio::awaitable<void> run_rtcp_feedback(
    std::string viewer_id, std::shared_ptr<webrtc::RtpSender> sender,
    std::shared_ptr<std::atomic<bool>> lost_picture_request,
    std::shared_ptr<ViewerBitrates> viewer_bitrates,
    std::shared_ptr<std::atomic<std::uint32_t>> target_bitrate, std::uint32_t max_bitrate,
    RegistrationCheck is_registered, std::shared_ptr<ConnectionLog> log);

}  // namespace vt::transport
