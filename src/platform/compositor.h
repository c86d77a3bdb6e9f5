// Waiting for the desktop compositor's next composition. An X server has no such step to wait for
// (DAMAGE reports changes as they are drawn), so the call is a no-op kept where the wait belongs.
#pragma once

namespace vt::platform {

inline void wait_for_composition() {}

}  // namespace vt::platform
