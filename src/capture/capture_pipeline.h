// What the capture loop runs on: a capture back-end, the NV12 converter on the back-end's device
// and the encoder reading the converter's NV12 texture, built together for one target.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "capture/capture_backend.h"
#include "capture/nv12_converter.h"
#include "capture/nvenc_encoder.h"
#include "error.h"
#include "host_config.h"
#include "run_control.h"

namespace vt::capture {

// Fields in this order on purpose: replacing a pipeline by assignment releases the old back-end,
// then its converter, then its encoder session; destroying one releases them the other way round
// (the encoder first, the back-end last).
struct CapturePipeline {
  std::unique_ptr<CaptureBackend> capturer;
  Nv12Converter converter;
  NvencEncoder encoder;
};

// Builds the capture back-end for a target; select_capture_backend in the program, scripted
// back-ends in tests.
using BackendFactory =
    std::function<Result<std::unique_ptr<CaptureBackend>>(const CaptureTarget&, CaptureBackendKind)>;

// Builds back-end, converter and encoder in that order, printing the capture size and the
// encoder's start; the first failure is returned and leaves nothing behind.
Result<CapturePipeline> start_capture_pipeline(const CaptureTarget& target, CaptureBackendKind kind,
                                               std::uint32_t fps, std::uint32_t bitrate_bps,
                                               const BackendFactory& make_backend);

}  // namespace vt::capture
