// What a process holds right now, read from /proc: its threads, its open descriptors, the CPU
// time it has used and its resident memory.
#pragma once

#include <sys/types.h>

namespace vt::test {

int thread_count(pid_t pid);
int descriptor_count(pid_t pid);
// User and system CPU time of all its threads so far, in seconds.
double cpu_seconds(pid_t pid);
// Resident set size, in KiB.
long resident_kib(pid_t pid);

}  // namespace vt::test
