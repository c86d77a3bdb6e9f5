/*
 * The taken places are counted in an atomic shared with every slot handed out: take() raises it by
 * compare-and-swap, and release() lowers it once.
 */
#include "transport/counted_slots.h"

namespace vt::transport {

void CountedSlot::release() {
  if (!released_.exchange(true)) count_->fetch_sub(1);
}

std::unique_ptr<CountedSlot> CountedSlots::take() {
  int current = count_->load();
  do {
    if (current >= capacity_) return nullptr;
  } while (!count_->compare_exchange_weak(current, current + 1));
  return std::make_unique<CountedSlot>(count_);
}

}  // namespace vt::transport
