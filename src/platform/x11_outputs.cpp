/*
 * Maps indexes to X screens and RandR monitors. enum_adapter turns an index into a screen of the
 * connection. list_monitors fetches that screen's active monitors in one request, then resolves
 * all their name atoms with pipelined requests. enum_output and list_all_monitors both build on
 * list_monitors: the first picks one monitor by index, the second walks every screen in order.
 */
#include "platform/x11_outputs.h"

#include <xcb/randr.h>

namespace vt::platform {

Result<Adapter> enum_adapter(const X11Connection& conn, std::uint32_t index) {
  xcb_screen_t* screen = conn.screen(index);
  if (screen == nullptr)
    return fail(Error::platform(
        fmt::format("X display \"{}\" has no screen {}", conn.display_name(), index), kNotFoundCode));
  return Adapter{index, screen};
}

Result<std::vector<Monitor>> list_monitors(X11Connection& conn, const Adapter& adapter) {
  if (!conn.has_extension(xcb_randr_id))
    return fail(Error::platform("the X server has no RANDR extension", kNotFoundCode));
  auto reply = conn.wait_reply<xcb_randr_get_monitors_reply_t>(
      xcb_randr_get_monitors(conn.raw(), adapter.root(), 1).sequence, "RRGetMonitors");
  if (!reply) return fail(reply.error());

  std::vector<Monitor> monitors;
  std::vector<xcb_get_atom_name_cookie_t> name_cookies;
  for (auto it = xcb_randr_get_monitors_monitors_iterator(reply->get()); it.rem > 0;
       xcb_randr_monitor_info_next(&it)) {
    const xcb_randr_monitor_info_t& info = *it.data;
    // Right and bottom are exclusive; for example x 1920 and width 2560 give left 1920 and right
    // 4480. The name stays empty until its atom reply arrives.
    monitors.push_back(Monitor{"", info.primary != 0,
                               DesktopRect{info.x, info.y, info.x + info.width, info.y + info.height}});
    // Each cookie sits at its monitor's index, so the second loop can pair replies with monitors
    // by position.
    name_cookies.push_back(xcb_get_atom_name(conn.raw(), info.name));
  }
  // All names were asked for before the first answer is awaited: one round trip in total.
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    auto name = conn.wait_reply<xcb_get_atom_name_reply_t>(name_cookies[i].sequence, "GetAtomName");
    // A failed name lookup leaves the name empty, while a failed GetMonitors fails the whole call.
    if (!name) continue;  // a name is only shown to the user; an unnamed monitor is still usable
    monitors[i].name.assign(xcb_get_atom_name_name(name->get()),
                            static_cast<std::size_t>(xcb_get_atom_name_name_length(name->get())));
  }
  return monitors;
}

Result<Monitor> enum_output(X11Connection& conn, const Adapter& adapter, std::uint32_t output_index) {
  auto monitors = list_monitors(conn, adapter);
  if (!monitors) return fail(monitors.error());
  if (output_index >= monitors->size())
    return fail(Error::platform(fmt::format("screen {} of X display \"{}\" has no monitor {}",
                                            adapter.index, conn.display_name(), output_index),
                                kNotFoundCode));
  return std::move((*monitors)[output_index]);
}

Result<std::vector<MonitorEntry>> list_all_monitors(X11Connection& conn) {
  std::vector<MonitorEntry> entries;
  // The screen number serves as the adapter index, so each entry's address can be passed back to
  // enum_adapter and enum_output.
  for (std::uint32_t a = 0; a < conn.screen_count(); ++a) {
    auto adapter = enum_adapter(conn, a);
    // One screen that cannot be listed fails the whole listing.
    if (!adapter) return fail(adapter.error());
    auto monitors = list_monitors(conn, *adapter);
    if (!monitors) return fail(monitors.error());
    for (std::uint32_t o = 0; o < monitors->size(); ++o)
      entries.push_back(MonitorEntry{a, o, std::move((*monitors)[o])});
  }
  return entries;
}

}  // namespace vt::platform
