// A new, empty file under /tmp that no other file had the name of, made with calls that
// ThreadSanitizer sees. mkstemp is not among the calls the tool intercepts: the descriptor number
// it returns would still stand, for the tool, for whatever the tool last saw under that number (a
// socket of the host that a library closed out of its sight, say), and the test's close of it would
// read as a race with that socket's last send.
#pragma once

#include <string>

namespace vt::test {

// Creates the file (its name starts with `prefix`, e.g. "/tmp/vt-cmd-out-") with open(O_CREAT |
// O_EXCL), closes it and returns its path. Throws std::runtime_error when it cannot.
std::string create_unique_file(const std::string& prefix);

}  // namespace vt::test
