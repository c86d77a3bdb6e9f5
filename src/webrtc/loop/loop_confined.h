// A value that belongs to the thread of one GlibLoop: only work running there (its callbacks,
// timers and invoked closures) touches it, so it needs no lock. Every access names the loop, so a
// reader sees at each use whose thread it is on.
#pragma once

#include "webrtc/loop/glib_loop.h"

namespace vt::webrtc {

template <class T>
class LoopConfined {
 public:
  // From work running on `loop`'s thread, or once no other thread can reach the value any more.
  // The loop is not consulted; naming it makes each use say whose thread it is on.
  T& on(const GlibLoop& /*loop*/) { return value_; }

 private:
  T value_{};
};

}  // namespace vt::webrtc
