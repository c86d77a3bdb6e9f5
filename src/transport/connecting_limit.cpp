#include "transport/connecting_limit.h"

namespace vt::transport {

void ConnectingSlot::release() {
  if (!released_.exchange(true)) count_->fetch_sub(1);
}

Result<std::shared_ptr<ConnectingSlot>> ConnectingLimit::admit() {
  int current = count_->load();
  do {
    if (current >= max_) {
      return fail(Error(fmt::format("too many viewers are connecting ({} at once); try again shortly", max_),
                        ErrorKind::Overloaded));
    }
  } while (!count_->compare_exchange_weak(current, current + 1));
  return std::make_shared<ConnectingSlot>(count_);
}

}  // namespace vt::transport
