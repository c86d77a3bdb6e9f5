#include "unique_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <random>
#include <stdexcept>

#include <fmt/format.h>

namespace vt::test {

std::string create_unique_file(const std::string& prefix) {
  static std::atomic<unsigned> created{0};
  std::random_device entropy;
  for (int attempt = 0; attempt < 100; ++attempt) {
    // The process, a count of its own and a random part: a name taken already (a file left by an
    // earlier process with the same id) is met by O_EXCL and another name is tried.
    const std::string path = fmt::format("{}{}-{}-{:08x}", prefix, ::getpid(), created++, entropy());
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      return path;
    }
    if (errno != EEXIST) break;
  }
  throw std::runtime_error(fmt::format("cannot create a file {}...: {}", prefix, std::strerror(errno)));
}

}  // namespace vt::test
