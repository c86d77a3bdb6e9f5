#include "test_paths.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace vt::test {

namespace {
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
}  // namespace

CommandOutput run_command(const std::string& shell_command) {
  char out_path[] = "/tmp/vt-cmd-out-XXXXXX";
  char err_path[] = "/tmp/vt-cmd-err-XXXXXX";
  int out_fd = mkstemp(out_path);
  int err_fd = mkstemp(err_path);
  close(out_fd);
  close(err_fd);
  const std::string full = "(" + shell_command + ") >" + out_path + " 2>" + err_path + " </dev/null";
  const int raw = std::system(full.c_str());
  CommandOutput result;
  result.exit_status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  result.out = slurp(out_path);
  result.err = slurp(err_path);
  unlink(out_path);
  unlink(err_path);
  return result;
}

}  // namespace vt::test
