#include "platform/capture/capture.h"

#include <gtest/gtest.h>
#include <png.h>
// After gtest: Xlib defines None as a macro.
#include <X11/Xlib.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/testutil.h"

namespace deck::platform::capture {
namespace {

struct Decoded {
  uint32_t width = 0;
  uint32_t height = 0;
  std::string rgb;
};

// Reads a PNG back through libpng's simplified API as 8-bit RGB.
Decoded readPNG(const std::string& path) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  Decoded d;
  if (!png_image_begin_read_from_file(&img, path.c_str())) return d;
  img.format = PNG_FORMAT_RGB;
  d.rgb.resize(PNG_IMAGE_SIZE(img));
  if (!png_image_finish_read(&img, nullptr, d.rgb.data(), 0, nullptr)) return Decoded{};
  d.width = img.width;
  d.height = img.height;
  return d;
}

std::string pixelAt(const Decoded& d, uint32_t x, uint32_t y) {
  size_t at = (static_cast<size_t>(y) * d.width + x) * 3;
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02x%02x%02x", static_cast<uint8_t>(d.rgb[at]), static_cast<uint8_t>(d.rgb[at + 1]),
                static_cast<uint8_t>(d.rgb[at + 2]));
  return buf;
}

TEST(WritePNG, RoundTripsPixelsAndRefusesWrongSizes) {
  testutil::TempDir dir;
  std::string path = dir.path() + "/t.png";
  // 2x2: red, green / blue, white.
  std::string rgb("\xff\x00\x00\x00\xff\x00\x00\x00\xff\xff\xff\xff", 12);
  ASSERT_TRUE(WritePNG(path, 2, 2, rgb));
  Decoded d = readPNG(path);
  ASSERT_EQ(d.width, 2u);
  ASSERT_EQ(d.height, 2u);
  EXPECT_EQ(pixelAt(d, 0, 0), "ff0000");
  EXPECT_EQ(pixelAt(d, 1, 0), "00ff00");
  EXPECT_EQ(pixelAt(d, 0, 1), "0000ff");
  EXPECT_EQ(pixelAt(d, 1, 1), "ffffff");

  EXPECT_FALSE(WritePNG(path, 3, 2, rgb));
  EXPECT_FALSE(WritePNG(path, 0, 0, ""));
  EXPECT_FALSE(WritePNG(dir.path() + "/missing/t.png", 2, 2, rgb));
}

TEST(GrabScreenPNG, WithoutDisplayIsUnsupported) {
  const char* old = std::getenv("DISPLAY");
  std::string saved = old ? old : "";
  ::unsetenv("DISPLAY");
  testutil::TempDir dir;
  auto r = GrabScreenPNG(dir.path() + "/s.png");
  if (old) ::setenv("DISPLAY", saved.c_str(), 1);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrUnsupported()));
}

// Paints a known colour on the root window and finds it at the same place in
// the picture, so the pixel layout of the visual is decoded right.
TEST(GrabScreenPNG, ReadsTheRootWindow) {
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) GTEST_SKIP() << "no X display";
  Window root = DefaultRootWindow(dpy);
  XWindowAttributes attrs;
  ASSERT_TRUE(XGetWindowAttributes(dpy, root, &attrs));
  XColor colour{};
  colour.red = 0x1200;
  colour.green = 0x3400;
  colour.blue = 0xab00;
  colour.flags = DoRed | DoGreen | DoBlue;
  ASSERT_TRUE(XAllocColor(dpy, DefaultColormap(dpy, DefaultScreen(dpy)), &colour));
  GC gc = XCreateGC(dpy, root, 0, nullptr);
  XSetForeground(dpy, gc, colour.pixel);
  XSetSubwindowMode(dpy, gc, IncludeInferiors);
  XFillRectangle(dpy, root, gc, 10, 20, 30, 40);
  XSync(dpy, False);

  testutil::TempDir dir;
  std::string path = dir.path() + "/s.png";
  auto r = GrabScreenPNG(path);
  XFreeGC(dpy, gc);
  XCloseDisplay(dpy);
  ASSERT_TRUE(r) << r.error().message();
  Decoded d = readPNG(path);
  EXPECT_EQ(d.width, static_cast<uint32_t>(attrs.width));
  EXPECT_EQ(d.height, static_cast<uint32_t>(attrs.height));
  ASSERT_GT(d.width, 40u);
  EXPECT_EQ(pixelAt(d, 15, 25), "1234ab");
  EXPECT_EQ(pixelAt(d, 39, 59), "1234ab");
  EXPECT_NE(pixelAt(d, 41, 61), "1234ab");
}

}  // namespace
}  // namespace deck::platform::capture
