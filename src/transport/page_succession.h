// Which page load holds the direct viewer's place in a run, and which ones lost it to a newer
// viewer. A page that was replaced must not take the stream back by itself: two open pages would
// otherwise push each other off for ever. A page that lost its connection for any other reason
// (a network break, say) is still the current one and gets its place back. Offers without a page
// id (clients other than the viewer page) take the place as any offer does and are never refused.
//
// A page counts as replaced only once a newer offer has become the viewer. While a newer offer is
// still being set up, the page that held the place is asked to try again later: should that offer
// fail, the page takes its place back, however many offers fail and in whatever order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vt::transport {

class PageSuccession {
 public:
  // A granted claim. Settle it with confirm() or withdraw(); one that is neither when it goes (its
  // request ended by an exception, say) is withdrawn. The succession must outlive its claims.
  class Claim {
   public:
    Claim(Claim&& other) noexcept;
    Claim& operator=(Claim&&) = delete;
    ~Claim();

   private:
    friend class PageSuccession;
    Claim(PageSuccession* pages, std::uint64_t serial) : pages_(pages), serial_(serial) {}
    PageSuccession* pages_;
    std::uint64_t serial_;
  };

  enum class Refusal {
    Replaced,  // a newer viewer took the place: the page is to stop
    Contested  // a newer offer is being set up: the page may try again later
  };

  // How many replaced page ids are remembered; the oldest are forgotten first.
  static constexpr std::size_t kRemembered = 256;

  std::variant<Claim, Refusal> claim(const std::optional<std::string>& page_id);

  // The claim's offer became the viewer: its page holds the place, and the page that held it
  // before, if it is another, counts as replaced.
  void confirm(Claim& claim);
  // The claim's offer did not become the viewer (refused or failed): it leaves no trace.
  void withdraw(Claim& claim);

 private:
  struct Pending {
    std::uint64_t serial;
    std::optional<std::string> page_id;
  };

  bool was_replaced(const std::string& page_id) const;
  bool contested(const std::string& page_id) const;
  std::optional<Pending> take_pending(Claim& claim);

  std::mutex mutex_;
  std::uint64_t serial_ = 0;
  std::optional<std::string> holder_;  // the page of the last offer that became the viewer
  std::vector<Pending> pending_;       // claims whose offers are being set up
  std::deque<std::string> replaced_;
};

}  // namespace vt::transport
