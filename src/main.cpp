#include <csignal>
#include <string_view>
#include <vector>

#include "program.h"

int main(int argc, char** argv) {
  // A peer or gateway that closes its end while we write must cost that one write (EPIPE), not the
  // whole program: some libraries we use write to sockets without MSG_NOSIGNAL.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return vt::report_exit(vt::run_program(args));
}
