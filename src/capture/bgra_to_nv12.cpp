#include "capture/bgra_to_nv12.h"

#include <algorithm>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace vt::capture {

// The formulas in thousandths (coefficients x 1000, exact integers). With S the sums of a block's
// `count` pixels in 0..255 units, the stored value floor(255 * value + 0.5) becomes
//   Y  = floor((257 R + 504 G + 98 B + 16437.5) / 1000)       (the .5 never matters: integer k)
//   Cb = floor((-148 R - 291 G + 439 B) / (1000 count) + 128)
//   Cr = floor(( 439 R - 368 G -  71 B) / (1000 count) + 128)
namespace {
constexpr int kYr = 257, kYg = 504, kYb = 98, kYoffset = 16437;
constexpr int kUr = -148, kUg = -291, kUb = 439;
constexpr int kVr = 439, kVg = -368, kVb = -71;

std::uint8_t chroma(int k, std::uint32_t count) {
  const int d = 1000 * static_cast<int>(count);
  // k >= -439*255*count, so the numerator is positive and integer division is the floor.
  return static_cast<std::uint8_t>(std::min((k + 128 * d) / d, 255));
}
}  // namespace

std::uint8_t nv12_luma(std::uint32_t r, std::uint32_t g, std::uint32_t b) {
  const int k = kYr * static_cast<int>(r) + kYg * static_cast<int>(g) + kYb * static_cast<int>(b);
  return static_cast<std::uint8_t>(std::min((k + kYoffset) / 1000, 255));
}

std::uint8_t nv12_cb(std::uint32_t r, std::uint32_t g, std::uint32_t b, std::uint32_t count) {
  return chroma(kUr * static_cast<int>(r) + kUg * static_cast<int>(g) + kUb * static_cast<int>(b), count);
}

std::uint8_t nv12_cr(std::uint32_t r, std::uint32_t g, std::uint32_t b, std::uint32_t count) {
  return chroma(kVr * static_cast<int>(r) + kVg * static_cast<int>(g) + kVb * static_cast<int>(b), count);
}

namespace {

const std::uint8_t* pixel_at(const BgraImage& in, std::uint32_t x, std::uint32_t y) {
  return in.pixels + y * in.row_pitch + std::size_t{x} * 4;
}

// Columns [x_begin, x_end) of the row pair starting at even row y; any input size.
void convert_columns_scalar(const BgraImage& in, const Nv12Image& out, std::uint32_t y,
                            std::uint32_t x_begin, std::uint32_t x_end) {
  const bool second_row = y + 1 < in.height && y + 1 < out.height;
  for (std::uint32_t x = x_begin; x < x_end; ++x) {
    const std::uint8_t* p = pixel_at(in, x, y);
    out.luma[y * out.row_pitch + x] = nv12_luma(p[2], p[1], p[0]);
    if (second_row) {
      const std::uint8_t* q = pixel_at(in, x, y + 1);
      out.luma[(y + 1) * out.row_pitch + x] = nv12_luma(q[2], q[1], q[0]);
    }
  }
  for (std::uint32_t x = x_begin + (x_begin & 1); x < x_end; x += 2) {
    std::uint32_t r = 0, g = 0, b = 0, count = 0;
    for (std::uint32_t dy = 0; dy < 2 && y + dy < in.height; ++dy) {
      for (std::uint32_t dx = 0; dx < 2 && x + dx < in.width; ++dx) {
        const std::uint8_t* p = pixel_at(in, x + dx, y + dy);
        b += p[0];
        g += p[1];
        r += p[2];
        ++count;
      }
    }
    std::uint8_t* uv = out.chroma + (y / 2) * out.row_pitch + x;
    uv[0] = nv12_cb(r, g, b, count);
    uv[1] = nv12_cr(r, g, b, count);
  }
}

#if defined(__x86_64__)
#pragma GCC push_options
#pragma GCC target("avx2")

// 16 pixels of two rows at a time. The 8-bit channels are split into 16-bit lanes ([B,R] and
// [G,A] pairs) so that pmaddwd applies the integer coefficients exactly; the floor division by
// 1000 (luma) or 4000 (chroma) is a shift by 3 or 5 and an exact multiply-high by 1/125 (valid
// for every numerator below 59073, and ours stay below 30000).
void convert_rows_avx2(const BgraImage& in, const Nv12Image& out, std::uint32_t simd_width) {
  const __m256i low_bytes = _mm256_set1_epi32(0x00FF00FF);
  const __m256i y_br = _mm256_set1_epi32((kYr << 16) | kYb);
  const __m256i y_ga = _mm256_set1_epi32(kYg);
  const __m256i u_br = _mm256_set1_epi32(static_cast<int>((static_cast<unsigned>(kUr) << 16) | (kUb & 0xFFFF)));
  const __m256i u_ga = _mm256_set1_epi32(kUg & 0xFFFF);
  const __m256i v_br = _mm256_set1_epi32(static_cast<int>((static_cast<unsigned>(kVr) << 16) | (kVb & 0xFFFF)));
  const __m256i v_ga = _mm256_set1_epi32(kVg & 0xFFFF);
  const __m256i y_offset = _mm256_set1_epi32(kYoffset);
  const __m256i c_offset = _mm256_set1_epi32(128 * 4000);
  const __m256i div125 = _mm256_set1_epi16(static_cast<short>(33555));
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  const __m256i uv_pick = _mm256_setr_epi8(0, 8, 2, 10, 4, 12, 6, 14, -1, -1, -1, -1, -1, -1, -1, -1,
                                           0, 8, 2, 10, 4, 12, 6, 14, -1, -1, -1, -1, -1, -1, -1, -1);

  const auto div125_words = [&](__m256i words) {
    return _mm256_srli_epi16(_mm256_mulhi_epu16(words, div125), 6);
  };
  // Two vectors of 8 luma numerators -> 16 luma bytes in pixel order.
  const auto store_luma = [&](std::uint8_t* dst, __m256i br0, __m256i ga0, __m256i br1, __m256i ga1) {
    const __m256i k0 = _mm256_add_epi32(_mm256_madd_epi16(br0, y_br), _mm256_madd_epi16(ga0, y_ga));
    const __m256i k1 = _mm256_add_epi32(_mm256_madd_epi16(br1, y_br), _mm256_madd_epi16(ga1, y_ga));
    const __m256i m0 = _mm256_srli_epi32(_mm256_add_epi32(k0, y_offset), 3);
    const __m256i m1 = _mm256_srli_epi32(_mm256_add_epi32(k1, y_offset), 3);
    const __m256i q = div125_words(_mm256_packus_epi32(m0, m1));
    const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(q, q), order);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm256_castsi256_si128(bytes));
  };

  for (std::uint32_t y = 0; y < out.height; y += 2) {
    const std::uint8_t* row0 = pixel_at(in, 0, y);
    const std::uint8_t* row1 = row0 + in.row_pitch;
    std::uint8_t* luma0 = out.luma + y * out.row_pitch;
    std::uint8_t* luma1 = luma0 + out.row_pitch;
    std::uint8_t* uv = out.chroma + (y / 2) * out.row_pitch;
    for (std::uint32_t x = 0; x < simd_width; x += 16) {
      const __m256i a0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row0 + 4 * x));
      const __m256i a1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row0 + 4 * x + 32));
      const __m256i b0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row1 + 4 * x));
      const __m256i b1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row1 + 4 * x + 32));
      const __m256i a0_br = _mm256_and_si256(a0, low_bytes);
      const __m256i a0_ga = _mm256_srli_epi16(a0, 8);
      const __m256i a1_br = _mm256_and_si256(a1, low_bytes);
      const __m256i a1_ga = _mm256_srli_epi16(a1, 8);
      const __m256i b0_br = _mm256_and_si256(b0, low_bytes);
      const __m256i b0_ga = _mm256_srli_epi16(b0, 8);
      const __m256i b1_br = _mm256_and_si256(b1, low_bytes);
      const __m256i b1_ga = _mm256_srli_epi16(b1, 8);

      store_luma(luma0 + x, a0_br, a0_ga, a1_br, a1_ga);
      store_luma(luma1 + x, b0_br, b0_ga, b1_br, b1_ga);

      // Block sums: rows added in 16-bit lanes, then neighbouring pixels by a 32-bit horizontal
      // add (no carry crosses the lanes: sums stay below 1021). Block order [0,1,4,5 | 2,3,6,7].
      const __m256i s_br = _mm256_hadd_epi32(_mm256_add_epi16(a0_br, b0_br), _mm256_add_epi16(a1_br, b1_br));
      const __m256i s_ga = _mm256_hadd_epi32(_mm256_add_epi16(a0_ga, b0_ga), _mm256_add_epi16(a1_ga, b1_ga));
      const __m256i ku = _mm256_add_epi32(_mm256_madd_epi16(s_br, u_br), _mm256_madd_epi16(s_ga, u_ga));
      const __m256i kv = _mm256_add_epi32(_mm256_madd_epi16(s_br, v_br), _mm256_madd_epi16(s_ga, v_ga));
      const __m256i mu = _mm256_srli_epi32(_mm256_add_epi32(ku, c_offset), 5);
      const __m256i mv = _mm256_srli_epi32(_mm256_add_epi32(kv, c_offset), 5);
      const __m256i q = div125_words(_mm256_packus_epi32(mu, mv));
      const __m256i pairs = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(q, uv_pick), order);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(uv + x), _mm256_castsi256_si128(pairs));
    }
  }
}

#pragma GCC pop_options

#pragma GCC push_options
#pragma GCC target("avx512f,avx512bw")
// GCC 12 reports its own intrinsics' deliberately undefined inputs as uninitialised, and the
// helper lambdas' vector returns as an ABI change; both stay inside this function.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wpsabi"

// The same arithmetic as the AVX2 path, 32 pixels of two rows at a time. Without a horizontal
// add, block sums are built from neighbouring pixels in the even lanes and the two halves are
// merged by a blend; a final word/dword permutation restores pixel order.
void convert_rows_avx512(const BgraImage& in, const Nv12Image& out, std::uint32_t simd_width) {
  const __m512i low_bytes = _mm512_set1_epi32(0x00FF00FF);
  const __m512i y_br = _mm512_set1_epi32((kYr << 16) | kYb);
  const __m512i y_ga = _mm512_set1_epi32(kYg);
  const __m512i u_br = _mm512_set1_epi32(static_cast<int>((static_cast<unsigned>(kUr) << 16) | (kUb & 0xFFFF)));
  const __m512i u_ga = _mm512_set1_epi32(kUg & 0xFFFF);
  const __m512i v_br = _mm512_set1_epi32(static_cast<int>((static_cast<unsigned>(kVr) << 16) | (kVb & 0xFFFF)));
  const __m512i v_ga = _mm512_set1_epi32(kVg & 0xFFFF);
  const __m512i y_offset = _mm512_set1_epi32(kYoffset);
  const __m512i c_offset = _mm512_set1_epi32(128 * 4000);
  const __m512i div125 = _mm512_set1_epi16(static_cast<short>(33555));
  // Luma: lane j holds pixels 4j..4j+3 in dword 0 and 16+4j.. in dword 1.
  const __m512i luma_order = _mm512_setr_epi32(0, 4, 8, 12, 1, 5, 9, 13, 0, 0, 0, 0, 0, 0, 0, 0);
  // Chroma: word 8j+0..3 holds the U,V pair of blocks 2j, 8+2j, 2j+1, 9+2j (lane j).
  const __m512i uv_order = _mm512_set_epi16(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                            27, 25, 19, 17, 11, 9, 3, 1, 26, 24, 18, 16, 10, 8, 2, 0);
  // Per lane: the low bytes of words 0,4,1,5,2,6,3,7 (U, V of four blocks), then zeros.
  const __m512i uv_pick = _mm512_setr_epi32(0x0A020800, 0x0E060C04, -1, -1, 0x0A020800, 0x0E060C04, -1, -1,
                                            0x0A020800, 0x0E060C04, -1, -1, 0x0A020800, 0x0E060C04, -1, -1);

  const auto div125_words = [&](__m512i words) {
    return _mm512_srli_epi16(_mm512_mulhi_epu16(words, div125), 6);
  };
  const auto store_luma = [&](std::uint8_t* dst, __m512i br0, __m512i ga0, __m512i br1, __m512i ga1) {
    const __m512i k0 = _mm512_add_epi32(_mm512_madd_epi16(br0, y_br), _mm512_madd_epi16(ga0, y_ga));
    const __m512i k1 = _mm512_add_epi32(_mm512_madd_epi16(br1, y_br), _mm512_madd_epi16(ga1, y_ga));
    const __m512i m0 = _mm512_srli_epi32(_mm512_add_epi32(k0, y_offset), 3);
    const __m512i m1 = _mm512_srli_epi32(_mm512_add_epi32(k1, y_offset), 3);
    const __m512i q = div125_words(_mm512_packus_epi32(m0, m1));
    const __m512i bytes = _mm512_permutexvar_epi32(luma_order, _mm512_packus_epi16(q, q));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), _mm512_castsi512_si256(bytes));
  };
  // Neighbouring pixels summed into the even dwords; blocks 0..7 from `lo`, 8..15 from `hi`.
  const auto block_sums = [](__m512i lo, __m512i hi) {
    const __m512i even_lo = _mm512_add_epi32(lo, _mm512_srli_epi64(lo, 32));
    const __m512i even_hi = _mm512_add_epi32(hi, _mm512_srli_epi64(hi, 32));
    return _mm512_mask_blend_epi32(0xAAAA, even_lo, _mm512_slli_epi64(even_hi, 32));
  };

  for (std::uint32_t y = 0; y < out.height; y += 2) {
    const std::uint8_t* row0 = pixel_at(in, 0, y);
    const std::uint8_t* row1 = row0 + in.row_pitch;
    std::uint8_t* luma0 = out.luma + y * out.row_pitch;
    std::uint8_t* luma1 = luma0 + out.row_pitch;
    std::uint8_t* uv = out.chroma + (y / 2) * out.row_pitch;
    for (std::uint32_t x = 0; x < simd_width; x += 32) {
      const __m512i a0 = _mm512_loadu_si512(row0 + 4 * x);
      const __m512i a1 = _mm512_loadu_si512(row0 + 4 * x + 64);
      const __m512i b0 = _mm512_loadu_si512(row1 + 4 * x);
      const __m512i b1 = _mm512_loadu_si512(row1 + 4 * x + 64);
      const __m512i a0_br = _mm512_and_si512(a0, low_bytes), a0_ga = _mm512_srli_epi16(a0, 8);
      const __m512i a1_br = _mm512_and_si512(a1, low_bytes), a1_ga = _mm512_srli_epi16(a1, 8);
      const __m512i b0_br = _mm512_and_si512(b0, low_bytes), b0_ga = _mm512_srli_epi16(b0, 8);
      const __m512i b1_br = _mm512_and_si512(b1, low_bytes), b1_ga = _mm512_srli_epi16(b1, 8);

      store_luma(luma0 + x, a0_br, a0_ga, a1_br, a1_ga);
      store_luma(luma1 + x, b0_br, b0_ga, b1_br, b1_ga);

      const __m512i s_br = block_sums(_mm512_add_epi16(a0_br, b0_br), _mm512_add_epi16(a1_br, b1_br));
      const __m512i s_ga = block_sums(_mm512_add_epi16(a0_ga, b0_ga), _mm512_add_epi16(a1_ga, b1_ga));
      const __m512i ku = _mm512_add_epi32(_mm512_madd_epi16(s_br, u_br), _mm512_madd_epi16(s_ga, u_ga));
      const __m512i kv = _mm512_add_epi32(_mm512_madd_epi16(s_br, v_br), _mm512_madd_epi16(s_ga, v_ga));
      const __m512i mu = _mm512_srli_epi32(_mm512_add_epi32(ku, c_offset), 5);
      const __m512i mv = _mm512_srli_epi32(_mm512_add_epi32(kv, c_offset), 5);
      const __m512i q = div125_words(_mm512_packus_epi32(mu, mv));
      const __m512i pairs = _mm512_permutexvar_epi16(uv_order, _mm512_shuffle_epi8(q, uv_pick));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(uv + x), _mm512_castsi512_si256(pairs));
    }
  }
}

#pragma GCC diagnostic pop
#pragma GCC pop_options

bool has_avx512() {
  static const bool supported = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
  return supported;
}

bool has_avx2() {
  static const bool supported = __builtin_cpu_supports("avx2");
  return supported;
}

#endif

}  // namespace

void convert_bgra_to_nv12(const BgraImage& in, const Nv12Image& out, VectorWidth widest) {
  const std::uint32_t width = std::min(in.width, out.width);
  const std::uint32_t height = std::min(in.height, out.height);
  std::uint32_t scalar_from = 0;
#if defined(__x86_64__)
  // The vector paths need whole 2x2 blocks everywhere, which the same size (even) guarantees.
  if (in.width == out.width && in.height == out.height) {
    if (widest >= VectorWidth::Avx512 && has_avx512()) {
      scalar_from = out.width / 32 * 32;
      convert_rows_avx512(in, out, scalar_from);
    } else if (widest >= VectorWidth::Avx2 && has_avx2()) {
      scalar_from = out.width / 16 * 16;
      convert_rows_avx2(in, out, scalar_from);
    }
  }
#endif
  for (std::uint32_t y = 0; y < height; y += 2) convert_columns_scalar(in, out, y, scalar_from, width);
}

}  // namespace vt::capture
