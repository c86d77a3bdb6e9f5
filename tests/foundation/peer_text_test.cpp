#include <gtest/gtest.h>

#include "peer_text.h"

namespace vt {
namespace {

TEST(PeerText, ControlBidiInvisibleCharactersAndBackslashesAreEscapedTheRestKept) {
  struct Case {
    std::string in, out;
  };
  // The characters just past an escaped range, such as U+2010, U+2065, U+FEFE and U+E0080, are
  // kept, which pins where each range ends.
  const Case cases[] = {
      {"alpha-1", "alpha-1"},
      {"", ""},
      {"日本語 ok, \"quoted\"", "日本語 ok, \"quoted\""},
      {"a\nb\rc\td", "a\\nb\\rc\\td"},
      {std::string("nul\0esc\x1b[2Jdel\x7f", 15), "nul\\u{0}esc\\u{1b}[2Jdel\\u{7f}"},
      {"c1\u0085\u009b", "c1\\u{85}\\u{9b}"},
      {"\u202Aembed\u202B\u202C\u202D\u202Eevil", "\\u{202a}embed\\u{202b}\\u{202c}\\u{202d}\\u{202e}evil"},
      {"\u2066\u2067\u2068\u2069", "\\u{2066}\\u{2067}\\u{2068}\\u{2069}"},
      {"\u200E\u200F\u061C", "\\u{200e}\\u{200f}\\u{61c}"},
      {"line\u2028para\u2029", "line\\u{2028}para\\u{2029}"},
      {"zero\u200Bwidth\u200C\u200Djoin\u2010dash", "zero\\u{200b}width\\u{200c}\\u{200d}join\u2010dash"},
      {"\u2060\u2061\u2062\u2063\u2064\u2065", "\\u{2060}\\u{2061}\\u{2062}\\u{2063}\\u{2064}\u2065"},
      {"\uFEFFbom\uFEFE", "\\u{feff}bom\uFEFE"},
      {"\U000E0000\U000E0041\U000E007F\U000E0080", "\\u{e0000}\\u{e0041}\\u{e007f}\U000E0080"},
      // A literal escape reads differently from an escaped character, and a backslash stays one.
      {"\\u{202e}", "\\\\u{202e}"},
      {"\u202E", "\\u{202e}"},
      {"C:\\dir\\", "C:\\\\dir\\\\"},
      {"bad\xff\xc0\xafutf8\xe2\x80", "bad\\xff\\xc0\\xafutf8\\xe2\\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(peer_text(c.in), c.out) << c.in;
}

TEST(PeerText, ALongTextIsCutAndMarkedWithItsSize) {
  const std::string at_limit(kPeerTextShown, 'x');
  EXPECT_EQ(peer_text(at_limit), at_limit);

  // The marker gives the input's size, not the size that is shown.
  const std::string huge(2'000'136, 'x');
  EXPECT_EQ(peer_text(huge), at_limit + "…(2000136 bytes)");

  // The cut never splits an escape or a character, and counts the escaped form.
  std::string overrides;
  // The input is 3000 bytes, and each 3-byte character grows into an 8-character escape.
  for (int i = 0; i < 1000; ++i) overrides += "\u202E";
  const std::string shown = peer_text(overrides);
  const std::string one = "\\u{202e}";
  std::string expected;
  while (expected.size() + one.size() <= kPeerTextShown) expected += one;
  EXPECT_EQ(shown, expected + "…(3000 bytes)");

  std::string wide;
  for (int i = 0; i < 100; ++i) wide += "語";  // 3 bytes each
  // 100 characters of 3 bytes each make 300 bytes, and the cut lands after 85 whole characters
  // (255 bytes).
  EXPECT_EQ(peer_text(wide), wide.substr(0, 255) + "…(300 bytes)");
}

}  // namespace
}  // namespace vt
