// The program's command line: the input's NUL-separated pieces are the arguments.
#include <cstdio>
#include <string_view>
#include <vector>

#include "fuzz_input.h"
#include "host_config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Opened once and shared by every run, so warnings from the reader are discarded instead of
  // flooding the fuzzer's output.
  static std::FILE* warnings = std::fopen("/dev/null", "w");
  std::vector<std::string_view> args;
  std::string_view rest = vt::fuzz::as_text({data, size});
  while (!rest.empty()) {
    const auto end = rest.find('\0');
    args.push_back(rest.substr(0, end));
    // A trailing NUL leaves no empty last argument: "a\0b\0" gives "a" and "b", while "a\0\0b"
    // gives "a", "" and "b".
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
  }
  vt::HostConfig config;
  vt::read_command_line(config, args, warnings);
  return 0;
}
