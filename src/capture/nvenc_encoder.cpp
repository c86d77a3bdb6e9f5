#include "capture/nvenc_encoder.h"

#include <sched.h>

#include <fmt/format.h>

#include <algorithm>
#include <thread>

#include "capture/frame_interval.h"

namespace vt::capture {

namespace {

// How many times a key frame larger than the buffer holds is coded again at most.
constexpr int kMostKeyFrameRecodings = 2;

// Slices beyond four per picture are reported to trouble browsers' decoders; with slice threads
// x264 makes one slice per thread.
constexpr int kMaxSlices = 4;
// The receiver's buffer as a share of a second of the bitrate: what a picture may take beyond the
// bitrate of its own time, so that a key frame of a detailed screen fits at a good quality, and
// what a burst may exceed the bitrate by, in any window.
constexpr std::uint32_t kBufferPerSecond = 4;

// The cores this process may run on (a CPU affinity mask or a container limit can leave fewer
// than the machine has).
int usable_cores() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
  return static_cast<int>(std::thread::hardware_concurrency());
}

int kbps(std::uint32_t bitrate_bps) { return static_cast<int>(bitrate_bps / 1000); }

// The rate fields of the configuration, kept as the record of what the budget works with.
void set_bitrate(x264_param_t& config, std::uint32_t bitrate_bps) {
  config.rc.i_bitrate = kbps(bitrate_bps);
  config.rc.i_vbv_max_bitrate = kbps(bitrate_bps);
  config.rc.i_vbv_buffer_size =
      static_cast<int>(std::max<std::uint64_t>(1, std::uint64_t{bitrate_bps} / kBufferPerSecond / 1000));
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
  // New content in a predicted picture (a typed character, a panel) is quantized as a key frame
  // quantizes it: x264's wider dead zone for inter blocks left it about 2 dB below a key frame of
  // it at the same quantizer, and the budget chooses the quantizer from the bytes either way.
  config.analyse.i_luma_deadzone[0] = config.analyse.i_luma_deadzone[1];
  set_bitrate(config, bitrate_bps);
  // A quantizer given with every picture, anywhere from 0 to 69: no buffer, no average, nothing in
  // x264 that counts time, and no row-level control whose result would depend on how the slice
  // threads were scheduled. x264 takes quantizers above 51 (where it drops coefficients instead
  // of coding coarser) only outside its constant-quantizer mode: the session runs in its
  // constant-quality mode, whose own choice is never asked for.
  config.rc.i_rc_method = X264_RC_CRF;
  config.rc.i_qp_min = 0;
  config.rc.i_qp_max = kCoarsestQp;
  if (x264_param_apply_profile(&config, "high") < 0)
    return fail(Error("x264_param_apply_profile(high) failed").context("NvEncInitializeEncoder に失敗"));
  return config;
}

// What x264 is opened with: the configuration without the buffer, which the budget keeps.
x264_param_t session_config(const x264_param_t& config) {
  x264_param_t session = config;
  session.rc.i_bitrate = 0;
  session.rc.i_vbv_max_bitrate = 0;
  session.rc.i_vbv_buffer_size = 0;
  return session;
}

double buffer_rate(const x264_param_t& config) { return config.rc.i_vbv_max_bitrate * 1000.0; }
double buffer_bits(const x264_param_t& config) { return config.rc.i_vbv_buffer_size * 1000.0; }

}  // namespace

Result<NvencEncoder> nvenc_open(const platform::Device&, const platform::Texture& nv12_texture,
                                std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                                std::uint32_t bitrate_bps) {
  if (bitrate_bps < 1000)
    return fail(Error(fmt::format("a bitrate of {} bit/s is below the least of 1 kbit/s", bitrate_bps))
                    .context("NvEncInitializeEncoder に失敗"));
  auto config = encoder_config(width, height, fps, bitrate_bps);
  if (!config) return fail(config.error());
  auto session = platform::X264Session::open(session_config(*config));
  if (!session) return fail(session.error().context("NvEncInitializeEncoder に失敗"));
  // The input picture is read straight from the texture, which must be the NV12 picture of this
  // size; a failed check closes the session again.
  if (nv12_texture.desc().format != platform::PixelFormat::NV12 || nv12_texture.width() != width ||
      nv12_texture.height() != height)
    return fail(Error::platform("The parameter is incorrect.", 0x80070057).context("NvEncRegisterResource に失敗"));
  return NvencEncoder{*config, std::move(*session), &nv12_texture, width, height, fps, 0,
                      PictureBudget(buffer_rate(*config), buffer_bits(*config), frame_interval(fps))};
}

Result<std::vector<std::uint8_t>> nvenc_encode(NvencEncoder& encoder, bool force_idr,
                                               std::chrono::steady_clock::time_point captured_at,
                                               bool repeats_last_picture,
                                               std::optional<std::chrono::steady_clock::time_point> host_ready_at) {
  const auto gop = static_cast<std::uint32_t>(encoder.encode_config.i_keyint_max);
  const bool key_frame = force_idr || encoder.pictures_since_idr + 1 >= gop;
  const PictureKind kind = key_frame              ? PictureKind::KeyFrame
                           : repeats_last_picture ? PictureKind::Repeat
                                                  : PictureKind::Change;
  encoder.budget.key_frame_due_in(gop - 1 - std::min(encoder.pictures_since_idr, gop - 1));
  const int qp =
      encoder.budget.plan({captured_at, host_ready_at}, kind, encoder.complexity.sample(*encoder.input));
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
  picture.i_type = key_frame ? X264_TYPE_IDR : X264_TYPE_AUTO;
  picture.i_qpplus1 = qp + 1;
  picture.i_pts = encoder.frame_index;

  auto unit = encoder.session.encode(picture);
  if (!unit) return fail(unit.error().context("NvEncEncodePicture に失敗"));
  // A key frame larger than the buffer holds is coded again, coarser: an IDR picture depends on
  // nothing before it, so a coding can be dropped. Not right after another IDR picture, whose
  // idr_pic_id the new one would repeat. Twice at most: the second is fitted to two real sizes.
  const bool after_an_idr = encoder.frame_index > 0 && encoder.pictures_since_idr == 0;
  for (int coding = 1; unit->idr && !after_an_idr && coding <= kMostKeyFrameRecodings; ++coding) {
    const auto coarser = encoder.budget.coarser_key_frame(captured_at, unit->bytes.size());
    if (!coarser) break;
    ++encoder.frame_index;  // x264 wants every picture it is given to come later than the last
    picture.i_qpplus1 = *coarser + 1;
    picture.i_pts = encoder.frame_index;
    unit = encoder.session.encode(picture);
    if (!unit) return fail(unit.error().context("NvEncEncodePicture に失敗"));
  }
  ++encoder.frame_index;
  // With zero-latency settings every picture comes straight out; one held back would break the
  // one-in-one-out contract of the pipeline.
  if (unit->bytes.empty())
    return fail(Error("the encoder returned no access unit for the picture").context("NvEncLockBitstream に失敗"));
  encoder.budget.spent(captured_at, unit->bytes.size());
  encoder.pictures_since_idr = unit->idr ? 0 : encoder.pictures_since_idr + 1;
  return std::vector<std::uint8_t>(unit->bytes.begin(), unit->bytes.end());
}

bool nvenc_still_picture_converged(const NvencEncoder& encoder) { return encoder.budget.converged(); }

std::chrono::steady_clock::time_point nvenc_next_picture_at(const NvencEncoder& encoder,
                                                            std::chrono::steady_clock::time_point now) {
  return encoder.budget.next_picture_at(now);
}

Status nvenc_reconfigure_bitrate(NvencEncoder& encoder, std::uint32_t bitrate_bps) {
  set_bitrate(encoder.encode_config, bitrate_bps);
  encoder.budget.resize(buffer_rate(encoder.encode_config), buffer_bits(encoder.encode_config));
  return {};
}

void nvenc_close(NvencEncoder& encoder) { encoder.session.close(); }

}  // namespace vt::capture
