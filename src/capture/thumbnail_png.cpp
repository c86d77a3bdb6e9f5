// PNG encoding and data URLs of the thumbnails (declared in thumbnails.h).
#include <openssl/evp.h>
#include <png.h>

#include <csetjmp>
#include <cstdio>

#include "capture/thumbnails.h"

namespace vt::capture {

namespace {

// Shared by the write callback and the error handler through libpng's io and error pointers.
// `error` stays empty until some failure writes a message, so it can be checked afterwards.
struct PngSink {
  std::vector<std::uint8_t>* out;
  char error[256];
};

// Each chunk libpng emits is appended to the caller's vector, so the whole PNG builds up in memory
// and no file is written.
void append_to_sink(png_structp png, png_bytep data, png_size_t length) {
  auto* sink = static_cast<PngSink*>(png_get_io_ptr(png));
  sink->out->insert(sink->out->end(), data, data + length);
}

// Bytes already sit in the vector as they are written, so a flush has nothing to do.
void flush_nothing(png_structp) {}

// libpng reports errors by longjmp; the message is kept for the Error made after the jump.
[[noreturn]] void record_png_error(png_structp png, png_const_charp message) {
  auto* sink = static_cast<PngSink*>(png_get_error_ptr(png));
  // Messages longer than 255 characters are cut, and the copy is always terminated.
  std::snprintf(sink->error, sizeof sink->error, "%s", message);
  // Control goes back to the setjmp in write_png, which then returns a nonzero value.
  png_longjmp(png, 1);
}

void ignore_png_warning(png_structp, png_const_charp) {}

// Everything with a destructor lives outside this function: longjmp skips destructors.
bool write_png(PngSink& sink, std::uint32_t width, std::uint32_t height, const std::uint8_t* rgba) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &sink, record_png_error,
                                            ignore_png_warning);
  if (png == nullptr) {
    std::snprintf(sink.error, sizeof sink.error, "%s", "png_create_write_struct failed");
    return false;
  }
  png_infop info = png_create_info_struct(png);
  // setjmp returns 0 when it is first set and nonzero after a libpng error. A missing info struct
  // and a later error both free the write struct on this one path.
  if (info == nullptr || setjmp(png_jmpbuf(png)) != 0) {
    png_destroy_write_struct(&png, info != nullptr ? &info : nullptr);
    // A message already stored by record_png_error is kept; only a failure that left no message
    // gets the generic text.
    if (sink.error[0] == '\0') std::snprintf(sink.error, sizeof sink.error, "%s", "out of memory");
    return false;
  }
  png_set_write_fn(png, &sink, append_to_sink, flush_nothing);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  // Rows are packed with no padding, for example width 240 gives 960 bytes per row.
  const std::size_t row_bytes = std::size_t{width} * 4;
  for (std::uint32_t y = 0; y < height; ++y) {
    png_write_row(png, rgba + row_bytes * y);
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

Result<std::vector<std::uint8_t>> encode_thumbnail_png(std::uint32_t width, std::uint32_t height,
                                                       std::vector<std::uint8_t> rgba) {
  std::uint64_t required = 0;
  // width*4 always fits in 64 bits, and only the multiplication by height can overflow. For
  // example, 240x135 needs 129,600 bytes.
  if (__builtin_mul_overflow(std::uint64_t{width} * 4, std::uint64_t{height}, &required) ||
      rgba.size() < required) {
    return fail("invalid thumbnail buffer");
  }
  std::vector<std::uint8_t> png;
  // The error text starts zeroed, which is the empty state write_png relies on.
  PngSink sink{&png, {}};
  if (!write_png(sink, width, height, rgba.data())) return fail(sink.error);
  return png;
}

std::string png_data_url(std::vector<std::uint8_t> png) {
  static constexpr std::string_view kPrefix = "data:image/png;base64,";
  std::string url(kPrefix);
  // EVP_EncodeBlock writes 4 characters per started 3 bytes plus a NUL, and no line breaks.
  url.resize(kPrefix.size() + 4 * ((png.size() + 2) / 3) + 1);
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(url.data() + kPrefix.size()),
                                      png.data(), static_cast<int>(png.size()));
  // `written` does not count the NUL, so this resize drops it.
  url.resize(kPrefix.size() + static_cast<std::size_t>(written));
  return url;
}

}  // namespace vt::capture
