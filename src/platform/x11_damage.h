// Change tracking with the DAMAGE extension: one damage object on a drawable, reporting at the
// NonEmpty level (one DamageNotify each time its damage goes from nothing to something).
// `take()` moves the accumulated damage into an XFixes region, which re-arms the notification.
#pragma once

#include <xcb/damage.h>
#include <xcb/xfixes.h>

#include <memory>

#include "error.h"
#include "platform/x11_connection.h"

namespace vt::platform {

class DamageTracker {
 public:
  // Starts tracking `drawable`; fails with the X error when it does not exist. The connection must
  // outlive the tracker.
  static Result<DamageTracker> create(X11Connection& conn, xcb_drawable_t drawable);

  DamageTracker(DamageTracker&& other) noexcept;
  DamageTracker& operator=(DamageTracker&&) = delete;
  DamageTracker(const DamageTracker&) = delete;
  DamageTracker& operator=(const DamageTracker&) = delete;
  ~DamageTracker();

  // Whether `event` is this tracker's DamageNotify.
  bool is_notify(const xcb_generic_event_t& event) const;
  // Clears the damage so that the next change notifies again (not waiting for the server).
  void take();
  // Frees the server objects now (they are freed by the destructor otherwise).
  void destroy();

 private:
  DamageTracker(X11Connection* conn, xcb_damage_damage_t damage, xcb_xfixes_region_t region,
                std::uint8_t notify_type)
      : conn_(conn), damage_(damage), region_(region), notify_type_(notify_type) {}

  X11Connection* conn_ = nullptr;
  xcb_damage_damage_t damage_ = XCB_NONE;
  xcb_xfixes_region_t region_ = XCB_NONE;
  std::uint8_t notify_type_ = 0;
};

}  // namespace vt::platform
