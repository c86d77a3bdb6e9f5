/*
 * Wraps one libx264 encoder behind a heap State that also receives x264's log callback. open
 * points the copied parameters' log hook at the State, keeps only error-level messages and opens
 * the encoder. failure turns the last captured message, or else the call name and return code,
 * into an Error. encode passes one picture through and returns the bytes of all its NAL units as
 * one span, flipping the tracked idr_pic_id after each IDR picture. close and the deleter both
 * close the encoder; close also nulls it, so encode then reports a closed session.
 */
#include "platform/x264_session.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <utility>

namespace vt::platform {

struct X264Session::State {
  x264_t* encoder = nullptr;
  // x264 may log from its slice threads; the last error line is kept for the error report.
  std::mutex log_mutex;
  // The callback writes this under log_mutex, and failure clears it once it has been consumed.
  std::string last_error;
  // x264 gives a session's first IDR picture idr_pic_id 0 and alternates after each IDR.
  std::uint32_t next_idr_pic_id = 0;
};

void X264Session::StateDeleter::operator()(State* state) const {
  if (state->encoder != nullptr) x264_encoder_close(state->encoder);
  delete state;
}

namespace {
void keep_last_error(void* context, int level, const char* format, va_list args) {
  // Levels above X264_LOG_ERROR are warnings and less severe messages; only errors are kept.
  if (level > X264_LOG_ERROR) return;
  char line[512];
  // vsnprintf stops at 511 characters plus the terminator, so a longer message is cut short.
  std::vsnprintf(line, sizeof line, format, args);
  std::string text(line);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  auto* state = static_cast<X264Session::State*>(context);
  std::lock_guard lock(state->log_mutex);
  state->last_error = "x264: " + text;
}
}  // namespace

X264Session::X264Session(std::unique_ptr<State> state) : state_(state.release()) {}

Result<X264Session> X264Session::open(x264_param_t params) {
  auto state = std::make_unique<State>();
  params.pf_log = keep_last_error;
  params.p_log_private = state.get();
  params.i_log_level = X264_LOG_ERROR;
  state->encoder = x264_encoder_open(&params);
  X264Session session(std::move(state));
  // The State already belongs to the session, so its deleter frees it even when the open failed.
  if (session.state_->encoder == nullptr) return fail(session.failure("x264_encoder_open", 0));
  return session;
}

Error X264Session::failure(const char* call, int result) const {
  std::lock_guard lock(state_->log_mutex);
  // The message is taken out, so a second failure without a new log line falls back to the call
  // name and code.
  if (!state_->last_error.empty()) return Error(std::exchange(state_->last_error, {}));
  return Error(fmt::format("{} failed ({})", call, result));
}

Result<X264Session::Unit> X264Session::encode(x264_picture_t& picture) {
  if (!state_ || state_->encoder == nullptr) return fail("x264 session closed");
  x264_nal_t* nals = nullptr;
  int nal_count = 0;
  x264_picture_t out;
  const int size = x264_encoder_encode(state_->encoder, &nals, &nal_count, &picture, &out);
  if (size < 0) return fail(failure("x264_encoder_encode", size));
  // A size of zero means x264 held the picture back, so an empty Unit reports that nothing came
  // out yet.
  if (size == 0 || nal_count == 0) return Unit{};
  // The type comes from the output picture, which can belong to an earlier input when x264 delays
  // frames.
  const bool idr = out.i_type == X264_TYPE_IDR;
  if (idr) state_->next_idr_pic_id ^= 1;
  // x264 guarantees that the payloads of one call's NAL units follow each other in memory.
  return Unit{std::span<const std::uint8_t>(nals[0].p_payload, static_cast<std::size_t>(size)), idr};
}

std::uint32_t X264Session::next_idr_pic_id() const { return state_->next_idr_pic_id; }

x264_param_t X264Session::parameters() const {
  x264_param_t params;
  x264_encoder_parameters(state_->encoder, &params);
  return params;
}

void X264Session::close() {
  if (state_ && state_->encoder != nullptr) {
    x264_encoder_close(state_->encoder);
    state_->encoder = nullptr;
  }
}

}  // namespace vt::platform
