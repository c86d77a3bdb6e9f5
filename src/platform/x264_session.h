// One libx264 encoder session: open with a parameter set, encode one picture at a time, close.
// x264's own diagnostics are captured and become the causes of the errors instead of lines on
// standard error.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include <x264.h>

#include "error.h"

namespace vt::platform {

class X264Session {
 public:
  struct State;  // the encoder handle and the captured diagnostics

  // What came out for one picture.
  struct Unit {
    // Every NAL unit of the picture, in byte-stream form and contiguous, valid until the next
    // call; empty when the encoder held the picture back.
    std::span<const std::uint8_t> bytes;
    bool idr = false;
  };

  // Opens the encoder; `params` is copied (its logging hooks are pointed at this session).
  static Result<X264Session> open(x264_param_t params);

  // Encodes `picture` and returns what came out for it.
  Result<Unit> encode(x264_picture_t& picture);

  // The idr_pic_id the session's next IDR picture carries, 0 or 1: x264 starts every session at
  // 0 and alternates after each IDR picture.
  std::uint32_t next_idr_pic_id() const;

  // The parameters the encoder really runs with (after x264 filled in its own choices).
  x264_param_t parameters() const;

  // Ends the session; later calls fail. Also done on destruction.
  void close();

 private:
  explicit X264Session(std::unique_ptr<State> state);
  // The failure of an x264 call: x264's last diagnostic, or the call and its return value.
  Error failure(const char* call, int result) const;

  struct StateDeleter {
    void operator()(State* state) const;
  };
  std::unique_ptr<State, StateDeleter> state_;
};

}  // namespace vt::platform
