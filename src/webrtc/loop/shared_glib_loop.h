// The GLib loops that the peer connections of the process share, instead of a context, a wake-up
// pipe and a thread each: per viewer only its ICE sockets remain. A small fixed pool rather than
// one loop, because each connection's protection, pacing and sending run on its loop's thread,
// and one thread alone cannot keep up with many viewers.
#pragma once

#include <cstddef>
#include <memory>

#include "webrtc/loop/glib_loop.h"

namespace vt::webrtc {

// How many loops the connections of one network namespace share at most (one per core, up to 8).
std::size_t shared_glib_loop_count();

// A loop for a connection made by the calling thread: the pool's least used one, or a new one while
// the pool is not full; it lives while a connection holds it. Sockets are created on the loop's
// thread and so in its network namespace: threads in different network namespaces get different
// loops.
std::shared_ptr<GlibLoop> shared_glib_loop();

}  // namespace vt::webrtc
