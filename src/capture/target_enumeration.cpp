#include "capture/target_enumeration.h"

#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <optional>
#include <span>
#include <unordered_set>

#include "capture/window_filter.h"
#include "capture/window_title.h"
#include "platform/x11_connection.h"
#include "platform/x11_outputs.h"
#include "platform/x11_properties.h"

namespace vt::capture {

namespace {

using platform::PropertyRequest;
using platform::PropertyValue;
using platform::X11Connection;

std::string adapter_description(const X11Connection& conn, std::uint32_t screen) {
  const xcb_setup_t* setup = xcb_get_setup(conn.raw());
  const std::string vendor(xcb_setup_vendor(setup),
                           static_cast<std::size_t>(xcb_setup_vendor_length(setup)));
  return fmt::format("{} screen {}", vendor, screen);
}

// The atoms the window listing reads, interned once per listing.
enum Atom : std::size_t {
  kClientList,
  kWmState,
  kWmStateHidden,
  kWmStateSkipTaskbar,
  kWmWindowType,
  kTypeNormal,
  kTypeDesktop,
  kTypeDock,
  kTypeToolbar,
  kTypeMenu,
  kTypeUtility,
  kTypeSplash,
  kNetWmName,
  kUtf8String,
  kIcccmWmState,
  kAtomCount
};
constexpr std::array<const char*, kAtomCount> kAtomNames = {
    "_NET_CLIENT_LIST",          "_NET_WM_STATE",          "_NET_WM_STATE_HIDDEN",
    "_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_WINDOW_TYPE",    "_NET_WM_WINDOW_TYPE_NORMAL",
    "_NET_WM_WINDOW_TYPE_DESKTOP", "_NET_WM_WINDOW_TYPE_DOCK", "_NET_WM_WINDOW_TYPE_TOOLBAR",
    "_NET_WM_WINDOW_TYPE_MENU",  "_NET_WM_WINDOW_TYPE_UTILITY", "_NET_WM_WINDOW_TYPE_SPLASH",
    "_NET_WM_NAME",              "UTF8_STRING",            "WM_STATE"};

constexpr std::uint32_t kIcccmIconicState = 3;

// Any client can write any window's and the root's properties, so one listing's cost is bounded
// whatever they hold: at most this many entries of the client lists are read ...
constexpr std::uint32_t kMaxClientListEntries = 64 * 1024;
// ... at most this many distinct client windows are looked at in all (a window listed again is
// looked at once, where it was first listed) ...
constexpr std::size_t kMaxClientWindows = 1024;
// ... this many of them have their requests out at once (their replies wait in the connection) ...
constexpr std::size_t kWindowsInFlight = 64;
// ... and a window's atom lists are read up to this many items (real ones hold a handful).
constexpr std::uint32_t kMaxListBytes = 32 * 4;
// Of WM_TRANSIENT_FOR and WM_STATE only the first item counts.
constexpr std::uint32_t kFirstItemBytes = 4;

bool contains(const std::vector<std::uint32_t>& items, xcb_atom_t atom) {
  return std::find(items.begin(), items.end(), atom) != items.end();
}

// The requests for one window, sent together with those of the other windows in flight.
struct WindowQuery {
  xcb_window_t window;
  unsigned attributes;
  PropertyRequest net_state, window_type, transient_for, net_name, name, icccm_state;

  WindowQuery(X11Connection& conn, const std::vector<xcb_atom_t>& atoms, xcb_window_t w)
      : window(w),
        attributes(xcb_get_window_attributes(conn.raw(), w).sequence),
        net_state(conn, w, atoms[kWmState], XCB_ATOM_ATOM, kMaxListBytes),
        window_type(conn, w, atoms[kWmWindowType], XCB_ATOM_ATOM, kMaxListBytes),
        transient_for(conn, w, XCB_ATOM_WM_TRANSIENT_FOR, XCB_ATOM_WINDOW, kFirstItemBytes),
        net_name(conn, w, atoms[kNetWmName], atoms[kUtf8String], kTitleReadBytes),
        name(conn, w, XCB_ATOM_WM_NAME, XCB_ATOM_ANY, kTitleReadBytes),
        icccm_state(conn, w, atoms[kIcccmWmState], atoms[kIcccmWmState], kFirstItemBytes) {}
};

// _NET_WM_NAME, else WM_NAME (UTF-8 or Latin-1 by its type), as the picker shows it.
std::string title_of(const PropertyValue& net_name, const PropertyValue& name,
                     xcb_atom_t utf8_string) {
  const bool net = !net_name.bytes.empty();
  const PropertyValue& source = net ? net_name : name;
  std::string text = net || name.type == utf8_string ? utf8_with_replacements(source.text())
                                                     : latin1_to_utf8(source.text());
  return cut_for_display(std::move(text), source.bytes_after > 0);
}

enum class Outcome { kRead, kWindowGone, kServerSilent };

// Collects every reply of the query, also after a failure, so that none is left queued.
Outcome read_traits(X11Connection& conn, const std::vector<xcb_atom_t>& atoms, WindowQuery& query,
                    WindowTraits& traits) {
  // An X error means the window went away meanwhile; no error code means the server is silent.
  bool gone = false;
  bool silent = false;
  auto note = [&](std::uint8_t code) { (code == 0 ? silent : gone) = true; };

  std::uint8_t code = 0;
  auto attributes = conn.wait_reply<xcb_get_window_attributes_reply_t>(
      query.attributes, "GetWindowAttributes", &code);
  if (attributes) {
    traits.viewable = (*attributes)->map_state == XCB_MAP_STATE_VIEWABLE;
  } else {
    note(code);
  }
  auto take = [&](PropertyRequest& request) -> PropertyValue {
    std::uint8_t error_code = 0;
    auto value = request.take(conn, &error_code);
    if (!value) {
      note(error_code);
      return {};
    }
    return std::move(*value);
  };
  const auto net_state = take(query.net_state).items32();
  const auto types = take(query.window_type).items32();
  const auto transient_for = take(query.transient_for).items32();
  const auto net_name = take(query.net_name);
  const auto name = take(query.name);
  const auto icccm_state = take(query.icccm_state).items32();
  if (silent) return Outcome::kServerSilent;
  if (gone) return Outcome::kWindowGone;

  traits.minimised = contains(net_state, atoms[kWmStateHidden]) ||
                     (!icccm_state.empty() && icccm_state[0] == kIcccmIconicState);
  traits.desktop = contains(types, atoms[kTypeDesktop]);
  traits.has_owner = !transient_for.empty() && transient_for[0] != XCB_WINDOW_NONE;
  const bool tool_type = std::any_of(types.begin(), types.end(), [&](std::uint32_t type) {
    return type == atoms[kTypeDock] || type == atoms[kTypeToolbar] || type == atoms[kTypeMenu] ||
           type == atoms[kTypeUtility] || type == atoms[kTypeSplash];
  });
  traits.tool_like = tool_type || contains(net_state, atoms[kWmStateSkipTaskbar]);
  traits.application = contains(types, atoms[kTypeNormal]);
  traits.title = title_of(net_name, name, atoms[kUtf8String]);
  return Outcome::kRead;
}

// The first `max_entries` entries of one screen's window manager's client list; empty without one.
std::optional<std::vector<std::uint32_t>> client_list(X11Connection& conn, xcb_window_t root,
                                                      xcb_atom_t list_atom,
                                                      std::uint32_t max_entries) {
  PropertyRequest request(conn, root, list_atom, XCB_ATOM_WINDOW, max_entries * 4);
  auto value = request.take(conn);
  if (!value) return std::nullopt;
  return value->items32();
}

// The windows of `entries` not in `seen` yet, in order, each once, until `seen` holds `limit`.
std::vector<std::uint32_t> first_listings(const std::vector<std::uint32_t>& entries,
                                          std::unordered_set<std::uint32_t>& seen, std::size_t limit) {
  std::vector<std::uint32_t> windows;
  for (const std::uint32_t window : entries) {
    if (seen.size() >= limit) break;
    if (seen.insert(window).second) windows.push_back(window);
  }
  return windows;
}

// Appends the listed windows among `clients`, a batch in flight at a time. False when the server
// fell silent.
bool list_clients(X11Connection& conn, const std::vector<xcb_atom_t>& atoms,
                  std::span<const std::uint32_t> clients, std::vector<WindowEntry>& listed) {
  std::vector<WindowQuery> queries;
  queries.reserve(kWindowsInFlight);
  while (!clients.empty()) {
    const auto batch = clients.first(std::min(kWindowsInFlight, clients.size()));
    clients = clients.subspan(batch.size());
    queries.clear();
    for (const std::uint32_t window : batch) queries.emplace_back(conn, atoms, window);
    for (WindowQuery& query : queries) {
      WindowTraits traits;
      switch (read_traits(conn, atoms, query, traits)) {
        case Outcome::kServerSilent:
          return false;
        case Outcome::kWindowGone:
          continue;
        case Outcome::kRead:
          if (is_listed_window(traits)) listed.push_back({std::move(traits.title), query.window});
      }
    }
  }
  return true;
}

}  // namespace

Result<std::vector<DxgiOutputInfo>> enumerate_dxgi_outputs() {
  auto conn = X11Connection::open();
  if (!conn) return fail(std::move(conn.error()));
  auto monitors = platform::list_all_monitors(*conn);
  if (!monitors) return fail(std::move(monitors.error()));
  std::vector<DxgiOutputInfo> outputs;
  outputs.reserve(monitors->size());
  for (auto& entry : *monitors) {
    outputs.push_back({entry.adapter_index, adapter_description(*conn, entry.adapter_index),
                       entry.output_index, std::move(entry.monitor.name)});
  }
  return outputs;
}

std::vector<WindowEntry> enumerate_windows() {
  std::vector<WindowEntry> listed;
  auto conn = X11Connection::open();
  if (!conn) return listed;
  auto atoms = platform::intern_atoms(*conn, kAtomNames);
  if (!atoms) return listed;

  std::uint32_t entries_left = kMaxClientListEntries;
  std::unordered_set<std::uint32_t> seen;
  for (std::uint32_t screen = 0;
       screen < conn->screen_count() && entries_left > 0 && seen.size() < kMaxClientWindows; ++screen) {
    const auto entries =
        client_list(*conn, conn->screen(screen)->root, (*atoms)[kClientList], entries_left);
    if (!entries) return listed;
    entries_left -= static_cast<std::uint32_t>(entries->size());
    const auto clients = first_listings(*entries, seen, kMaxClientWindows);
    if (!list_clients(*conn, *atoms, clients, listed)) return listed;
  }
  return listed;
}

}  // namespace vt::capture
