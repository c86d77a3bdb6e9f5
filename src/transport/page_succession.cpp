#include "transport/page_succession.h"

#include <algorithm>
#include <utility>

namespace vt::transport {

PageSuccession::Claim::Claim(Claim&& other) noexcept
    : pages_(std::exchange(other.pages_, nullptr)), serial_(other.serial_) {}

PageSuccession::Claim::~Claim() {
  if (pages_) pages_->withdraw(*this);
}

std::variant<PageSuccession::Claim, PageSuccession::Refusal> PageSuccession::claim(
    const std::optional<std::string>& page_id) {
  std::lock_guard lock(mutex_);
  if (page_id && was_replaced(*page_id)) return Refusal::Replaced;
  if (page_id && contested(*page_id)) return Refusal::Contested;
  pending_.push_back({++serial_, page_id});
  return Claim(this, serial_);
}

void PageSuccession::confirm(Claim& claim) {
  std::lock_guard lock(mutex_);
  auto settled = take_pending(claim);
  if (!settled) return;
  const auto& page_id = settled->page_id;
  if (holder_ && holder_ != page_id) {
    replaced_.push_back(*holder_);
    if (replaced_.size() > kRemembered) replaced_.pop_front();
  }
  // A page that was replaced and then became the viewer again (its offer was set up alongside the
  // newer one and registered last) holds the place now.
  if (page_id) std::erase(replaced_, *page_id);
  holder_ = page_id;
}

void PageSuccession::withdraw(Claim& claim) {
  std::lock_guard lock(mutex_);
  (void)take_pending(claim);
}

std::optional<PageSuccession::Pending> PageSuccession::take_pending(Claim& claim) {
  if (claim.pages_ != this) return std::nullopt;
  claim.pages_ = nullptr;
  auto it = std::find_if(pending_.begin(), pending_.end(),
                         [&](const Pending& p) { return p.serial == claim.serial_; });
  if (it == pending_.end()) return std::nullopt;
  Pending taken = std::move(*it);
  pending_.erase(it);
  return taken;
}

bool PageSuccession::was_replaced(const std::string& page_id) const {
  return std::find(replaced_.begin(), replaced_.end(), page_id) != replaced_.end();
}

// The page holds the place (or is being set up for it) while another offer is being set up.
bool PageSuccession::contested(const std::string& page_id) const {
  const auto own = [&](const Pending& p) { return p.page_id == page_id; };
  const bool standing = holder_ == page_id || std::any_of(pending_.begin(), pending_.end(), own);
  return standing && !std::all_of(pending_.begin(), pending_.end(), own);
}

}  // namespace vt::transport
