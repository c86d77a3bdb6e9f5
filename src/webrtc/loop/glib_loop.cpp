#include "webrtc/loop/glib_loop.h"

#include <future>

#include "tsan_annotations.h"

namespace vt::webrtc {
namespace {

// A closure crosses threads twice: from the thread that queues it to the loop's thread, and from
// whichever thread ran it last to the one that frees it (the context's owner or a remove_timer
// caller when it never ran or is removed). GLib orders both; the marks let ThreadSanitizer see it.
gboolean run_once(gpointer data) {
  tsan_acquire(data);
  (*static_cast<std::function<void()>*>(data))();
  tsan_release(data);
  return G_SOURCE_REMOVE;
}
gboolean run_repeating(gpointer data) {
  tsan_acquire(data);
  const bool again = (*static_cast<std::function<bool()>*>(data))();
  tsan_release(data);
  return again ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}
template <class Closure>
void delete_closure(gpointer data) {
  tsan_acquire(data);
  delete static_cast<Closure*>(data);
}

}  // namespace

GlibLoop::Shared::Shared() : context(g_main_context_new()), loop(g_main_loop_new(context, FALSE)) {}

GlibLoop::Shared::~Shared() {
  g_main_loop_unref(loop);
  g_main_context_unref(context);  // destroys the sources that never ran, with their closures
}

GlibLoop::GlibLoop() : shared_(std::make_shared<Shared>()) {
  thread_ = std::thread([shared = shared_] {
    g_main_context_push_thread_default(shared->context);
    g_main_loop_run(shared->loop);
    g_main_context_pop_thread_default(shared->context);
  });
}

void GlibLoop::stop() {
  if (!thread_.joinable()) return;
  if (on_loop_thread()) {
    // Cannot join ourselves: the loop ends after this callback returns, and the thread's own
    // reference keeps the context alive until then.
    g_main_loop_quit(shared_->loop);
    thread_.detach();
    return;
  }
  // Queued behind everything invoked so far, so a teardown closure still runs first.
  invoke([loop = shared_->loop] { g_main_loop_quit(loop); });
  thread_.join();
}

GlibLoop::~GlibLoop() { stop(); }

void GlibLoop::invoke(std::function<void()> fn) {
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  auto* closure = new std::function<void()>(std::move(fn));
  tsan_release(closure);
  g_source_set_callback(source, run_once, closure, delete_closure<std::function<void()>>);
  g_source_attach(source, shared_->context);
  g_source_unref(source);
}

void GlibLoop::invoke_and_wait(const std::function<void()>& fn) {
  if (on_loop_thread() || !thread_.joinable()) {
    fn();
    return;
  }
  std::promise<void> done;
  invoke([&] {
    fn();
    done.set_value();
  });
  done.get_future().wait();
}

guint GlibLoop::add_timer(std::chrono::milliseconds interval, std::function<bool()> fn) {
  GSource* source = g_timeout_source_new(static_cast<guint>(interval.count()));
  auto* closure = new std::function<bool()>(std::move(fn));
  tsan_release(closure);
  g_source_set_callback(source, run_repeating, closure, delete_closure<std::function<bool()>>);
  guint id = g_source_attach(source, shared_->context);
  g_source_unref(source);
  return id;
}

void GlibLoop::remove_timer(guint source_id) {
  if (GSource* source = g_main_context_find_source_by_id(shared_->context, source_id)) g_source_destroy(source);
}

}  // namespace vt::webrtc
