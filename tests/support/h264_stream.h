// Looking into H.264 byte streams in tests: NAL units of an access unit, the SPS profile, and a
// real decoder (libavcodec) that checks the stream decodes.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace vt::test {

struct NalUnit {
  int type;                              // nal_unit_type: 1 slice, 5 IDR slice, 6 SEI, 7 SPS, 8 PPS
  std::span<const std::uint8_t> payload; // from the NAL header byte on
};

// Splits an Annex-B access unit at its start codes.
std::vector<NalUnit> split_nal_units(std::span<const std::uint8_t> access_unit);
std::vector<int> nal_types(std::span<const std::uint8_t> access_unit);
bool is_idr(std::span<const std::uint8_t> access_unit);
// profile_idc of the access unit's SPS, or -1 when it has none.
int sps_profile_idc(std::span<const std::uint8_t> access_unit);

struct DecodedPicture {
  int width = 0;
  int height = 0;
  bool key_frame = false;
  // The mean quantizer of the picture's macroblocks, as coded (x264 codes any quantizer above 51
  // as 51); -1 when the decoder did not report it.
  double qp = -1;
  std::vector<std::uint8_t> luma;  // width x height
};

class H264Decoder {
 public:
  H264Decoder();
  ~H264Decoder();
  H264Decoder(const H264Decoder&) = delete;
  H264Decoder& operator=(const H264Decoder&) = delete;

  // Decodes one access unit; fails (with libavcodec's reason) on a stream error or when the
  // decoder gives no picture for it (it must not hold pictures back: no B-frames, no delay).
  bool decode(std::span<const std::uint8_t> access_unit, DecodedPicture& picture, std::string& error);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace vt::test
