// Which page load holds the direct viewer's place in a run, and which ones lost it to a newer
// viewer. A page that was replaced must not take the stream back by itself: two open pages would
// otherwise push each other off for ever. A page that lost its connection for any other reason
// (a network break, say) is still the current one and gets its place back. Offers without a page
// id (clients other than the viewer page) take the place as any offer does and are never refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

namespace vt::transport {

class PageSuccession {
 public:
  // A granted claim, needed to withdraw it.
  struct Claim {
    std::uint64_t serial = 0;
    std::optional<std::string> previous;
  };

  // How many replaced page ids are remembered; the oldest are forgotten first.
  static constexpr std::size_t kRemembered = 256;

  // The page (or an offer without one) takes the place, and the page holding it, if it is another,
  // counts as replaced. Nothing when the page was replaced already.
  std::optional<Claim> claim(const std::optional<std::string>& page_id);

  // Undoes a claim whose offer did not become the viewer (refused or failed), unless a later
  // claim came meanwhile: the page it replaced holds the place again.
  void withdraw(const Claim& claim);

 private:
  bool was_replaced(const std::string& page_id) const;
  void forget_replaced(const std::string& page_id);

  std::mutex mutex_;
  std::uint64_t serial_ = 0;
  std::optional<std::string> current_;
  std::deque<std::string> replaced_;
};

}  // namespace vt::transport
