// The offer a real Chromium made for the viewer page (recvonly H.264 video), captured once and kept
// under tests/webrtc/data, for tests that need a browser's offer but no browser.
#pragma once

#include <string>

namespace vt::test {

std::string captured_chromium_offer();

}  // namespace vt::test
