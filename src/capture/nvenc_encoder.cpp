#include "capture/nvenc_encoder.h"

#include <sched.h>

#include <algorithm>
#include <thread>

namespace vt::capture {

namespace {

// Slices beyond four per picture are reported to trouble browsers' decoders; with slice threads
// x264 makes one slice per thread.
constexpr int kMaxSlices = 4;
// The VBV buffer as a share of a second of the bitrate. The buffer is what holds the average at
// the maximum: with one frame interval x264 starves moving content far below the target (about
// 13 of 20 Mbps at 1080p60); a quarter second is the smallest buffer that kept 5 s of moving
// content within 10% of 5, 10 and 20 Mbps once the rate control had settled (after 1 s).
constexpr std::uint32_t kVbvBufferPerSecond = 4;

// The cores this process may run on (a CPU affinity mask or a container limit can leave fewer
// than the machine has).
int usable_cores() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
  return static_cast<int>(std::thread::hardware_concurrency());
}

int kbps(std::uint32_t bitrate_bps) { return static_cast<int>(bitrate_bps / 1000); }

// How long the VBV buffer takes to fill from empty at the bitrate: after a pause this long the
// real buffer is full whatever was spent before it.
std::chrono::milliseconds vbv_fill_time(const x264_param_t& config) {
  return std::chrono::milliseconds(std::int64_t{config.rc.i_vbv_buffer_size} * 1000 /
                                   std::max(1, config.rc.i_vbv_max_bitrate));
}

// x264 counts time in pictures: at zero latency it cannot use picture times (its variable frame
// rate mode holds each picture back until the next one has come), so after a pause it still
// believes that one frame interval passed, and a still screen's repeated key frames get one
// frame's budget each and come out coarser every time. A fresh session's rate control starts
// with a full buffer and no debt, which is the real state after a pause of at least the buffer's
// length. Only an IDR picture starts one: it begins a new sequence anyway, with the same
// parameter sets. Should the new session fail to open, the old one goes on as before.
void renew_rate_control_after_a_pause(NvencEncoder& encoder, bool force_idr,
                                      std::chrono::steady_clock::time_point captured_at) {
  if (!force_idr || !encoder.last_picture_at) return;
  if (captured_at - *encoder.last_picture_at < vbv_fill_time(encoder.encode_config)) return;
  if (auto fresh = platform::X264Session::open(encoder.encode_config)) encoder.session = std::move(*fresh);
}

void set_bitrate(x264_param_t& config, std::uint32_t bitrate_bps) {
  config.rc.i_rc_method = X264_RC_ABR;
  config.rc.i_bitrate = kbps(bitrate_bps);
  config.rc.i_vbv_max_bitrate = kbps(bitrate_bps);
  config.rc.i_vbv_buffer_size =
      static_cast<int>(std::max<std::uint64_t>(1, std::uint64_t{bitrate_bps} / kVbvBufferPerSecond / 1000));
}

// The low-latency configuration: the fastest preset made High profile, tuned for zero latency
// (no lookahead, no B-frames, slice threads, so that each call returns its own picture).
Result<x264_param_t> encoder_config(std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                                    std::uint32_t bitrate_bps) {
  x264_param_t config;
  if (x264_param_default_preset(&config, "ultrafast", "zerolatency") < 0)
    return fail(Error("x264_param_default_preset failed").context("NvEncGetEncodePresetConfigEx に失敗"));
  config.i_width = static_cast<int>(width);
  config.i_height = static_cast<int>(height);
  config.i_csp = X264_CSP_NV12;
  config.i_fps_num = fps;
  config.i_fps_den = 1;
  config.i_timebase_num = 1;
  config.i_timebase_den = fps;
  config.i_threads = std::clamp(usable_cores(), 1, kMaxSlices);
  config.b_sliced_threads = 1;
  config.i_slice_count_max = kMaxSlices;
  config.i_bframe = 0;
  config.i_keyint_max = static_cast<int>(fps);
  // IDR pictures come exactly once per GOP and when forced, never from scene-cut detection.
  config.i_scenecut_threshold = 0;
  config.b_repeat_headers = 1;
  config.b_annexb = 1;
  config.b_aud = 0;
  // Ultrafast alone falls back to Constrained Baseline; CABAC and the 8x8 transform are what make
  // the stream High profile, while the rest of the preset stays as fast as it is.
  config.b_cabac = 1;
  config.analyse.b_transform_8x8 = 1;
  set_bitrate(config, bitrate_bps);
  if (x264_param_apply_profile(&config, "high") < 0)
    return fail(Error("x264_param_apply_profile(high) failed").context("NvEncInitializeEncoder に失敗"));
  return config;
}

}  // namespace

Result<NvencEncoder> nvenc_open(const platform::Device&, const platform::Texture& nv12_texture,
                                std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                                std::uint32_t bitrate_bps) {
  auto config = encoder_config(width, height, fps, bitrate_bps);
  if (!config) return fail(config.error());
  auto session = platform::X264Session::open(*config);
  if (!session) return fail(session.error().context("NvEncInitializeEncoder に失敗"));
  // The input picture is read straight from the texture, which must be the NV12 picture of this
  // size; a failed check closes the session again.
  if (nv12_texture.desc().format != platform::PixelFormat::NV12 || nv12_texture.width() != width ||
      nv12_texture.height() != height)
    return fail(Error::platform("The parameter is incorrect.", 0x80070057).context("NvEncRegisterResource に失敗"));
  return NvencEncoder{*config, std::move(*session), &nv12_texture, width, height, fps, 0, std::nullopt};
}

Result<std::vector<std::uint8_t>> nvenc_encode(NvencEncoder& encoder, bool force_idr,
                                               std::chrono::steady_clock::time_point captured_at) {
  renew_rate_control_after_a_pause(encoder, force_idr, captured_at);
  // x264 only reads the planes; the const_cast is the price of its C interface.
  auto* luma = const_cast<std::uint8_t*>(encoder.input->luma_plane().data());
  auto* chroma = const_cast<std::uint8_t*>(encoder.input->chroma_plane().data());
  x264_picture_t picture;
  x264_picture_init(&picture);
  picture.img.i_csp = X264_CSP_NV12;
  picture.img.i_plane = 2;
  picture.img.plane[0] = luma;
  picture.img.i_stride[0] = static_cast<int>(encoder.input->row_pitch());
  picture.img.plane[1] = chroma;
  picture.img.i_stride[1] = static_cast<int>(encoder.input->row_pitch());
  picture.i_type = force_idr ? X264_TYPE_IDR : X264_TYPE_AUTO;
  picture.i_pts = encoder.frame_index;

  auto unit = encoder.session.encode(picture);
  if (!unit) return fail(unit.error().context("NvEncEncodePicture に失敗"));
  ++encoder.frame_index;
  encoder.last_picture_at = captured_at;
  // With zero-latency settings every picture comes straight out; one held back would break the
  // one-in-one-out contract of the pipeline.
  if (unit->empty())
    return fail(Error("the encoder returned no access unit for the picture").context("NvEncLockBitstream に失敗"));
  return std::vector<std::uint8_t>(unit->begin(), unit->end());
}

Status nvenc_reconfigure_bitrate(NvencEncoder& encoder, std::uint32_t bitrate_bps) {
  set_bitrate(encoder.encode_config, bitrate_bps);
  auto done = encoder.session.reconfigure(encoder.encode_config);
  if (!done) return fail(done.error().context("NvEncReconfigureEncoder に失敗"));
  return {};
}

void nvenc_close(NvencEncoder& encoder) { encoder.session.close(); }

}  // namespace vt::capture
