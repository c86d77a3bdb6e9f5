/*
 * Watches a drawable for changes with one DAMAGE object at the NonEmpty level, plus an empty
 * XFixes region that receives the damage each time it is taken. create() works out the
 * DamageNotify event code from the extension's first event, and is_notify() matches incoming
 * events against that code and the damage id. take() empties the damage so the server notifies
 * again. destroy(), called by the destructor, frees both server objects, and the move constructor
 * sets the source's ids to none so only one tracker frees them.
 */
#include "platform/x11_damage.h"

#include <utility>

namespace vt::platform {

Result<DamageTracker> DamageTracker::create(X11Connection& conn, xcb_drawable_t drawable) {
  if (!conn.has_extension(xcb_damage_id) || !conn.has_extension(xcb_xfixes_id))
    return fail(Error::platform("the X server has no DAMAGE or XFIXES extension", kBadMatch));
  const auto* damage_ext = xcb_get_extension_data(conn.raw(), &xcb_damage_id);
  const xcb_damage_damage_t damage = xcb_generate_id(conn.raw());
  const xcb_xfixes_region_t region = xcb_generate_id(conn.raw());
  // The region starts with no rectangles; take() names it as the parts region, so subtracted
  // damage is stored there instead of being dropped.
  xcb_xfixes_create_region(conn.raw(), region, 0, nullptr);
  // The checked form returns the X error, such as a drawable that does not exist, to wait_checked
  // instead of delivering it later as an event.
  const auto cookie = xcb_damage_create_checked(conn.raw(), damage, drawable,
                                                XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
  // The tracker is built before the wait so that on failure its destructor still frees the region
  // that was already created.
  DamageTracker tracker(&conn, damage, region,
                        static_cast<std::uint8_t>(damage_ext->first_event + XCB_DAMAGE_NOTIFY));
  if (auto s = conn.wait_checked(cookie, "DamageCreate"); !s) {
    // The server made no damage object, so the destructor must not send DamageDestroy for this id.
    tracker.damage_ = XCB_NONE;
    return fail(s.error());
  }
  return tracker;
}

DamageTracker::DamageTracker(DamageTracker&& other) noexcept
    : conn_(other.conn_),
      damage_(std::exchange(other.damage_, XCB_NONE)),
      region_(std::exchange(other.region_, XCB_NONE)),
      notify_type_(other.notify_type_) {}

DamageTracker::~DamageTracker() { destroy(); }

void DamageTracker::destroy() {
  if (damage_ != XCB_NONE) xcb_damage_destroy(conn_->raw(), std::exchange(damage_, XCB_NONE));
  if (region_ != XCB_NONE) xcb_xfixes_destroy_region(conn_->raw(), std::exchange(region_, XCB_NONE));
  // Flushes so the destroy requests reach the server now instead of with the next request.
  if (conn_ != nullptr) xcb_flush(conn_->raw());
}

bool DamageTracker::is_notify(const xcb_generic_event_t& event) const {
  // The 0x7F mask drops the bit that marks events sent by SendEvent.
  if ((event.response_type & 0x7F) != notify_type_) return false;
  // Trackers on one connection share the event code, so the damage id tells which one the event
  // belongs to.
  return reinterpret_cast<const xcb_damage_notify_event_t&>(event).damage == damage_;
}

void DamageTracker::take() {
  // XCB_NONE as the repair region subtracts all damage, and the emptied damage object reports
  // again on its next change.
  xcb_damage_subtract(conn_->raw(), damage_, XCB_NONE, region_);
}

}  // namespace vt::platform
