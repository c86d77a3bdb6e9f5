// The RTP/RTCP behaviours that run beside every sender of a connection. The registry records
// which ones are enabled; the connection builds them per track.
#pragma once

#include "error.h"
#include "webrtc/media_engine.h"

namespace vt::webrtc {

class InterceptorRegistry {
 public:
  // Resends packets from a send history of about one second when the peer reports them lost.
  bool nack_responder = false;
  // Sends RTCP sender reports (about once a second) and parses the peer's receiver reports.
  bool sender_reports = false;
  // Stamps every RTP packet with a transport-wide sequence number when the peer offers it.
  bool transport_wide_cc = false;
};

// Enables the default behaviours (NACK responder, sender/receiver reports, transport-wide sequence
// numbers) and adds their feedback entries and header extension to the media engine:
// ("nack",""), ("nack","pli"), ("transport-cc","") and the transport-wide-cc extension.
Status register_default_interceptors(MediaEngine& engine, InterceptorRegistry& registry);

}  // namespace vt::webrtc
