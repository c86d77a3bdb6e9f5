// Another program's window title (any X client may set WM_NAME and _NET_WM_NAME on its own window
// to any bytes), taken the way the window picker reads it: at most the bytes a title read asks
// for, decoded as UTF-8 or Latin-1, then cut for display. The first byte picks the decoding and
// whether the property held more than was read; the rest are the property's bytes.
#include <string_view>

#include "capture/window_title.h"
#include "fuzz_input.h"
#include "utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vt::capture;
  vt::fuzz::FuzzInput input(data, size);
  const std::uint8_t flags = input.byte();
  const auto bytes = input.take(kTitleReadBytes);
  const std::string_view property(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  const bool more_follows = (flags & 2) != 0;
  const std::string text =
      (flags & 1) != 0 ? utf8_with_replacements(property) : latin1_to_utf8(property);
  const std::string shown = cut_for_display(text, more_follows);

  vt::fuzz::require(vt::is_valid_utf8(text));
  vt::fuzz::require(vt::is_valid_utf8(shown));
  std::size_t characters = 0;
  for (const char c : shown) characters += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  // The display length, and one more for the ellipsis that marks a cut.
  vt::fuzz::require(characters <= kTitleDisplayLength + 1);
  // Either the whole text, or its beginning followed by the ellipsis.
  constexpr std::string_view kEllipsis = "\xE2\x80\xA6";
  if (shown != text) {
    vt::fuzz::require(std::string_view(shown).ends_with(kEllipsis));
    vt::fuzz::require(text.starts_with(std::string_view(shown).substr(0, shown.size() - 3)));
  }
  return 0;
}
