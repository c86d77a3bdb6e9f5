// Happens-before marks for ThreadSanitizer at the points where our code hands an object to another
// thread through a library the tool cannot see into. GLib's main contexts, for one, wake their
// threads with futexes from uninstrumented code, so a closure queued on one thread and run on the
// loop's thread looks like a race although GLib orders the two. Releasing on the object where it
// is handed over and acquiring on it where it is taken tells the tool what GLib already does.
// Outside ThreadSanitizer builds both functions are empty and vanish.
#pragma once

#if defined(__SANITIZE_THREAD__)
#define VT_TSAN_ENABLED 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VT_TSAN_ENABLED 1
#endif
#endif

#if defined(VT_TSAN_ENABLED)
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
#endif

namespace vt {

// Everything this thread did so far happens before whatever follows a tsan_acquire on `object`.
inline void tsan_release([[maybe_unused]] const void* object) {
#if defined(VT_TSAN_ENABLED)
  __tsan_release(const_cast<void*>(object));
#endif
}

// What the releasing thread did before its tsan_release on `object` happens before what follows.
inline void tsan_acquire([[maybe_unused]] const void* object) {
#if defined(VT_TSAN_ENABLED)
  __tsan_acquire(const_cast<void*>(object));
#endif
}

}  // namespace vt
