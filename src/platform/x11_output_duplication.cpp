#include "platform/x11_output_duplication.h"

#include <xcb/randr.h>

#include <chrono>
#include <optional>

#include "platform/x11_connection.h"
#include "platform/x11_damage.h"
#include "platform/x11_pixel_format.h"
#include "platform/x11_shm_image.h"

namespace vt::platform {

namespace {

class X11OutputDuplication final : public OutputDuplication {
 public:
  static Result<std::unique_ptr<OutputDuplication>> create(const std::string& display_name,
                                                           std::uint32_t adapter_index,
                                                           std::uint32_t output_index) {
    auto conn = X11Connection::open(display_name);
    if (!conn) return fail(conn.error());
    auto adapter = enum_adapter(*conn, adapter_index);
    if (!adapter) return fail(adapter.error());
    const xcb_window_t root = adapter->root();
    // A mode change ends the duplication at once, also when nothing is drawn afterwards. Asked for
    // before the monitor is looked up, so that a change after the look-up is never missed.
    if (conn->has_extension(xcb_randr_id))
      xcb_randr_select_input(conn->raw(), root, XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE);
    auto monitor = enum_output(*conn, *adapter, output_index);
    if (!monitor) return fail(monitor.error());
    std::unique_ptr<X11OutputDuplication> duplication(
        new X11OutputDuplication(std::move(*conn), root, monitor->rect));
    auto damage = DamageTracker::create(duplication->conn_, root);
    if (!damage) return fail(damage.error());
    duplication->damage_.emplace(std::move(*damage));
    duplication->screen_change_type_ = static_cast<std::uint8_t>(
        xcb_get_extension_data(duplication->conn_.raw(), &xcb_randr_id)->first_event +
        XCB_RANDR_SCREEN_CHANGE_NOTIFY);
    return std::unique_ptr<OutputDuplication>(std::move(duplication));
  }

  DesktopRect rect() const override { return rect_; }

  Result<DuplicationOutcome> acquire_next_frame(std::uint32_t timeout_ms, Texture& destination) override {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    if (attached_to_ != &destination) {
      attachment_.reset();
      auto attachment = ShmAttachment::attach(conn_, destination);
      if (!attachment) return fail(attachment.error());
      attachment_.emplace(std::move(*attachment));
      attached_to_ = &destination;
    }
    if (auto waited = wait_for_change(deadline); !waited) return fail(waited.error());
    if (access_lost_) return DuplicationAccessLost{};
    if (!changed_) return DuplicationTimeout{};

    // Re-arm before reading, so that a change made during the read is reported next time.
    changed_ = false;
    damage_->take();
    std::uint8_t x_error = 0;
    auto grabbed = attachment_->grab(root_, static_cast<std::int16_t>(rect_.left),
                                     static_cast<std::int16_t>(rect_.top), &x_error);
    if (!grabbed) {
      if (x_error != 0) return DuplicationAccessLost{};
      return fail(grabbed.error());
    }
    // The server reports a mode change before the answer to any later read: a change announced
    // by now may have come before this read, which would then show the new mode at the old size.
    while (XEvent event = conn_.poll_event()) note(*event);
    if (access_lost_) return DuplicationAccessLost{};
    return DuplicatedImage{image_format_number(xcb_get_setup(conn_.raw()), grabbed->depth, grabbed->visual)};
  }

 private:
  X11OutputDuplication(X11Connection conn, xcb_window_t root, DesktopRect rect)
      : conn_(std::move(conn)), root_(root), rect_(rect) {}

  Status wait_for_change(std::chrono::steady_clock::time_point deadline) {
    if (auto s = conn_.flush(); !s) return s;  // the re-arming request must reach the server
    while (XEvent event = conn_.poll_event()) note(*event);
    while (!changed_ && !access_lost_) {
      auto event = conn_.wait_event(deadline);
      if (!event) return fail(event.error());
      if (!*event) break;
      note(**event);
    }
    return {};
  }
  void note(const xcb_generic_event_t& event) {
    if (damage_->is_notify(event)) changed_ = true;
    if ((event.response_type & 0x7F) == screen_change_type_) access_lost_ = true;
  }

  X11Connection conn_;  // declared first: the objects below use it until they are gone
  xcb_window_t root_;
  DesktopRect rect_;
  std::optional<DamageTracker> damage_;
  std::optional<ShmAttachment> attachment_;
  const Texture* attached_to_ = nullptr;
  std::uint8_t screen_change_type_ = 0;
  bool changed_ = true;  // the first acquisition delivers the current image
  bool access_lost_ = false;  // for good: only a new duplication reads again
};

class X11DuplicationFactory final : public DuplicationFactory {
 public:
  explicit X11DuplicationFactory(X11Connection conn) : conn_(std::move(conn)) {}

  Result<Adapter> enum_adapter(std::uint32_t adapter_index) override {
    return platform::enum_adapter(conn_, adapter_index);
  }

  Result<std::unique_ptr<OutputDuplication>> duplicate_output(std::uint32_t adapter_index,
                                                              std::uint32_t output_index) override {
    return X11OutputDuplication::create(conn_.display_name(), adapter_index, output_index);
  }

 private:
  X11Connection conn_;
};

}  // namespace

Result<std::unique_ptr<DuplicationFactory>> open_x11_duplication_factory(const std::string& display_name) {
  auto conn = X11Connection::open(display_name);
  if (!conn) return fail(conn.error());
  return std::unique_ptr<DuplicationFactory>(new X11DuplicationFactory(std::move(*conn)));
}

}  // namespace vt::platform
