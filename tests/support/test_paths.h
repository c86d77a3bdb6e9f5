// Where the tests find the source tree, the build tree and the built program.
#pragma once

#include <string>

namespace vt::test {

inline std::string source_dir() { return VELTRASOL_SOURCE_DIR; }
inline std::string binary_dir() { return VELTRASOL_BINARY_DIR; }
inline std::string program_path() { return binary_dir() + "/veltrasol"; }

// Runs a shell command and returns what it wrote on standard output and standard error.
struct CommandOutput {
  int exit_status = -1;
  std::string out;
  std::string err;
};
CommandOutput run_command(const std::string& shell_command);

}  // namespace vt::test
