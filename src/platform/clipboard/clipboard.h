// The desktop clipboard as the download centre's link watcher reads it: on
// X11 the CLIPBOARD selection, read on a connection and thread of its own.
// Sequence is a counter raised by every change of the selection's owner
// (XFixes); Text converts the selection to UTF-8 text. Content whose owner
// marks it the way password managers do is handed out as empty text.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"

namespace deck::platform::clipboard {

inline constexpr size_t kMaxTextBytes = 2097154;

// "dlclip: clipboard sequence unavailable"
const Error& ErrSequenceUnavailable();
// "dlclip: clipboard is busy"
const Error& ErrBusy();

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // Starts at 1 and grows with every new owner of the selection.
  virtual Result<uint32_t> Sequence() = 0;
  // The text, at most kMaxTextBytes, cut at a NUL; "" when there is no text,
  // no owner, or the owner marks the content private.
  virtual Result<std::string> Text() = 0;
};

// The X11 clipboard of $DISPLAY; null when no display can be opened (no
// DISPLAY, or Wayland without an X server).
std::shared_ptr<Clipboard> Open();

}  // namespace deck::platform::clipboard
