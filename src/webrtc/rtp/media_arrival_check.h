// Whether the peer's receiver reports show our media arriving. A viewer whose path to us breaks
// while its RTCP still reaches us (its NAT mapping changed and the media still goes to the old
// one) keeps consent alive but watches a frozen picture: the extended highest sequence number in
// its report blocks for our SSRC stops moving. The media counts as stopped once the oldest packet
// the reports do not cover was sent kSilence ago and a report that came kReportLag or more after
// it still did not cover it. Reports are authenticated and replay-protected (SRTCP), so only the
// peer can make this true; a peer that receives acknowledges each packet within a report or two,
// a still screen's one picture a second included, and a peer without report blocks for us never
// counts as stopped. Pure logic: the caller passes the time.
//
// The peer counts wraps of the 16-bit sequence number from its own first packet, so its extended
// number differs from ours by a whole number of wraps. That number is learned once, from the
// first report that names a packet we sent; every later report is then compared in full, so a
// frozen count stays frozen however many wraps the sender makes (at 10,000 packets a second one
// every 6.5 s). A report that claims packets never sent is not believed: it shows no progress.
//
// Some peers never count wraps: their wrap count stays 0, so at our wrap their number falls back
// by almost 65,536. Such a report, with wrap count 0 like the last one that showed progress and a
// lower number, is read by its 16 bits as the step forward from that one. A report that repeats
// that number is no step at all, so a frozen count stays frozen for these peers too; and a peer
// that has counted a wrap is compared in whole numbers only.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace vt::webrtc {

class MediaArrivalCheck {
 public:
  using Clock = std::chrono::steady_clock;
  // A report this long after a packet was sent has had time to cover it.
  static constexpr std::chrono::seconds kReportLag{2};
  static constexpr std::chrono::seconds kSilence{6};

  // A new packet (not a resend) with `sequence` left at `now`; sequence numbers run on by one.
  void sent(std::uint16_t sequence, Clock::time_point now);
  // A report block for our SSRC, with the extended highest sequence number the peer received,
  // arrived at `now`.
  void reported(std::uint32_t extended_highest, Clock::time_point now);
  // How long the media has not been arriving when the reports show that; nothing otherwise.
  std::optional<Clock::duration> stopped_for(Clock::time_point now) const;

 private:
  // The packet of ours (counted as last_sent_ is) that a report names, or nothing when it names
  // none we sent.
  std::optional<std::int64_t> covered_by(std::uint32_t extended_highest) const;
  // How far a report whose whole number did not rise moved on from acknowledged_report_, read by
  // its low 16 bits, when both have wrap count 0 (a peer that does not count wraps passing ours);
  // 0 otherwise.
  std::int64_t step_of_uncounted_wrap(std::uint32_t extended_highest) const;

  // Sequence numbers counted on past 16 bits from the first packet sent.
  std::optional<std::int64_t> first_sent_;
  std::optional<std::int64_t> last_sent_;
  // The highest packet a report covered, and that report's own number: the pair ties the peer's
  // count to ours, learned from the first report that named a packet we sent.
  std::optional<std::int64_t> acknowledged_;
  std::uint32_t acknowledged_report_ = 0;
  // No later than the oldest packet sent that the reports do not cover yet.
  std::optional<Clock::time_point> unacknowledged_since_;
  // A report came kReportLag or more after unacknowledged_since_ and did not cover it.
  bool overdue_ = false;
};

}  // namespace vt::webrtc
