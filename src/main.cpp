#include <string_view>
#include <vector>

#include "program.h"

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return vt::report_exit(vt::run_program(args));
}
