#include "window_lookup.h"

#include <cstdlib>
#include <memory>
#include <unordered_set>

#include <xcb/xcb.h>

namespace vt::test {

namespace {

template <class T>
using XReply = std::unique_ptr<T, decltype(&std::free)>;

std::string window_title(xcb_connection_t* c, xcb_window_t window) {
  auto cookie = xcb_get_property(c, 0, window, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 0, 256);
  XReply<xcb_get_property_reply_t> reply(xcb_get_property_reply(c, cookie, nullptr), &std::free);
  if (!reply) return {};
  return std::string(static_cast<const char*>(xcb_get_property_value(reply.get())),
                     static_cast<size_t>(xcb_get_property_value_length(reply.get())));
}

unsigned distinct_colors(xcb_connection_t* c, xcb_window_t window, int width, int height) {
  auto cookie = xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, window, 0, 0,
                              static_cast<uint16_t>(width), static_cast<uint16_t>(height),
                              ~0u);
  XReply<xcb_get_image_reply_t> image(xcb_get_image_reply(c, cookie, nullptr), &std::free);
  if (!image) return 0;
  const auto* pixels = reinterpret_cast<const uint32_t*>(xcb_get_image_data(image.get()));
  const size_t count = static_cast<size_t>(xcb_get_image_data_length(image.get())) / 4;
  std::unordered_set<uint32_t> colors;
  for (size_t i = 0; i < count; ++i) colors.insert(pixels[i] & 0xFFFFFFu);
  return static_cast<unsigned>(colors.size());
}

}  // namespace

std::vector<VisibleWindow> find_windows(const std::string& display, const std::string& title) {
  std::vector<VisibleWindow> found;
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
      if (!attributes || attributes->map_state != XCB_MAP_STATE_VIEWABLE) continue;
      if (window_title(c, children[i]) != title) continue;
      XReply<xcb_get_geometry_reply_t> geometry(
          xcb_get_geometry_reply(c, xcb_get_geometry(c, children[i]), nullptr), &std::free);
      if (!geometry) continue;
      found.push_back({children[i], geometry->width, geometry->height,
                       distinct_colors(c, children[i], geometry->width, geometry->height)});
    }
  }
  xcb_disconnect(c);
  return found;
}

}  // namespace vt::test
