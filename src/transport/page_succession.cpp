#include "transport/page_succession.h"

#include <algorithm>

namespace vt::transport {

std::optional<PageSuccession::Claim> PageSuccession::claim(const std::optional<std::string>& page_id) {
  std::lock_guard lock(mutex_);
  if (page_id && was_replaced(*page_id)) return std::nullopt;
  Claim granted{++serial_, current_};
  if (current_ && current_ != page_id) {
    replaced_.push_back(*current_);
    if (replaced_.size() > kRemembered) replaced_.pop_front();
  }
  current_ = page_id;
  return granted;
}

void PageSuccession::withdraw(const Claim& claim) {
  std::lock_guard lock(mutex_);
  if (claim.serial != serial_) return;
  if (claim.previous) forget_replaced(*claim.previous);
  current_ = claim.previous;
}

bool PageSuccession::was_replaced(const std::string& page_id) const {
  return std::find(replaced_.begin(), replaced_.end(), page_id) != replaced_.end();
}

void PageSuccession::forget_replaced(const std::string& page_id) {
  auto it = std::find(replaced_.rbegin(), replaced_.rend(), page_id);
  if (it != replaced_.rend()) replaced_.erase(std::next(it).base());
}

}  // namespace vt::transport
