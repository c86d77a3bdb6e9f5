#include "webrtc/glib_loop.h"

namespace vt::webrtc {
namespace {

gboolean run_once(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}
gboolean run_repeating(gpointer data) {
  return (*static_cast<std::function<bool()>*>(data))() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}
void delete_once(gpointer data) { delete static_cast<std::function<void()>*>(data); }
void delete_repeating(gpointer data) { delete static_cast<std::function<bool()>*>(data); }

}  // namespace

GlibLoop::GlibLoop() : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {
  thread_ = std::thread([this] {
    g_main_context_push_thread_default(context_);
    g_main_loop_run(loop_);
    g_main_context_pop_thread_default(context_);
  });
}

void GlibLoop::stop() {
  if (!thread_.joinable()) return;
  if (on_loop_thread()) {
    // Cannot join ourselves: the loop ends after this callback returns, and its context is
    // leaked rather than freed under the running loop.
    g_main_loop_quit(loop_);
    thread_.detach();
    leaked_ = true;
    return;
  }
  // Queued behind everything invoked so far, so a teardown closure still runs first.
  invoke([loop = loop_] { g_main_loop_quit(loop); });
  thread_.join();
}

GlibLoop::~GlibLoop() {
  stop();
  if (leaked_) return;
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);  // destroys the sources that never ran, with their closures
}

void GlibLoop::invoke(std::function<void()> fn) {
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, run_once, new std::function<void()>(std::move(fn)), delete_once);
  g_source_attach(source, context_);
  g_source_unref(source);
}

guint GlibLoop::add_timer(std::chrono::milliseconds interval, std::function<bool()> fn) {
  GSource* source = g_timeout_source_new(static_cast<guint>(interval.count()));
  g_source_set_callback(source, run_repeating, new std::function<bool()>(std::move(fn)), delete_repeating);
  guint id = g_source_attach(source, context_);
  g_source_unref(source);
  return id;
}

void GlibLoop::remove_timer(guint source_id) {
  if (GSource* source = g_main_context_find_source_by_id(context_, source_id)) g_source_destroy(source);
}


}  // namespace vt::webrtc
