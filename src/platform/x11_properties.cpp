/*
 * Batches X requests for atoms and properties. intern_atoms sends every InternAtom request before
 * waiting for the first reply, so the whole batch costs one round trip. A PropertyRequest sends
 * GetProperty when it is built and collects the reply only when take() is called. take() copies
 * the reply into a PropertyValue, and items32() reads its format-32 words.
 */
#include "platform/x11_properties.h"

#include <cstring>

namespace vt::platform {

Result<std::vector<xcb_atom_t>> intern_atoms(X11Connection& conn,
                                             std::span<const char* const> names) {
  // The sequence numbers are kept because all requests go out before any reply is awaited.
  std::vector<unsigned> sequences;
  sequences.reserve(names.size());
  for (const char* name : names) {
    sequences.push_back(
        xcb_intern_atom(conn.raw(), 0, static_cast<std::uint16_t>(std::strlen(name)), name).sequence);
  }
  std::vector<xcb_atom_t> atoms;
  atoms.reserve(names.size());
  for (const unsigned sequence : sequences) {
    auto reply = conn.wait_reply<xcb_intern_atom_reply_t>(sequence, "InternAtom");
    // The first failed reply ends the call, and no atoms are returned.
    if (!reply) return fail(std::move(reply.error()));
    atoms.push_back((*reply)->atom);
  }
  return atoms;
}

std::vector<std::uint32_t> PropertyValue::items32() const {
  // An empty property has no buffer at all, and memcpy must never see a null pointer.
  if (format != 32 || bytes.size() < 4) return {};
  // The item count rounds down; for example 10 bytes give 2 items.
  std::vector<std::uint32_t> items(bytes.size() / 4);
  std::memcpy(items.data(), bytes.data(), items.size() * 4);
  return items;
}

PropertyRequest::PropertyRequest(X11Connection& conn, xcb_window_t window, xcb_atom_t property,
                                 xcb_atom_t type, std::uint32_t max_bytes)
    : sequence_(
          xcb_get_property(conn.raw(), 0, window, property, type, 0, max_bytes / 4).sequence) {}

Result<PropertyValue> PropertyRequest::take(X11Connection& conn, std::uint8_t* x_error_code) {
  auto reply = conn.wait_reply<xcb_get_property_reply_t>(sequence_, "GetProperty", x_error_code);
  if (!reply) return fail(std::move(reply.error()));
  xcb_get_property_reply_t* r = reply->get();
  PropertyValue value;
  // A missing property comes back with type none and no value bytes.
  value.type = r->type;
  value.format = r->format;
  value.bytes_after = r->bytes_after;
  const auto* data = static_cast<const std::uint8_t*>(xcb_get_property_value(r));
  // The bytes are copied out so the value outlives the reply that holds them.
  value.bytes.assign(data, data + xcb_get_property_value_length(r));
  return value;
}

}  // namespace vt::platform
