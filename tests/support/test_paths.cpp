#include "test_paths.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

#include "unique_file.h"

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
  const std::string out_path = create_unique_file("/tmp/vt-cmd-out-");
  const std::string err_path = create_unique_file("/tmp/vt-cmd-err-");
  const std::string full = "(" + shell_command + ") >" + out_path + " 2>" + err_path + " </dev/null";
  const int raw = std::system(full.c_str());
  CommandOutput result;
  result.exit_status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  result.out = slurp(out_path);
  result.err = slurp(err_path);
  unlink(out_path.c_str());
  unlink(err_path.c_str());
  return result;
}

}  // namespace vt::test
