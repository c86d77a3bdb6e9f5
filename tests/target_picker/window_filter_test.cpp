#include <gtest/gtest.h>

#include "capture/window_filter.h"

namespace vt::capture {
namespace {

WindowTraits application_window() {
  WindowTraits w;
  w.viewable = true;
  w.title = "Game";
  return w;
}

TEST(WindowFilter, ListsOnlyApplicationWindows) {
  struct Case {
    const char* name;
    void (*change)(WindowTraits&);
    bool listed;
  };
  const Case cases[] = {
      {"plain application window", [](WindowTraits&) {}, true},
      {"not viewable", [](WindowTraits& w) { w.viewable = false; }, false},
      {"minimised", [](WindowTraits& w) { w.minimised = true; }, false},
      {"desktop", [](WindowTraits& w) { w.desktop = true; }, false},
      {"owned dialog", [](WindowTraits& w) { w.has_owner = true; }, false},
      {"tool window", [](WindowTraits& w) { w.tool_like = true; }, false},
      {"tool window marked as application",
       [](WindowTraits& w) { w.tool_like = true, w.application = true; }, true},
      {"empty title", [](WindowTraits& w) { w.title.clear(); }, false},
      {"blank title is still a title", [](WindowTraits& w) { w.title = " "; }, true},
  };
  for (const Case& c : cases) {
    WindowTraits w = application_window();
    c.change(w);
    EXPECT_EQ(is_listed_window(w), c.listed) << c.name;
  }
}

}  // namespace
}  // namespace vt::capture
