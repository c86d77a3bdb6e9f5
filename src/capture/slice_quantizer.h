// The quantizer that the encoder chose for a picture, read back from its access unit: the
// sequence and picture parameter sets that come with every IDR picture are remembered, and each
// picture's first slice header gives its slice_qp (H.264 7.3.2.1, 7.3.2.2, 7.3.3). Only what our
// own encoder writes has to be read (no scaling matrices, slice groups or weighted prediction);
// anything else gives no answer rather than a guess.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace vt::capture {

class SliceQuantizer {
 public:
  // The slice_qp of the access unit's first slice, or nothing when it cannot be read (no
  // parameter sets seen yet, a stream feature we do not write).
  std::optional<int> read(std::span<const std::uint8_t> access_unit);

 private:
  struct SequenceParameters {
    int log2_max_frame_num = 0;
    int pic_order_cnt_type = 0;
    int log2_max_pic_order_cnt_lsb = 0;
    bool delta_pic_order_always_zero = false;
    bool frame_mbs_only = true;
  };
  struct PictureParameters {
    bool cabac = false;
    bool bottom_field_pic_order_in_frame_present = false;
    bool weighted_pred = false;
    int weighted_bipred_idc = 0;
    int pic_init_qp = 26;
    bool redundant_pic_cnt_present = false;
  };

  bool read_sequence_parameters(std::span<const std::uint8_t> rbsp);
  bool read_picture_parameters(std::span<const std::uint8_t> rbsp);
  std::optional<int> read_slice_qp(std::span<const std::uint8_t> rbsp, int nal_type, int nal_ref_idc) const;

  std::optional<SequenceParameters> sps_;
  std::optional<PictureParameters> pps_;
};

}  // namespace vt::capture
