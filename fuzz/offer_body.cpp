// The body of a LAN client's POST "/offer", and the answer body written back.
#include "fuzz_input.h"
#include "transport/offer_body.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vt::transport;
  auto offer = decode_offer_body(vt::fuzz::as_text({data, size}));
  if (!offer) {
    (void)offer.error().text();
    return 0;
  }
  // Whatever was accepted must survive the trip through our own writer and reader.
  const std::string body = encode_answer_body(offer->description);
  auto reread = decode_offer_body(body);
  vt::fuzz::require(reread.has_value());
  return 0;
}
