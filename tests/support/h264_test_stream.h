// Moving test pictures encoded with libx264 as Annex-B access units (High profile, no B-frames,
// SPS/PPS with every key frame), for tests that need a real H.264 stream.
#pragma once

#include <cstdint>
#include <vector>

struct x264_t;

namespace vt::test {

class H264TestEncoder {
 public:
  // Throws std::runtime_error when x264 refuses the settings.
  H264TestEncoder(int width, int height, int fps, int bitrate_kbps = 2000);
  ~H264TestEncoder();
  H264TestEncoder(const H264TestEncoder&) = delete;
  H264TestEncoder& operator=(const H264TestEncoder&) = delete;

  // The next picture's access unit (never empty: zero latency, no look-ahead).
  std::vector<std::uint8_t> encode_next(bool key_frame = false);

 private:
  x264_t* encoder_ = nullptr;
  int width_;
  int height_;
  std::int64_t frame_ = 0;
  std::vector<std::uint8_t> luma_, chroma_;
};

}  // namespace vt::test
