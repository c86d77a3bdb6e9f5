#include "capture/nv12_converter.h"

#include "capture/bgra_to_nv12.h"

#include <cmath>
#include <cstring>
#include <random>

#include <gtest/gtest.h>

namespace vt::capture {
namespace {

struct Rgb {
  int r, g, b;
};

// The formulas with R, G, B in 0..1; the converter stores the nearest 8-bit step.
double formula_y(double r, double g, double b) { return 0.257 * r + 0.504 * g + 0.098 * b + 0.0625; }
double formula_u(double r, double g, double b) { return -0.148 * r - 0.291 * g + 0.439 * b + 0.5; }
double formula_v(double r, double g, double b) { return 0.439 * r - 0.368 * g - 0.071 * b + 0.5; }

// A stored value is right when it is the nearest step (either neighbour when exactly halfway).
::testing::AssertionResult nearest_step(int stored, double value) {
  const double scaled = std::clamp(value, 0.0, 1.0) * 255.0;
  if (std::abs(stored - scaled) <= 0.5 + 1e-9) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "stored " << stored << " for " << scaled;
}

class Frame {
 public:
  Frame(std::uint32_t w, std::uint32_t h) : texture_(*device_.create_texture({w, h, platform::PixelFormat::B8G8R8A8})) {}
  void set(std::uint32_t x, std::uint32_t y, Rgb c) {
    std::uint8_t* p = texture_->bytes().data() + (std::size_t{y} * texture_->width() + x) * 4;
    p[0] = static_cast<std::uint8_t>(c.b);
    p[1] = static_cast<std::uint8_t>(c.g);
    p[2] = static_cast<std::uint8_t>(c.r);
    p[3] = 0x5A;  // alpha must be ignored
  }
  Rgb get(std::uint32_t x, std::uint32_t y) const {
    const std::uint8_t* p = texture_->bytes().data() + (std::size_t{y} * texture_->width() + x) * 4;
    return {p[2], p[1], p[0]};
  }
  void fill(Rgb c) {
    for (std::uint32_t y = 0; y < texture_->height(); ++y)
      for (std::uint32_t x = 0; x < texture_->width(); ++x) set(x, y, c);
  }
  void fill_random(std::uint32_t seed) {
    std::mt19937 rng(seed);
    for (auto& byte : texture_->bytes()) byte = static_cast<std::uint8_t>(rng());
  }
  const platform::Texture& texture() const { return *texture_; }

 private:
  platform::Device device_{0};
  std::shared_ptr<platform::Texture> texture_;
};

struct Nv12View {
  const platform::Texture& t;
  int y(std::uint32_t x, std::uint32_t row) const { return t.luma_plane()[row * t.width() + x]; }
  int u(std::uint32_t bx, std::uint32_t by) const { return t.chroma_plane()[by * t.width() + 2 * bx]; }
  int v(std::uint32_t bx, std::uint32_t by) const { return t.chroma_plane()[by * t.width() + 2 * bx + 1]; }
};

Nv12Converter make_converter(std::uint32_t w, std::uint32_t h) {
  auto converter = Nv12Converter::create(platform::Device(0), w, h);
  EXPECT_TRUE(converter) << converter.error().alternate();
  return std::move(*converter);
}

// Checks every luma sample and every chroma block of a same-size conversion against the formulas.
void expect_matches_formulas(const Frame& frame, const platform::Texture& nv12) {
  const Nv12View out{nv12};
  int failures = 0;
  for (std::uint32_t y = 0; y < nv12.height() && failures < 5; ++y) {
    for (std::uint32_t x = 0; x < nv12.width(); ++x) {
      const Rgb c = frame.get(x, y);
      auto ok = nearest_step(out.y(x, y), formula_y(c.r / 255.0, c.g / 255.0, c.b / 255.0));
      if (!ok) {
        ADD_FAILURE() << "Y at " << x << "," << y << ": " << ok.message();
        ++failures;
      }
      if (x % 2 == 0 && y % 2 == 0) {
        double r = 0, g = 0, b = 0;
        for (Rgb p : {c, frame.get(x + 1, y), frame.get(x, y + 1), frame.get(x + 1, y + 1)}) {
          r += p.r / 4.0 / 255.0;
          g += p.g / 4.0 / 255.0;
          b += p.b / 4.0 / 255.0;
        }
        auto ok_u = nearest_step(out.u(x / 2, y / 2), formula_u(r, g, b));
        auto ok_v = nearest_step(out.v(x / 2, y / 2), formula_v(r, g, b));
        if (!ok_u || !ok_v) {
          ADD_FAILURE() << "UV at block " << x / 2 << "," << y / 2 << ": " << ok_u.message() << " / "
                        << ok_v.message();
          ++failures;
        }
      }
    }
  }
}

TEST(Nv12Converter, FlatColoursGiveTheFormulaValues) {
  struct Case {
    Rgb colour;
    int y, u, v;
  };
  // White and black are the limited-range ends; greys have neutral chroma (127.5 -> 128);
  // the primaries exercise each coefficient column.
  const Case cases[] = {
      {{255, 255, 255}, 235, 128, 128}, {{0, 0, 0}, 16, 128, 128},     {{128, 128, 128}, 126, 128, 128},
      {{255, 0, 0}, 81, 90, 239},       {{0, 255, 0}, 144, 53, 34},    {{0, 0, 255}, 41, 239, 109},
      {{17, 200, 99}, 131, 110, 54},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.colour.r << "," << c.colour.g << "," << c.colour.b);
    Frame frame(32, 4);
    frame.fill(c.colour);
    auto converter = make_converter(32, 4);
    platform::DeviceContext context;
    ASSERT_TRUE(converter.convert(context, frame.texture()));
    const Nv12View out{converter.nv12_texture()};
    for (std::uint32_t x = 0; x < 32; ++x) EXPECT_EQ(out.y(x, 3), c.y) << x;
    for (std::uint32_t bx = 0; bx < 16; ++bx) {
      EXPECT_EQ(out.u(bx, 1), c.u) << bx;
      EXPECT_EQ(out.v(bx, 1), c.v) << bx;
    }
    expect_matches_formulas(frame, converter.nv12_texture());
  }
}

TEST(Nv12Converter, ChromaAveragesEachTwoByTwoBlock) {
  Frame frame(16, 2);
  frame.fill({0, 0, 0});
  frame.set(6, 0, {255, 0, 0});
  frame.set(7, 0, {0, 255, 0});
  frame.set(6, 1, {0, 0, 255});
  frame.set(7, 1, {255, 255, 255});
  auto converter = make_converter(16, 2);
  platform::DeviceContext context;
  ASSERT_TRUE(converter.convert(context, frame.texture()));
  const Nv12View out{converter.nv12_texture()};
  // Average (0.5, 0.5, 0.5): a grey, so the block's chroma is neutral although no pixel is grey.
  EXPECT_EQ(out.u(3, 0), 128);
  EXPECT_EQ(out.v(3, 0), 128);
  EXPECT_EQ(out.u(2, 0), 128);  // the black neighbour block
  EXPECT_EQ(out.y(6, 0), 81);
  EXPECT_EQ(out.y(7, 1), 235);
  expect_matches_formulas(frame, converter.nv12_texture());
}

// Widths with and without a column tail after the 16-pixel vector steps, including a 4096x4096
// frame holding each of the 2^24 colours once, so that every luma input is checked.
TEST(Nv12Converter, EveryPixelMatchesTheFormulas) {
  struct Size {
    std::uint32_t w, h;
  };
  for (Size s : {Size{1366, 768}, Size{18, 2}, Size{2, 2}}) {
    SCOPED_TRACE(::testing::Message() << s.w << "x" << s.h);
    Frame frame(s.w, s.h);
    frame.fill_random(s.w);
    auto converter = make_converter(s.w, s.h);
    platform::DeviceContext context;
    ASSERT_TRUE(converter.convert(context, frame.texture()));
    expect_matches_formulas(frame, converter.nv12_texture());
  }
  Frame all(4096, 4096);
  for (std::uint32_t i = 0; i < (1u << 24); ++i)
    all.set(i % 4096, i / 4096, {static_cast<int>(i >> 16), static_cast<int>((i >> 8) & 255), static_cast<int>(i & 255)});
  auto converter = make_converter(4096, 4096);
  platform::DeviceContext context;
  ASSERT_TRUE(converter.convert(context, all.texture()));
  expect_matches_formulas(all, converter.nv12_texture());
}

// Each vector width the CPU offers writes exactly the scalar bytes (the default conversion takes
// the widest, which the formula tests above check).
TEST(Nv12Converter, EveryVectorWidthWritesTheScalarBytes) {
  for (std::uint32_t w : {1366u, 4096u}) {
    const std::uint32_t h = 64;
    Frame frame(w, h);
    frame.fill_random(w + 1);
    const auto convert = [&](VectorWidth width) {
      std::vector<std::uint8_t> nv12(std::size_t{w} * h * 3 / 2, 0);
      convert_bgra_to_nv12({frame.texture().bytes().data(), frame.texture().row_pitch(), w, h},
                           {nv12.data(), nv12.data() + std::size_t{w} * h, w, w, h}, width);
      return nv12;
    };
    const auto scalar = convert(VectorWidth::Scalar);
    EXPECT_EQ(convert(VectorWidth::Avx2), scalar) << w;
    EXPECT_EQ(convert(VectorWidth::Avx512), scalar) << w;
  }
}

TEST(Nv12Converter, InputEndingInsideABlockAveragesOnlyItsPixels) {
  // A 5x3 input into a 6x4 converter: the last column and row of blocks are partly covered.
  Frame frame(5, 3);
  frame.fill({0, 0, 0});
  frame.set(4, 0, {255, 0, 0});
  frame.set(4, 1, {0, 0, 255});
  frame.set(4, 2, {0, 255, 0});
  auto converter = make_converter(6, 4);
  auto& nv12 = converter.nv12_texture();
  std::memset(nv12.bytes().data(), 0xEE, nv12.bytes().size());
  platform::DeviceContext context;
  ASSERT_TRUE(converter.convert(context, frame.texture()));
  const Nv12View out{nv12};
  // Block (2,0) has pixels (4,0) and (4,1) only: average of red and blue.
  EXPECT_TRUE(nearest_step(out.u(2, 0), formula_u(0.5, 0, 0.5)));
  EXPECT_TRUE(nearest_step(out.v(2, 0), formula_v(0.5, 0, 0.5)));
  // Block (2,1) has pixel (4,2) only: pure green.
  EXPECT_EQ(out.u(2, 1), 53);
  EXPECT_EQ(out.v(2, 1), 34);
  // Block (0,1) has pixels (0,2) and (1,2): black.
  EXPECT_EQ(out.u(0, 1), 128);
  EXPECT_EQ(out.y(4, 2), 144);
  // What the input does not cover keeps its previous contents.
  EXPECT_EQ(out.y(5, 0), 0xEE);
  EXPECT_EQ(out.y(0, 3), 0xEE);
}

TEST(Nv12Converter, OddSizeIsRefusedWithTheSizeInTheMessage) {
  for (auto [w, h] : {std::pair{1001u, 600u}, std::pair{1000u, 601u}}) {
    auto converter = Nv12Converter::create(platform::Device(0), w, h);
    ASSERT_FALSE(converter);
    EXPECT_EQ(converter.error().message(),
              fmt::format("NV12テクスチャ作成に失敗（{}x{}、NV12は幅・高さが偶数である必要があります）", w, h));
    EXPECT_EQ(converter.error().causes(), std::vector<std::string>{"The parameter is incorrect. (0x80070057)"});
  }
}

TEST(Nv12Converter, ConvertingTwiceGivesTheSameContents) {
  Frame frame(64, 8);
  frame.fill_random(7);
  auto converter = make_converter(64, 8);
  platform::DeviceContext context;
  auto first = converter.convert(context, frame.texture());
  ASSERT_TRUE(first);
  const std::vector<std::uint8_t> before((*first)->bytes().begin(), (*first)->bytes().end());
  auto second = converter.convert(context, frame.texture());
  ASSERT_TRUE(second);
  EXPECT_EQ(*first, *second);
  EXPECT_TRUE(std::equal(before.begin(), before.end(), (*second)->bytes().begin()));
}

}  // namespace
}  // namespace vt::capture
