/*
 * Assembles one capture pipeline. The factory makes the back-end, whose device and size build the
 * NV12 converter, and the encoder is opened on the converter's NV12 texture. Each stage needs the
 * one before it, so the order cannot change. The parts are moved into the returned pipeline only
 * once all three exist.
 */
#include "capture/capture_pipeline.h"

#include "log_line.h"

namespace vt::capture {

Result<CapturePipeline> start_capture_pipeline(const CaptureTarget& target, CaptureBackendKind kind,
                                               std::uint32_t fps, std::uint32_t bitrate_bps,
                                               const BackendFactory& make_backend) {
  auto capturer = make_backend(target, kind);
  if (!capturer) return fail(capturer.error());
  CaptureBackend& backend = **capturer;
  // The size is read once here and handed to both converter and encoder, so all three stages work
  // at the same size.
  const std::uint32_t width = backend.width();
  const std::uint32_t height = backend.height();
  log_line(stdout, "[capture] capturing at {}x{}", width, height);

  auto converter = Nv12Converter::create(backend.device(), width, height);
  if (!converter) return fail(converter.error());
  auto encoder = nvenc_open(backend.device(), converter->nv12_texture(), width, height, fps, bitrate_bps);
  if (!encoder) return fail(encoder.error());
  log_line(stdout, "[encode] NVENC (H.264, D3D11 zero-copy) initialized");
  return CapturePipeline{std::move(*capturer), std::move(*converter), std::move(*encoder)};
}

}  // namespace vt::capture
