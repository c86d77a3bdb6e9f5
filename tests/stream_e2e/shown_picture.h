// The picture a direct_viewer.mjs viewer shows, compared with what the screen holds.
#pragma once

#include <vector>

#include "logged_process.h"

namespace vt::test {

// PSNR in dB of the picture the viewer shows now (asked for with SIGUSR2) against `source`, the
// screen's luma of width x height, row by row.
double shown_psnr(LoggedProcess& viewer, const std::vector<double>& source, int width, int height);

}  // namespace vt::test
