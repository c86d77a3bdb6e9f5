/*
 * Works out an image's pixel layout from the server's set-up. It looks up the visual's type across
 * every screen and the bits per pixel for the depth. Only TrueColor visuals with LSB-first image
 * byte order get a known format; every other case returns kFormatUnknown.
 */
#include "platform/x11_pixel_format.h"

namespace vt::platform {

namespace {

std::uint8_t bits_per_pixel(const xcb_setup_t* setup, std::uint8_t depth) {
  for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem > 0; xcb_format_next(&it))
    if (it.data->depth == depth) return it.data->bits_per_pixel;
  // Zero when no pixmap format has this depth, so no branch below matches.
  return 0;
}

const xcb_visualtype_t* find_visual(const xcb_setup_t* setup, xcb_visualid_t visual) {
  for (auto s = xcb_setup_roots_iterator(setup); s.rem > 0; xcb_screen_next(&s))
    for (auto d = xcb_screen_allowed_depths_iterator(s.data); d.rem > 0; xcb_depth_next(&d))
      for (auto v = xcb_depth_visuals_iterator(d.data); v.rem > 0; xcb_visualtype_next(&v))
        if (v.data->visual_id == visual) return v.data;
  return nullptr;
}

}  // namespace

std::uint32_t image_format_number(const xcb_setup_t* setup, std::uint8_t depth, xcb_visualid_t visual) {
  const xcb_visualtype_t* type = find_visual(setup, visual);
  const std::uint8_t bpp = bits_per_pixel(setup, depth);
  // Only TrueColor visuals have a fixed bit layout that can be described by masks.
  if (type == nullptr || type->_class != XCB_VISUAL_CLASS_TRUE_COLOR) return kFormatUnknown;
  const bool lsb_first = setup->image_byte_order == XCB_IMAGE_ORDER_LSB_FIRST;
  if (bpp == 32 && lsb_first) {
    // Depth 30 is chosen without checking the masks.
    if (depth == 30) return kFormatR10G10B10A2;
    // With LSB-first order, red in bits 16 to 23 puts blue in byte 0 and red in byte 2 in memory.
    if (type->red_mask == 0xFF0000 && type->green_mask == 0xFF00 && type->blue_mask == 0xFF)
      return kFormatB8G8R8A8;
    if (type->red_mask == 0xFF && type->green_mask == 0xFF00 && type->blue_mask == 0xFF0000)
      return kFormatR8G8B8A8;
  }
  // For 16 bpp only depth 15 is told apart; any other depth, such as 16, gets B5G6R5 without its
  // masks being checked.
  if (bpp == 16 && lsb_first) return depth == 15 ? kFormatB5G5R5A1 : kFormatB5G6R5;
  return kFormatUnknown;
}

}  // namespace vt::platform
