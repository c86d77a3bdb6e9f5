/*
 * Tests the streaming commands against StubRuns, a fake run factory wired into new_app_state in
 * SetUp. Each start hands stub_run to a worker. stub_run records its arguments under the stub's
 * mutex and notifies, so the test thread can call wait_for_run(n) and inspect that run's status,
 * stop flag and pending-target slot. A run ends when finish sets finish_with or, with honour_stop,
 * when its stop flag is set. TearDown finishes all runs and waits until ended equals runs.size().
 * The honour_stop and set_running flags are changed before the start they should affect.
 */
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "ui_shell/streaming_commands.h"

namespace vt::ui_shell {
namespace {

using namespace std::chrono_literals;

// A stand-in for the streaming run: it records what it was given, says "running" like the real run
// once it is up, and ends when its stop flag is set (if it honours it) or when the test finishes it.
struct StubRuns {
  // Holds the shared objects the worker uses, so the test can read and write the same status, stop
  // flag and slot as the run.
  struct Run {
    HostConfig config;
    SharedStatus status;
    StopFlag stop;
    PendingTargetSlot pending;
  };
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Run> runs;
  // When false, the run ignores its stop flag and ends only through finish.
  bool honour_stop = true;
  // When false, status.running stays false, so is_streaming can rely only on the worker being
  // present.
  bool set_running = true;
  std::optional<std::string> finish_with;  // set: every live run ends, with this error if not ""
  // Counts runs that have returned. It is updated under the mutex and compared with runs.size() in
  // TearDown.
  size_t ended = 0;

  // An empty error ends every live run with success. notify_all wakes runs that are waiting in
  // stub_run.
  void finish(std::string error = "") {
    std::lock_guard lock(mutex);
    finish_with = std::move(error);
    changed.notify_all();
  }
  // count is 1-based and the wait lasts up to 10 s. The run is returned by copy, so no lock is
  // held afterwards. If the wait timed out, at throws out_of_range.
  Run wait_for_run(size_t count) {
    std::unique_lock lock(mutex);
    EXPECT_TRUE(changed.wait_for(lock, 10s, [&] { return runs.size() >= count; }));
    return runs.at(count - 1);
  }
};

boost::asio::awaitable<Status> stub_run(std::shared_ptr<StubRuns> stub, HostConfig config,
                                        SharedStatus status, StopFlag stop,
                                        PendingTargetSlot pending) {
  {
    std::lock_guard lock(stub->mutex);
    stub->runs.push_back({config, status, stop, pending});
    stub->changed.notify_all();
  }
  // Mirrors the real run, which reports running once it is up.
  if (stub->set_running) status->lock()->running = true;
  std::unique_lock lock(stub->mutex);
  // The 1 ms timeout matters because stop_streaming sets the atomic flag without notifying this
  // condition variable.
  while (!stub->finish_with && !(stub->honour_stop && stop->load()))
    stub->changed.wait_for(lock, 1ms);
  status->lock()->running = false;
  // The unique_lock from above is still held here, so ended and the notify are seen together by
  // TearDown's predicate.
  ++stub->ended;
  stub->changed.notify_all();
  // A non-empty finish_with makes the run fail with that text, which later appears as the status
  // error.
  if (stub->finish_with && !stub->finish_with->empty()) co_return fail(*stub->finish_with);
  co_return Status{};
}

class StreamingCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // These values differ from settings(), with 60 fps against 120 and adapter 3, output 2 against
    // 1, 0, so each test can tell which source a field came from.
    config_.fps = 60;
    config_.adapter_index = 3;
    config_.output_index = 2;
    config_.port = 9999;
    // The factory captures stub_ by value, which keeps the stub alive as long as the app holds the
    // factory.
    app_ = new_app_state(config_, [stub = stub_](HostConfig c, SharedStatus s, StopFlag f,
                                                 PendingTargetSlot p) {
      return stub_run(stub, std::move(c), std::move(s), std::move(f), std::move(p));
    });
  }
  // Lets every run end so that no worker outlives the test.
  void TearDown() override {
    stub_->finish();
    std::unique_lock lock(stub_->mutex);
    EXPECT_TRUE(stub_->changed.wait_for(lock, 10s, [&] { return stub_->ended == stub_->runs.size(); }));
  }

  static StartSettingsDto settings(std::string mode = "monitor",
                                   std::optional<std::string> hwnd = std::nullopt) {
    // With bitrate_mbps 8, run_config_from must yield 8'000'000 bps.
    return {.capture_mode = std::move(mode), .adapter_index = 1, .output_index = 0,
            .window_hwnd = std::move(hwnd), .fps = 120, .bitrate_mbps = 8, .use_mesh = false,
            .public_host = "192.0.2.10"};
  }
  static SwitchTargetDto window_target(std::optional<std::string> hwnd) {
    return {.capture_mode = "window", .window_hwnd = std::move(hwnd)};
  }
  bool streaming() { return app_->lock()->is_streaming(); }
  // The worker's thread ends shortly after its run; bounded wait for that.
  bool wait_until_idle() {
    // Polls every 1 ms for up to 10 s.
    for (auto deadline = std::chrono::steady_clock::now() + 10s;
         std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(1ms))
      if (!streaming()) return true;
    return false;
  }

  HostConfig config_;
  std::shared_ptr<StubRuns> stub_ = std::make_shared<StubRuns>();
  SharedAppState app_;
};

TEST_F(StreamingCommands, RunConfigurationFromThePageSettings) {
  // In monitor mode, adapter and output come from the page. Port and backend_url come from the
  // base config.
  HostConfig run = run_config_from(config_, settings());
  EXPECT_EQ(run.window_hwnd, std::nullopt);
  EXPECT_EQ(run.adapter_index, 1u);
  EXPECT_EQ(run.output_index, 0u);
  EXPECT_EQ(run.fps, 120u);
  EXPECT_EQ(run.bitrate_bps, 8'000'000u);
  EXPECT_FALSE(run.use_mesh);
  EXPECT_EQ(run.public_host, "192.0.2.10");
  EXPECT_EQ(run.port, 9999);
  EXPECT_EQ(run.backend_url, config_.backend_url);

  // "+42" parses to 42, and window mode keeps the base adapter and output, 3 and 2.
  run = run_config_from(config_, settings("window", "+42"));
  EXPECT_EQ(run.window_hwnd, 42);
  EXPECT_EQ(run.adapter_index, 3u);
  EXPECT_EQ(run.output_index, 2u);
  for (auto hwnd : {std::optional<std::string>(), std::optional<std::string>("abc")}) {
    run = run_config_from(config_, settings("window", hwnd));
    EXPECT_EQ(run.window_hwnd, std::nullopt);
    EXPECT_EQ(run.adapter_index, 3u);
  }
  // A missing or non-numeric handle still keeps the base adapter in window mode. "Window" with a
  // capital letter counts as a non-window mode, so adapter 1 is used.
  run = run_config_from(config_, settings("Window", "42"));  // only "window" exactly
  EXPECT_EQ(run.window_hwnd, std::nullopt);
  EXPECT_EQ(run.adapter_index, 1u);
}

TEST_F(StreamingCommands, StartStopSwitchFollowTheRunsState) {
  EXPECT_FALSE(streaming());
  EXPECT_EQ(switch_capture_target(*app_, window_target("abc")).error(), "not currently streaming");

  stub_->set_running = false;  // the run is still setting up: only its worker is alive
  ASSERT_TRUE(start_streaming(*app_, settings()).has_value());
  const auto run = stub_->wait_for_run(1);
  EXPECT_EQ(run.config.fps, 120u);
  // The refused second start must leave this timestamp unchanged.
  const auto started = app_->lock()->stream_started;
  ASSERT_TRUE(started);
  EXPECT_TRUE(streaming());
  EXPECT_EQ(start_streaming(*app_, settings()).error(), "already streaming");
  EXPECT_EQ(app_->lock()->stream_started, started);
  EXPECT_EQ(get_defaults(*app_).default_fps, 60u);

  EXPECT_EQ(switch_capture_target(*app_, window_target(std::nullopt)).error(),
            "no window selected");
  // An empty string, a lone minus and an embedded space are rejected, while "-9" below is
  // accepted.
  for (const char* bad : {"", "-", "12 34"})
    EXPECT_EQ(switch_capture_target(*app_, window_target(bad)).error(), "invalid window handle");
  ASSERT_TRUE(switch_capture_target(*app_, window_target("-9")).has_value());
  // A monitor switch ignores window_hwnd. The slot keeps only the latest switch, so
  // MonitorTarget{4, 5} replaces the window target.
  ASSERT_TRUE(switch_capture_target(*app_, {.capture_mode = "monitor", .adapter_index = 4,
                                            .output_index = 5, .window_hwnd = "junk"})
                  .has_value());
  EXPECT_EQ(*run.pending->lock(), CaptureTarget(MonitorTarget{4, 5}));

  stop_streaming(*app_);
  EXPECT_FALSE(streaming());  // at once, even while the old worker winds down
  EXPECT_TRUE(run.stop->load());
  EXPECT_EQ(app_->lock()->stream_started, std::nullopt);

  // The next start gets cleared control objects; the switch the old run never took is gone.
  ASSERT_TRUE(start_streaming(*app_, settings()).has_value());
  const auto next = stub_->wait_for_run(2);
  EXPECT_FALSE(next.stop->load());
  EXPECT_EQ(*next.pending->lock(), std::nullopt);
}

TEST_F(StreamingCommands, StopWithoutARunThenStart) {
  stop_streaming(*app_);
  ASSERT_TRUE(start_streaming(*app_, settings()).has_value());
  EXPECT_FALSE(stub_->wait_for_run(1).stop->load());
}

TEST_F(StreamingCommands, RunThatEndsByItselfReportsAndAllowsANewStart) {
  ASSERT_TRUE(start_streaming(*app_, settings()).has_value());
  const auto run = stub_->wait_for_run(1);
  // The run ends with a failure. wait_until_idle then waits until is_streaming is false, and the
  // status is expected to carry the error.
  stub_->finish("backend refused");
  ASSERT_TRUE(wait_until_idle());
  {
    auto status = run.status->lock();
    EXPECT_EQ(status->error, "backend refused");
    EXPECT_FALSE(status->running);
  }
  EXPECT_TRUE(app_->lock()->worker.has_value());  // held, but its thread has returned
  EXPECT_EQ(switch_capture_target(*app_, window_target("1")).error(), "not currently streaming");

  {
    // This is cleared under the mutex, or the second run would end as soon as it started.
    std::lock_guard lock(stub_->mutex);
    stub_->finish_with.reset();
  }
  ASSERT_TRUE(start_streaming(*app_, settings()).has_value());
  stub_->wait_for_run(2);
  // The new run gets a fresh status without the old error.
  EXPECT_EQ(app_->lock()->status->lock()->error, std::nullopt);
}

TEST_F(StreamingCommands, AStoppedRunCannotTouchTheNextRun) {
  // With honour_stop false, the old run stays alive after stop_streaming while the new one starts.
  stub_->honour_stop = false;  // still setting up: it has not reached its stop check yet
  ASSERT_TRUE(start_streaming(*app_, settings()).has_value());
  const auto old_run = stub_->wait_for_run(1);
  stop_streaming(*app_);
  ASSERT_TRUE(start_streaming(*app_, settings()).has_value());
  const auto new_run = stub_->wait_for_run(2);

  EXPECT_TRUE(old_run.stop->load()) << "the old run must still see its stop request";
  old_run.status->lock()->error = "late write of the old run";
  // The late write lands only in the old run's status object. The app now holds the new run's
  // status.
  EXPECT_EQ(app_->lock()->status->lock()->error, std::nullopt);
  EXPECT_EQ(app_->lock()->status, new_run.status);
}

TEST_F(StreamingCommands, AbandonedStatusLockCountsOnlyTheWorker) {
  auto abandon = [](const SharedStatus& status) {
    try {
      auto lock = status->lock();
      lock->running = true;
      throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
  };
  // is_streaming stays false because it counts only the worker, and stop_streaming must not throw
  // on this lock.
  abandon(app_->lock()->status);
  EXPECT_FALSE(streaming());
  stop_streaming(*app_);  // passes over the abandoned lock

  ASSERT_TRUE(start_streaming(*app_, settings()).has_value());
  stub_->wait_for_run(1);
  // With a worker present, streaming is reported even though the status lock is abandoned.
  abandon(app_->lock()->status);
  EXPECT_TRUE(streaming());
}

}  // namespace
}  // namespace vt::ui_shell
