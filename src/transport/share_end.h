// How the pages watching a run hear that the host ended the share, and why. While a page watches it
// keeps one request open ("/share-end"); when the run ends, by Stop or by an error, every such
// request is answered with the end's reason before the run's connections close, so the page can say
// that the host ended the share rather than that its connection broke.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

namespace vt::transport {

// The end as announced: the reason is the run's error text, none after a Stop.
struct ShareEnded {
  std::optional<std::string> reason;
};

// {"reason":"..."} or {"reason":null}; text that is not UTF-8 is replaced, never refused.
std::string share_ended_json(const ShareEnded& ended);

class ShareEnd : public std::enable_shared_from_this<ShareEnd> {
  // A one-place channel used as an event that any thread may set and one coroutine awaits.
  using Signal = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

 public:
  static std::shared_ptr<ShareEnd> create();

  // One request waiting for the end. announce() waits until every hold is gone (its reply written,
  // or its client gone), so a hold is kept until then.
  class Hold {
   public:
    Hold(Hold&&) = default;
    Hold& operator=(Hold&&) = delete;
    ~Hold();

    // Completes once the share has ended (at once if it already has).
    boost::asio::awaitable<void> ended();

   private:
    friend class ShareEnd;
    Hold(std::shared_ptr<ShareEnd> owner, std::uint64_t id, std::shared_ptr<Signal> signal)
        : owner_(std::move(owner)), id_(id), signal_(std::move(signal)) {}
    std::shared_ptr<ShareEnd> owner_;
    std::uint64_t id_;
    std::shared_ptr<Signal> signal_;
  };

  // A hold whose wait completes on `executor`.
  Hold hold(boost::asio::any_io_executor executor);

  // The end, once announced.
  std::optional<ShareEnded> ended() const;

  // Ends the share with `ended` (only the first call counts) and wakes every hold; completes once
  // all holds are gone, or after `bound`, whichever comes first.
  boost::asio::awaitable<void> announce(ShareEnded ended, std::chrono::milliseconds bound);

 private:
  ShareEnd() = default;
  void release(std::uint64_t id);

  mutable std::mutex mutex_;
  std::optional<ShareEnded> ended_;
  std::uint64_t next_id_ = 0;
  std::map<std::uint64_t, std::shared_ptr<Signal>> holds_;
  std::shared_ptr<Signal> all_released_;  // set while announce() waits for the holds
};

}  // namespace vt::transport
