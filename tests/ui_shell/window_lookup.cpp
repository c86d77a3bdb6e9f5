/*
 * Queries an X server through xcb for its mapped top-level windows with a given title, and can ask
 * one of them to close. find_windows keeps only viewable direct children of the first screen's
 * root whose WM_NAME equals the title exactly. For each one it reads the size, the minimum size
 * hints and a count of distinct pixel colours. Each X-facing function opens its own connection and
 * disconnects before returning. ScratchHome owns a mkdtemp directory for the lifetime of the
 * object.
 */
#include "window_lookup.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <memory>
#include <unordered_set>

#include <cstring>

#include <xcb/xcb.h>
#include <xcb/xcb_icccm.h>

namespace vt::test {

namespace {

// xcb replies are malloc'd and belong to the caller, so the deleter is std::free.
template <class T>
using XReply = std::unique_ptr<T, decltype(&std::free)>;

std::string window_title(xcb_connection_t* c, xcb_window_t window) {
  // The length 256 counts 32-bit units, so at most 1024 bytes of title are read and a longer title
  // never matches.
  auto cookie = xcb_get_property(c, 0, window, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 0, 256);
  XReply<xcb_get_property_reply_t> reply(xcb_get_property_reply(c, cookie, nullptr), &std::free);
  // A failed request yields an empty title, which matches only an empty `title`.
  if (!reply) return {};
  return std::string(static_cast<const char*>(xcb_get_property_value(reply.get())),
                     static_cast<size_t>(xcb_get_property_value_length(reply.get())));
}

unsigned distinct_colors(xcb_connection_t* c, xcb_window_t window, int width, int height) {
  auto cookie = xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, window, 0, 0,
                              static_cast<uint16_t>(width), static_cast<uint16_t>(height),
                              ~0u);
  XReply<xcb_get_image_reply_t> image(xcb_get_image_reply(c, cookie, nullptr), &std::free);
  // A failed grab gives 0, which stays distinct from 1 for a blank picture.
  if (!image) return 0;
  const auto* pixels = reinterpret_cast<const uint32_t*>(xcb_get_image_data(image.get()));
  const size_t count = static_cast<size_t>(xcb_get_image_data_length(image.get())) / 4;
  std::unordered_set<uint32_t> colors;
  // Each pixel is read as 4 bytes and the top byte is masked off, so 0xFF102030 and 0x00102030
  // count as one colour.
  for (size_t i = 0; i < count; ++i) colors.insert(pixels[i] & 0xFFFFFFu);
  return static_cast<unsigned>(colors.size());
}

}  // namespace

std::vector<VisibleWindow> find_windows(const std::string& display, const std::string& title) {
  std::vector<VisibleWindow> found;
  // xcb_connect returns a connection object even on failure, so it is disconnected on this path
  // too.
  xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
  if (xcb_connection_has_error(c)) {
    xcb_disconnect(c);
    return found;
  }
  xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  XReply<xcb_query_tree_reply_t> tree(
      xcb_query_tree_reply(c, xcb_query_tree(c, root), nullptr), &std::free);
  if (tree) {
    const xcb_window_t* children = xcb_query_tree_children(tree.get());
    for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i) {
      XReply<xcb_get_window_attributes_reply_t> attributes(
          xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, children[i]), nullptr),
          &std::free);
      // Windows that are unmapped or have unreadable attributes are skipped before any further
      // round trips.
      if (!attributes || attributes->map_state != XCB_MAP_STATE_VIEWABLE) continue;
      if (window_title(c, children[i]) != title) continue;
      XReply<xcb_get_geometry_reply_t> geometry(
          xcb_get_geometry_reply(c, xcb_get_geometry(c, children[i]), nullptr), &std::free);
      if (!geometry) continue;
      VisibleWindow window{children[i], geometry->width, geometry->height};
      xcb_size_hints_t hints{};
      // The minimum size is copied only when the PMinSize flag is set; otherwise it stays 0.
      if (xcb_icccm_get_wm_normal_hints_reply(
              c, xcb_icccm_get_wm_normal_hints(c, children[i]), &hints, nullptr) &&
          (hints.flags & XCB_ICCCM_SIZE_HINT_P_MIN_SIZE)) {
        window.min_width = hints.min_width;
        window.min_height = hints.min_height;
      }
      window.distinct_colors = distinct_colors(c, children[i], window.width, window.height);
      found.push_back(window);
    }
  }
  xcb_disconnect(c);
  return found;
}

namespace {

xcb_atom_t intern(xcb_connection_t* c, const char* name) {
  XReply<xcb_intern_atom_reply_t> reply(
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name),
                            nullptr),
      &std::free);
  return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
}

}  // namespace

ScratchHome::ScratchHome() {
  std::string pattern = (std::filesystem::temp_directory_path() / "veltrasol-home-XXXXXX").string();
  // mkdtemp rewrites the XXXXXX inside the string's own buffer, so pattern then holds the created
  // path.
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

ScratchHome::~ScratchHome() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

void request_close(const std::string& display, unsigned window) {
  xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
  if (!xcb_connection_has_error(c)) {
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = window;
    event.type = intern(c, "WM_PROTOCOLS");
    event.data.data32[0] = intern(c, "WM_DELETE_WINDOW");
    event.data.data32[1] = XCB_CURRENT_TIME;
    // An empty event mask sends the message to the client that created the window.
    xcb_send_event(c, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
    // The request sits in xcb's buffer until it is flushed.
    xcb_flush(c);
  }
  xcb_disconnect(c);
}

}  // namespace vt::test
