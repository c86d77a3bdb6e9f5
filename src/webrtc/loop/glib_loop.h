// A GLib main context served by a thread of its own: libnice's agents, the DTLS sessions and the
// connections' timers all live on it, so none of them needs a lock of its own.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include <glib.h>

namespace vt::webrtc {

class GlibLoop {
 public:
  GlibLoop();
  // Runs what was invoked so far, quits the loop and joins the thread; from the loop's own thread
  // it only quits, and the thread ends once the current callback returns. Idempotent.
  void stop();
  ~GlibLoop();
  GlibLoop(const GlibLoop&) = delete;
  GlibLoop& operator=(const GlibLoop&) = delete;

  GMainContext* context() const { return shared_->context; }
  bool on_loop_thread() const { return std::this_thread::get_id() == thread_.get_id(); }

  // Queues `fn` to run on the loop thread after what was queued before, even when called from the
  // loop thread itself: the caller's own state is never re-entered.
  void invoke(std::function<void()> fn);
  // Runs `fn` on the loop thread and returns once it has run: at once on the loop thread itself.
  void invoke_and_wait(const std::function<void()>& fn);
  // Calls `fn` every `interval` on the loop thread while it returns true. Returns the source id.
  guint add_timer(std::chrono::milliseconds interval, std::function<bool()> fn);
  void remove_timer(guint source_id);

 private:
  // Owned by this object and by the thread alike, so the thread can leave the loop after its owner
  // (stopping it from a callback) has freed this object.
  struct Shared {
    Shared();
    ~Shared();
    GMainContext* context;
    GMainLoop* loop;
  };
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

}  // namespace vt::webrtc
