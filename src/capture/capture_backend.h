// The interface every capture back-end implements, and the outcome of one acquisition.
#pragma once

#include <cstdint>
#include <memory>
#include <variant>

#include "error.h"
#include "platform/cpu_device.h"

namespace vt::capture {

// A new image was copied into the back-end's copy texture; always the same texture object,
// overwritten by the next acquisition.
struct NewFrame {
  std::shared_ptr<platform::Texture> texture;
};
struct NoNewFrame {};
struct DuplicationRecreated {};
struct DxgiGaveUp {};
// The captured monitor's mode changed its size: this back-end cannot capture it any more, and says
// so on every later acquisition. The capture loop builds a new pipeline for the same target.
struct CaptureSizeChanged {};
using AcquireOutcome = std::variant<NewFrame, NoNewFrame, DuplicationRecreated, DxgiGaveUp, CaptureSizeChanged>;

class CaptureBackend {
 public:
  virtual ~CaptureBackend() = default;
  virtual Result<AcquireOutcome> acquire_frame(std::uint32_t timeout_ms) = 0;
  // Does nothing and succeeds: each back-end is done with the frame when acquire_frame returns.
  virtual Status release_frame() { return {}; }
  virtual platform::Device& device() = 0;
  virtual platform::DeviceContext& context() = 0;
  virtual std::uint32_t width() const = 0;
  virtual std::uint32_t height() const = 0;
};

}  // namespace vt::capture
