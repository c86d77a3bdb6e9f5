// A text frame of the signaling backend's WebSocket, and the answer frame written back for an offer.
#include "fuzz_input.h"
#include "transport/host_inbound.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vt::transport;
  auto message = deserialize_host_inbound(vt::fuzz::as_text({data, size}));
  if (!message) {
    (void)message.error().alternate();
    return 0;
  }
  if (const auto* offer = std::get_if<Offer>(&*message)) {
    const std::string frame = answer_frame(offer->viewer_id, offer->sdp);
    vt::fuzz::require(!frame.empty());
  } else if (const auto* rejected = std::get_if<VersionRejected>(&*message)) {
    (void)version_rejected_error(rejected->min_version).report_body();
  }
  return 0;
}
