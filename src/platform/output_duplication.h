// Duplication of one monitor's image: the platform under the desktop-duplication back-end.
// The back-end talks to it through these two interfaces only, so that tests can script what the
// platform reports (access losses, failing re-creations) without a display.
#pragma once

#include <cstdint>
#include <memory>
#include <variant>

#include "error.h"
#include "platform/cpu_device.h"
#include "platform/x11_outputs.h"

namespace vt::platform {

// A new image of the monitor is in the destination texture; `format` numbers the layout the
// display delivered (x11_pixel_format.h), which the back-end reports.
struct DuplicatedImage {
  std::uint32_t format = 0;
};
// Nothing changed within the time-out.
struct DuplicationTimeout {};
// The image can no longer be read through this duplication (e.g. after a mode change); a new
// duplication may succeed.
struct DuplicationAccessLost {};
using DuplicationOutcome = std::variant<DuplicatedImage, DuplicationTimeout, DuplicationAccessLost>;

class OutputDuplication {
 public:
  virtual ~OutputDuplication() = default;
  // Waits up to `timeout_ms` for a change of the monitor; when there is one, reads the whole
  // monitor image into `destination` (of the capture size). The first call after creation
  // delivers the current image without waiting.
  virtual Result<DuplicationOutcome> acquire_next_frame(std::uint32_t timeout_ms,
                                                       Texture& destination) = 0;
  // The monitor's rectangle as it was when this duplication was made; a later change of the
  // screen's mode ends the duplication's access.
  virtual DesktopRect rect() const = 0;
};

// Looks up adapters and outputs and duplicates outputs.
class DuplicationFactory {
 public:
  virtual ~DuplicationFactory() = default;
  // The adapter with that index (a platform error when there is none).
  virtual Result<Adapter> enum_adapter(std::uint32_t adapter_index) = 0;
  virtual Result<std::unique_ptr<OutputDuplication>> duplicate_output(std::uint32_t adapter_index,
                                                                      std::uint32_t output_index) = 0;
};

}  // namespace vt::platform
