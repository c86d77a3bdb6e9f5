// Atoms and window properties, requested in batches so that a listing of many windows costs a few
// round trips, and every reply waited for with the connection's bounded wait.
#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "error.h"
#include "platform/x11_connection.h"

namespace vt::platform {

// The atoms of `names`, in the same order (interned: created when the server has none yet).
Result<std::vector<xcb_atom_t>> intern_atoms(X11Connection& conn,
                                             std::span<const char* const> names);

// A property's value as the server holds it.
struct PropertyValue {
  xcb_atom_t type = XCB_ATOM_NONE;  // XCB_ATOM_NONE: the window has no such property
  std::uint8_t format = 0;          // 8, 16 or 32 bits per item
  std::vector<std::uint8_t> bytes;
  std::uint32_t bytes_after = 0;    // what the server holds beyond the bytes read

  bool present() const { return type != XCB_ATOM_NONE; }
  // The items of a format-32 property (atoms, windows, cardinals); empty for other formats.
  std::vector<std::uint32_t> items32() const;
  std::string text() const { return {bytes.begin(), bytes.end()}; }
};

// Up to this many bytes of a property are read by default; enough for a set of large icons.
inline constexpr std::uint32_t kMaxPropertyBytes = 16u << 20;

// A request for one property, sent at once; its reply is collected later by take(). At most
// `max_bytes` (rounded down to whole 32-bit units, as the protocol counts) are read.
class PropertyRequest {
 public:
  PropertyRequest(X11Connection& conn, xcb_window_t window, xcb_atom_t property,
                  xcb_atom_t type = XCB_ATOM_ANY, std::uint32_t max_bytes = kMaxPropertyBytes);
  // Waits (bounded) for the reply. An X error's code goes to *x_error_code (0 for a time-out).
  Result<PropertyValue> take(X11Connection& conn, std::uint8_t* x_error_code = nullptr);

 private:
  unsigned sequence_;
};

}  // namespace vt::platform
