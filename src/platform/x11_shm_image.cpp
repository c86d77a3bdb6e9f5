/*
 * Attaches a texture's memory to the X server as an MIT-SHM segment and reads drawables into it.
 * attach checks for the extension and the 16-bit size limits, hands the server a duplicate of the
 * texture's memory descriptor and waits for the checked reply. The resulting ShmAttachment owns
 * the segment id and detaches it when it is destroyed or replaced by a move. grab has the server
 * write a texture-sized rectangle into the segment and returns the reply's depth and visual.
 * ShmImage::create builds a BGRA texture on device 0 and attaches it.
 */
#include "platform/x11_shm_image.h"

#include <unistd.h>

#include <cerrno>
#include <limits>
#include <utility>

namespace vt::platform {

Result<ShmAttachment> ShmAttachment::attach(X11Connection& conn, Texture& texture) {
  if (!conn.has_extension(xcb_shm_id))
    return fail(Error::platform("the X server has no MIT-SHM extension", kBadMatch));
  // Width and height travel in 16-bit request fields, so a texture 70000 pixels wide is refused
  // here rather than truncated by the casts in grab.
  if (texture.width() > std::numeric_limits<std::uint16_t>::max() ||
      texture.height() > std::numeric_limits<std::uint16_t>::max())
    return fail(Error::platform("image too large for an X request", kBadMatch));
  // xcb sends the descriptor and closes it: hand over a duplicate, the texture keeps its own.
  const int fd = ::dup(texture.memory_fd());
  if (fd < 0) return fail(Error::from_errno(errno));
  const xcb_shm_seg_t segment = xcb_generate_id(conn.raw());
  const auto cookie = xcb_shm_attach_fd_checked(conn.raw(), segment, fd, 0);
  ShmAttachment attachment(&conn, &texture, segment);
  if (auto s = conn.wait_checked(cookie, "ShmAttachFd"); !s) {
    attachment.segment_ = 0;  // never attached: nothing to detach
    return fail(s.error());
  }
  return attachment;
}

// Moving zeroes the source's segment, so only one object ever sends the detach for a given
// segment.
ShmAttachment::ShmAttachment(ShmAttachment&& other) noexcept
    : conn_(other.conn_), texture_(other.texture_), segment_(std::exchange(other.segment_, 0)) {}

ShmAttachment& ShmAttachment::operator=(ShmAttachment&& other) noexcept {
  if (this != &other) {
    // This object's own segment is released before it takes over the other's.
    detach();
    conn_ = other.conn_;
    texture_ = other.texture_;
    segment_ = std::exchange(other.segment_, 0);
  }
  return *this;
}

ShmAttachment::~ShmAttachment() { detach(); }

void ShmAttachment::detach() {
  // A zero segment marks an object that was moved from or never attached.
  if (segment_ == 0) return;
  xcb_shm_detach(conn_->raw(), segment_);
  // Flushed so that the detach reaches the server without waiting for later traffic on the
  // connection.
  xcb_flush(conn_->raw());
  segment_ = 0;
}

Result<GrabInfo> ShmAttachment::grab(xcb_drawable_t drawable, std::int16_t x, std::int16_t y,
                                     std::uint8_t* x_error_code) {
  // The plane mask ~0u asks for every bit plane, and offset 0 places the image at the start of the
  // segment.
  const auto cookie = xcb_shm_get_image(
      conn_->raw(), drawable, x, y, static_cast<std::uint16_t>(texture_->width()),
      static_cast<std::uint16_t>(texture_->height()), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, segment_, 0);
  auto reply = conn_->wait_reply<xcb_shm_get_image_reply_t>(cookie.sequence, "ShmGetImage", x_error_code);
  if (!reply) return fail(reply.error());
  return GrabInfo{(*reply)->depth, (*reply)->visual};
}

Result<ShmImage> ShmImage::create(X11Connection& conn, std::uint32_t width, std::uint32_t height) {
  auto texture = Device(0).create_texture(TextureDesc{width, height, PixelFormat::B8G8R8A8});
  if (!texture) return fail(texture.error());
  auto attachment = ShmAttachment::attach(conn, **texture);
  if (!attachment) return fail(attachment.error());
  // The texture moves as its shared handle, so the pointer the attachment holds to it stays valid.
  return ShmImage(std::move(*texture), std::move(*attachment));
}

}  // namespace vt::platform
