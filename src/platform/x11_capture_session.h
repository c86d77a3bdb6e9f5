// The running capture of an item: for a window, its off-screen redirection (so covered parts keep
// their contents) and the structure events that report its size; nothing for a monitor.
#pragma once

#include <optional>

#include "error.h"
#include "platform/x11_capture_item.h"
#include "platform/x11_composite.h"

namespace vt::platform {

class CaptureSession {
 public:
  static Result<CaptureSession> create(const CaptureItem& item);
  CaptureSession(CaptureSession&&) noexcept = default;
  CaptureSession& operator=(CaptureSession&&) = delete;
  ~CaptureSession() { close(); }

  // Starts reporting the window's size changes.
  Status start();
  // Ends the redirection; idempotent.
  void close();

 private:
  explicit CaptureSession(const CaptureItem& item) : item_(item) {}

  CaptureItem item_;
  std::optional<RedirectedWindow> redirection_;
};

}  // namespace vt::platform
