/*
 * Reads and rewrites the idr_pic_id of H.264 IDR slices in an Annex B access unit.
 * for_each_nal_unit splits the stream at start codes and strips emulation prevention from SPS, PPS
 * and IDR slice units. It records the parameter-set fields that decide the slice header's layout,
 * then hands each unit, with its parsed IDR header, to a callback. idr_pic_ids collects the ids.
 * with_idr_pic_id copies the stream, re-encoding only the IDR headers whose id differs and
 * escaping them again. Streams with CAVLC, field pictures, scaling matrices, slice groups or POC
 * type 1 fail.
 */
#include "capture/idr_pic_id.h"

#include <algorithm>
#include <iterator>
#include <optional>
#include <span>

namespace vt::capture {

namespace {

// nal_unit_type values, taken from the low five bits of the header byte.
constexpr int kNalSps = 7;
constexpr int kNalPps = 8;
constexpr int kNalIdrSlice = 5;

// The NAL units of a byte stream: [start, end) of each payload, header byte included.
std::vector<std::pair<std::size_t, std::size_t>> nal_units(std::span<const std::uint8_t> stream) {
  std::vector<std::size_t> starts;
  // Adding 2 on a match, plus the loop's ++i, resumes the scan at the payload's first byte: a
  // start code at 10 gives a payload at 13 and a scan from 13.
  for (std::size_t i = 0; i + 2 < stream.size(); ++i) {
    if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1) {
      starts.push_back(i + 3);
      i += 2;
    }
  }
  std::vector<std::pair<std::size_t, std::size_t>> units;
  for (std::size_t k = 0; k < starts.size(); ++k) {
    // A unit runs up to the next 00 00 01; trailing zero bytes are trimmed off it.
    std::size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : stream.size();
    while (end > starts[k] && stream[end - 1] == 0) --end;  // the zero byte of a 4-byte start code
    units.emplace_back(starts[k], end);
  }
  return units;
}

// Drops each 0x03 that follows two zeros. Resetting the count after a dropped byte means 00 00 03
// 00 00 03 loses both 0x03 bytes.
std::vector<std::uint8_t> without_emulation_prevention(std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> rbsp;
  rbsp.reserve(payload.size());
  int zeros = 0;
  for (const std::uint8_t byte : payload) {
    if (zeros >= 2 && byte == 3) {
      zeros = 0;
      continue;
    }
    zeros = byte == 0 ? zeros + 1 : 0;
    rbsp.push_back(byte);
  }
  return rbsp;
}

// Inserts 0x03 before any byte 0..3 that follows two zeros, e.g. 00 00 01 becomes 00 00 03 01, so
// the payload cannot imitate a start code.
void append_with_emulation_prevention(std::span<const std::uint8_t> rbsp, std::vector<std::uint8_t>& out) {
  int zeros = 0;
  for (const std::uint8_t byte : rbsp) {
    if (zeros >= 2 && byte <= 3) {
      out.push_back(3);
      zeros = 0;
    }
    zeros = byte == 0 ? zeros + 1 : 0;
    out.push_back(byte);
  }
  // An RBSP ending in a cabac_zero_word gets a final 0x03.
  if (!rbsp.empty() && rbsp.back() == 0) out.push_back(3);
}

// Reads bits of an RBSP; reading past its end makes every later read fail.
class BitReader {
 public:
  explicit BitReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  // Reads most significant bit first. Once the position reaches the end, this and every later read
  // return nullopt.
  std::optional<std::uint32_t> bits(int count) {
    std::uint32_t value = 0;
    for (int i = 0; i < count; ++i, ++position_) {
      if (position_ / 8 >= bytes_.size()) return std::nullopt;
      value = value << 1 | ((bytes_[position_ / 8] >> (7 - position_ % 8)) & 1u);
    }
    return value;
  }
  // Exp-Golomb: count the leading zeros (at most 31), then read that many bits. For example, 00111
  // gives zeros 2, rest 3, value 4 - 1 + 3 = 6.
  std::optional<std::uint32_t> ue() {
    int zeros = 0;
    for (;;) {
      const auto bit = bits(1);
      if (!bit) return std::nullopt;
      if (*bit == 1) break;
      if (++zeros > 31) return std::nullopt;
    }
    const auto rest = bits(zeros);
    if (!rest) return std::nullopt;
    return static_cast<std::uint32_t>((std::uint64_t{1} << zeros) - 1 + *rest);
  }
  std::size_t position() const { return position_; }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t position_ = 0;
};

class BitWriter {
 public:
  void bits(std::uint32_t value, int count) {
    for (int i = count - 1; i >= 0; --i) bit((value >> i) & 1u);
  }
  // Writes value + 1 in binary after one zero fewer than its bit count. For example, 6 gives coded
  // 7 (111), length 2, output 00111, which BitReader::ue reads back as 6.
  void ue(std::uint32_t value) {
    const std::uint64_t coded = std::uint64_t{value} + 1;
    int length = 0;
    while ((coded >> (length + 1)) != 0) ++length;
    bits(0, length);
    for (int i = length; i >= 0; --i) bit(static_cast<std::uint32_t>((coded >> i) & 1u));
  }
  void bit(std::uint32_t value) {
    // A new zero byte starts at each byte boundary, and set bits fill it from the top.
    if (count_ % 8 == 0) bytes_.push_back(0);
    if (value) bytes_.back() |= static_cast<std::uint8_t>(0x80u >> (count_ % 8));
    ++count_;
  }
  bool aligned() const { return count_ % 8 == 0; }
  std::vector<std::uint8_t>& bytes() { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
  std::size_t count_ = 0;
};

// What a slice header's layout depends on.
struct ParameterSets {
  // Log2 sizes are stored with the +4 that the syntax adds. A poc_type of -1 means no SPS was
  // read, and read_idr_slice_header rejects that.
  int log2_max_frame_num = 0;
  int poc_type = -1;
  int log2_max_poc_lsb = 0;
  bool bottom_field_pic_order_present = false;
  bool redundant_pic_cnt_present = false;
  bool deblocking_filter_control_present = false;
  bool cabac = false;
};

Status read_sps(std::span<const std::uint8_t> rbsp, ParameterSets& sets) {
  // subspan(1) skips the NAL header byte. Then come profile_idc, 16 bits of constraint flags and
  // level, and the SPS id.
  BitReader r(rbsp.subspan(1));
  const auto profile = r.bits(8);
  if (!profile || !r.bits(16) || !r.ue()) return fail("short SPS");
  static constexpr std::uint32_t kHighProfiles[] = {100, 110, 122, 244, 44, 83, 86, 118, 128, 138, 139, 134, 135};
  // These profile_idc values carry chroma format, bit depths and the transform-bypass flag; a
  // chroma format of 3 adds one more flag.
  if (std::find(std::begin(kHighProfiles), std::end(kHighProfiles), *profile) != std::end(kHighProfiles)) {
    const auto chroma_format = r.ue();
    if (!chroma_format || (*chroma_format == 3 && !r.bits(1))) return fail("short SPS");
    if (!r.ue() || !r.ue() || !r.bits(1)) return fail("short SPS");
    const auto scaling = r.bits(1);
    if (!scaling || *scaling != 0) return fail("SPS with scaling matrices");
  }
  const auto frame_num = r.ue();
  const auto poc_type = r.ue();
  if (!frame_num || !poc_type) return fail("short SPS");
  // log2_max_frame_num_minus4 is limited to 0..12, so frame_num is a field of 4..16 bits.
  if (*frame_num > 12) return fail("SPS with log2_max_frame_num out of range");
  sets.log2_max_frame_num = static_cast<int>(*frame_num) + 4;
  sets.poc_type = static_cast<int>(*poc_type);
  if (sets.poc_type == 0) {
    const auto poc_lsb = r.ue();
    if (!poc_lsb) return fail("short SPS");
    if (*poc_lsb > 12) return fail("SPS with log2_max_pic_order_cnt_lsb out of range");
    sets.log2_max_poc_lsb = static_cast<int>(*poc_lsb) + 4;
  } else if (sets.poc_type != 2) {
    return fail("SPS with picture order count type 1");
  }
  // Skips the reference frame count, the gaps flag, and the width and height in macroblocks;
  // nothing after frame_mbs_only is read.
  if (!r.ue() || !r.bits(1) || !r.ue() || !r.ue()) return fail("short SPS");
  const auto frame_mbs_only = r.bits(1);
  if (!frame_mbs_only || *frame_mbs_only != 1) return fail("SPS with field pictures");
  return {};
}

Status read_pps(std::span<const std::uint8_t> rbsp, ParameterSets& sets) {
  BitReader r(rbsp.subspan(1));
  // Skips the PPS and SPS ids; next come the entropy coding (CABAC) flag and the bottom-field POC
  // flag.
  if (!r.ue() || !r.ue()) return fail("short PPS");
  const auto cabac = r.bits(1);
  const auto bottom_field = r.bits(1);
  const auto slice_groups = r.ue();
  if (!cabac || !bottom_field || !slice_groups || *slice_groups != 0) return fail("PPS with slice groups");
  // Skips the reference index counts, the weighted prediction fields, and the QP and chroma QP
  // offsets. The se(v) fields are read as ue(v), which has the same length.
  if (!r.ue() || !r.ue() || !r.bits(1) || !r.bits(2) || !r.ue() || !r.ue() || !r.ue()) return fail("short PPS");
  const auto deblocking = r.bits(1);
  const auto constrained_intra = r.bits(1);
  const auto redundant = r.bits(1);
  if (!deblocking || !constrained_intra || !redundant) return fail("short PPS");
  sets.cabac = *cabac == 1;
  sets.bottom_field_pic_order_present = *bottom_field == 1;
  sets.deblocking_filter_control_present = *deblocking == 1;
  sets.redundant_pic_cnt_present = *redundant == 1;
  return {};
}

// A field of the slice header as read: its value and width, so that it can be written again.
struct Field {
  // Bits fields keep their width; Ue fields are re-encoded from the value alone.
  enum Kind { Bits, Ue } kind;
  std::uint32_t value;
  int width = 0;
};

struct IdrSliceHeader {
  std::vector<Field> before_id;  // first_mb_in_slice .. frame_num
  std::uint32_t idr_pic_id = 0;
  std::vector<Field> after_id;   // up to the last header field
  // Counts the NAL header byte, so it indexes the full RBSP.
  std::size_t data_byte = 0;     // where the byte-aligned slice data starts in the RBSP
};

// The header of an IDR I slice (nal_ref_idc is never 0 for one).
Result<IdrSliceHeader> read_idr_slice_header(std::span<const std::uint8_t> rbsp, const ParameterSets& sets) {
  // CABAC is required because only then does the header end in alignment bits, which lets the
  // slice data be moved whole bytes at a time.
  if (sets.poc_type < 0 || !sets.cabac) return fail("IDR slice without usable parameter sets");
  BitReader r(rbsp.subspan(1));
  IdrSliceHeader header;
  const auto ue = [&](std::vector<Field>& into) {
    const auto value = r.ue();
    if (value) into.push_back({Field::Ue, *value});
    return value.has_value();
  };
  const auto bits = [&](std::vector<Field>& into, int width) {
    const auto value = r.bits(width);
    if (value) into.push_back({Field::Bits, *value, width});
    return value.has_value();
  };
  // first_mb_in_slice, slice_type and pic_parameter_set_id, then frame_num in log2_max_frame_num
  // bits.
  if (!ue(header.before_id) || !ue(header.before_id) || !ue(header.before_id) ||
      !bits(header.before_id, sets.log2_max_frame_num))
    return fail("short slice header");
  // slice_type 2 and 7 both mean I, since 7 % 5 == 2.
  const std::uint32_t slice_type = header.before_id[1].value % 5;
  if (slice_type != 2) return fail("IDR slice that is not an I slice");
  const auto id = r.ue();
  if (!id) return fail("short slice header");
  header.idr_pic_id = *id;
  auto& after = header.after_id;
  if (sets.poc_type == 0) {
    if (!bits(after, sets.log2_max_poc_lsb)) return fail("short slice header");
    if (sets.bottom_field_pic_order_present) {
      const auto delta = r.ue();  // se(v) has the same code as ue(v)
      if (!delta) return fail("short slice header");
      after.push_back({Field::Ue, *delta});
    }
  }
  if (sets.redundant_pic_cnt_present && !ue(after)) return fail("short slice header");
  // dec_ref_pic_marking of an IDR picture, then slice_qp_delta.
  if (!bits(after, 1) || !bits(after, 1) || !ue(after)) return fail("short slice header");
  if (sets.deblocking_filter_control_present) {
    if (!ue(after)) return fail("short slice header");
    // disable_deblocking_filter_idc 1 has no alpha and beta offsets; any other value is followed
    // by both.
    if (after.back().value != 1 && (!ue(after) || !ue(after))) return fail("short slice header");
  }
  // cabac_alignment_one_bit up to the byte boundary, then the slice data.
  while (r.position() % 8 != 0) {
    const auto one = r.bits(1);
    if (!one || *one != 1) return fail("slice header not followed by alignment bits");
  }
  // The reader started after the header byte; the 1 adds it back.
  header.data_byte = 1 + r.position() / 8;
  return header;
}

void write_fields(const std::vector<Field>& fields, BitWriter& w) {
  for (const Field& f : fields) {
    if (f.kind == Field::Ue) {
      w.ue(f.value);
    } else {
      w.bits(f.value, f.width);
    }
  }
}

// Walks the NAL units of an access unit; each IDR slice comes with its header, read with the
// parameter sets that came before it.
template <typename OnUnit>
Status for_each_nal_unit(std::span<const std::uint8_t> stream, OnUnit&& on_unit) {
  ParameterSets sets;
  for (const auto& [start, end] : nal_units(stream)) {
    // Trimming can leave a unit empty, and an empty unit has no header byte to read.
    if (end <= start) continue;
    const auto payload = stream.subspan(start, end - start);
    const int type = payload[0] & 0x1F;
    std::optional<IdrSliceHeader> header;
    std::vector<std::uint8_t> rbsp;
    // Other unit types get an empty RBSP and are passed on only as byte ranges.
    if (type == kNalSps || type == kNalPps || type == kNalIdrSlice) rbsp = without_emulation_prevention(payload);
    if (type == kNalSps) {
      if (auto read = read_sps(rbsp, sets); !read) return read;
    } else if (type == kNalPps) {
      if (auto read = read_pps(rbsp, sets); !read) return read;
    } else if (type == kNalIdrSlice) {
      auto read = read_idr_slice_header(rbsp, sets);
      if (!read) return fail(read.error());
      header = std::move(*read);
    }
    if (auto done = on_unit(start, end, rbsp, header ? &*header : nullptr); !done) return done;
  }
  return {};
}

}  // namespace

// Gives one id per IDR slice, in stream order; a unit with no IDR slice gives an empty list.
Result<std::vector<std::uint32_t>> idr_pic_ids(const std::vector<std::uint8_t>& access_unit) {
  std::vector<std::uint32_t> ids;
  auto walked = for_each_nal_unit(access_unit, [&](std::size_t, std::size_t, const std::vector<std::uint8_t>&,
                                                   const IdrSliceHeader* header) -> Status {
    if (header) ids.push_back(header->idr_pic_id);
    return {};
  });
  if (!walked) return fail(walked.error());
  return ids;
}

Result<std::vector<std::uint8_t>> with_idr_pic_id(const std::vector<std::uint8_t>& access_unit,
                                                  std::uint32_t idr_pic_id) {
  std::vector<std::uint8_t> out;
  // The slack covers a header that grows when the new id needs a longer code.
  out.reserve(access_unit.size() + 16);
  std::size_t copied = 0;  // bytes of access_unit already in out
  auto walked = for_each_nal_unit(access_unit, [&](std::size_t start, std::size_t end,
                                                   const std::vector<std::uint8_t>& rbsp,
                                                   const IdrSliceHeader* header) -> Status {
    // Units that are not rewritten are not copied here; the next gap copy or the final tail
    // carries them.
    if (!header || header->idr_pic_id == idr_pic_id) return {};
    // Copies everything since the last rewritten unit up to this payload, start code included.
    out.insert(out.end(), access_unit.begin() + static_cast<std::ptrdiff_t>(copied),
               access_unit.begin() + static_cast<std::ptrdiff_t>(start));
    BitWriter w;
    // The NAL header byte is written back unchanged.
    w.bits(rbsp[0], 8);
    write_fields(header->before_id, w);
    w.ue(idr_pic_id);
    write_fields(header->after_id, w);
    while (!w.aligned()) w.bit(1);
    std::vector<std::uint8_t> rewritten = std::move(w.bytes());
    rewritten.insert(rewritten.end(), rbsp.begin() + static_cast<std::ptrdiff_t>(header->data_byte), rbsp.end());
    append_with_emulation_prevention(rewritten, out);
    copied = end;
    return {};
  });
  if (!walked) return fail(walked.error());
  // Copies whatever follows the last rewritten unit; with nothing rewritten, this is the whole
  // access unit.
  out.insert(out.end(), access_unit.begin() + static_cast<std::ptrdiff_t>(copied), access_unit.end());
  return out;
}

}  // namespace vt::capture
