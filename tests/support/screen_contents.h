// Screen content as users show it, for measuring the encoder: a page of text (still, scrolling,
// or replaced by another page), a game-like scene (textured terrain panning under moving
// sprites), the same scene under film grain, and full-screen noise. Each content paints picture
// `index` of itself into a BGRA texture of its size; the pixels follow from the seed and the index
// alone, so that a row measured on one machine is the same pictures on another.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/cpu_device.h"

namespace vt::test {

class ScreenContent {
 public:
  virtual ~ScreenContent() = default;
  // Writes picture `index` of the content into `frame` (BGRA of the content's size).
  virtual void paint(std::uint64_t index, platform::Texture& frame) const = 0;
};

// A page of text, taller than the screen: word-like clusters of dark glyph strokes in lines, a
// few headings, links and thin rules, on a flat light background, at a web page's density. Every
// picture shows the page `rows_per_picture` rows further down (0: a still page); past its end the
// page starts again. Another seed gives another page in the same style.
std::unique_ptr<ScreenContent> text_page(std::uint32_t width, std::uint32_t height, std::uint32_t seed,
                                         std::uint32_t rows_per_picture = 0);

// A game-like scene: terrain (smooth gradients and mid-frequency texture) panning a few pixels a
// picture, with a few shaded sprites moving across it. With `grain_sigma` above 0, fresh
// gaussian-like grain of that standard deviation (in levels) covers the whole screen in every
// picture, as film grain does.
std::unique_ptr<ScreenContent> game_scene(std::uint32_t width, std::uint32_t height, std::uint32_t seed,
                                          double grain_sigma = 0);

// Fresh uniform random pixels in every picture: content no quantizer can code cheaply.
std::unique_ptr<ScreenContent> full_screen_noise(std::uint32_t width, std::uint32_t height, std::uint32_t seed);

}  // namespace vt::test
