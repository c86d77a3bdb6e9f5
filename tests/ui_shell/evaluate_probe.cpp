/*
 * Keeps the ids of the threads that called the interposed evaluation function in one list under
 * one mutex, and counts the entries not made by a given thread.
 */
#include "evaluate_probe.h"

#include <dlfcn.h>

#include <mutex>
#include <vector>

namespace vt::test {

namespace {

std::mutex calls_mutex;
std::vector<std::thread::id> calling_threads;

}  // namespace

std::size_t evaluations_off_thread(std::thread::id gtk_thread) {
  std::lock_guard lock(calls_mutex);
  std::size_t off = 0;
  for (const auto& id : calling_threads) off += id != gtk_thread;
  return off;
}

}  // namespace vt::test

// Declared without the web view's headers: their own declaration of this name would clash.
extern "C" void webkit_web_view_evaluate_javascript(void* view, const char* script, long length,
                                                    const char* world, const char* source_uri,
                                                    void* cancellable, void* callback,
                                                    void* user_data) {
  {
    std::lock_guard lock(vt::test::calls_mutex);
    vt::test::calling_threads.push_back(std::this_thread::get_id());
  }
  using Evaluate = void (*)(void*, const char*, long, const char*, const char*, void*, void*, void*);
  // RTLD_NEXT finds the next definition after this program's, which is the library's own; the
  // static pointer is looked up once, at the first call.
  static const auto library =
      reinterpret_cast<Evaluate>(dlsym(RTLD_NEXT, "webkit_web_view_evaluate_javascript"));
  library(view, script, length, world, source_uri, cancellable, callback, user_data);
}
