#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <png.h>

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <memory>
#include <string>

#include "base/files.h"
#include "base/fmt.h"
#include "platform/capture/capture.h"

namespace deck::platform::capture {
namespace {

// The lowest set bit of a channel mask and the mask's width, so any visual's
// pixel layout maps to 8-bit channels.
struct Channel {
  int shift = 0;
  unsigned long max = 0;
  explicit Channel(unsigned long mask) {
    if (mask == 0) return;
    while (((mask >> shift) & 1UL) == 0) ++shift;
    max = mask >> shift;
  }
  uint8_t Of(unsigned long pixel, unsigned long mask) const {
    if (max == 0) return 0;
    unsigned long v = (pixel & mask) >> shift;
    return static_cast<uint8_t>(v * 255UL / max);
  }
};

struct DisplayCloser {
  void operator()(Display* d) const { XCloseDisplay(d); }
};
struct ImageDestroyer {
  void operator()(XImage* i) const { XDestroyImage(i); }
};

struct PngFail {
  std::string message;
};

void onPngError(png_structp png, png_const_charp msg) {
  auto* fail = static_cast<PngFail*>(png_get_error_ptr(png));
  if (fail) fail->message = msg ? msg : "png error";
  png_longjmp(png, 1);
}

void onPngWarning(png_structp, png_const_charp) {}

}  // namespace

const Error& ErrUnsupported() {
  static const Error& e = *new Error("capture: no X display");
  return e;
}

Result<void> WritePNG(const std::string& path, uint32_t width, uint32_t height, std::string_view rgb) {
  if (width == 0 || height == 0) return Fail("png: empty image");
  if (rgb.size() != static_cast<size_t>(width) * height * 3) return Fail("png: pixel data does not match the size");
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return Fail(ErrnoError(Sprintf("png: open %s", path), errno));
  PngFail fail;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &fail, onPngError, onPngWarning);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!png || !info) {
    png_destroy_write_struct(&png, nullptr);
    std::fclose(f);
    return Fail("png: out of memory");
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    std::fclose(f);
    return Fail("png: " + fail.message);
  }
  png_init_io(png, f);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  // Screens are mostly flat colour: a fast level still shrinks them well.
  png_set_compression_level(png, 3);
  png_write_info(png, info);
  for (uint32_t y = 0; y < height; ++y) {
    auto* row = reinterpret_cast<png_const_bytep>(rgb.data() + static_cast<size_t>(y) * width * 3);
    png_write_row(png, row);
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  if (std::fclose(f) != 0) return Fail(ErrnoError(Sprintf("png: close %s", path), errno));
  return {};
}

Result<void> GrabScreenPNG(const std::string& path) {
  // XOpenDisplay reads DISPLAY; unset or unreachable means no X server here.
  std::unique_ptr<Display, DisplayCloser> dpy(XOpenDisplay(nullptr));
  if (!dpy) return Fail(ErrUnsupported());
  Window root = DefaultRootWindow(dpy.get());
  XWindowAttributes attrs;
  if (!XGetWindowAttributes(dpy.get(), root, &attrs)) return Fail("capture: cannot read the root window");
  if (attrs.width <= 0 || attrs.height <= 0) return Fail("capture: the screen has no size");
  std::unique_ptr<XImage, ImageDestroyer> img(
      XGetImage(dpy.get(), root, 0, 0, static_cast<unsigned>(attrs.width), static_cast<unsigned>(attrs.height),
                AllPlanes, ZPixmap));
  if (!img) return Fail("capture: XGetImage failed");
  const uint32_t w = static_cast<uint32_t>(img->width);
  const uint32_t h = static_cast<uint32_t>(img->height);
  Channel r(img->red_mask), g(img->green_mask), b(img->blue_mask);
  std::string rgb(static_cast<size_t>(w) * h * 3, '\0');
  size_t at = 0;
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      unsigned long px = XGetPixel(img.get(), static_cast<int>(x), static_cast<int>(y));
      rgb[at++] = static_cast<char>(r.Of(px, img->red_mask));
      rgb[at++] = static_cast<char>(g.Of(px, img->green_mask));
      rgb[at++] = static_cast<char>(b.Of(px, img->blue_mask));
    }
  }
  img.reset();
  dpy.reset();
  return WritePNG(path, w, h, rgb);
}

}  // namespace deck::platform::capture
