/*
 * Three synthetic screen contents behind one ScreenContent interface, built by the factory
 * functions at the end: a scrolling text page, a panning terrain scene with moving spheres and
 * optional grain, and full-screen noise. Costly parts (page layout, terrain) are computed once in
 * the constructor; paint then only copies, draws and adds per-picture noise. Each paint is const
 * and depends only on the picture index, so any index can be painted again and gives the same
 * picture.
 */
#include "screen_contents.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>

namespace vt::test {

namespace {

// Clamps each channel to 0..255 and packs alpha 0xFF, red, green, blue from high byte to low.
std::uint32_t bgra(int r, int g, int b) {
  const auto c = [](int v) { return static_cast<std::uint32_t>(std::clamp(v, 0, 255)); };
  return 0xFF000000u | c(r) << 16 | c(g) << 8 | c(b);
}

// `ink` over `ground` at `coverage` (0 to 1), as anti-aliased text edges come out.
std::uint32_t blend(std::uint32_t ground, std::uint32_t ink, double coverage) {
  // Alpha is set opaque; only the three colour bytes are mixed, e.g. ground 240, ink 40, coverage
  // 0.4 gives 160.
  std::uint32_t out = 0xFF000000u;
  for (int shift = 0; shift < 24; shift += 8) {
    const double g = (ground >> shift) & 0xFF, i = (ink >> shift) & 0xFF;
    out |= static_cast<std::uint32_t>(std::lround(g + (i - g) * coverage)) << shift;
  }
  return out;
}

// A fast, well-mixed 64-bit generator (splitmix64): fresh noise for two million pixels a picture
// costs next to nothing beside the encoder.
struct SplitMix {
  std::uint64_t state;
  // Each call advances the state by a fixed odd step and scrambles it, so consecutive seeds still
  // give unrelated outputs.
  std::uint64_t next() {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
};

// Seed in the high half, index spread by a multiplier, so every (seed, index) pair starts its own
// stream and repainting an index repeats its noise.
std::uint64_t picture_seed(std::uint32_t seed, std::uint64_t index) {
  return (std::uint64_t{seed} << 32) ^ (index * 0xD1B54A32D192ED03ull);
}

// ---- text page ----

constexpr std::uint32_t kPaper = 0xFFF7F5F0u;  // a flat, slightly warm white

// Where glyphs of one size go: the stroke geometry relative to the baseline.
struct Type {
  // Height of lowercase bodies above the baseline, in pixels.
  int x_height;
  int ascender;
  int descender;
  int stem;  // stroke width in pixels
  // Vertical advance from one line's top to the next.
  int line_height;
};

// Body text: 20 px lines with single-pixel stems; headings below use 34 px lines and 2 px stems.
constexpr Type kBody{7, 11, 3, 1, 20};
constexpr Type kHeading{11, 16, 4, 2, 34};

class TextPage final : public ScreenContent {
 public:
  // The page is four screens tall, filled with paper, and laid out once; the seeded generator
  // makes the layout depend only on seed.
  TextPage(std::uint32_t width, std::uint32_t height, std::uint32_t seed, std::uint32_t rows_per_picture)
      : width_(width),
        height_(height),
        page_height_(height * 4),
        rows_per_picture_(rows_per_picture),
        page_(std::size_t{width} * page_height_, kPaper),
        rng_(seed) {
    lay_out();
  }

  void paint(std::uint64_t index, platform::Texture& frame) const override {
    // Scrolls rows_per_picture rows per index and wraps around the page.
    const std::uint64_t top = index * rows_per_picture_;
    for (std::uint32_t y = 0; y < height_; ++y) {
      // E.g. height 1080, page 4320, 10 rows per picture: index 500 gives top 5000, so screen row
      // 0 shows page row 680.
      const std::size_t page_row = (top + y) % page_height_;
      // Destination rows follow the texture's row pitch, so padded textures are filled correctly.
      std::memcpy(frame.bytes().data() + std::size_t{y} * frame.row_pitch(), &page_[page_row * width_], width_ * 4);
    }
  }

 private:
  // Both bounds are inclusive.
  int random(int low, int high) { return std::uniform_int_distribution<int>(low, high)(rng_); }
  bool one_in(int n) { return random(1, n) == 1; }

  // Paragraphs down the page's column: a heading now and then, a rule between sections.
  void lay_out() {
    // A tenth of the width on each side: width 1920 gives a column from 192 to 1728.
    const int margin = static_cast<int>(width_) / 10;
    const int left = margin, right = static_cast<int>(width_) - margin;
    int y = 24;
    // Stops 40 rows short of the page end so the last lines and descenders stay on the page.
    const int bottom = static_cast<int>(page_height_) - 40;
    while (y < bottom) {
      // A section rule one time in five, taking 18 rows.
      if (one_in(5)) {
        rule(left, right, y + 8);
        y += 18;
      }
      if (one_in(4)) {
        // A heading one time in four, ending between 25% and 60% of the column width, with 6 extra
        // rows after it.
        y = line(left, left + (right - left) * random(25, 60) / 100, y, kHeading, 0x1E1E1E) + 6;
      }
      // A paragraph of 2 to 8 lines; only the last is shortened, to 20..90% of the column.
      const int lines = random(2, 8);
      for (int l = 0; l < lines && y < bottom; ++l) {
        const int end = l + 1 == lines ? left + (right - left) * random(20, 90) / 100 : right;
        y = line(left, end, y, kBody, 0x2A2A2A);
      }
      y += 12;
    }
  }

  // A one-pixel grey line across the column.
  void rule(int left, int right, int y) {
    for (int x = left; x < right; ++x) put(x, y, bgra(0xD0, 0xD0, 0xCC));
  }

  // One line of words from `left` to at most `right` with its top at `y`; the next line's top.
  int line(int left, int right, int y, const Type& type, std::uint32_t ink) {
    // For body type: y + 20 - 3 - 4, so the baseline sits 13 rows below the line's top.
    const int baseline = y + type.line_height - type.descender - 4;
    int x = left;
    while (true) {
      const int glyphs = random(1, 9);
      // The widest a glyph can be, since glyph() picks at most x_height*3/4 plus the stem.
      const int glyph_width = type.x_height * 3 / 4 + type.stem;
      // Checks the whole word at its widest before drawing any of it, so words never run past the
      // right edge; the line ends at the first word that would not fit.
      if (x + glyphs * (glyph_width + 2) > right) break;
      // One word in fourteen is drawn as a blue link and underlined two rows below the baseline.
      const bool link = one_in(14);
      const std::uint32_t colour = link ? 0xFF1A4DB3u : 0xFF000000u | ink;
      const int start = x;
      // Each glyph advances by its width plus one pixel plus half a stem.
      for (int g = 0; g < glyphs; ++g) x = glyph(x, baseline, type, colour) + 1 + type.stem / 2;
      if (link)
        for (int u = start; u < x - 1; ++u) put(u, baseline + 2, colour);
      x += type.x_height * 3 / 4;  // the space between words
    }
    return y + type.line_height;
  }

  // A letter-like set of strokes (stems, bars, an ascender or descender) with its left edge at
  // `x`; the x after it.
  int glyph(int x, int baseline, const Type& type, std::uint32_t ink) {
    // Width varies per glyph between half and three quarters of the x-height, plus one stem.
    const int width = random(type.x_height / 2, type.x_height * 3 / 4) + type.stem;
    const int top = baseline - type.x_height;
    // Ten shapes pick which strokes are drawn: 0 and 4 reach up to the ascender, 6 down to the
    // descender, 8 adds a dot above.
    const int shape = random(0, 9);
    const bool left_stem = shape != 3 && shape != 9;
    const bool right_stem = shape <= 3 || shape == 8;
    const bool top_bar = shape == 1 || shape == 2 || shape == 3 || shape == 5 || shape == 9;
    const bool bottom_bar = shape == 2 || shape == 3 || shape == 6 || shape == 9;
    const bool middle_bar = shape == 5 || shape == 7 || shape == 9;
    int stem_top = top, stem_bottom = baseline;
    if (shape == 0 || shape == 4) stem_top = baseline - type.ascender;
    if (shape == 6) stem_bottom = baseline + type.descender;
    if (left_stem) stem(x, stem_top, stem_bottom, type, ink);
    // The right stem starts one row lower when there is no top bar.
    if (right_stem) stem(x + width - type.stem, top + (top_bar ? 0 : 1), baseline, type, ink);
    if (top_bar) bar(x, x + width, top, type, ink);
    if (middle_bar) bar(x, x + width, (top + baseline) / 2, type, ink);
    // The bottom bar ends at the baseline.
    if (bottom_bar) bar(x, x + width, baseline - type.stem, type, ink);
    if (shape == 8) put(x + width / 2, top - 3, ink);  // a dot, as on an i
    return x + width;
  }

  // A vertical stroke with the half-covered column beside it that anti-aliasing leaves.
  void stem(int x, int top, int bottom, const Type& type, std::uint32_t ink) {
    // Drawn top to bottom, reading the current pixel for the fringe, so a fringe falling on an
    // earlier stroke is blended over it.
    for (int y = top; y < bottom; ++y) {
      for (int s = 0; s < type.stem; ++s) put(x + s, y, ink);
      put(x + type.stem, y, blend(at(x + type.stem, y), ink, 0.4));
    }
  }

  void bar(int left, int right, int y, const Type& type, std::uint32_t ink) {
    for (int x = left; x < right; ++x) {
      for (int s = 0; s < type.stem; ++s) put(x, y + s, ink);
      // A lighter quarter-coverage fringe under horizontal strokes than beside vertical ones.
      put(x, y + type.stem, blend(at(x, y + type.stem), ink, 0.25));
    }
  }

  // No bounds check: callers pass coordinates inside the page.
  std::uint32_t at(int x, int y) const { return page_[std::size_t(y) * width_ + std::size_t(x)]; }
  void put(int x, int y, std::uint32_t colour) {
    // Pixels outside the page are dropped without error.
    if (x < 0 || y < 0 || x >= int(width_) || y >= int(page_height_)) return;
    page_[std::size_t(y) * width_ + std::size_t(x)] = colour;
  }

  std::uint32_t width_;
  std::uint32_t height_;
  std::uint32_t page_height_;
  std::uint32_t rows_per_picture_;
  std::vector<std::uint32_t> page_;
  std::mt19937 rng_;
};

// ---- game-like scene ----

// Smooth value noise: a lattice of random values `period` pixels apart, interpolated with
// smoothstep; in [0, 1).
double value_noise(std::uint32_t seed, int period, std::uint32_t x, std::uint32_t y) {
  // Each lattice point's value is a hash of seed, period and its coordinates, so neighbouring
  // cells agree on shared corners without storing a grid.
  const auto lattice = [seed, period](std::uint32_t ix, std::uint32_t iy) {
    SplitMix mix{(std::uint64_t{seed} << 40) ^ (std::uint64_t(period) << 32) ^ (std::uint64_t{ix} << 16) ^ iy};
    // The top 53 bits over 2^53 give a double in [0, 1).
    return double(mix.next() >> 11) / double(1ull << 53);
  };
  const std::uint32_t ix = x / period, iy = y / period;
  // Fractions inside the cell: period 64, x 96 gives ix 1 and fx 0.5.
  const double fx = double(x % period) / period, fy = double(y % period) / period;
  // Smoothstep 3f^2 - 2f^3 makes the blend flat at cell edges, so no creases show at lattice
  // lines.
  const double sx = fx * fx * (3 - 2 * fx), sy = fy * fy * (3 - 2 * fy);
  const double top = lattice(ix, iy) + (lattice(ix + 1, iy) - lattice(ix, iy)) * sx;
  const double bottom = lattice(ix, iy + 1) + (lattice(ix + 1, iy + 1) - lattice(ix, iy + 1)) * sx;
  // Blends the two row interpolations vertically.
  return top + (bottom - top) * sy;
}

// Terrain colour for a height in [0, 1): water, sand, grass, forest, rock, snow, shaded by the
// light and by a surface texture in [0, 1).
std::uint32_t terrain_colour(double h, double light, double texture) {
  struct Band {
    double until;
    int r, g, b;
  };
  // Ordered height limits; the last limit above 1 stops the scan for any height in [0, 1).
  static constexpr Band kBands[] = {{0.38, 40, 80, 150},  {0.43, 190, 175, 120}, {0.58, 80, 140, 60},
                                    {0.70, 40, 95, 45},   {0.82, 120, 115, 105}, {1.01, 235, 235, 240}};
  const Band* band = kBands;
  while (h >= band->until) ++band;
  // E.g. height 0.5 (grass), light 0, texture 0.5 give shade 0.75, so the colour becomes 60, 105,
  // 45.
  const double shade = 0.75 + 0.5 * (h - 0.5) + light + 0.35 * (texture - 0.5);
  // Shade above 1 can push channels past 255; bgra clamps them.
  return bgra(int(band->r * shade), int(band->g * shade), int(band->b * shade));
}

struct Sprite {
  // Start position in pixels, velocity in pixels per picture, radius in pixels, then colour.
  double x0, y0, vx, vy, radius;
  int r, g, b;
};

class GameScene final : public ScreenContent {
 public:
  // Terrain is built once at twice the screen size in each direction so paint only copies a window
  // of it.
  GameScene(std::uint32_t width, std::uint32_t height, std::uint32_t seed, double grain_sigma)
      : width_(width),
        height_(height),
        scene_width_(width * 2),
        scene_height_(height * 2),
        seed_(seed),
        grain_scale_(grain_sigma / 147.8),  // four bytes summed have a deviation of 147.8
        terrain_(std::size_t{scene_width_} * scene_height_) {
    for (std::uint32_t y = 0; y < scene_height_; ++y)
      for (std::uint32_t x = 0; x < scene_width_; ++x) {
        // Four octaves whose weights sum to 1, so the height stays in [0, 1).
        const double h = 0.5 * value_noise(seed, 256, x, y) + 0.25 * value_noise(seed, 64, x, y) +
                         0.15 * value_noise(seed, 16, x, y) + 0.1 * value_noise(seed, 5, x, y);
        const double light = 0.15 * std::sin(x * 0.0021 + y * 0.0013);  // a slow light gradient
        // seed + 1 keeps the surface texture independent of the height field.
        const double texture = 0.6 * value_noise(seed + 1, 12, x, y) + 0.4 * value_noise(seed + 1, 4, x, y);
        terrain_[std::size_t{y} * scene_width_ + x] = terrain_colour(h, light, texture);
      }
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> unit(0, 1);
    // Sprite radii scale with screen height, taking a 1080-row screen as the base.
    const double scale = height / 1080.0;
    // Six spheres with velocities up to 8 px per picture across and 6 down, radius 24..64 at 1080
    // rows, colours 80..255.
    for (int i = 0; i < 6; ++i)
      sprites_.push_back({unit(rng) * width, unit(rng) * height, (unit(rng) - 0.5) * 16, (unit(rng) - 0.5) * 12,
                          (24 + unit(rng) * 40) * scale, int(80 + unit(rng) * 175), int(80 + unit(rng) * 175),
                          int(80 + unit(rng) * 175)});
  }

  void paint(std::uint64_t index, platform::Texture& frame) const override {
    // Pans 3 columns and 1 row per index, wrapping within the extra scene width and height.
    const std::uint64_t ox = index * 3 % (scene_width_ - width_);
    const std::uint64_t oy = index * 1 % (scene_height_ - height_);
    for (std::uint32_t y = 0; y < height_; ++y)
      std::memcpy(frame.bytes().data() + std::size_t{y} * frame.row_pitch(),
                  &terrain_[(oy + y) * scene_width_ + ox], width_ * 4);
    for (const Sprite& sprite : sprites_) paint_sprite(sprite, index, frame);
    // Grain is added last so it covers the spheres as well as the terrain; a zero sigma skips it.
    if (grain_scale_ > 0) add_grain(index, frame);
  }

 private:
  // Where a sprite is at `index`: moving at its speed and bouncing off the screen's edges.
  static double bounce(double start, double speed, std::uint64_t index, double extent) {
    // At least 1 so fmod never divides by zero when a sprite is about as large as the screen.
    const double span = std::max(1.0, extent);
    // A triangle wave: position folds into one round trip of 2*span and the second half is
    // mirrored.
    double p = std::fmod(start + speed * double(index), 2 * span);
    if (p < 0) p += 2 * span;
    // E.g. start 10, speed 8, span 100: index 20 gives 170, mirrored to 30.
    return p < span ? p : 2 * span - p;
  }

  // A sphere lit from the upper left, with a highlight and a dark rim.
  void paint_sprite(const Sprite& s, std::uint64_t index, platform::Texture& frame) const {
    // The travel range is shrunk by the diameter, so the whole sphere stays on screen.
    const double cx = s.radius + bounce(s.x0, s.vx, index, width_ - 2 * s.radius);
    const double cy = s.radius + bounce(s.y0, s.vy, index, height_ - 2 * s.radius);
    // The bounding box is clipped to the frame before drawing.
    const int top = std::max(0, int(cy - s.radius)), bottom = std::min(int(height_), int(cy + s.radius) + 1);
    const int left = std::max(0, int(cx - s.radius)), right = std::min(int(width_), int(cx + s.radius) + 1);
    for (int y = top; y < bottom; ++y) {
      auto* row = reinterpret_cast<std::uint32_t*>(frame.bytes().data() + std::size_t(y) * frame.row_pitch());
      for (int x = left; x < right; ++x) {
        const double nx = (x - cx) / s.radius, ny = (y - cy) / s.radius, d2 = nx * nx + ny * ny;
        if (d2 > 1) continue;
        // Depth of the unit-sphere surface at this pixel, giving the normal (nx, ny, nz).
        const double nz = std::sqrt(1 - d2);
        // Light direction has negative x and y with positive z, so the upper left and front are
        // brightest.
        const double diffuse = std::max(0.0, (-0.5 * nx - 0.6 * ny + 0.62 * nz));
        // The 24th power keeps the highlight to the small area where diffuse is near its peak.
        const double highlight = std::pow(std::max(0.0, diffuse), 24) * 120;
        // The outer ring (squared distance above 0.9) gets a fixed low brightness, drawing the
        // dark rim.
        const double lit = d2 > 0.9 ? 0.25 : 0.3 + 0.8 * diffuse;
        row[x] = bgra(int(s.r * lit + highlight), int(s.g * lit + highlight), int(s.b * lit + highlight));
      }
    }
  }

  // Monochrome grain, fresh in every picture: the sum of four uniform bytes, scaled.
  void add_grain(std::uint64_t index, platform::Texture& frame) const {
    // A fresh stream per picture, so the grain changes every picture yet repeats for the same
    // index.
    SplitMix mix{picture_seed(seed_, index)};
    for (std::uint32_t y = 0; y < height_; ++y) {
      std::uint8_t* row = frame.bytes().data() + std::size_t{y} * frame.row_pitch();
      for (std::uint32_t x = 0; x < width_; x += 2) {
        // One 64-bit value serves two pixels, four bytes each.
        const std::uint64_t r = mix.next();
        for (std::uint32_t k = 0; k < 2 && x + k < width_; ++k) {
          const std::uint64_t bytes = r >> (32 * k);
          // The sum of four uniform bytes has mean 510 and is roughly bell-shaped.
          const int sum = int(bytes & 0xFF) + int((bytes >> 8) & 0xFF) + int((bytes >> 16) & 0xFF) + int(bytes >> 24 & 0xFF);
          // Centred on 510 and scaled, so n has the requested deviation: sum 600 with sigma 3
          // gives about +2.
          const int n = int(std::lround((sum - 510) * grain_scale_));
          std::uint8_t* p = row + std::size_t{x + k} * 4;
          // The same offset goes to blue, green and red, so the grain is grey; alpha is untouched.
          for (int c = 0; c < 3; ++c) p[c] = static_cast<std::uint8_t>(std::clamp(p[c] + n, 0, 255));
        }
      }
    }
  }

  std::uint32_t width_;
  std::uint32_t height_;
  std::uint32_t scene_width_;
  std::uint32_t scene_height_;
  std::uint32_t seed_;
  double grain_scale_;
  std::vector<std::uint32_t> terrain_;
  std::vector<Sprite> sprites_;
};

// ---- noise ----

class FullScreenNoise final : public ScreenContent {
 public:
  // Nothing is precomputed: each picture is drawn from its own stream at paint time.
  FullScreenNoise(std::uint32_t width, std::uint32_t height, std::uint32_t seed)
      : width_(width), height_(height), seed_(seed) {}

  void paint(std::uint64_t index, platform::Texture& frame) const override {
    SplitMix mix{picture_seed(seed_, index)};
    for (std::uint32_t y = 0; y < height_; ++y) {
      auto* row = reinterpret_cast<std::uint32_t*>(frame.bytes().data() + std::size_t{y} * frame.row_pitch());
      for (std::uint32_t x = 0; x < width_; x += 2) {
        // Each 64-bit value fills two pixels: the low half the left one, the high half the right.
        const std::uint64_t r = mix.next();
        // Alpha is forced opaque; the 24 colour bits are random.
        row[x] = 0xFF000000u | static_cast<std::uint32_t>(r);
        if (x + 1 < width_) row[x + 1] = 0xFF000000u | static_cast<std::uint32_t>(r >> 32);
      }
    }
  }

 private:
  std::uint32_t width_;
  std::uint32_t height_;
  std::uint32_t seed_;
};

}  // namespace

// rows_per_picture sets the scroll speed; zero gives a still page.
std::unique_ptr<ScreenContent> text_page(std::uint32_t width, std::uint32_t height, std::uint32_t seed,
                                         std::uint32_t rows_per_picture) {
  return std::make_unique<TextPage>(width, height, seed, rows_per_picture);
}

// grain_sigma is the deviation of the added grain in colour levels; zero or less leaves it out.
std::unique_ptr<ScreenContent> game_scene(std::uint32_t width, std::uint32_t height, std::uint32_t seed,
                                          double grain_sigma) {
  return std::make_unique<GameScene>(width, height, seed, grain_sigma);
}

// Every pixel of every picture is random, so no picture resembles another.
std::unique_ptr<ScreenContent> full_screen_noise(std::uint32_t width, std::uint32_t height, std::uint32_t seed) {
  return std::make_unique<FullScreenNoise>(width, height, seed);
}

}  // namespace vt::test
