/*
 * Builds a two-plane NV12 picture over the encoder's current input texture and forces it to be a P
 * picture at a fixed quantizer. It passes that picture to the encoder session and copies the
 * access unit it returns. The frame counter and capture time move only after the session accepts
 * the picture.
 */
#include "capture/repeated_picture.h"

namespace vt::capture {

Result<std::vector<std::uint8_t>> nvenc_encode_repeat(NvencEncoder& encoder,
                                                      std::chrono::steady_clock::time_point captured_at,
                                                      int quantizer) {
  // x264 only reads the planes; the const_cast is the price of its C interface.
  x264_picture_t picture;
  x264_picture_init(&picture);
  picture.img.i_csp = X264_CSP_NV12;
  picture.img.i_plane = 2;
  picture.img.plane[0] = const_cast<std::uint8_t*>(encoder.input->luma_plane().data());
  picture.img.i_stride[0] = static_cast<int>(encoder.input->row_pitch());
  picture.img.plane[1] = const_cast<std::uint8_t*>(encoder.input->chroma_plane().data());
  picture.img.i_stride[1] = static_cast<int>(encoder.input->row_pitch());
  picture.i_type = X264_TYPE_P;
  // x264 reads i_qpplus1 as the quantizer plus one, where 0 leaves the choice to rate control;
  // quantizer 30 is therefore passed as 31.
  picture.i_qpplus1 = quantizer + 1;
  picture.i_pts = encoder.frame_index;

  auto unit = encoder.session.encode(picture);
  if (!unit) return fail(unit.error().context("NvEncEncodePicture に失敗"));
  // This is counted even when the unit comes back empty, because the session has already taken the
  // picture.
  ++encoder.frame_index;
  encoder.last_picture_at = captured_at;
  if (unit->empty())
    return fail(Error("the encoder returned no access unit for the picture").context("NvEncLockBitstream に失敗"));
  return std::vector<std::uint8_t>(unit->begin(), unit->end());
}

}  // namespace vt::capture
