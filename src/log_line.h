// One diagnostic line on standard output or standard error, written whole and flushed at once so
// that lines from concurrent tasks never interleave and reach a redirected stream promptly.
#pragma once

#include <cstdio>
#include <string>

#include <fmt/format.h>

namespace vt {

template <class... Args>
void log_line(std::FILE* stream, fmt::format_string<Args...> format, Args&&... args) {
  std::string line = fmt::format(format, std::forward<Args>(args)...);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stream);
  std::fflush(stream);
}

}  // namespace vt
