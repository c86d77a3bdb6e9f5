/*
 * Checks two rules used when choosing capture targets. The first is which window traits keep a
 * window in the picker's list. The second is how raw title bytes become UTF-8 text that is cut to
 * display length.
 */
#include <gtest/gtest.h>

#include "capture/window_filter.h"

namespace vt::capture {
namespace {

// Every case starts from this window, which is viewable and has a non-empty title. Each case's
// `change` flips only the trait under test, so a wrong `listed` result points at that one rule.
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
  // A tool-like window is listed again once it is also marked as an application. A title made only
  // of a space still counts as a title; only an empty one hides the window.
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
    // `c.name` goes into the failure message, so a failing case can be told apart inside the one
    // loop.
    EXPECT_EQ(is_listed_window(w), c.listed) << c.name;
  }
}

}  // namespace
}  // namespace vt::capture

#include "capture/window_title.h"

namespace vt::capture {
namespace {

TEST(WindowTitle, BrokenUtf8BecomesReplacementCharactersAndLatin1IsConverted) {
  EXPECT_EQ(utf8_with_replacements("Caf\xC3\xA9 \xE6\x97\xA5"), "Caf\xC3\xA9 \xE6\x97\xA5");
  // A lone invalid byte between valid ASCII becomes one replacement sequence, and the bytes around
  // it stay as they were.
  EXPECT_EQ(utf8_with_replacements("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  // Each of these three bytes is replaced on its own, so the output holds three replacement
  // sequences, not one for the whole run.
  EXPECT_EQ(utf8_with_replacements("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  // A multi-byte lead byte with nothing after it at the end of the input still gets a replacement
  // and is not dropped.
  EXPECT_EQ(utf8_with_replacements("end\xC3"), "end\xEF\xBF\xBD");
  // A single byte above 0x7F, read as Latin-1, becomes its two-byte UTF-8 form.
  EXPECT_EQ(latin1_to_utf8("Caf\xE9"), "Caf\xC3\xA9");
}

std::string repeated(std::string_view piece, std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += piece;
  return text;
}

TEST(WindowTitle, LongTitlesAreCutAtACharacterAndMarked) {
  const std::string ellipsis = "\xE2\x80\xA6";
  const std::string two_byte = "\xC3\xA9";
  struct Case {
    const char* what;
    std::string text;
    bool more_follows;
    std::string shown;
  };
  // Length is counted in characters, not bytes. `kTitleDisplayLength` two-byte characters pass
  // whole, and one more is cut to that many plus the ellipsis. With `kTitleDisplayLength - 1`
  // ASCII bytes and then two three-byte characters, the first multi-byte character fills the limit
  // and is kept whole. `more_follows` adds the ellipsis even to a short text.
  const Case cases[] = {
      {"short", "Game", false, "Game"},
      {"exactly the display length", repeated(two_byte, kTitleDisplayLength), false,
       repeated(two_byte, kTitleDisplayLength)},
      {"one character more", repeated(two_byte, kTitleDisplayLength + 1), false,
       repeated(two_byte, kTitleDisplayLength) + ellipsis},
      {"cut inside no character", repeated("a", kTitleDisplayLength - 1) + "\xE6\x97\xA5\xE6\x9C\xAC",
       false, repeated("a", kTitleDisplayLength - 1) + "\xE6\x97\xA5" + ellipsis},
      {"the property held more than was read", "Game", true, "Game" + ellipsis},
      {"empty stays empty", "", false, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(cut_for_display(c.text, c.more_follows), c.shown) << c.what;
}

}  // namespace
}  // namespace vt::capture
