/*
 * Enables the default behaviours and adds their feedback and extension to the engine; add_feedback
 * reaches only codecs registered before this call, so register codecs first.
 */
#include "webrtc/interceptor_registry.h"

namespace vt::webrtc {

Status register_default_interceptors(MediaEngine& engine, InterceptorRegistry& registry) {
  registry.nack_responder = true;
  engine.add_feedback({"nack", ""}, CodecKind::Video);
  engine.add_feedback({"nack", "pli"}, CodecKind::Video);
  registry.sender_reports = true;
  registry.transport_wide_cc = true;
  engine.add_feedback({"transport-cc", ""}, CodecKind::Video);
  engine.register_header_extension(kTransportWideCcUri, CodecKind::Video);
  return {};
}

}  // namespace vt::webrtc
