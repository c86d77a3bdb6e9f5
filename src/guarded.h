// A value shared between threads behind one mutex, with the "abandoned" mark: when a holder's scope
// is left by an exception (its task or thread aborted while holding the lock), the value is marked
// abandoned for good. Each site then decides to skip its work or to abort itself.
#pragma once

#include <exception>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace vt {

// Thrown by a site that aborts on an abandoned lock; it ends that task or thread.
class AbandonedLockError : public std::runtime_error {
 public:
  AbandonedLockError() : std::runtime_error("lock abandoned by a failed holder") {}
};

template <class T>
class Guarded {
 public:
  class Lock {
   public:
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    Lock(Lock&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)),
          lock_(std::move(other.lock_)),
          exceptions_(other.exceptions_),
          abandoned_(other.abandoned_) {}
    ~Lock() {
      if (owner_ && lock_.owns_lock() && std::uncaught_exceptions() > exceptions_)
        owner_->abandoned_ = true;
    }

    // Whether the value was already marked abandoned when this lock was taken.
    bool abandoned() const { return abandoned_; }
    T& operator*() { return owner_->value_; }
    T* operator->() { return &owner_->value_; }

   private:
    friend class Guarded;
    explicit Lock(Guarded& owner)
        : owner_(&owner),
          lock_(owner.mutex_),
          exceptions_(std::uncaught_exceptions()),
          abandoned_(owner.abandoned_) {}

    Guarded* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
    bool abandoned_;
  };

  Guarded() = default;
  template <class... Args>
  explicit Guarded(std::in_place_t, Args&&... args) : value_(std::forward<Args>(args)...) {}

  // Takes the lock whatever the mark says; the caller looks at abandoned().
  Lock lock() { return Lock(*this); }

  // Takes the lock for a site that aborts on an abandoned value.
  Lock lock_or_abort() {
    Lock l(*this);
    if (l.abandoned()) throw AbandonedLockError();
    return l;
  }

  bool abandoned() const {
    std::lock_guard g(mutex_);
    return abandoned_;
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
  bool abandoned_ = false;
};

}  // namespace vt
