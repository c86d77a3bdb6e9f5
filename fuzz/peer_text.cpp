// Text that a peer chose, as the log shows it: bounded, and free of control and bidirectional
// formatting characters whatever the bytes were, with escapes that cannot be forged.
#include <string>
#include <string_view>

#include "fuzz_input.h"
#include "peer_text.h"
#include "utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string shown = vt::peer_text(vt::fuzz::as_text({data, size}));
  vt::fuzz::require(vt::is_valid_utf8(shown));
  vt::fuzz::require(shown.size() <= vt::kPeerTextShown + 32);
  for (const char c : shown) vt::fuzz::require(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F);
  for (const char* forbidden : {"\u202E", "\u2066", "\u200F", "\u0085", "\u2028", "\u200B", "\u2060",
                                "\uFEFF", "\U000E0001"})
    vt::fuzz::require(shown.find(forbidden) == std::string::npos);
  // Every backslash starts one of our escapes, so a peer's own "\u{..}" cannot pass for one.
  for (std::size_t at = shown.find('\\'); at != std::string::npos; at = shown.find('\\', at + 2))
    vt::fuzz::require(at + 1 < shown.size() && std::string_view("nrt\\ux").find(shown[at + 1]) != std::string_view::npos);
  return 0;
}
