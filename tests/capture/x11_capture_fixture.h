// A private Xvfb made the display of this test process ($DISPLAY), as the back-ends use it.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "capture/capture_backend.h"
#include "error.h"
#include "xvfb.h"

namespace vt::test {

class X11CaptureTest : public ::testing::Test {
 protected:
  explicit X11CaptureTest(ScreenSpec screen = {640, 480, 24}) : xvfb_(screen) {
    ::setenv("DISPLAY", xvfb_.display().c_str(), 1);
  }

  XvfbServer xvfb_;
};

inline std::string alternate(const Error& e) { return fmt::format("{:#}", e); }

// The outcome of an acquisition, for readable assertions.
inline const char* outcome_name(const capture::AcquireOutcome& o) {
  static constexpr const char* kNames[] = {"NewFrame", "NoNewFrame", "DuplicationRecreated", "DxgiGaveUp",
                                           "CaptureSizeChanged"};
  return kNames[o.index()];
}

}  // namespace vt::test
