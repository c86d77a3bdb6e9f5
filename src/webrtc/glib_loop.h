// A GLib main context served by a thread of its own: libnice's agent, the DTLS session and the
// connection's timers all live on it, so none of them needs a lock of its own.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

#include <glib.h>

namespace vt::webrtc {

class GlibLoop {
 public:
  GlibLoop();
  // Runs what was invoked so far, quits the loop and joins the thread. Idempotent.
  void stop();
  ~GlibLoop();
  GlibLoop(const GlibLoop&) = delete;
  GlibLoop& operator=(const GlibLoop&) = delete;

  GMainContext* context() const { return context_; }
  bool on_loop_thread() const { return std::this_thread::get_id() == thread_.get_id(); }

  // Runs `fn` on the loop thread (at once when called from it).
  void invoke(std::function<void()> fn);
  // Calls `fn` every `interval` on the loop thread while it returns true. Returns the source id.
  guint add_timer(std::chrono::milliseconds interval, std::function<bool()> fn);
  void remove_timer(guint source_id);

 private:
  GMainContext* context_;
  GMainLoop* loop_;
  std::thread thread_;
  bool leaked_ = false;
};

}  // namespace vt::webrtc
