// A run whose capture fails at once, started over and over as a user retrying would: every run
// ends with the capture's own error in the exit report, never with an abort or another error.
#include <gtest/gtest.h>

#include <string>

#include "logged_process.h"
#include "netns.h"
#include "test_paths.h"

namespace vt::test {
namespace {

using namespace std::chrono_literals;

constexpr int kRuns = 200;

TEST(InstantFailure, EveryRunReportsTheCaptureError) {
  // Loopback only: the UPnP search fails at once and stays inside.
  NetworkNamespace ns("instant");
  // A window target cannot be captured by the monitor back-end: the capture loop fails before its
  // first frame, within microseconds of its start.
  const std::string expected_report =
      "Error: ウィンドウ指定のキャプチャはDXGIでは非対応です（WGCのみ対応。DXGI Desktop "
      "Duplicationは単一ウィンドウを対象にできません）\n";
  for (int run = 0; run < kRuns; ++run) {
    LoggedProcess host(ns.exec_argv({program_path(), "--headless", "--sfu", "direct", "--window",
                                     "5", "--capture-backend", "dxgi"}));
    ASSERT_TRUE(host.wait_for_exit(30s)) << "run " << run << "\n" << host.output();
    ASSERT_EQ(host.exit_status(), 1) << "run " << run << "\n" << host.output();
    ASSERT_TRUE(host.output().ends_with(expected_report)) << "run " << run << "\n" << host.output();
  }
}

}  // namespace
}  // namespace vt::test
