#include "webrtc/shared_glib_loop.h"

#include <sys/stat.h>

#include <map>
#include <mutex>

namespace vt::webrtc {
namespace {

// The calling thread's network namespace (0 when it cannot be told, which then shares one loop).
ino_t network_namespace_of_this_thread() {
  struct stat info {};
  if (::stat("/proc/thread-self/ns/net", &info) != 0) return 0;
  return info.st_ino;
}

}  // namespace

std::shared_ptr<GlibLoop> shared_glib_loop() {
  static std::mutex mutex;
  static std::map<ino_t, std::weak_ptr<GlibLoop>> loops;
  const ino_t ns = network_namespace_of_this_thread();
  std::lock_guard lock(mutex);
  std::erase_if(loops, [](const auto& entry) { return entry.second.expired(); });
  auto& slot = loops[ns];
  auto loop = slot.lock();
  if (!loop) {
    // Made here, the loop's thread starts in the caller's network namespace.
    loop = std::make_shared<GlibLoop>();
    slot = loop;
  }
  return loop;
}

}  // namespace vt::webrtc
