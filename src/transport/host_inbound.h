// The messages of the signaling backend's WebSocket protocol: what the backend sends us
// (HostInbound, one JSON object tagged by "type"), the answer frame we send back, and the
// version-rejected error into which a "version_rejected" message turns.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "error.h"

namespace vt::transport {

struct RoomCreated {
  std::string room_code;
};
struct Offer {
  std::string viewer_id;
  std::string sdp;
};
struct ViewerLeft {
  std::string viewer_id;
};
struct VersionRejected {
  std::string min_version;
};
using HostInbound = std::variant<RoomCreated, Offer, ViewerLeft, VersionRejected>;

// Reads one text message. The error text names the first thing that is wrong, with the line and
// column where reading stopped when the text itself or its "type" is at fault.
Result<HostInbound> deserialize_host_inbound(std::string_view text);

// {"sdp":...,"type":"answer","viewer_id":...}: compact, keys sorted.
std::string answer_frame(std::string_view viewer_id, std::string_view sdp);

// The error of kind ErrorKind::VersionRejected whose text asks the user to update.
Error version_rejected_error(std::string_view min_version);

}  // namespace vt::transport
