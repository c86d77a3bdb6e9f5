/*
 * Writes the given text to a fresh temporary file, moves the calling thread into a new mount
 * namespace and bind-mounts that file over /etc/resolv.conf there. The destructor returns the
 * thread to the saved namespace and deletes the file.
 */
#include "resolv_conf_override.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>

#include "unique_file.h"

namespace vt::test {

ResolvConfOverride::ResolvConfOverride(const std::string& resolv_conf) {
  conf_path_ = create_unique_file("/tmp/vt-resolv-");
  std::ofstream(conf_path_) << resolv_conf;

  // Saved before unshare, because afterwards the thread can no longer name its original namespace.
  original_fd_ = ::open("/proc/thread-self/ns/mnt", O_RDONLY | O_CLOEXEC);
  // Making / recursively private first stops the bind mount from propagating back into the
  // original namespace.
  if (original_fd_ < 0 || ::unshare(CLONE_NEWNS) != 0 ||
      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount(conf_path_.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) {
    throw std::runtime_error("cannot put a resolv.conf of its own in place");
  }
}

ResolvConfOverride::~ResolvConfOverride() {
  if (original_fd_ >= 0) {
    ::setns(original_fd_, CLONE_NEWNS);
    ::close(original_fd_);
  }
  ::unlink(conf_path_.c_str());
}

}  // namespace vt::test
