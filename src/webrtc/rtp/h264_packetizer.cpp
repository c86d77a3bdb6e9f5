/*
 * Splits an Annex-B stream into views of its NAL units by scanning for three-byte start codes;
 * nothing is copied.
 */
#include "webrtc/rtp/h264_packetizer.h"

#include <cstring>

namespace vt::webrtc {
namespace {

// Position of the next "00 00 01" at or after `from`, or data.size().
std::size_t find_start_code(std::span<const std::uint8_t> data, std::size_t from) {
  const std::uint8_t* base = data.data();
  std::size_t i = from;
  while (i + 3 <= data.size()) {
    // Looks for the start code's final 1 byte, which lies at least two bytes past i, so the two
    // zeros before it can be checked in place.
    const void* hit = std::memchr(base + i + 2, 1, data.size() - i - 2);
    if (!hit) return data.size();
    std::size_t one = static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - base);
    if (base[one - 1] == 0 && base[one - 2] == 0) return one - 2;
    // The next search then begins at one + 1, just past this 1 byte.
    i = one - 1;
  }
  return data.size();
}

}  // namespace

std::vector<std::span<const std::uint8_t>> split_annex_b(std::span<const std::uint8_t> stream) {
  std::vector<std::span<const std::uint8_t>> nals;
  std::size_t code = find_start_code(stream, 0);
  while (code < stream.size()) {
    const std::size_t begin = code + 3;
    const std::size_t next = find_start_code(stream, begin);
    std::size_t end = next;
    while (end > begin && stream[end - 1] == 0) --end;  // trailing zeros / 4-byte start code
    // Empty units, such as back-to-back start codes, are skipped.
    if (end > begin) nals.push_back(stream.subspan(begin, end - begin));
    code = next;
  }
  return nals;
}

}  // namespace vt::webrtc
