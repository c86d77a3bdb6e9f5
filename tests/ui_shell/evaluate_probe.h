// Records the thread of every script evaluation that the shell asks of its web view. The test
// program's own definition of webkit_web_view_evaluate_javascript takes the place of the
// library's for the shell's calls, notes the calling thread and hands the call on unchanged.
#pragma once

#include <cstddef>
#include <thread>

namespace vt::test {

// Evaluations made so far by threads other than `gtk_thread`.
std::size_t evaluations_off_thread(std::thread::id gtk_thread);

}  // namespace vt::test
