// Reading back the quantizer of our encoder's pictures, and repeating a still picture at it.
#include "capture/slice_quantizer.h"

#include <gtest/gtest.h>

#include <random>

#include "capture/nv12_converter.h"
#include "capture/nvenc_encoder.h"
#include "capture/repeated_picture.h"
#include "h264_stream.h"

namespace vt::capture {
namespace {

using Clock = std::chrono::steady_clock;

TEST(SliceQuantizer, ReadsTheQuantizerOfKeyFramesAndOrdinaryPictures) {
  platform::Device device(0);
  platform::DeviceContext context;
  auto frame = *device.create_texture({320, 240, platform::PixelFormat::B8G8R8A8});
  auto converter = *Nv12Converter::create(device, 320, 240);
  auto encoder = nvenc_open(device, converter.nv12_texture(), 320, 240, 30, 2'000'000);
  ASSERT_TRUE(encoder) << encoder.error().alternate();
  std::mt19937 rng(7);
  for (auto& byte : frame->bytes()) byte = static_cast<std::uint8_t>(rng() & 0xF0);
  ASSERT_TRUE(converter.convert(context, *frame));

  SliceQuantizer reader;
  auto now = Clock::time_point{};
  auto key_frame = nvenc_encode(*encoder, true, now);
  ASSERT_TRUE(key_frame);
  ASSERT_TRUE(test::is_idr(*key_frame));
  const auto key_frame_qp = reader.read(*key_frame);
  ASSERT_TRUE(key_frame_qp);
  EXPECT_GT(*key_frame_qp, 0);
  // Ordinary pictures at the quantizers they were given.
  for (int qp : {*key_frame_qp, 12, 40, 51}) {
    SCOPED_TRACE(qp);
    now += std::chrono::seconds(1);
    auto repeat = nvenc_encode_repeat(*encoder, now, qp);
    ASSERT_TRUE(repeat);
    EXPECT_FALSE(test::is_idr(*repeat));
    EXPECT_EQ(reader.read(*repeat), qp);
  }
  // Without the parameter sets there is nothing to read a slice header with.
  SliceQuantizer fresh;
  auto ordinary = nvenc_encode_repeat(*encoder, now, 30);
  ASSERT_TRUE(ordinary);
  EXPECT_EQ(fresh.read(*ordinary), std::nullopt);
  EXPECT_EQ(fresh.read({}), std::nullopt);
}

}  // namespace
}  // namespace vt::capture
