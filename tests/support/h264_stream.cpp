/*
 * Finds the NAL units of an Annex-B access unit by scanning for start codes, and builds the type
 * list, IDR check and SPS profile on that split. H264Decoder wraps one single-threaded, low-delay
 * libavcodec decoder that turns stream errors into failures and exports per-block quantizers.
 * decode() expects one picture for each access unit and copies out its luma and mean quantizer.
 */
#include "h264_stream.h"

#include <algorithm>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/video_enc_params.h>
}

namespace vt::test {

std::vector<NalUnit> split_nal_units(std::span<const std::uint8_t> au) {
  std::vector<std::size_t> starts;  // first byte after each start code
  // Each 00 00 01 marks the next unit's first byte; i then skips past the code so its bytes are
  // not scanned again.
  for (std::size_t i = 0; i + 2 < au.size(); ++i) {
    if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) {
      starts.push_back(i + 3);
      i += 2;
    }
  }
  std::vector<NalUnit> units;
  for (std::size_t k = 0; k < starts.size(); ++k) {
    // A unit ends where the next start code begins, or at the end of the data; trailing zeros are
    // trimmed and units left empty are dropped. The type is the low five bits of the first byte,
    // e.g. 0x65 & 0x1F = 5.
    std::size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : au.size();
    while (end > starts[k] && au[end - 1] == 0) --end;  // the zero byte of a 4-byte start code
    if (end > starts[k]) units.push_back({au[starts[k]] & 0x1F, au.subspan(starts[k], end - starts[k])});
  }
  return units;
}

std::vector<int> nal_types(std::span<const std::uint8_t> au) {
  std::vector<int> types;
  for (const NalUnit& n : split_nal_units(au)) types.push_back(n.type);
  return types;
}

bool is_idr(std::span<const std::uint8_t> au) {
  for (const NalUnit& n : split_nal_units(au))
    if (n.type == 5) return true;
  return false;
}

int sps_profile_idc(std::span<const std::uint8_t> au) {
  for (const NalUnit& n : split_nal_units(au))
    if (n.type == 7 && n.payload.size() > 1) return n.payload[1];
  return -1;
}

namespace {

double mean_qp(const AVFrame& frame) {
  const AVFrameSideData* side = av_frame_get_side_data(&frame, AV_FRAME_DATA_VIDEO_ENC_PARAMS);
  if (side == nullptr) return -1;
  const auto* params = reinterpret_cast<const AVVideoEncParams*>(side->data);
  // Without per-block entries the frame qp is the result; otherwise each block's qp is the frame
  // qp plus its delta, averaged with equal weight whatever the block size.
  if (params->nb_blocks == 0) return params->qp;
  double sum = 0;
  for (unsigned i = 0; i < params->nb_blocks; ++i)
    sum += params->qp + av_video_enc_params_block(const_cast<AVVideoEncParams*>(params), i)->delta_qp;
  return sum / params->nb_blocks;
}

}  // namespace

struct H264Decoder::State {
  AVCodecContext* context = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* frame = nullptr;
};

H264Decoder::H264Decoder() : state_(std::make_unique<State>()) {
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  state_->context = avcodec_alloc_context3(codec);
  // One thread and low delay make the decoder return each picture for the same access unit, which
  // decode() relies on. AV_EF_EXPLODE turns detected stream errors into failed calls, and the
  // export flag is what gives mean_qp its side data.
  state_->context->thread_count = 1;
  state_->context->flags |= AV_CODEC_FLAG_LOW_DELAY;
  state_->context->err_recognition = AV_EF_EXPLODE | AV_EF_CRCCHECK | AV_EF_BITSTREAM;
  state_->context->export_side_data |= AV_CODEC_EXPORT_DATA_VIDEO_ENC_PARAMS;
  avcodec_open2(state_->context, codec, nullptr);
  state_->packet = av_packet_alloc();
  state_->frame = av_frame_alloc();
}

H264Decoder::~H264Decoder() {
  av_frame_free(&state_->frame);
  av_packet_free(&state_->packet);
  avcodec_free_context(&state_->context);
}

bool H264Decoder::decode(std::span<const std::uint8_t> au, DecodedPicture& picture, std::string& error) {
  const auto describe = [](int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return std::string(text);
  };
  // libavcodec may read past the end of packet data, so the copy gets zeroed padding while the
  // packet size stays the access unit's.
  std::vector<std::uint8_t> padded(au.begin(), au.end());
  padded.resize(au.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
  state_->packet->data = padded.data();
  state_->packet->size = static_cast<int>(au.size());
  int rc = avcodec_send_packet(state_->context, state_->packet);
  if (rc < 0) {
    error = "send_packet: " + describe(rc);
    return false;
  }
  // One receive per access unit: a decoder that held the picture back answers with EAGAIN, which
  // counts as failure.
  rc = avcodec_receive_frame(state_->context, state_->frame);
  if (rc < 0) {
    error = "receive_frame: " + describe(rc);
    return false;
  }
  const AVFrame* f = state_->frame;
  if (f->decode_error_flags != 0) {
    error = "picture decoded with errors";
    return false;
  }
  picture.width = f->width;
  picture.height = f->height;
  picture.key_frame = f->key_frame != 0;
  picture.qp = mean_qp(*f);
  picture.luma.resize(static_cast<std::size_t>(f->width) * f->height);
  // Rows are copied one at a time because linesize can exceed the width.
  for (int y = 0; y < f->height; ++y)
    std::copy_n(f->data[0] + static_cast<std::ptrdiff_t>(y) * f->linesize[0], f->width,
                picture.luma.begin() + static_cast<std::ptrdiff_t>(y) * f->width);
  // Releases the picture's buffers so the next receive starts from an empty frame.
  av_frame_unref(state_->frame);
  return true;
}

}  // namespace vt::test
