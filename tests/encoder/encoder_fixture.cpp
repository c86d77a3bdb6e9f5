/*
 * Builds one pipeline per fixture: the paint methods write BGRA pixels into frame_, encode_painted
 * converts them to the NV12 texture the encoder reads, and encode_again encodes that and decodes
 * the unit at once. The last decoded picture stays in decoded_ for luma_psnr. captured_at_ holds
 * the instant of the last picture, and next_after and detailed place the next one relative to it.
 * OneCore pins the calling thread to the CPU it is running on until it is destroyed.
 */
#include "encoder_fixture.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>

namespace vt::capture {

// converter_ and encoder_ are built from device_ and from each other, which works only because the
// header declares device_, frame_, converter_ and encoder_ in that order. interval_ is truncated:
// at 30 fps it is 33'333'333 ns.
EncoderFixture::EncoderFixture(std::uint32_t w, std::uint32_t h, std::uint32_t fps, std::uint32_t bitrate)
    : settings_{w, h, fps, bitrate},
      width_(w),
      height_(h),
      frame_(*device_.create_texture({w, h, platform::PixelFormat::B8G8R8A8})),
      converter_(*Nv12Converter::create(device_, w, h)),
      encoder_(nvenc_open(device_, converter_.nv12_texture(), w, h, fps, bitrate)),
      interval_(std::chrono::nanoseconds(1'000'000'000 / fps)) {}

// index_ is post-incremented, so successive calls paint scene pictures 0, 1, 2 and so on.
std::vector<std::uint8_t> EncoderFixture::next_after(std::chrono::nanoseconds gap, bool force_idr) {
  paint_scene(index_++);
  return encode_painted(force_idr, captured_at_ + gap);
}

std::vector<std::uint8_t> EncoderFixture::detailed(bool force_idr) {
  paint_detailed(7);
  return encode_painted(force_idr, captured_at_ + interval_);
}

void EncoderFixture::paint_detailed(std::uint32_t seed, const Area& area) {
  paint_rows(seed, area, 0);
}

void EncoderFixture::paint_panned(std::uint32_t seed, std::uint32_t offset) {
  paint_rows(seed, {0, 0, int(width_), int(height_)}, offset);
}

// Each row gets its own generator seeded from seed and y alone, so a band paints the same rows as
// the whole screen. discard(offset) skips draws: with offset 3, column 0 shows what column 3
// showed unpanned.
void EncoderFixture::paint_rows(std::uint32_t seed, const Area& area, std::uint32_t offset) {
  for (int y = area.top; y < area.top + area.height; ++y) {
    std::mt19937 rng(seed * 7919u + std::uint32_t(y));
    rng.discard(offset);
    std::uint8_t* row = frame_->bytes().data() + std::size_t(y) * frame_->row_pitch() + std::size_t(area.left) * 4;
    for (int x = 0; x < area.width; ++x) {
      const std::uint32_t pixel = rng() & 0xF0F0F0F0u;
      std::memcpy(row + std::size_t(x) * 4, &pixel, 4);
    }
  }
}

// One generator runs across all rows, and all four bytes of a pixel get the same value, giving
// grey; about one draw in twelve is dark.
void EncoderFixture::paint_glyphs(std::uint32_t seed, const Area& area) {
  constexpr unsigned kInk = 12;  // one pixel in kInk is a stroke
  constexpr std::uint8_t kDark = 0xA0;
  constexpr std::uint8_t kLight = 0xE0;
  std::mt19937 rng(seed);
  for (int y = area.top; y < area.top + area.height; ++y) {
    std::uint8_t* row = frame_->bytes().data() + std::size_t(y) * frame_->row_pitch() + std::size_t(area.left) * 4;
    for (int x = 0; x < area.width; ++x) std::fill_n(row + std::size_t(x) * 4, 4, rng() % kInk == 0 ? kDark : kLight);
  }
}

void EncoderFixture::paint_scene(std::uint64_t index) {
  // The scene is made on first use: it takes longer than a still picture's whole test.
  if (!frames_) frames_.emplace(width_, height_);
  frames_->render(index, *frame_);
}

void EncoderFixture::paint_square(std::uint32_t left, std::uint32_t top, std::uint32_t side, std::uint8_t value) {
  for (std::uint32_t y = top; y < top + side; ++y)
    std::fill_n(frame_->bytes().begin() + y * frame_->row_pitch() + left * 4, side * 4, value);
}

std::vector<std::uint8_t> EncoderFixture::encode_painted(bool force_idr, Clock::time_point captured_at) {
  EXPECT_TRUE(converter_.convert(context_, *frame_));
  return encode_again(force_idr, captured_at);
}

// captured_at_ is set even when encoding fails; the empty result then leaves decoded_ holding the
// previous picture.
std::vector<std::uint8_t> EncoderFixture::encode_again(bool force_idr, Clock::time_point captured_at, bool repeat) {
  captured_at_ = captured_at;
  auto unit = nvenc_encode(*encoder_, force_idr, captured_at, repeat);
  EXPECT_TRUE(unit) << unit.error().alternate();
  if (!unit) return {};
  std::string error;
  EXPECT_TRUE(decoder_.decode(*unit, decoded_, error)) << "picture " << index_ - 1 << ": " << error;
  return *unit;
}

// The decoded luma has a stride of decoded_.width, while the source uses the texture's row_pitch.
// The MSE floor keeps identical pictures finite, at about 138 dB; an MSE of 65.025 gives 30 dB.
double EncoderFixture::luma_psnr(const Area& area) const {
  const platform::Texture& input = converter_.nv12_texture();
  const auto source = input.luma_plane();
  double squared_error = 0;
  for (int y = area.top; y < area.top + area.height; ++y) {
    for (int x = area.left; x < area.left + area.width; ++x) {
      const double d = double(decoded_.luma[std::size_t(y) * decoded_.width + x]) - source[y * input.row_pitch() + x];
      squared_error += d * d;
    }
  }
  const double mse = squared_error / (double(area.width) * area.height);
  return 10 * std::log10(255.0 * 255.0 / std::max(mse, 1e-9));
}

double EncoderFixture::fresh_key_frame_psnr(const Area& area) const {
  EncoderFixture fresh(settings_);
  // Both textures share the same settings, so the byte copy is expected to match row pitch and
  // size.
  std::copy(frame_->bytes().begin(), frame_->bytes().end(), fresh.frame_->bytes().begin());
  fresh.encode_painted(true, Clock::time_point{});
  return fresh.luma_psnr(area);
}

// Threads that this thread starts afterwards inherit the one-CPU mask, which is how encoders
// opened meanwhile end up on one core.
OneCore::OneCore() {
  ::sched_getaffinity(0, sizeof saved_, &saved_);
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(::sched_getcpu(), &one);
  ::sched_setaffinity(0, sizeof one, &one);
}

// Only the calling thread's mask is restored; threads already started keep the single CPU.
OneCore::~OneCore() { ::sched_setaffinity(0, sizeof saved_, &saved_); }

}  // namespace vt::capture
