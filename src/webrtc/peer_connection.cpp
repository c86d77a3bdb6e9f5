#include "webrtc/peer_connection.h"

namespace vt::webrtc {

struct PeerConnectionCore {};

PeerConnection::PeerConnection(std::shared_ptr<PeerConnectionCore> core) : core_(std::move(core)) {}
PeerConnection::~PeerConnection() = default;

Result<std::shared_ptr<RtpSender>> PeerConnection::add_track(std::shared_ptr<TrackLocalStaticSample>) {
  return fail("not implemented");
}
void PeerConnection::on_peer_connection_state_change(StateHandler) {}
Status PeerConnection::set_remote_description(const SessionDescription&) { return fail("not implemented"); }
Result<SessionDescription> PeerConnection::create_answer() { return fail("not implemented"); }
Status PeerConnection::set_local_description(const SessionDescription&) { return fail("not implemented"); }
boost::asio::awaitable<void> PeerConnection::gathering_complete_promise() { co_return; }
std::optional<SessionDescription> PeerConnection::local_description() const { return std::nullopt; }
PeerConnectionState PeerConnection::connection_state() const { return PeerConnectionState::New; }
void PeerConnection::close() {}

}  // namespace vt::webrtc
