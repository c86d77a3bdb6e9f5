// The program entry's logic, apart from main() so that tests can drive it.
#pragma once

#include <span>
#include <string_view>

#include "error.h"

namespace vt {

// Reads options and runs headless or windowed; the result decides the exit status.
Status run_program(std::span<const std::string_view> args);

// Prints the exit report for an error and gives the exit status (0 on success, 1 on error).
int report_exit(const Status& result);

}  // namespace vt
