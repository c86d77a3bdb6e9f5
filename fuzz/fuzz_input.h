// Small helpers shared by the fuzz targets: a cursor that hands out the fuzzer's bytes piece by
// piece, so that one input can drive several arguments of an entry point.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

namespace vt::fuzz {

class FuzzInput {
 public:
  FuzzInput(const std::uint8_t* data, std::size_t size) : bytes_(data, size) {}

  std::uint8_t byte() {
    if (bytes_.empty()) return 0;
    std::uint8_t b = bytes_.front();
    bytes_ = bytes_.subspan(1);
    return b;
  }
  // The next `count` bytes (fewer at the end).
  std::span<const std::uint8_t> take(std::size_t count) {
    count = std::min(count, bytes_.size());
    auto out = bytes_.first(count);
    bytes_ = bytes_.subspan(count);
    return out;
  }
  std::span<const std::uint8_t> rest() { return take(bytes_.size()); }
  bool empty() const { return bytes_.empty(); }

 private:
  std::span<const std::uint8_t> bytes_;
};

inline std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// A property of the code under test that must hold for every input: a broken one is a finding.
inline void require(bool holds) {
  if (!holds) std::abort();
}

}  // namespace vt::fuzz
