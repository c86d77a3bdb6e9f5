#include "process_counts.h"

#include <dirent.h>

#include <string>

namespace vt::test {
namespace {

int entries_in(const std::string& directory) {
  int count = 0;
  if (DIR* dir = ::opendir(directory.c_str())) {
    while (dirent* entry = ::readdir(dir)) count += entry->d_name[0] != '.';
    ::closedir(dir);
  }
  return count;
}

}  // namespace

int thread_count(pid_t pid) { return entries_in("/proc/" + std::to_string(pid) + "/task"); }
int descriptor_count(pid_t pid) { return entries_in("/proc/" + std::to_string(pid) + "/fd"); }

}  // namespace vt::test
