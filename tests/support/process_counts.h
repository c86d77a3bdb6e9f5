// What a process holds right now, read from /proc: its threads and its open descriptors.
#pragma once

#include <sys/types.h>

namespace vt::test {

int thread_count(pid_t pid);
int descriptor_count(pid_t pid);

}  // namespace vt::test
