#include "capture_loop.h"

#include <fmt/ranges.h>

#include <algorithm>
#include <atomic>
#include <span>
#include <thread>
#include <variant>

#include "capture/frame_interval.h"
#include "capture/nv12_debug_stats.h"
#include "capture/select_backend.h"
#include "capture_statistics.h"
#include "key_frame_gate.h"
#include "log_line.h"
#include "summed_log.h"

namespace vt {

namespace {

using Clock = std::chrono::steady_clock;
using capture::CapturePipeline;

constexpr std::uint32_t kAcquireTimeoutMs = 100;
// A browser that receives no picture for about three seconds asks for a key frame, and a key
// frame of a detailed screen costs hundreds of kilobytes. A still screen's picture is therefore
// encoded again at least this often as an ordinary picture, which repeats the unchanged screen in
// a few hundred bytes of skipped blocks and keeps the browser from asking.
constexpr auto kStillPictureRepeat = std::chrono::seconds(1);
// A service manager stops a service by signalling all of its processes at once, the X server with
// the host: the display can go before the host's own signal has become a stop request. A lost
// display is taken as part of a stop that is requested within this time.
constexpr auto kStopWithDisplayLoss = std::chrono::seconds(1);
constexpr auto kStopRequestPoll = std::chrono::milliseconds(10);
// A still picture that the encoder has not yet coded as finely as a key frame of it is repeated
// this often until it has: each repeat codes the whole screen again, and 100 ms give the budget
// two fifths of the buffer back, so that it sharpens in a step or two well within a second rather
// than in many thin steps at the frame rate.
constexpr auto kRefinementInterval = std::chrono::milliseconds(100);

CaptureTarget first_target(const HostConfig& config) {
  if (config.window_hwnd) return WindowTarget{*config.window_hwnd};
  return MonitorTarget{config.adapter_index, config.output_index};
}

// The first 16 bytes as "[00, 00, 00, 01, ...]".
std::string head16(std::span<const std::uint8_t> bytes) {
  return fmt::format("[{:02x}]", fmt::join(bytes.first(std::min<std::size_t>(bytes.size(), 16)), ", "));
}

// x264 writes the parameter sets before every IDR picture and only there, so an access unit that
// begins with the sequence parameter set is a key frame: also one that the encoder made by itself
// at the end of its GOP, which serves waiting requests as well as a forced one.
bool begins_with_sequence_parameter_set(std::span<const std::uint8_t> unit) {
  constexpr std::uint8_t kSequenceParameterSet = 7;
  std::size_t zeros = 0;
  while (zeros < unit.size() && unit[zeros] == 0) ++zeros;
  return zeros >= 2 && zeros + 1 < unit.size() && unit[zeros] == 1 &&
         (unit[zeros + 1] & 0x1f) == kSequenceParameterSet;
}

// What an iteration leads to.
enum class Next { Iterate, Statistics, End };

class CaptureLoop {
 public:
  CaptureLoop(const HostConfig& config, transport::EncoderSteering steering,
              SampleSender sender, SharedStatus status, StopFlag stop, PendingTargetSlot pending,
              CaptureLoopSeams seams)
      : steering_(std::move(steering)),
        sender_(std::move(sender)),
        status_(std::move(status)),
        stop_(std::move(stop)),
        pending_(std::move(pending)),
        seams_(std::move(seams)),
        current_target_(first_target(config)),
        kind_(config.capture_backend),
        fps_(config.fps),
        current_bitrate_(config.bitrate_bps) {
    if (!seams_.make_backend) {
      const std::atomic<bool>* stop_flag = stop_.get();
      seams_.make_backend = [stop_flag](const CaptureTarget& target, CaptureBackendKind kind) {
        return capture::select_capture_backend(target, kind, stop_flag);
      };
    }
    if (!seams_.now) seams_.now = [] { return Clock::now(); };
    if (!seams_.sleep) seams_.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  }

  Status run();

 private:
  Result<CapturePipeline> build(const CaptureTarget& target, CaptureBackendKind kind) {
    return capture::start_capture_pipeline(target, kind, fps_, current_bitrate_, seams_.make_backend);
  }
  // After a switch or the fallback: publishes the new size (a switch also clears an earlier
  // switch error) and starts the pipeline-local state over.
  void adopt(CapturePipeline&& pipeline, bool switched);
  // Later status writes are skipped when a failed holder abandoned the status.
  template <class Write>
  void write_status(Write write) {
    auto status = status_->lock();
    if (!status.abandoned()) write(*status);
  }

  // A change captured by the back-end and not sent yet, with the instant it was captured.
  struct Change {
    std::shared_ptr<platform::Texture> texture;
    Clock::time_point captured_at;
  };

  Result<Next> iterate();
  Next end_on_stop_request();
  bool stop_requested_with_display_loss(const Error& error);
  void apply_pending_switch();
  std::uint32_t acquire_timeout_ms(Clock::time_point now) const;
  Result<Next> fall_back_to_window_capture();
  Result<Next> rebuild_at_new_size();
  Result<Next> take_frame(const Change& change, bool acquired);
  bool picture_owed_on_a_still_screen(Clock::time_point now);
  Result<Next> repeat_last_picture();
  bool take_due_time(Clock::time_point now);
  bool wait_for_the_budget(Clock::time_point now);
  bool key_frame_owed(Clock::time_point now);
  bool forced_by_own_rule() const { return frames_since_build_ == 0 || previous_dropped_; }
  void take_key_frame_requests();
  Result<Next> encode_and_send(bool release_acquired_frame, Clock::time_point captured_at, bool repeat = false);
  void statistics_step();

  // Released after the pipeline, in this order from the bottom up: pending slot, stop flag,
  // status, the sender (closing the channel) and the encoder steering.
  transport::EncoderSteering steering_;
  SampleSender sender_;
  SharedStatus status_;
  StopFlag stop_;
  PendingTargetSlot pending_;
  CaptureLoopSeams seams_;

  CaptureTarget current_target_;
  const CaptureBackendKind kind_;
  const std::uint32_t fps_;
  std::chrono::nanoseconds interval_{};
  std::uint32_t current_bitrate_;
  Clock::time_point next_due_;
  std::uint64_t frames_since_build_ = 0;
  bool previous_dropped_ = false;
  std::uint32_t failed_size_rebuilds_ = 0;  // in a row, for the pipeline in use
  // The converter's NV12 texture holds a picture of the current pipeline, which the encoder can
  // encode again.
  bool has_picture_ = false;
  // A change that came before its due time or met a full channel: the back-end's copy texture
  // holds it until the next change. Sent when it falls due and nothing newer has come, so that a
  // screen that stops right after a change does not leave viewers on the picture before it.
  std::optional<Change> unsent_change_;
  Clock::time_point last_new_frame_at_;
  // When the last picture went into the channel: a still screen's picture is repeated from it.
  Clock::time_point last_sent_at_;
  // When the loop was done with the last picture and ready for the next: what the encoder's budget
  // must not count as time the screen gave (none after a build: no picture yet).
  std::optional<Clock::time_point> ready_at_;
  KeyFrameGate key_frames_{Clock::time_point{}};
  CaptureStatistics window_;
  // Forced key frames past a pipeline's first frames: every viewer that joins asks for one, and
  // a flood of offers can make every frame one.
  std::shared_ptr<SummedLog> forced_key_frames_ = SummedLog::create(stdout, SummedLog::more_like_it());
  std::optional<CapturePipeline> pipeline_;
};

Status CaptureLoop::run() {
  if (fps_ == 0) return fail("the frame rate must be at least 1 frame per second (got 0)");
  auto first = build(current_target_, kind_);
  if (!first) return fail(first.error());
  pipeline_.emplace(std::move(*first));
  {
    auto status = status_->lock_or_abort();
    status->width = pipeline_->capturer->width();
    status->height = pipeline_->capturer->height();
  }
  if (seams_.debug_dump.value_or(debug_dump_requested())) return capture::run_debug_dump(*pipeline_);

  interval_ = capture::frame_interval(fps_);
  next_due_ = seams_.now();
  last_new_frame_at_ = next_due_;
  last_sent_at_ = next_due_;
  key_frames_ = KeyFrameGate(next_due_);
  window_.restart(next_due_);
  for (;;) {
    auto next = iterate();
    if (!next && stop_requested_with_display_loss(next.error())) next = end_on_stop_request();
    if (!next) return fail(next.error());
    if (*next == Next::End) return {};
    if (*next == Next::Statistics) statistics_step();
  }
}

void CaptureLoop::adopt(CapturePipeline&& pipeline, bool switched) {
  const std::uint32_t width = pipeline.capturer->width();
  const std::uint32_t height = pipeline.capturer->height();
  *pipeline_ = std::move(pipeline);
  write_status([&](StreamStatus& s) {
    s.width = width;
    s.height = height;
    if (switched) s.switch_error.reset();
  });
  frames_since_build_ = 0;
  next_due_ = seams_.now();
  previous_dropped_ = false;
  failed_size_rebuilds_ = 0;
  has_picture_ = false;
  unsent_change_.reset();
  last_new_frame_at_ = next_due_;
  ready_at_.reset();
}

Result<Next> CaptureLoop::iterate() {
  if (stop_->load()) return end_on_stop_request();
  apply_pending_switch();

  const auto started = seams_.now();
  auto outcome = pipeline_->capturer->acquire_frame(acquire_timeout_ms(started));
  window_.wait_total += seams_.now() - started;
  if (!outcome) return fail(outcome.error());

  if (auto* frame = std::get_if<capture::NewFrame>(&*outcome)) {
    last_new_frame_at_ = seams_.now();
    return take_frame({frame->texture, last_new_frame_at_}, true);
  }
  if (std::holds_alternative<capture::DxgiGaveUp>(*outcome)) return fall_back_to_window_capture();
  if (std::holds_alternative<capture::CaptureSizeChanged>(*outcome)) return rebuild_at_new_size();
  if (std::holds_alternative<capture::NoNewFrame>(*outcome)) {
    if (unsent_change_ && seams_.now() >= next_due_) return take_frame(*std::exchange(unsent_change_, {}), false);
    if (picture_owed_on_a_still_screen(seams_.now())) return repeat_last_picture();
  }
  return Next::Statistics;  // NoNewFrame, DuplicationRecreated
}

Next CaptureLoop::end_on_stop_request() {
  log_line(stdout, "[capture] stop requested, ending stream");
  return Next::End;
}

bool CaptureLoop::stop_requested_with_display_loss(const Error& error) {
  if (!error.has_kind(ErrorKind::DisplayLost)) return false;
  const auto deadline = seams_.now() + kStopWithDisplayLoss;
  while (!stop_->load()) {
    if (seams_.now() >= deadline) return false;
    seams_.sleep(kStopRequestPoll);
  }
  return true;
}

void CaptureLoop::apply_pending_switch() {
  // The slot stays locked through the rebuild and its status write, so that a new request waits
  // for the outcome of this one.
  auto slot = pending_->lock_or_abort();
  if (!slot->has_value()) return;
  const CaptureTarget target = **slot;
  slot->reset();

  auto built = build(target, kind_);
  if (!built) {
    log_line(stderr, "[capture] failed to switch capture target: {:#} (keeping current target)", built.error());
    write_status([&](StreamStatus& s) { s.switch_error = built.error().message(); });
    return;
  }
  adopt(std::move(*built), true);
  current_target_ = target;
  log_line(stdout, "[capture] switched capture target ({}x{})", pipeline_->capturer->width(),
           pipeline_->capturer->height());
}

// A held change is due at the next frame slot: waiting the whole time-out for a newer one would
// send it up to that much late.
std::uint32_t CaptureLoop::acquire_timeout_ms(Clock::time_point now) const {
  if (!unsent_change_) return kAcquireTimeoutMs;
  if (next_due_ <= now) return 0;
  const auto until_due = std::chrono::ceil<std::chrono::milliseconds>(next_due_ - now);
  return static_cast<std::uint32_t>(std::min<std::chrono::milliseconds::rep>(until_due.count(), kAcquireTimeoutMs));
}

Result<Next> CaptureLoop::fall_back_to_window_capture() {
  log_line(stderr, "[capture] DXGI couldn't recover, falling back to WGC for the current target");
  auto built = build(current_target_, CaptureBackendKind::Wgc);
  if (!built) return fail(built.error().context("DXGIで復旧できず、WGCへのフォールバックも失敗しました"));
  adopt(std::move(*built), false);
  return Next::Statistics;
}

// The monitor changed its mode: the back-end cannot capture it at its size any more. The pipeline
// is built anew for the same target, as a switch builds it, so that the viewers get the new size
// from a key frame on their connections and no picture is cropped or scaled from the old size. A
// build that fails (the mode may be changing again) is retried while the old back-end keeps
// reporting the change; stop and switch requests are still taken between the tries.
Result<Next> CaptureLoop::rebuild_at_new_size() {
  const std::uint32_t old_width = pipeline_->capturer->width();
  const std::uint32_t old_height = pipeline_->capturer->height();
  auto built = build(current_target_, kind_);
  if (!built) {
    if (++failed_size_rebuilds_ >= kSizeRebuildAttempts)
      return fail(built.error().context("画面サイズの変更後にキャプチャを再構築できませんでした"));
    log_line(stderr, "[capture] failed to rebuild the pipeline at the new size, retrying in 100ms: {:#}",
             built.error());
    seams_.sleep(std::chrono::milliseconds(100));
    return Next::Iterate;
  }
  adopt(std::move(*built), false);
  log_line(stdout, "[capture] capture size changed from {}x{} to {}x{}, pipeline rebuilt", old_width, old_height,
           pipeline_->capturer->width(), pipeline_->capturer->height());
  return Next::Statistics;
}

// Pacing: frames that come before their due time are dropped unconverted; a loop that has fallen
// behind starts a fresh schedule instead of bursting to catch up. True when a frame is due now.
bool CaptureLoop::take_due_time(Clock::time_point now) {
  if (now < next_due_) return false;
  next_due_ += interval_;
  if (next_due_ < now) next_due_ = now + interval_;
  return true;
}

// A picture larger than the encoder's buffer held is still being paid for: the next one waits
// until the clock has paid for it, as the link has to carry it first, but never more than a frame
// interval or two. The screen is picked up again then.
bool CaptureLoop::wait_for_the_budget(Clock::time_point now) {
  const auto next_picture = capture::nvenc_next_picture_at(pipeline_->encoder, now);
  if (next_picture <= now) return false;
  next_due_ = std::max(next_due_, next_picture);
  return true;
}

// A key frame that is owed now is served with the next picture, whatever the budget's debt: its
// quantizer is then the coarsest that fits.
bool CaptureLoop::key_frame_owed(Clock::time_point now) {
  take_key_frame_requests();
  return forced_by_own_rule() || key_frames_.key_frame_due(now);
}

Result<Next> CaptureLoop::take_frame(const Change& change, bool acquired) {
  // A full channel costs no conversion or encoding.
  const auto now = seams_.now();
  if ((!key_frame_owed(now) && wait_for_the_budget(now)) || !take_due_time(now) || sender_.free_slots() == 0) {
    unsent_change_ = change;
    return Next::Iterate;
  }
  unsent_change_.reset();

  capture::CaptureBackend& capturer = *pipeline_->capturer;
  const auto started = seams_.now();
  auto converted = pipeline_->converter.convert(capturer.context(), *change.texture);
  window_.convert_total += seams_.now() - started;
  if (!converted) return fail(converted.error());
  has_picture_ = true;
  return encode_and_send(acquired, change.captured_at);
}

// A screen that stands still brings no new frame, yet a viewer that has just joined or lost a
// picture (or a frame lost to a full channel) is owed a key frame: without one the viewer shows
// nothing until the screen changes. A picture that came coarser than a key frame of it (after
// motion, or drawn in parts) is repeated until the encoder has refined it. And with nothing at
// all the browser would ask for a key frame every few seconds, so the picture is repeated now and
// then anyway.
bool CaptureLoop::picture_owed_on_a_still_screen(Clock::time_point now) {
  if (!has_picture_ || now - last_new_frame_at_ < interval_) return false;
  take_key_frame_requests();
  const auto since_sent = now - last_sent_at_;
  const bool refining = !capture::nvenc_still_picture_converged(pipeline_->encoder);
  return previous_dropped_ || key_frames_.key_frame_due(now) || since_sent >= kStillPictureRepeat ||
         (refining && since_sent >= kRefinementInterval);
}

// The converter's texture still holds the last picture: encoding it again makes the repeat, an
// ordinary picture unless a key frame is owed. It shows the screen as it is now, so it carries the
// present instant: the time the screen stood still passes on the viewer's side too.
Result<Next> CaptureLoop::repeat_last_picture() {
  const auto now = seams_.now();
  if ((!key_frame_owed(now) && wait_for_the_budget(now)) || !take_due_time(now)) return Next::Statistics;
  if (sender_.free_slots() == 0) return Next::Statistics;
  return encode_and_send(false, now, true);
}

// The requests go into the gate, which decides when they are answered. A join is only taken when
// no rule of our own forces the key frame, so that a viewer joining meanwhile still gets a key
// frame of its own; a lost picture is served by any key frame, the forced ones included.
void CaptureLoop::take_key_frame_requests() {
  if (steering_.lost_picture_request->exchange(false)) key_frames_.take_lost_picture_request();
  if (!forced_by_own_rule() && steering_.keyframe_request->exchange(false)) key_frames_.take_join_request();
}

Result<Next> CaptureLoop::encode_and_send(bool release_acquired_frame, Clock::time_point captured_at,
                                          bool repeat) {
  take_key_frame_requests();
  auto started = seams_.now();
  const bool for_requests = !forced_by_own_rule() && key_frames_.key_frame_due(started);
  const bool force_idr = forced_by_own_rule() || for_requests;
  // An owed key frame on a still screen is made like any key frame; otherwise the unchanged
  // picture again refines it or, once it has converged, costs next to nothing.
  auto unit = capture::nvenc_encode(pipeline_->encoder, force_idr, captured_at, repeat && !force_idr, ready_at_);
  window_.encode_total += seams_.now() - started;
  if (!unit) return fail(unit.error());
  key_frames_.encoded(started, force_idr || begins_with_sequence_parameter_set(*unit), for_requests);
  const std::uint64_t size = unit->size();
  window_.add_encoded_size(size);
  if (frames_since_build_ < 3 || force_idr) {
    const std::string line = fmt::format("[capture] frame#{} force_idr={} size={} bytes head16={}",
                                         frames_since_build_, force_idr, size, head16(*unit));
    if (frames_since_build_ < 3)
      log_line(stdout, "{}", line);
    else
      forced_key_frames_->write(line, line, seams_.now());
  }

  if (release_acquired_frame) {
    if (auto released = pipeline_->capturer->release_frame(); !released) return fail(released.error());
  }

  started = seams_.now();
  const SendOutcome sent = sender_.try_send({std::move(*unit), interval_, captured_at});
  window_.send_total += seams_.now() - started;
  window_.total_size += size;
  ready_at_ = seams_.now();
  switch (sent) {
    case SendOutcome::Sent:
      last_sent_at_ = seams_.now();
      ++frames_since_build_;
      ++window_.frames;
      previous_dropped_ = false;
      return Next::Statistics;
    case SendOutcome::Full:
      log_line(stderr, "[capture] send channel full, dropping this frame");
      ++frames_since_build_;
      ++window_.frames;
      previous_dropped_ = true;
      return Next::Iterate;
    case SendOutcome::Closed:
      log_line(stdout, "[capture] receiver gone, stopping");
      return Next::End;
  }
  return Next::End;
}

void CaptureLoop::statistics_step() {
  forced_key_frames_->write_summary_if_due(seams_.now());
  const auto elapsed = seams_.now() - window_.window_start;
  if (elapsed < std::chrono::seconds(1)) return;
  log_line(stdout, "{}", window_.line(elapsed));
  const double fps = window_.measured_fps(elapsed);
  write_status([&](StreamStatus& s) { s.measured_fps = fps; });

  const std::uint32_t target = steering_.target_bitrate->load();
  if (target != current_bitrate_) {
    if (auto changed = capture::nvenc_reconfigure_bitrate(pipeline_->encoder, target)) {
      log_line(stdout, "[encode] bitrate reconfigured: {}kbps -> {}kbps", current_bitrate_ / 1000, target / 1000);
      current_bitrate_ = target;
    } else {
      log_line(stderr, "[encode] failed to reconfigure bitrate: {:#}", changed.error());
    }
  }
  write_status([&](StreamStatus& s) { s.current_bitrate_bps = current_bitrate_; });
  window_.restart(seams_.now());
}

}  // namespace

Status run_capture_loop(const HostConfig& config, transport::EncoderSteering steering,
                        SampleSender sender, SharedStatus status, StopFlag stop, PendingTargetSlot pending) {
  return run_capture_loop(config, std::move(steering), std::move(sender), std::move(status), std::move(stop),
                          std::move(pending), CaptureLoopSeams{});
}

Status run_capture_loop(const HostConfig& config, transport::EncoderSteering steering,
                        SampleSender sender, SharedStatus status, StopFlag stop, PendingTargetSlot pending,
                        CaptureLoopSeams seams) {
  CaptureLoop loop(config, std::move(steering), std::move(sender), std::move(status), std::move(stop),
                   std::move(pending), std::move(seams));
  return loop.run();
}

}  // namespace vt
