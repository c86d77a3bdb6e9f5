// Setting the idr_pic_id of an IDR access unit in byte-stream form. H.264 (7.4.3) wants two
// consecutive IDR pictures to differ in it; x264 starts every session at 0, so the first IDR
// picture of a renewed session may need the other value. Each IDR slice's header is rewritten
// with the new value (its length may change, so the header is re-aligned in front of the
// unchanged CABAC slice data), as read with the sequence and picture parameter sets that come
// in the same access unit. Handles what the encoder writes: frame pictures, picture order
// count types 0 and 2, CABAC.
#pragma once

#include <cstdint>
#include <vector>

#include "error.h"

namespace vt::capture {

// The idr_pic_id of each IDR slice of `access_unit`, in order (none for other pictures); an
// error when the headers are not of the handled kind.
Result<std::vector<std::uint32_t>> idr_pic_ids(const std::vector<std::uint8_t>& access_unit);

// `access_unit` with every IDR slice carrying `idr_pic_id`; other NAL units stay as they are.
Result<std::vector<std::uint8_t>> with_idr_pic_id(const std::vector<std::uint8_t>& access_unit,
                                                  std::uint32_t idr_pic_id);

}  // namespace vt::capture
