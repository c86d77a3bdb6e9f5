// The desktop-duplication back-end's handling of lost access, over a scripted duplication
// platform: the counts at which it pauses and gives up, and re-creations that fail.
#include <gtest/gtest.h>

#include <deque>

#include "capture/dxgi_capturer.h"
#include "x11_capture_fixture.h"

namespace vt::capture {
namespace {

using test::alternate;
using test::outcome_name;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;
using std::chrono::milliseconds;

// What the scripted platform reports; shared between the test and the objects it hands out.
struct Script {
  // Each acquire takes the front outcome; once the queue is empty, every acquire reports access
  // lost.
  std::deque<platform::DuplicationOutcome> outcomes;  // empty: access lost
  // Only re-creations count: the first duplication always succeeds, and later ones fail with a
  // not-found error until this reaches zero.
  int failing_recreations = 0;                        // duplications that fail before one works
  int duplications_made = 0;
  // Copied into each duplication when it is made, so a change affects only the next one created.
  platform::DesktopRect monitor{0, 0, 64, 32};        // where the next duplication finds the monitor
};

class ScriptedDuplication final : public platform::OutputDuplication {
 public:
  explicit ScriptedDuplication(Script& script) : script_(script), rect_(script.monitor) {}
  Result<platform::DuplicationOutcome> acquire_next_frame(std::uint32_t, platform::Texture&) override {
    if (script_.outcomes.empty()) return platform::DuplicationAccessLost{};
    auto outcome = script_.outcomes.front();
    script_.outcomes.pop_front();
    return outcome;
  }
  platform::DesktopRect rect() const override { return rect_; }

 private:
  Script& script_;
  platform::DesktopRect rect_;
};

class ScriptedFactory final : public platform::DuplicationFactory {
 public:
  explicit ScriptedFactory(Script& script) : script_(script) {}
  Result<platform::Adapter> enum_adapter(std::uint32_t index) override {
    return platform::Adapter{index, nullptr};
  }
  Result<std::unique_ptr<platform::OutputDuplication>> duplicate_output(std::uint32_t,
                                                                        std::uint32_t) override {
    // duplications_made > 0 exempts the capturer's initial duplication from the scripted failures.
    if (script_.duplications_made > 0 && script_.failing_recreations > 0) {
      --script_.failing_recreations;
      return fail(Error::platform("monitor gone", platform::kNotFoundCode));
    }
    ++script_.duplications_made;
    return std::unique_ptr<platform::OutputDuplication>(new ScriptedDuplication(script_));
  }

 private:
  Script& script_;
};

class AccessLoss : public ::testing::Test {
 protected:
  std::unique_ptr<DxgiCapturer> make_capturer() {
    // The pause callback records each requested wait instead of sleeping, so tests can count the
    // pauses and check their lengths without delay.
    auto capturer = DxgiCapturer::create_with(std::make_unique<ScriptedFactory>(script_), 0, 0, &stop_,
                                              [this](milliseconds d) { pauses_.push_back(d); });
    EXPECT_TRUE(capturer) << alternate(capturer.error());
    return std::move(*capturer);
  }
  std::string acquire_name(DxgiCapturer& c) {
    auto outcome = c.acquire_frame(100);
    // Gives the outcome's name, or the error's text, so one string comparison covers both results.
    return outcome ? outcome_name(*outcome) : alternate(outcome.error());
  }

  Script script_;
  std::atomic<bool> stop_{false};
  std::vector<milliseconds> pauses_;
};

// With the queue empty, every call meets access lost. Calls 1–5 re-create with the "detected" line
// and no pause. Call 6 logs the "in a row" line and pauses 50 ms. Calls 7–200 pause too. Call 201
// gives up.
TEST_F(AccessLoss, RecreatesQuietlyFiveTimesThenPausesThenGivesUpAfter200) {
  auto capturer = make_capturer();
  const std::string detected = "[capture] DXGI_ERROR_ACCESS_LOST detected, recreating duplication\n";
  CaptureStderr();
  for (int n = 1; n <= 5; ++n) EXPECT_EQ(acquire_name(*capturer), "DuplicationRecreated");
  std::string five = GetCapturedStderr();
  EXPECT_EQ(five, detected + detected + detected + detected + detected);
  EXPECT_TRUE(pauses_.empty());

  CaptureStderr();
  EXPECT_EQ(acquire_name(*capturer), "DuplicationRecreated");
  EXPECT_EQ(GetCapturedStderr(),
            "[capture] DXGI_ERROR_ACCESS_LOST occurred 6 times in a row, recreating duplication\n");
  EXPECT_EQ(pauses_, std::vector<milliseconds>{milliseconds(50)});

  CaptureStderr();
  for (int n = 7; n <= 200; ++n) EXPECT_EQ(acquire_name(*capturer), "DuplicationRecreated");
  std::string lines = GetCapturedStderr();
  EXPECT_NE(lines.find("occurred 200 times in a row"), std::string::npos);
  // 195 pauses: one at the sixth call plus one for each of calls 7 through 200 (194).
  EXPECT_EQ(pauses_.size(), 195u);
  EXPECT_EQ(script_.duplications_made, 201);  // the first and 200 re-creations

  CaptureStderr();
  EXPECT_EQ(acquire_name(*capturer), "DxgiGaveUp");
  EXPECT_EQ(GetCapturedStderr(),
            "[capture] DXGI_ERROR_ACCESS_LOSTが201回連続で発生し、DXGIでの継続を断念します。排他的フ"
            "ルスクリーンのゲーム・アンチチート/キャプチャ防止機能との非互換の可能性があります。WGCへ"
            "フォールバックします。\n");
  EXPECT_EQ(script_.duplications_made, 201);  // no re-creation
  EXPECT_EQ(pauses_.size(), 195u);
}

// After a mode change the re-created duplication finds the monitor elsewhere or at another size.
// Another place is read from at once; another size ends the capturer for good, without touching
// the duplication again.
TEST_F(AccessLoss, RecreationThatFindsAnotherSizeReportsItOnEveryLaterCall) {
  struct Case {
    const char* name;
    platform::DesktopRect monitor;
    bool ends;  // the capturer reports CaptureSizeChanged from then on
  };
  const Case cases[] = {{"moved", {100, 50, 164, 82}, false},
                        {"smaller", {0, 0, 32, 32}, true},
                        {"larger", {0, 0, 128, 32}, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh script, and the capturer is made before the monitor changes,
    // so its first duplication sees 64x32 at the origin.
    script_ = Script{};
    auto capturer = make_capturer();
    // "moved" keeps the 64x32 size at another place; "smaller" and "larger" change the size, which
    // ends the capturer.
    script_.monitor = c.monitor;
    CaptureStderr();
    EXPECT_EQ(acquire_name(*capturer), c.ends ? "CaptureSizeChanged" : "DuplicationRecreated");
    script_.outcomes = {platform::DuplicatedImage{87}};
    EXPECT_EQ(acquire_name(*capturer), c.ends ? "CaptureSizeChanged" : "NewFrame");
    // Once the capturer has ended, the queued image stays unread.
    EXPECT_EQ(script_.outcomes.size(), c.ends ? 1u : 0u) << "the duplication is read only while the size holds";
    EXPECT_EQ(GetCapturedStderr(), "[capture] DXGI_ERROR_ACCESS_LOST detected, recreating duplication\n");
    EXPECT_EQ(script_.duplications_made, 2);
    // The reported width stays at the original 64 even after the size change.
    EXPECT_EQ(capturer->width(), 64u);
  }
}

TEST_F(AccessLoss, OnlyAnAcquiredImageResetsTheCount) {
  auto capturer = make_capturer();
  CaptureStderr();
  // Five losses in a row. The timeout that follows does not reset the count, so the next loss is
  // the sixth and pauses.
  for (int n = 0; n < 5; ++n) acquire_name(*capturer);
  script_.outcomes = {platform::DuplicationTimeout{}};
  EXPECT_EQ(acquire_name(*capturer), "NoNewFrame");
  EXPECT_EQ(acquire_name(*capturer), "DuplicationRecreated");  // the sixth in a row
  EXPECT_EQ(pauses_.size(), 1u);

  script_.outcomes = {platform::DuplicatedImage{87}};
  EXPECT_EQ(acquire_name(*capturer), "NewFrame");
  // After an acquired image the count starts again, so this loss adds no pause.
  EXPECT_EQ(acquire_name(*capturer), "DuplicationRecreated");  // the first again
  EXPECT_EQ(pauses_.size(), 1u);
  std::string lines = GetCapturedStderr();
  EXPECT_TRUE(lines.ends_with("[capture] DXGI_ERROR_ACCESS_LOST detected, recreating duplication\n"));
}

TEST_F(AccessLoss, FailingRecreationIsRetriedEvery100Ms) {
  auto capturer = make_capturer();
  // Two re-creations fail, each logging its line and pausing 100 ms, and the third succeeds within
  // the same acquire.
  script_.failing_recreations = 2;
  CaptureStderr();
  EXPECT_EQ(acquire_name(*capturer), "DuplicationRecreated");
  const std::string failed =
      "[capture] failed to recreate IDXGIOutputDuplication, retrying in 100ms: monitor gone (0x887A0002)\n";
  EXPECT_EQ(GetCapturedStderr(),
            "[capture] DXGI_ERROR_ACCESS_LOST detected, recreating duplication\n" + failed + failed);
  EXPECT_EQ(pauses_, (std::vector<milliseconds>{milliseconds(100), milliseconds(100)}));
}

TEST_F(AccessLoss, AMonitorThatNeverReturnsEndsTheRetryingWithAnError) {
  auto capturer = make_capturer();
  // More failures than attempts: the capturer stops after kRecreateAttempts tries, with one pause
  // per try, and returns the creation error.
  script_.failing_recreations = 1000;
  CaptureStderr();
  EXPECT_EQ(acquire_name(*capturer),
            "IDXGIOutputDuplication作成に失敗（マルチGPU構成の可能性）: monitor gone (0x887A0002)");
  GetCapturedStderr();
  EXPECT_EQ(pauses_.size(), DxgiCapturer::kRecreateAttempts);
}

TEST_F(AccessLoss, AStopRequestEndsTheRetrying) {
  auto capturer = make_capturer();
  script_.failing_recreations = 1000;
  // With stop already set, the retrying ends after the first failed attempt and its pause, and the
  // call reports NoNewFrame rather than an error.
  stop_ = true;
  CaptureStderr();
  EXPECT_EQ(acquire_name(*capturer), "NoNewFrame");
  GetCapturedStderr();
  EXPECT_EQ(pauses_.size(), 1u);
}

}  // namespace
}  // namespace vt::capture
