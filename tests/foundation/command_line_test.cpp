/*
 * Tests the host's command-line reader, its decimal number parsers, the VT_DEBUG_DUMP check and
 * what the built program prints at startup. Every command-line case goes through parse, which runs
 * read_command_line against a temporary file as the warning sink and reads back all that was
 * written. That lets each case compare the resulting HostConfig and the exact warning text
 * together. The last test runs the program as a child process and checks stdout, the order of the
 * stderr lines and the exit status.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "host_config.h"
#include "test_paths.h"

namespace vt {
namespace {

struct Parsed {
  HostConfig config;
  std::string warnings;
};

// read_command_line writes its warnings to a FILE*, so a tmpfile captures them and its contents
// become the warnings string.
Parsed parse(std::vector<std::string_view> args) {
  Parsed p;
  std::FILE* sink = std::tmpfile();
  read_command_line(p.config, args, sink);
  // After the writes the file position sits at the end, so without this rewind fread would return
  // 0 and every row would see empty warnings.
  std::rewind(sink);
  // Reads 512-byte chunks until fread returns 0, so output longer than the buffer is still
  // appended in full.
  char buf[512];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, sink)) > 0) p.warnings.append(buf, n);
  std::fclose(sink);
  return p;
}

// With no arguments every field keeps its default and nothing is written to the sink.
TEST(CommandLine, DefaultsWithoutArguments) {
  auto p = parse({});
  const HostConfig& c = p.config;
  EXPECT_FALSE(c.window_hwnd);
  // The backend URL must equal the compile-time VELTRASOL_BACKEND_URL and also have the shape
  // checked below: an https scheme and no trailing slash.
  EXPECT_EQ(c.backend_url, VELTRASOL_BACKEND_URL);
  EXPECT_TRUE(c.backend_url.starts_with("https://"));
  EXPECT_FALSE(c.backend_url.ends_with("/"));
  EXPECT_EQ(c.public_host, "127.0.0.1");
  // Only the port suffix of the default STUN server is checked, not its host.
  EXPECT_TRUE(c.stun_server.ends_with(":19302"));
  EXPECT_EQ(c.fps, 60u);
  EXPECT_EQ(c.bitrate_bps, 20000000u);
  EXPECT_EQ(c.adapter_index, 0u);
  EXPECT_EQ(c.output_index, 0u);
  EXPECT_EQ(c.port, 8787);
  EXPECT_TRUE(c.use_mesh);
  EXPECT_FALSE(c.headless);
  EXPECT_EQ(c.capture_backend, CaptureBackendKind::Auto);
  EXPECT_EQ(p.warnings, "");
}

// One row per rule: the arguments, a check of the resulting config, and the exact warning output.
struct Rule {
  const char* name;
  std::vector<std::string_view> args;
  // Predicate over the parsed config; warnings is the exact expected sink text, and an empty
  // string means the row must write nothing.
  std::function<bool(const HostConfig&)> holds;
  std::string warnings;
};

TEST(CommandLine, EveryRuleOfTheOptionTable) {
  using C = const HostConfig&;
  // The rows pin down the value rules. A bad, missing or out-of-range --fps is silent and keeps
  // the earlier value, for example 30 then x leaves 30. A bad or missing --adapter or --window
  // instead resets the field. An option taking a value consumes the next argument even when it
  // starts with --. A single plus sign is accepted, while a minus, an empty string or a leading
  // space is refused. An unknown --sfu or --capture-backend value warns and falls back, but a
  // missing one falls back silently.
  const Rule rules[] = {
      {"fps bad value", {"--fps", "abc"}, [](C c) { return c.fps == 60; }, ""},
      {"fps missing value", {"--fps"}, [](C c) { return c.fps == 60; }, ""},
      {"fps out of range", {"--fps", "99999999999"}, [](C c) { return c.fps == 60; }, ""},
      {"fps keeps earlier valid", {"--fps", "30", "--fps", "x"}, [](C c) { return c.fps == 30; }, ""},
      {"fps plus sign", {"--fps", "+30"}, [](C c) { return c.fps == 30; }, ""},
      {"fps two plus signs", {"--fps", "++30"}, [](C c) { return c.fps == 60; }, ""},
      {"fps minus refused", {"--fps", "-30"}, [](C c) { return c.fps == 60; }, ""},
      {"fps empty", {"--fps", ""}, [](C c) { return c.fps == 60; }, ""},
      {"fps space", {"--fps", " 30"}, [](C c) { return c.fps == 60; }, ""},
      {"fps zero accepted", {"--fps", "0"}, [](C c) { return c.fps == 0; }, ""},
      {"fps u32 max", {"--fps", "4294967295"}, [](C c) { return c.fps == 4294967295u; }, ""},
      {"fps swallows --headless", {"--fps", "--headless"},
       [](C c) { return c.fps == 60 && !c.headless; }, ""},
      {"bitrate", {"--bitrate", "5000000"}, [](C c) { return c.bitrate_bps == 5000000; }, ""},
      {"port above 65535", {"--port", "70000"}, [](C c) { return c.port == 8787; }, ""},
      {"port 65535", {"--port", "65535"}, [](C c) { return c.port == 65535; }, ""},
      {"public host any text", {"--public-host", "--x"}, [](C c) { return c.public_host == "--x"; }, ""},
      {"public host missing", {"--public-host"}, [](C c) { return c.public_host == "127.0.0.1"; }, ""},
      {"stun server", {"--stun-server", "10.0.0.1:3478"},
       [](C c) { return c.stun_server == "10.0.0.1:3478"; }, ""},
      {"adapter bad resets", {"--adapter", "2", "--adapter", "x"},
       [](C c) { return c.adapter_index == 0; }, ""},
      {"adapter missing resets", {"--adapter", "2", "--adapter"},
       [](C c) { return c.adapter_index == 0; }, ""},
      {"output", {"--output", "3"}, [](C c) { return c.output_index == 3; }, ""},
      {"window negative", {"--window", "-5"}, [](C c) { return c.window_hwnd == -5; }, ""},
      {"window plus", {"--window", "+7"}, [](C c) { return c.window_hwnd == 7; }, ""},
      {"window int64 min", {"--window", "-9223372036854775808"},
       [](C c) { return c.window_hwnd == INT64_MIN; }, ""},
      {"window beyond int64", {"--window", "9223372036854775808"},
       [](C c) { return !c.window_hwnd; }, ""},
      {"window bad clears", {"--window", "5", "--window", "abc"}, [](C c) { return !c.window_hwnd; }, ""},
      {"window missing clears", {"--window", "5", "--window"}, [](C c) { return !c.window_hwnd; }, ""},
      {"window lone minus", {"--window", "-"}, [](C c) { return !c.window_hwnd; }, ""},
      {"sfu direct", {"--sfu", "direct"}, [](C c) { return !c.use_mesh; }, ""},
      {"sfu mesh", {"--sfu", "direct", "--sfu", "mesh"}, [](C c) { return c.use_mesh; }, ""},
      {"sfu capitals warn", {"--sfu", "MESH"}, [](C c) { return !c.use_mesh; },
       "warning: unknown --sfu 'MESH', using direct\n"},
      {"sfu alone at the end", {"--sfu"}, [](C c) { return !c.use_mesh; }, ""},
      {"backend dxgi", {"--capture-backend", "dxgi"},
       [](C c) { return c.capture_backend == CaptureBackendKind::Dxgi; }, ""},
      {"backend wgc then auto", {"--capture-backend", "wgc", "--capture-backend", "auto"},
       [](C c) { return c.capture_backend == CaptureBackendKind::Auto; }, ""},
      {"backend capitals warn", {"--capture-backend", "DXGI"},
       [](C c) { return c.capture_backend == CaptureBackendKind::Auto; },
       "warning: unknown --capture-backend 'DXGI', using auto\n"},
      {"backend missing", {"--capture-backend", "wgc", "--capture-backend"},
       [](C c) { return c.capture_backend == CaptureBackendKind::Auto; }, ""},
      {"headless", {"--headless"}, [](C c) { return c.headless; }, ""},
      {"options are case-sensitive", {"--FPS", "30"}, [](C c) { return c.fps == 60; },
       "warning: ignoring unknown argument '--FPS'\nwarning: ignoring unknown argument '30'\n"},
      {"not valid UTF-8 is unknown", {"\xff"}, [](C) { return true; },
       "warning: ignoring unknown argument '\xff'\n"},
      {"non-UTF-8 host value is a bad value", {"--public-host", "\xc3("},
       [](C c) { return c.public_host == "127.0.0.1"; }, ""},
  };
  // EXPECT rather than ASSERT lets every row run, and streaming the name identifies which row
  // failed.
  for (const auto& rule : rules) {
    auto p = parse(rule.args);
    EXPECT_TRUE(rule.holds(p.config)) << rule.name;
    EXPECT_EQ(p.warnings, rule.warnings) << rule.name;
  }
}

// The second argument is the upper bound: 18446744073709551615 equals it and is accepted, while
// one more overflows and is refused. Underscores, a hex prefix and a plus followed by a minus are
// all rejected, and -0 reads as 0.
TEST(CommandLine, NumberReadersRejectEverythingButPlainDecimals) {
  EXPECT_EQ(parse_unsigned_decimal("18446744073709551615", UINT64_MAX), UINT64_MAX);
  EXPECT_FALSE(parse_unsigned_decimal("18446744073709551616", UINT64_MAX));
  EXPECT_FALSE(parse_unsigned_decimal("1_000", UINT64_MAX));
  EXPECT_FALSE(parse_unsigned_decimal("0x10", UINT64_MAX));
  EXPECT_EQ(parse_signed_decimal("-0"), 0);
  EXPECT_FALSE(parse_signed_decimal("+-1"));
}

// A set variable counts as requested, even when empty, as long as its value is valid UTF-8. The
// final unsetenv keeps the variable from leaking into later tests in the same process.
TEST(DebugDumpVariable, SetMeansPresentWithValidUtf8EvenWhenEmpty) {
  unsetenv("VT_DEBUG_DUMP");
  EXPECT_FALSE(debug_dump_requested());
  setenv("VT_DEBUG_DUMP", "", 1);
  EXPECT_TRUE(debug_dump_requested());
  setenv("VT_DEBUG_DUMP", "ja: 日本", 1);
  EXPECT_TRUE(debug_dump_requested());
  setenv("VT_DEBUG_DUMP", "\xc0\x80", 1);  // overlong encoding
  EXPECT_FALSE(debug_dump_requested());
  setenv("VT_DEBUG_DUMP", "\xed\xa0\x80", 1);  // surrogate
  EXPECT_FALSE(debug_dump_requested());
  unsetenv("VT_DEBUG_DUMP");
}

// Runs the program with VT_DEBUG_DUMP and DISPLAY removed from its environment. The bad --fps
// value is silent, so only the --sfu and --bogus warnings are expected, in argument order.
TEST(ProgramEntry, PrintsTheWarningsInOrderAndNothingElseBeforeTheExitReport) {
  auto r = test::run_command("env -u VT_DEBUG_DUMP -u DISPLAY " + test::program_path() +
                             " --fps abc --sfu MESH --bogus");
  EXPECT_EQ(r.out, "");
  const std::string warnings =
      "warning: unknown --sfu 'MESH', using direct\n"
      "warning: ignoring unknown argument '--bogus'\n";
  ASSERT_TRUE(r.err.starts_with(warnings)) << r.err;
  // The text right after the warnings must begin the error report, and the program must exit with
  // status 1.
  EXPECT_TRUE(r.err.substr(warnings.size()).starts_with("Error: ")) << r.err;
  EXPECT_EQ(r.exit_status, 1);
}

}  // namespace
}  // namespace vt
