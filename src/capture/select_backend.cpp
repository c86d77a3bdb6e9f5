#include "capture/select_backend.h"

namespace vt::capture {

Result<std::unique_ptr<CaptureBackend>> select_capture_backend(const CaptureTarget&,
                                                               CaptureBackendKind,
                                                               const std::atomic<bool>*) {
  return fail("capture back-ends are not available yet");
}

}  // namespace vt::capture
