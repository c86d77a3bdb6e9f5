// The one GLib loop that all peer connections of the process share, instead of a context, a
// wake-up pipe and a thread each: per viewer only its ICE sockets remain.
#pragma once

#include <memory>

#include "webrtc/glib_loop.h"

namespace vt::webrtc {

// The loop for connections made by the calling thread; it lives while a connection holds it.
// Sockets are created on the loop's thread and so in its network namespace: threads in different
// network namespaces get different loops.
std::shared_ptr<GlibLoop> shared_glib_loop();

}  // namespace vt::webrtc
