// A local video track fed with whole encoded access units ("samples"). The connection it is added
// to binds it to its transport; the track then packetises each sample once (H.264, RFC 6184),
// protects it with SRTP and sends it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "error.h"
#include "webrtc/rtp/sample.h"
#include "webrtc/rtp_codec.h"

namespace vt::webrtc {

class MediaSender;  // internal: the connection's sending side of one track

class TrackLocalStaticSample {
 public:
  TrackLocalStaticSample(RtpCodecCapability capability, std::string id, std::string stream_id);

  const std::string& id() const { return id_; }
  const std::string& stream_id() const { return stream_id_; }
  const RtpCodecCapability& capability() const { return capability_; }

  // Packetises and sends the sample. While the track is not bound to a connected transport the
  // sample is accepted and discarded. Once the connection has closed or failed it gives an error
  // ("connection closed"). Never waits longer than short lock holds; safe from any thread.
  Status write_sample(const Sample& sample);

  // Used by the connection: binds the track to its sending side, or unbinds it (nullptr).
  void bind(std::shared_ptr<MediaSender> sender);

 private:
  RtpCodecCapability capability_;
  std::string id_;
  std::string stream_id_;
  std::mutex mutex_;
  std::shared_ptr<MediaSender> sender_;
};

}  // namespace vt::webrtc
