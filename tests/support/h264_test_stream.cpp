/*
 * Wraps one x264 encoder set up for zero latency and the High profile, and draws each picture
 * itself. An NV12 frame with a sliding luma gradient, a moving bright bar and chroma that shifts
 * with the frame count is encoded into one Annex-B access unit per call.
 */
#include "h264_test_stream.h"

#include <cstring>
#include <stdexcept>

#include <x264.h>

namespace vt::test {

H264TestEncoder::H264TestEncoder(int width, int height, int fps, int bitrate_kbps)
    : width_(width), height_(height), luma_(static_cast<std::size_t>(width * height)),
      chroma_(static_cast<std::size_t>(width * height / 2)) {
  // NV12 chroma holds U and V interleaved at half width and half height, width*height/2 bytes in
  // all, as sized above.
  x264_param_t param;
  if (x264_param_default_preset(&param, "ultrafast", "zerolatency") < 0) throw std::runtime_error("x264 preset");
  param.i_width = width;
  param.i_height = height;
  param.i_csp = X264_CSP_NV12;
  param.i_fps_num = static_cast<std::uint32_t>(fps);
  param.i_fps_den = 1;
  // At most fps frames between key frames, so at least one IDR each second, and repeat_headers
  // puts SPS and PPS before each.
  param.i_keyint_max = fps;
  param.b_repeat_headers = 1;
  param.b_annexb = 1;
  param.i_threads = 1;
  param.rc.i_rc_method = X264_RC_ABR;
  param.rc.i_bitrate = bitrate_kbps;
  param.i_log_level = X264_LOG_NONE;
  if (x264_param_apply_profile(&param, "high") < 0) throw std::runtime_error("x264 profile");
  encoder_ = x264_encoder_open(&param);
  if (!encoder_) throw std::runtime_error("x264_encoder_open failed");
}

H264TestEncoder::~H264TestEncoder() {
  if (encoder_) x264_encoder_close(encoder_);
}

std::vector<std::uint8_t> H264TestEncoder::encode_next(bool key_frame) {
  // A diagonal gradient that slides by a few pixels per frame, with a moving bright bar.
  const int shift = static_cast<int>(frame_ * 4);
  for (int y = 0; y < height_; ++y) {
    for (int x = 0; x < width_; ++x) {
      // Luma runs from 16 to 143: at frame 3 (shift 12) pixel (0,0) is 28, and the pattern repeats
      // every 128 steps along the diagonal.
      luma_[static_cast<std::size_t>(y * width_ + x)] = static_cast<std::uint8_t>(16 + ((x + y + shift) & 0x7f));
    }
  }
  // The 16-column bar moves 8 pixels per frame and wraps at the width, but near the right edge it
  // is cut off rather than split.
  const int bar = static_cast<int>(frame_ * 8) % width_;
  for (int y = 0; y < height_; ++y) {
    for (int x = bar; x < bar + 16 && x < width_; ++x) luma_[static_cast<std::size_t>(y * width_ + x)] = 235;
  }
  for (std::size_t i = 0; i < chroma_.size(); i += 2) {
    chroma_[i] = static_cast<std::uint8_t>(128 + (frame_ % 32));
    chroma_[i + 1] = 128;
  }
  x264_picture_t in;
  x264_picture_init(&in);
  in.img.i_csp = X264_CSP_NV12;
  in.img.i_plane = 2;
  in.img.plane[0] = luma_.data();
  in.img.i_stride[0] = width_;
  in.img.plane[1] = chroma_.data();
  // The chroma stride is also the width: half as many U/V pairs per row, two bytes each.
  in.img.i_stride[1] = width_;
  in.i_pts = frame_++;
  in.i_type = key_frame ? X264_TYPE_IDR : X264_TYPE_AUTO;
  x264_picture_t out;
  x264_nal_t* nals = nullptr;
  int count = 0;
  const int size = x264_encoder_encode(encoder_, &nals, &count, &in, &out);
  if (size <= 0) throw std::runtime_error("x264 produced no access unit");
  // x264 lays out the NAL units of one call back to back, so `size` bytes from the first payload
  // cover all of them, start codes included.
  return {nals[0].p_payload, nals[0].p_payload + size};
}

}  // namespace vt::test
