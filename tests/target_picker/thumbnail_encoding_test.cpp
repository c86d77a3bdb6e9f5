// Thumbnail sizes, the area filter, icon images and PNG/data-URL encoding, without an X server.
#include <gtest/gtest.h>

#include <tuple>

#include "capture/area_scale.h"
#include "capture/net_wm_icon.h"
#include "capture/thumbnail_size.h"
#include "capture/thumbnails.h"
#include "png_reader.h"

namespace vt::capture {
namespace {

TEST(ThumbnailSize, MonitorsShrinkToTheLongerSideAndNeverGrow) {
  const std::tuple<std::int64_t, std::int64_t, std::uint32_t, ThumbnailSize> cases[] = {
      {1920, 1080, 240, {240, 135}}, {2560, 1440, 240, {240, 135}}, {3840, 2160, 240, {240, 135}},
      {7680, 4320, 240, {240, 135}}, {1366, 768, 240, {240, 134}},  {1280, 1024, 240, {240, 192}},
      {3440, 1440, 240, {240, 100}}, {1080, 1920, 240, {135, 240}}, {100, 50, 240, {100, 50}},
      // Single precision: 276 * (240 / 276) lands just below 240.
      {276, 100, 240, {239, 86}},    {10000, 10, 240, {240, 1}},
      // Empty or inverted rectangles count as one pixel.
      {0, 0, 240, {1, 1}},           {-50, 1080, 240, {1, 240}},    {1, 1, 240, {1, 1}},
      // A small max edge follows down to 1 x 1.
      {1920, 1080, 1, {1, 1}},       {1920, 1080, 8, {8, 4}},
  };
  for (const auto& [w, h, edge, expected] : cases) {
    EXPECT_EQ(monitor_thumbnail_size(w, h, edge), expected) << w << "x" << h << " edge " << edge;
  }
}

TEST(ThumbnailSize, WindowIconsAreSquareBetween16AndTheMaxEdge) {
  const std::tuple<std::uint32_t, std::uint32_t, std::uint32_t> cases[] = {
      {32, 240, 32}, {48, 240, 48}, {256, 240, 240}, {16, 240, 16}, {8, 240, 16}, {0, 240, 16},
      {64, 8, 16},
  };
  for (const auto& [icon, edge, expected] : cases) {
    EXPECT_EQ(window_thumbnail_edge(icon, edge), expected) << icon << " at " << edge;
  }
}

TEST(AreaScale, AveragesTheCoveredAreaAndKeepsTransparentColourOut) {
  // 4x2 BGRA-like: left half black, right half white, all opaque.
  std::vector<std::uint8_t> pixels;
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 4; ++x)
      for (int c = 0; c < 4; ++c) pixels.push_back(c == 3 ? 255 : (x < 2 ? 0 : 255));
  auto halved = area_scale({pixels, 4, 2, 16}, 2, 1);
  EXPECT_EQ(halved, (std::vector<std::uint8_t>{0, 0, 0, 255, 255, 255, 255, 255}));
  // Three columns into two: the middle column is shared half and half.
  auto thirds = area_scale({pixels, 3, 1, 16}, 2, 1);
  EXPECT_EQ(thirds[0], 0);
  EXPECT_EQ(thirds[4], 170);  // (0 * 0.5 + 255 * 1) / 1.5

  // A transparent red pixel next to an opaque blue one gives blue at half alpha.
  std::vector<std::uint8_t> edge = {255, 0, 0, 0, 0, 0, 255, 255};
  EXPECT_EQ(area_scale({edge, 2, 1, 8}, 1, 1), (std::vector<std::uint8_t>{0, 0, 255, 128}));
  // Growing repeats pixels.
  EXPECT_EQ(area_scale({edge, 2, 1, 8}, 4, 1).size(), 16u);
}

TEST(NetWmIcon, ParsesImagesAndStopsAtAMalformedEntry) {
  const std::vector<std::uint32_t> values = {2, 1, 0xff112233, 0x80445566,  // 2x1
                                             1, 1, 0x00000000,              // 1x1
                                             0, 5,                          // malformed
                                             1, 1, 0xffffffff};
  const auto images = parse_net_wm_icon(values);
  ASSERT_EQ(images.size(), 2u);
  EXPECT_EQ(images[0].width, 2u);
  EXPECT_EQ(images[0].argb[1], 0x80445566u);
  EXPECT_TRUE(parse_net_wm_icon(std::vector<std::uint32_t>{64, 64, 1, 2, 3}).empty());
  EXPECT_TRUE(parse_net_wm_icon(std::vector<std::uint32_t>{0xffffffff, 0xffffffff}).empty());
}

// Any client may claim any shape: images far from square are framed and skipped, so they neither
// hide the images after them nor get drawn.
TEST(NetWmIcon, ImagesOfAbsurdShapeAreSkipped) {
  struct Case {
    std::uint32_t width, height;
    bool kept;
  };
  const Case cases[] = {{1, 500000, false}, {500000, 1, false}, {1, 9, false}, {9, 1, false},
                        {2, 17, false},     {1, 8, true},       {8, 1, true},  {16, 32, true},
                        {1, 1, true},       {256, 256, true}};
  for (const auto& [width, height, kept] : cases) {
    std::vector<std::uint32_t> values = {width, height};
    values.resize(values.size() + std::size_t{width} * height, 0xff000000);
    values.insert(values.end(), {2, 2, 1, 2, 3, 4});  // a good image after it
    const auto images = parse_net_wm_icon(values);
    ASSERT_EQ(images.size(), kept ? 2u : 1u) << width << " x " << height;
    EXPECT_EQ(images.back().width, 2u) << width << " x " << height;
  }
}

TEST(NetWmIcon, ThumbnailIsSquareRgbaOfTheBestImage) {
  // A 2x1 image: opaque red, then half-transparent blue; an absurd 1x100000 image before it.
  std::vector<std::uint32_t> values = {1, 100000};
  values.resize(2 + 100000, 0xff00ff00);
  values.insert(values.end(), {2, 1, 0xffff0000, 0x800000ff});
  const auto thumbnail = icon_thumbnail(values, 240);
  ASSERT_TRUE(thumbnail);
  EXPECT_EQ(thumbnail->edge, 16u);
  ASSERT_EQ(thumbnail->rgba.size(), 16u * 16 * 4);
  EXPECT_EQ(std::vector<std::uint8_t>(thumbnail->rgba.begin(), thumbnail->rgba.begin() + 4),
            (std::vector<std::uint8_t>{255, 0, 0, 255}));
  EXPECT_EQ(std::vector<std::uint8_t>(thumbnail->rgba.end() - 4, thumbnail->rgba.end()),
            (std::vector<std::uint8_t>{0, 0, 255, 128}));

  EXPECT_FALSE(icon_thumbnail(std::vector<std::uint32_t>{1, 100, 0}, 240)) << "malformed";
  EXPECT_FALSE(icon_thumbnail({}, 240));
  std::vector<std::uint32_t> only_absurd = {1, 4096};
  only_absurd.resize(2 + 4096, 0xffffffff);
  EXPECT_FALSE(icon_thumbnail(only_absurd, 240));
}

// The filter's result does not depend on which way round the source is tall or wide, and a source
// far taller than the target still averages exactly.
TEST(AreaScale, ATallNarrowSourceAveragesLikeAWideOne) {
  constexpr std::uint32_t kLength = 100000;
  std::vector<std::uint8_t> stripes;  // alternating black and white, opaque
  for (std::uint32_t i = 0; i < kLength; ++i)
    stripes.insert(stripes.end(), {std::uint8_t(i % 2 ? 255 : 0), std::uint8_t(i % 2 ? 255 : 0),
                                   std::uint8_t(i % 2 ? 255 : 0), 255});
  const auto tall = area_scale({stripes, 1, kLength, 4}, 240, 240);
  const auto wide = area_scale({stripes, kLength, 1, std::size_t{kLength} * 4}, 240, 240);
  ASSERT_EQ(tall.size(), 240u * 240 * 4);
  for (std::size_t i = 0; i < tall.size(); i += 4) {
    ASSERT_NEAR(tall[i], 128, 1) << i;  // every target pixel covers about 417 stripes
    ASSERT_EQ(tall[i + 3], 255) << i;
  }
  for (std::uint32_t y = 0; y < 240; ++y)
    for (std::uint32_t x = 0; x < 240; ++x)
      ASSERT_EQ(tall[(y * 240 + x) * 4], wide[(x * 240 + y) * 4]) << x << ", " << y;
}

TEST(NetWmIcon, PicksTheSmallestImageThatCoversTheEdgeElseTheLargest) {
  std::vector<std::uint32_t> pixels(256 * 256);
  auto image = [&](std::uint32_t side) { return IconImage{side, side, {pixels.data(), side * side}}; };
  const std::vector<IconImage> images = {image(16), image(128), image(48), image(256)};
  EXPECT_EQ(pick_icon_image(images, 32)->size(), 48u);
  EXPECT_EQ(pick_icon_image(images, 240)->size(), 256u);
  EXPECT_EQ(pick_icon_image(images, 16)->size(), 16u);
  EXPECT_EQ(pick_icon_image({image(16), image(24)}, 240)->size(), 24u);
  EXPECT_FALSE(pick_icon_image({}, 32).has_value());
  EXPECT_EQ(largest_icon_size(images), 256u);
}

TEST(ThumbnailPng, EncodesTruecolourWithAlphaThatDecodesToTheSamePixels) {
  std::vector<std::uint8_t> rgba = {255, 0, 0, 255, 0, 255, 0, 128, 0, 0, 255, 0, 9, 8, 7, 6};
  auto png = encode_thumbnail_png(2, 2, rgba);
  ASSERT_TRUE(png) << png.error().message();
  auto decoded = decode_png(*png);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->colour_type, 6);
  EXPECT_EQ(decoded->bit_depth, 8);
  EXPECT_EQ(decoded->width, 2u);
  EXPECT_EQ(decoded->height, 2u);
  EXPECT_EQ(decoded->rgba, rgba);

  auto one = encode_thumbnail_png(1, 1, {1, 2, 3, 4});
  ASSERT_TRUE(one);
  EXPECT_TRUE(decode_png(*one));
  // Extra bytes are ignored.
  std::vector<std::uint8_t> longer = {1, 2, 3, 4, 5};
  EXPECT_EQ(*encode_thumbnail_png(1, 1, longer), *one);
}

TEST(ThumbnailPng, ShortOrOverflowingBuffersAreRefused) {
  auto short_buffer = encode_thumbnail_png(2, 2, std::vector<std::uint8_t>(15));
  ASSERT_FALSE(short_buffer);
  EXPECT_EQ(short_buffer.error().message(), "invalid thumbnail buffer");
  auto huge = encode_thumbnail_png(0xffffffff, 0xffffffff, std::vector<std::uint8_t>(16));
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().message(), "invalid thumbnail buffer");
  // libpng's own limit reports libpng's message rather than crashing.
  auto too_wide = encode_thumbnail_png(2'000'000, 1, std::vector<std::uint8_t>(8'000'000));
  ASSERT_FALSE(too_wide);
  EXPECT_FALSE(too_wide.error().message().empty());
}

TEST(PngDataUrl, IsStandardBase64WithPaddingAndNoLineBreaks) {
  EXPECT_EQ(png_data_url({}), "data:image/png;base64,");
  EXPECT_EQ(png_data_url({'M'}), "data:image/png;base64,TQ==");
  EXPECT_EQ(png_data_url({0xfb, 0xff, 0xbf}), "data:image/png;base64,+/+/");
  std::vector<std::uint8_t> long_input(1000, 0xab);
  const std::string url = png_data_url(long_input);
  EXPECT_EQ(url.find('\n'), std::string::npos);
  EXPECT_EQ(png_from_data_url(url), long_input);
}

}  // namespace
}  // namespace vt::capture
