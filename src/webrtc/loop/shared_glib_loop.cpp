#include "webrtc/loop/shared_glib_loop.h"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace vt::webrtc {
namespace {

// The calling thread's network namespace (0 when it cannot be told, which then shares one pool).
ino_t network_namespace_of_this_thread() {
  struct stat info {};
  if (::stat("/proc/thread-self/ns/net", &info) != 0) return 0;
  return info.st_ino;
}

}  // namespace

std::size_t shared_glib_loop_count() {
  static const std::size_t count = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 8);
  return count;
}

std::shared_ptr<GlibLoop> shared_glib_loop() {
  static std::mutex mutex;
  static std::map<ino_t, std::vector<std::weak_ptr<GlibLoop>>> pools;
  const ino_t ns = network_namespace_of_this_thread();
  std::lock_guard lock(mutex);
  // A loop's last holder may let it go on another thread at any moment, so the pool is judged by
  // the loops locked here, never by a weak reference that could still expire.
  auto& pool = pools[ns];
  std::vector<std::shared_ptr<GlibLoop>> alive;
  for (const auto& weak : pool) {
    if (auto loop = weak.lock()) alive.push_back(std::move(loop));
  }
  std::shared_ptr<GlibLoop> chosen;
  if (alive.size() < shared_glib_loop_count()) {
    // Made here, the loop's thread starts in the caller's network namespace.
    chosen = std::make_shared<GlibLoop>();
    alive.push_back(chosen);
  } else {
    chosen = *std::min_element(alive.begin(), alive.end(),
                               [](const auto& a, const auto& b) { return a.use_count() < b.use_count(); });
  }
  pool.assign(alive.begin(), alive.end());
  // Pools of namespaces whose loops have all gone (their runs ended) are forgotten.
  std::erase_if(pools, [](const auto& entry) {
    return std::ranges::all_of(entry.second, [](const auto& loop) { return loop.expired(); });
  });
  return chosen;
}

}  // namespace vt::webrtc
