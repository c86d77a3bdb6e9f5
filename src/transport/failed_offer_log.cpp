/*
 * Builds the failed-offer summed log, whose summary line gives how many failures were held, the
 * period in seconds and the last failure's detail.
 */
#include "transport/failed_offer_log.h"

#include <fmt/format.h>

namespace vt::transport {

std::shared_ptr<SummedLog> make_failed_offer_log() {
  return SummedLog::create(stderr, [](std::uint64_t held, const std::string& last) {
    return fmt::format("[transport] failed to handle {} more offers in the last {}s (the last: {})", held,
                       SummedLog::kPeriod.count(), last);
  });
}

}  // namespace vt::transport
