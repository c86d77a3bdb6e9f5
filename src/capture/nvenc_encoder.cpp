#include "capture/nvenc_encoder.h"

#include <sched.h>

#include <algorithm>
#include <thread>

#include "capture/idr_pic_id.h"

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

// How a picture is budgeted, by what x264's count of pictures misses of the real time before it.
enum class Budget {
  // At the frame rate, and for the first picture: x264's count is right then.
  AsX264Counts,
  // A renewed session's IDR picture, budgeted by the real buffer.
  RenewedKeyFrame,
  // The current session with its buffer cut down for this picture.
  SmallChange,
  // The same, at the coarsest quantizer: nothing is coded but what x264 cannot skip.
  Repeat,
};

// x264 counts time in pictures: at zero latency it cannot use picture times (its variable frame
// rate mode holds each picture back until the next one has come), so after a pause it still
// believes that one frame interval passed. Its buffer then holds less than the real one and its
// average still carries the debt of the large pictures before the pause, so each picture after
// a pause gets less than the last: a slide shown every few seconds goes blurred from the third
// on, and a key frame asked for soon after the last one comes out coarse. x264 offers no way to
// give it the time back (a reconfiguration acts on the refill after the picture, a picture's own
// quantizer is pulled back by the row-level VBV), but a fresh session starts with no debt and
// with the buffer it is told, and the real buffer is known here. An IDR picture begins a new
// sequence anyway, so a key frame after a pause, and a new screen after a pause of at least the
// buffer's length, take a renewed session.
//
// The other way round, x264 plans a small change on a still screen as if the whole screen were
// still to be coded: its buffer is full after a pause, its analysis sees no change, and the row
// control lets the picture overshoot by up to an eighth of the buffer, which goes on refining
// the unchanged screen (a tenth of a key frame per blinking caret). Cut down for the picture to
// what the change needs, the buffer bounds that refinement while what changed is coded as x264
// plans it. A large change after a shorter pause (a scene moving at a few pictures a
// second) is left to x264.
Budget budget_of(const NvencEncoder& encoder, bool key_frame, bool repeat, double changed_share,
                 std::chrono::steady_clock::time_point captured_at) {
  if (!encoder.last_picture_at) return Budget::AsX264Counts;
  const auto gap = captured_at - *encoder.last_picture_at;
  if (key_frame) return gap >= kPause ? Budget::RenewedKeyFrame : Budget::AsX264Counts;
  if (repeat) return Budget::Repeat;
  if (gap < kPause) return Budget::AsX264Counts;
  if (changed_share < kLargeChange) return Budget::SmallChange;
  if (gap >= vbv_fill_time(encoder.encode_config)) return Budget::RenewedKeyFrame;
  return Budget::AsX264Counts;
}

// The new session continues the stream with its buffer holding what the real one holds now.
// Should it fail to open, the old session goes on as before.
bool renew_session(NvencEncoder& encoder, std::chrono::steady_clock::time_point captured_at) {
  x264_param_t config = encoder.encode_config;
  config.rc.f_vbv_buffer_init = static_cast<float>(encoder.real_buffer.share_full_at(captured_at));
  auto fresh = platform::X264Session::open(config);
  if (!fresh) return false;
  encoder.session = std::move(*fresh);
  return true;
}

// The configuration for one small change: the buffer cut down to twice the changed share of it
// (a key frame takes about half the buffer, so what changed fits four times over at the key
// frame's quality), at least to 1/kSmallChangeBufferDivisor; and the bitrate with it, since x264
// wants at least a frame interval's worth in the buffer (two are left, so that x264 does not plan
// to fill the whole buffer with the one picture).
x264_param_t small_change_config(const x264_param_t& config, std::uint32_t fps, double changed_share) {
  x264_param_t cut = config;
  const double share = std::max(2 * changed_share, 1.0 / kSmallChangeBufferDivisor);
  cut.rc.i_vbv_buffer_size = std::max(1, static_cast<int>(config.rc.i_vbv_buffer_size * share));
  const int bitrate = std::max(1, cut.rc.i_vbv_buffer_size * static_cast<int>(fps) / 2);
  cut.rc.i_bitrate = std::min(config.rc.i_bitrate, bitrate);
  cut.rc.i_vbv_max_bitrate = cut.rc.i_bitrate;
  return cut;
}

double vbv_bits(const x264_param_t& config) { return config.rc.i_vbv_buffer_size * 1000.0; }
double vbv_bitrate(const x264_param_t& config) { return config.rc.i_vbv_max_bitrate * 1000.0; }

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
  NvencEncoder encoder{*config, std::move(*session), &nv12_texture, width, height, fps, 0, std::nullopt};
  encoder.real_buffer = RealTimeBuffer(vbv_bits(*config), vbv_bitrate(*config), config->rc.f_vbv_buffer_init);
  return encoder;
}

Result<std::vector<std::uint8_t>> nvenc_encode(NvencEncoder& encoder, bool force_idr,
                                               std::chrono::steady_clock::time_point captured_at,
                                               bool repeats_last_picture) {
  const bool key_frame =
      force_idr || encoder.pictures_since_idr + 1 >= static_cast<std::uint32_t>(encoder.encode_config.i_keyint_max);
  const double changed_share = encoder.change.changed_share(*encoder.input);
  Budget budget = budget_of(encoder, key_frame, repeats_last_picture, changed_share, captured_at);
  if (budget == Budget::RenewedKeyFrame && !renew_session(encoder, captured_at)) budget = Budget::AsX264Counts;
  const bool cut_buffer = budget == Budget::SmallChange || budget == Budget::Repeat;
  if (cut_buffer) {
    const double share = budget == Budget::Repeat ? 0 : changed_share;
    if (auto cut = encoder.session.reconfigure(small_change_config(encoder.encode_config, encoder.fps, share)); !cut)
      return fail(cut.error().context("NvEncReconfigureEncoder に失敗"));
  }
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
  picture.i_type = force_idr || budget == Budget::RenewedKeyFrame ? X264_TYPE_IDR : X264_TYPE_AUTO;
  if (budget == Budget::Repeat) picture.i_qpplus1 = kCoarsestQp + 1;
  picture.i_pts = encoder.frame_index;

  const std::uint32_t x264_idr_pic_id = encoder.session.next_idr_pic_id();
  auto unit = encoder.session.encode(picture);
  // The cut buffer is for this picture only (x264 applies a reconfiguration with the next one).
  if (cut_buffer) {
    if (auto restored = encoder.session.reconfigure(encoder.encode_config); !restored)
      return fail(restored.error().context("NvEncReconfigureEncoder に失敗"));
  }
  if (!unit) return fail(unit.error().context("NvEncEncodePicture に失敗"));
  ++encoder.frame_index;
  encoder.last_picture_at = captured_at;
  // With zero-latency settings every picture comes straight out; one held back would break the
  // one-in-one-out contract of the pipeline.
  if (unit->bytes.empty())
    return fail(Error("the encoder returned no access unit for the picture").context("NvEncLockBitstream に失敗"));
  std::vector<std::uint8_t> bytes(unit->bytes.begin(), unit->bytes.end());
  if (unit->idr) {
    // A renewed session starts again at 0, where the stream may need 1. Should the headers be
    // of a kind the rewriting does not handle, the picture goes as x264 wrote it (a decoder
    // copes with a repeated id far better than with a lost picture).
    if (x264_idr_pic_id != encoder.next_idr_pic_id) {
      if (auto renumbered = with_idr_pic_id(bytes, encoder.next_idr_pic_id)) {
        bytes = std::move(*renumbered);
      } else {
        encoder.next_idr_pic_id = x264_idr_pic_id;
      }
    }
    encoder.next_idr_pic_id ^= 1;
  }
  encoder.real_buffer.spend(captured_at, bytes.size());
  encoder.pictures_since_idr = unit->idr ? 0 : encoder.pictures_since_idr + 1;
  return bytes;
}

Status nvenc_reconfigure_bitrate(NvencEncoder& encoder, std::uint32_t bitrate_bps) {
  set_bitrate(encoder.encode_config, bitrate_bps);
  encoder.real_buffer.resize(vbv_bits(encoder.encode_config), vbv_bitrate(encoder.encode_config));
  auto done = encoder.session.reconfigure(encoder.encode_config);
  if (!done) return fail(done.error().context("NvEncReconfigureEncoder に失敗"));
  return {};
}

void nvenc_close(NvencEncoder& encoder) { encoder.session.close(); }

}  // namespace vt::capture
