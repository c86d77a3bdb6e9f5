/*
 * Hands out connecting-viewer slots from a CountedSlots pool. An empty pool becomes an Overloaded
 * error that names the cap.
 */
#include "transport/connecting_limit.h"

namespace vt::transport {

Result<std::shared_ptr<CountedSlot>> ConnectingLimit::admit() {
  auto slot = slots_.take();
  if (!slot) {
    return fail(Error(fmt::format("too many viewers are connecting ({} at once); try again shortly", max_),
                      ErrorKind::Overloaded));
  }
  return std::shared_ptr<CountedSlot>(std::move(slot));
}

}  // namespace vt::transport
