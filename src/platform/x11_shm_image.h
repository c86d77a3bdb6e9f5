// Reading images from the X server through MIT-SHM: the server writes the pixels of a drawable
// straight into a texture's memory (one copy, no pixels through the socket).
//
// The image arrives in the server's ZPixmap layout. For the usual 24/32-bit TrueColor visuals that
// is 4 bytes per pixel in memory order B, G, R, X with rows of width*4 bytes, i.e. exactly a BGRA
// texture whose fourth byte is not meaningful (0x00 on most servers). See x11_pixel_format.h for
// telling other layouts apart.
#pragma once

#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <cstdint>
#include <memory>

#include "error.h"
#include "platform/cpu_device.h"
#include "platform/x11_connection.h"

namespace vt::platform {

// What the server said about a grabbed image.
struct GrabInfo {
  std::uint8_t depth = 0;
  xcb_visualid_t visual = 0;
};

// A BGRA texture's memory attached to the X server as a shared-memory segment. Both the connection
// and the texture must outlive the attachment; detaching does not wait for the server.
class ShmAttachment {
 public:
  static Result<ShmAttachment> attach(X11Connection& conn, Texture& texture);

  ShmAttachment(ShmAttachment&& other) noexcept;
  ShmAttachment& operator=(ShmAttachment&& other) noexcept;
  ShmAttachment(const ShmAttachment&) = delete;
  ShmAttachment& operator=(const ShmAttachment&) = delete;
  ~ShmAttachment();

  // Copies the rectangle of `drawable` at (x, y) with the texture's width and height into the
  // texture. A rectangle reaching outside the drawable, or a drawable that is gone, fails with an
  // X error whose code goes to *x_error_code (see X11Connection::wait_reply).
  Result<GrabInfo> grab(xcb_drawable_t drawable, std::int16_t x, std::int16_t y,
                        std::uint8_t* x_error_code = nullptr);

  Texture& texture() const { return *texture_; }

 private:
  ShmAttachment(X11Connection* conn, Texture* texture, xcb_shm_seg_t segment)
      : conn_(conn), texture_(texture), segment_(segment) {}
  void detach();

  X11Connection* conn_ = nullptr;
  Texture* texture_ = nullptr;
  xcb_shm_seg_t segment_ = 0;
};

// A BGRA image of a fixed size with its own texture, for one-off grabs (thumbnails, tests).
class ShmImage {
 public:
  static Result<ShmImage> create(X11Connection& conn, std::uint32_t width, std::uint32_t height);

  Result<GrabInfo> grab(xcb_drawable_t drawable, std::int16_t x, std::int16_t y,
                        std::uint8_t* x_error_code = nullptr) {
    return attachment_.grab(drawable, x, y, x_error_code);
  }
  const Texture& texture() const { return *texture_; }

 private:
  ShmImage(std::shared_ptr<Texture> texture, ShmAttachment attachment)
      : texture_(std::move(texture)), attachment_(std::move(attachment)) {}

  std::shared_ptr<Texture> texture_;  // heap-held: the attachment points at it
  ShmAttachment attachment_;
};

}  // namespace vt::platform
