/*
 * Redirects a window item off-screen when the session is created and subscribes to the window's
 * structure events when it starts; a monitor item gets neither.
 */
#include "platform/x11_capture_session.h"

namespace vt::platform {

Result<CaptureSession> CaptureSession::create(const CaptureItem& item) {
  CaptureSession session(item);
  if (item.is_window()) {
    auto redirection = RedirectedWindow::redirect(item.connection(), item.drawable());
    if (!redirection) return fail(redirection.error());
    session.redirection_.emplace(std::move(*redirection));
  }
  return session;
}

Status CaptureSession::start() {
  if (!item_.is_window()) return {};
  // The mask is set for this client only; StructureNotify brings ConfigureNotify events, which
  // carry the window's new size.
  const std::uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
  const auto cookie = xcb_change_window_attributes_checked(item_.connection().raw(), item_.drawable(),
                                                           XCB_CW_EVENT_MASK, &mask);
  return item_.connection().wait_checked(cookie, "ChangeWindowAttributes");
}

void CaptureSession::close() {
  if (!redirection_) return;
  redirection_->release();
  redirection_.reset();
}

}  // namespace vt::platform
