/*
 * Reads the slice QP back out of an Annex B access unit. nal_units splits the unit at start codes
 * up to its first slice and strips emulation prevention bytes. BitReader walks each resulting
 * RBSP. read keeps the last good SPS and PPS fields in the object, so a later slice header can be
 * skipped field by field up to slice_qp_delta. A parameter set that fails to parse clears the
 * stored one, and slices after it give nothing until a good set arrives. Every parse problem
 * yields nullopt rather than an error.
 */
#include "capture/slice_quantizer.h"

#include <vector>

namespace vt::capture {

namespace {

constexpr int kSliceNonIdr = 1;
constexpr int kSliceIdr = 5;
constexpr int kSequenceParameterSet = 7;
constexpr int kPictureParameterSet = 8;
// Parameter sets and slice headers fit well within this; the slice data after it is not read.
constexpr std::size_t kHeaderBytes = 256;

// Reads bits and Exp-Golomb codes of an RBSP; a read past the end sets `failed` and gives 0.
class BitReader {
 public:
  explicit BitReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  // Reads bits most significant first; bits(3) over 0b101xxxxx gives 5. Running out mid-value sets
  // failed and returns 0.
  std::uint32_t bits(int count) {
    std::uint32_t value = 0;
    for (int i = 0; i < count; ++i) {
      if (position_ >= bytes_.size() * 8) {
        failed = true;
        return 0;
      }
      value = value << 1 | ((bytes_[position_ / 8] >> (7 - position_ % 8)) & 1u);
      ++position_;
    }
    return value;
  }
  bool flag() { return bits(1) != 0; }
  // An Exp-Golomb code is n zeros, a 1, then n bits, valued 2^n − 1 plus those bits. For example,
  // 00110 has two zeros and suffix 10, giving 3 + 2 = 5. More than 31 zeros is refused, because 1u
  // << 32 would overflow.
  std::uint32_t ue() {
    int zeros = 0;
    while (!failed && bits(1) == 0) {
      if (++zeros > 31) failed = true;
    }
    if (failed) return 0;
    return ((1u << zeros) - 1) + bits(zeros);
  }
  // Codes 1, 2, 3, 4 map to 1, −1, 2, −2. Code 0, which a failed read also gives, maps to 0.
  std::int32_t se() {
    const std::uint32_t code = ue();
    return code % 2 ? static_cast<std::int32_t>((code + 1) / 2) : -static_cast<std::int32_t>(code / 2);
  }

  bool failed = false;

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t position_ = 0;
};

// The NAL units of an Annex B access unit up to its first slice, each as its header byte and the
// start of its RBSP (emulation prevention bytes removed).
struct Nal {
  std::uint8_t header;
  std::vector<std::uint8_t> rbsp;
};
std::vector<Nal> nal_units(std::span<const std::uint8_t> unit) {
  std::vector<std::size_t> starts;  // just after each start code, up to the first slice's
  // Searches byte by byte for 00 00 01. After a match, i += 2 plus the loop's increment resumes
  // just past it. The scan stops at the first slice, so slice data is never copied.
  for (std::size_t i = 0; i + 3 < unit.size(); ++i) {
    if (unit[i] == 0 && unit[i + 1] == 0 && unit[i + 2] == 1) {
      starts.push_back(i + 3);
      const int type = unit[i + 3] & 0x1f;
      if (type == kSliceNonIdr || type == kSliceIdr) break;  // the slice data is not needed
      i += 2;
    }
  }
  std::vector<Nal> nals;
  for (std::size_t k = 0; k < starts.size(); ++k) {
    const std::size_t begin = starts[k];
    // Each NAL ends at the next start code's first byte, three bytes before the next recorded
    // start.
    std::size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : unit.size();
    while (end > begin && unit[end - 1] == 0) --end;  // a four-byte start code's first zero
    // A NAL that is only its header byte still gets an entry, with an empty rbsp.
    if (begin >= end) continue;
    Nal nal{unit[begin], {}};
    int zeros = 0;
    for (std::size_t i = begin + 1; i < end && nal.rbsp.size() < kHeaderBytes; ++i) {
      // After two zero bytes, a 0x03 is an inserted escape: it is dropped and the zero count is
      // reset, so 00 00 03 01 becomes 00 00 01.
      if (zeros >= 2 && unit[i] == 3) {
        zeros = 0;  // emulation prevention byte
        continue;
      }
      zeros = unit[i] == 0 ? zeros + 1 : 0;
      nal.rbsp.push_back(unit[i]);
    }
    nals.push_back(std::move(nal));
  }
  return nals;
}

// In these profiles the SPS carries chroma format, bit depths and the scaling flag before
// log2_max_frame_num_minus4.
bool high_profile(std::uint32_t profile_idc) {
  for (std::uint32_t p : {100u, 110u, 122u, 244u, 44u, 83u, 86u, 118u, 128u, 138u, 139u, 134u, 135u})
    if (profile_idc == p) return true;
  return false;
}

}  // namespace

std::optional<int> SliceQuantizer::read(std::span<const std::uint8_t> access_unit) {
  for (const Nal& nal : nal_units(access_unit)) {
    const int type = nal.header & 0x1f;
    // A failed parse drops the stored set rather than keeping a stale one.
    if (type == kSequenceParameterSet && !read_sequence_parameters(nal.rbsp)) sps_.reset();
    if (type == kPictureParameterSet && !read_picture_parameters(nal.rbsp)) pps_.reset();
    // nal_ref_idc is bits 5–6 of the header. Parameter sets placed before the slice in the same
    // unit are taken first.
    if (type == kSliceNonIdr || type == kSliceIdr) return read_slice_qp(nal.rbsp, type, nal.header >> 5 & 3);
  }
  return std::nullopt;
}

bool SliceQuantizer::read_sequence_parameters(std::span<const std::uint8_t> rbsp) {
  BitReader r(rbsp);
  SequenceParameters sps;
  const std::uint32_t profile_idc = r.bits(8);
  r.bits(16);  // constraint flags, level_idc
  r.ue();      // seq_parameter_set_id
  if (high_profile(profile_idc)) {
    if (r.ue() == 3) r.flag();  // chroma_format_idc, separate_colour_plane_flag
    r.ue();                     // bit_depth_luma_minus8
    r.ue();                     // bit_depth_chroma_minus8
    r.flag();                   // qpprime_y_zero_transform_bypass_flag
    // Scaling lists would have to be parsed to go on, so such an SPS is refused.
    if (r.flag()) return false;  // seq_scaling_matrix_present_flag
  }
  // Both lengths are coded minus 4, so a ue of 0 gives 4 bits.
  sps.log2_max_frame_num = static_cast<int>(r.ue()) + 4;
  sps.pic_order_cnt_type = static_cast<int>(r.ue());
  if (sps.pic_order_cnt_type == 0) {
    sps.log2_max_pic_order_cnt_lsb = static_cast<int>(r.ue()) + 4;
  } else if (sps.pic_order_cnt_type == 1) {
    sps.delta_pic_order_always_zero = r.flag();
    r.se();
    r.se();
    // Skips the offset_for_ref_frame entries. The failed check stops a huge count from looping
    // once the data runs out.
    for (std::uint32_t n = r.ue(); n > 0 && !r.failed; --n) r.se();
  }
  r.ue();    // max_num_ref_frames
  r.flag();  // gaps_in_frame_num_value_allowed_flag
  r.ue();    // pic_width_in_mbs_minus1
  r.ue();    // pic_height_in_map_units_minus1
  sps.frame_mbs_only = r.flag();
  // Lengths above 16 exceed H.264's limit for these fields, so such an SPS is refused.
  if (r.failed || sps.log2_max_frame_num > 16 || sps.log2_max_pic_order_cnt_lsb > 16) return false;
  sps_ = sps;
  return true;
}

bool SliceQuantizer::read_picture_parameters(std::span<const std::uint8_t> rbsp) {
  BitReader r(rbsp);
  PictureParameters pps;
  r.ue();  // pic_parameter_set_id
  r.ue();  // seq_parameter_set_id
  pps.cabac = r.flag();
  pps.bottom_field_pic_order_in_frame_present = r.flag();
  // Slice groups add syntax that is not followed here, so a PPS with them is refused.
  if (r.ue() != 0) return false;  // num_slice_groups_minus1
  r.ue();                         // num_ref_idx_l0_default_active_minus1
  r.ue();                         // num_ref_idx_l1_default_active_minus1
  pps.weighted_pred = r.flag();
  pps.weighted_bipred_idc = static_cast<int>(r.bits(2));
  // pic_init_qp_minus26 is signed; an se of −4 gives 22, the base that the slice's delta is added
  // to.
  pps.pic_init_qp = 26 + r.se();
  r.se();    // pic_init_qs_minus26
  r.se();    // chroma_qp_index_offset
  r.flag();  // deblocking_filter_control_present_flag
  r.flag();  // constrained_intra_pred_flag
  pps.redundant_pic_cnt_present = r.flag();
  if (r.failed) return false;
  pps_ = pps;
  return true;
}

std::optional<int> SliceQuantizer::read_slice_qp(std::span<const std::uint8_t> rbsp, int nal_type,
                                                 int nal_ref_idc) const {
  // The last good sets are used whichever IDs the slice names.
  if (!sps_ || !pps_) return std::nullopt;
  BitReader r(rbsp);
  r.ue();  // first_mb_in_slice
  // Types 5–9 repeat 0–4, so % 5 folds them: 0 is P, 1 is B, 2 is I, 3 is SP and 4 is SI.
  const std::uint32_t slice_type = r.ue() % 5;
  const bool p_slice = slice_type == 0 || slice_type == 3;
  const bool b_slice = slice_type == 1;
  const bool i_slice = slice_type == 2 || slice_type == 4;
  r.ue();  // pic_parameter_set_id
  // frame_num is log2_max_frame_num bits wide, as the SPS set it.
  r.bits(sps_->log2_max_frame_num);
  bool field_pic = false;
  if (!sps_->frame_mbs_only && (field_pic = r.flag())) r.flag();  // bottom_field_flag
  if (nal_type == kSliceIdr) r.ue();                               // idr_pic_id
  if (sps_->pic_order_cnt_type == 0) {
    r.bits(sps_->log2_max_pic_order_cnt_lsb);
    if (pps_->bottom_field_pic_order_in_frame_present && !field_pic) r.se();
  } else if (sps_->pic_order_cnt_type == 1 && !sps_->delta_pic_order_always_zero) {
    r.se();
    if (pps_->bottom_field_pic_order_in_frame_present && !field_pic) r.se();
  }
  if (pps_->redundant_pic_cnt_present) r.ue();
  if (b_slice) r.flag();  // direct_spatial_mv_pred_flag
  if (!i_slice && r.flag()) {  // num_ref_idx_active_override_flag
    r.ue();
    if (b_slice) r.ue();
  }
  for (int list = 0; list < (b_slice ? 2 : !i_slice ? 1 : 0); ++list) {
    if (!r.flag()) continue;  // ref_pic_list_modification_flag
    // Each modification command carries one ue value, and the list ends with idc 3.
    for (std::uint32_t idc = r.ue(); idc != 3 && !r.failed; idc = r.ue()) r.ue();
  }
  // Prediction weight tables would come next. They are not parsed, so no QP is read.
  if ((pps_->weighted_pred && p_slice) || (pps_->weighted_bipred_idc == 1 && b_slice)) return std::nullopt;
  // dec_ref_pic_marking is present only for reference pictures, where nal_ref_idc is nonzero.
  if (nal_ref_idc != 0) {
    if (nal_type == kSliceIdr) {
      r.bits(2);  // no_output_of_prior_pics_flag, long_term_reference_flag
    } else if (r.flag()) {  // adaptive_ref_pic_marking_mode_flag
      // Memory management operations run until op 0. Ops 1 and 3 carry a picture-number
      // difference; ops 2, 3, 4 and 6 carry a long-term index or count.
      for (std::uint32_t op = r.ue(); op != 0 && !r.failed; op = r.ue()) {
        if (op == 1 || op == 3) r.ue();
        if (op == 2 || op == 3 || op == 4 || op == 6) r.ue();
      }
    }
  }
  if (pps_->cabac && !i_slice) r.ue();  // cabac_init_idc
  // slice_qp_delta is added to the PPS base; base 26 and delta +4 give 28.
  const int qp = pps_->pic_init_qp + r.se();
  // A header cut short by the 256-byte copy, or a QP such as 22 − 30 = −8, gives nothing.
  if (r.failed || qp < 0 || qp > 51) return std::nullopt;
  return qp;
}

}  // namespace vt::capture
