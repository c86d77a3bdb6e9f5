// Monitor duplication on X11: the monitor's rectangle of its screen's root window is read with
// MIT-SHM straight into the destination texture, and DAMAGE on the root tells a new image from
// none. A change of the screen's mode (RandR ScreenChangeNotify), or a grab that the server
// refuses, ends the duplication's access; a new duplication re-reads the monitor's rectangle.
#pragma once

#include <memory>
#include <string>

#include "error.h"
#include "platform/output_duplication.h"

namespace vt::platform {

// A factory over the X display `display_name` ($DISPLAY when empty); fails when it cannot be
// reached. Every duplication it makes has a connection of its own.
Result<std::unique_ptr<DuplicationFactory>> open_x11_duplication_factory(
    const std::string& display_name = {});

}  // namespace vt::platform
