// The program itself, started without --headless.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "test_paths.h"
#include "window_lookup.h"
#include "xvfb.h"

extern char** environ;

namespace vt {
namespace {

using namespace std::chrono_literals;

// The sanitizer builds steer every process through ASAN_OPTIONS, TSAN_OPTIONS and the like (their
// suppressions for uninstrumented libraries, the exit code that marks a report). The program is
// started with a bare environment, so these few are handed on by name.
std::vector<std::string> sanitizer_options() {
  std::vector<std::string> entries;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const std::string_view name = entry.substr(0, entry.find('='));
    if (name.ends_with("SAN_OPTIONS")) entries.emplace_back(entry);
  }
  return entries;
}

TEST(ProgramWindow, OpensTheWindowUnderAnXServer) {
  test::XvfbServer display;
  const std::string program = test::program_path();
  const std::string display_env = "DISPLAY=" + display.display();
  test::ScratchHome home;
  const std::string home_env = "HOME=" + home.path();
  const char* argv[] = {program.c_str(), nullptr};
  const std::vector<std::string> sanitizer_env = sanitizer_options();
  std::vector<const char*> envp = {display_env.c_str(), home_env.c_str(), "PATH=/usr/bin:/bin"};
  for (const auto& entry : sanitizer_env) envp.push_back(entry.c_str());
  envp.push_back(nullptr);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, program.c_str(), nullptr, nullptr, const_cast<char* const*>(argv),
                        const_cast<char* const*>(envp.data())),
            0);

  // Wait (bounded) until the window shows its painted page.
  std::vector<test::VisibleWindow> windows;
  // Generous: a loaded machine can take a minute to start a web view.
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (std::chrono::steady_clock::now() < deadline) {
    windows = test::find_windows(display.display(), "Veltrasol");
    if (!windows.empty() && windows.front().distinct_colors > 2) break;
    ASSERT_EQ(waitpid(pid, nullptr, WNOHANG), 0) << "the program ended early";
    std::this_thread::sleep_for(100ms);
  }
  const bool one_window = windows.size() == 1;
  if (one_window) {
    EXPECT_EQ(windows.front().width, 560);
    EXPECT_EQ(windows.front().height, 760);
    EXPECT_EQ(windows.front().min_width, 480);
    EXPECT_EQ(windows.front().min_height, 620);
    EXPECT_GT(windows.front().distinct_colors, 2u) << "the window's picture is blank";
  }
  // Closing the window ends the program at once with status 0. On a heavily loaded machine a close
  // request that arrives right after the first paint is sometimes not seen, so it is repeated the
  // way a user would click again.
  int status = -1;
  auto next_request = std::chrono::steady_clock::now();
  for (auto end = next_request + 60s; one_window && std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(50ms)) {
    if (std::chrono::steady_clock::now() >= next_request) {
      test::request_close(display.display(), windows.front().id);
      next_request += 3s;
    }
    if (waitpid(pid, &status, WNOHANG) == pid) break;
  }
  if (!WIFEXITED(status)) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  ASSERT_TRUE(one_window) << windows.size() << " windows titled Veltrasol";
  ASSERT_TRUE(WIFEXITED(status)) << "the program did not end normally when its window was closed "
                                 << "(wait status " << status << ")";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(ProgramWindow, WithoutADisplayTheProgramReportsAndExits) {
  auto result = test::run_command("env -u DISPLAY -u WAYLAND_DISPLAY " + test::program_path());
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.err.rfind("Error: failed to start GUI: ", 0), 0u) << result.err;
}

}  // namespace
}  // namespace vt
