// The log of offers that could not be answered, in either mode. Anyone on the LAN (or a backend
// relaying for anyone) can send offers as fast as they are answered, and under such a flood most of
// them fail, so one line per failure would be thousands of lines: the first failure of each period
// is written in full, and the ones after it are summed up in one line when the period ends.
#pragma once

#include <memory>

#include "summed_log.h"

namespace vt::transport {

// Writes to standard error; the detail given with a failure is what the summary quotes as "the
// last" of them.
std::shared_ptr<SummedLog> make_failed_offer_log();

}  // namespace vt::transport
