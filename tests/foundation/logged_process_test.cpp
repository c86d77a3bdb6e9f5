// The programs a test starts run with the sanitizers of a sanitizer build too, and their reports
// fail the test that started them, whether or not the report changed how the program ended.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <fmt/format.h>

#include "logged_process.h"

namespace vt::test {
namespace {

using namespace std::chrono_literals;

// What a started program writes, and whether the test that started it fails for it.
struct ProgramOutput {
  const char* what;
  const char* text;
  bool fails;
};

const ProgramOutput kOutputs[] = {
    {"data race", "==1==WARNING: ThreadSanitizer: data race (pid=1)", true},
    {"memory error", "==1==ERROR: AddressSanitizer: heap-use-after-free on address 0x1", true},
    {"leak", "==1==ERROR: LeakSanitizer: detected memory leaks", true},
    {"undefined behaviour", "SUMMARY: UndefinedBehaviorSanitizer: undefined-behavior a.cpp:1:1 in", true},
    {"ordinary errors", "Error: failed to start GUI: no display\nruntime error in the page", false},
};

TEST(LoggedProcess, ASanitizerReportOfAStartedProgramFailsTheTest) {
  static std::string script;  // static: EXPECT_NONFATAL_FAILURE's statement may not use locals
  for (const auto& output : kOutputs) {
    SCOPED_TRACE(output.what);
    script = fmt::format("printf '%s\\n' '{}' >&2", output.text);
    if (output.fails) {
      EXPECT_NONFATAL_FAILURE(
          {
            LoggedProcess program({"sh", "-c", script});
            program.wait_for_exit(10s);
          },
          "a sanitizer reported in a program this test started");
    } else {
      LoggedProcess program({"sh", "-c", script});
      EXPECT_TRUE(program.wait_for_exit(10s));
    }
  }
}

}  // namespace
}  // namespace vt::test
