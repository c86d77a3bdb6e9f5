/*
 * Reads the captured Chromium offer from tests/webrtc/data under the source tree as a whole, in
 * binary mode so its line endings stay as captured.
 */
#include "captured_offer.h"

#include <fstream>
#include <sstream>

#include "test_paths.h"

namespace vt::test {

std::string captured_chromium_offer() {
  std::ifstream in(source_dir() + "/tests/webrtc/data/chromium_offer.sdp", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace vt::test
