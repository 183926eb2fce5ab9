// System-wide keyboard shortcuts. A chord is a set of modifier flags (Alt 1,
// Control 2, Shift 4, the Windows key 8) and a virtual-key code, the way the
// hotkey settings name them. On Linux the X11 back-end grabs the chord on the
// root window through a connection and thread of its own; without an X
// display (a Wayland-only session included) every registration answers
// "unsupported".
#pragma once

#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error.h"

namespace deck::platform::hotkey {

inline constexpr uint32_t kModAlt = 1;
inline constexpr uint32_t kModControl = 2;
inline constexpr uint32_t kModShift = 4;
inline constexpr uint32_t kModWin = 8;

// The registration failures callers tell apart with Is().
const Error& ErrUnsupported();  // no desktop that offers global shortcuts
const Error& ErrTaken();        // another program (or this one) holds the chord
const Error& ErrUnknownKey();   // the key code has no key on this keyboard

// One registered chord. Key-downs queue up until a listener takes them;
// Unregister (or the back-end going away) ends the stream.
class Hotkey {
 public:
  virtual ~Hotkey() = default;
  // Waits for the next key-down. False when the stream ended or `stop` was
  // requested.
  virtual bool WaitKeydown(std::stop_token stop) = 0;
  // Releases the chord; later waits return false. Idempotent.
  virtual void Unregister() = 0;
};

class Backend {
 public:
  virtual ~Backend() = default;
  virtual Result<std::shared_ptr<Hotkey>> Register(const std::vector<uint32_t>& mods, uint32_t key) = 0;
};

// The process's back-end: X11 when DISPLAY names a display that opens.
Backend& Default();

// One call into the X11 back-end, kept for tests.
struct Call {
  std::string op;  // "register" or "unregister"
  uint32_t mods = 0;
  uint32_t key = 0;
  std::string result;  // "ok" or the error text
};
std::vector<Call> RecordedCalls();
void ResetRecordedCalls();

// A back-end with its own X connection to `display` (tests use their own
// virtual display); Default() opens the one DISPLAY names.
std::unique_ptr<Backend> NewX11(std::string display);

}  // namespace deck::platform::hotkey
