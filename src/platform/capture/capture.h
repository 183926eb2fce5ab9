// A picture of the whole screen: on Linux the X11 root window of the default
// screen (every monitor of it, as one image) read with XGetImage and written
// as a PNG file. Without an X display (a Wayland-only session included) the
// grab answers ErrUnsupported.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace deck::platform::capture {

// No display this program can read pictures from.
const Error& ErrUnsupported();

// Writes the screen as a PNG file at `path` (created or replaced).
Result<void> GrabScreenPNG(const std::string& path);

// Writes 8-bit RGB rows (width*3 bytes each, top row first) as a PNG file.
Result<void> WritePNG(const std::string& path, uint32_t width, uint32_t height, std::string_view rgb);

}  // namespace deck::platform::capture
