/*
 * Reads a process's live figures from /proc: thread and descriptor counts by counting directory
 * entries, CPU time from the stat line and resident memory from the status file. Each call opens
 * the files afresh, and a process that is gone yields 0.
 */
#include "process_counts.h"

#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace vt::test {
namespace {

// Counts names not starting with a dot, which drops "." and ".."; an unreadable directory counts
// 0.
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

double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  // The name in field 2 is enclosed in parentheses, so the last ')' marks where field 3 begins.
  const auto after_name = stat.rfind(')');  // the name may hold spaces and parentheses
  if (after_name == std::string::npos) return 0;
  // Skips ") " so the first token read is field 3.
  std::istringstream fields(stat.substr(after_name + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i)
    if (i == 14 || i == 15) ticks += std::stod(field);  // utime, stime
  // utime and stime are in clock ticks: 250 ticks at 100 ticks per second give 2.5 seconds.
  return ticks / double(::sysconf(_SC_CLK_TCK));
}

long resident_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return 0;
}

}  // namespace vt::test
