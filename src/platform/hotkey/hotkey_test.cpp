#include "platform/hotkey/hotkey.h"

// gtest before Xlib: Xlib defines None and Bool as macros.
#include <gtest/gtest.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

namespace deck::platform::hotkey {
namespace {

std::string DisplayName() {
  const char* d = std::getenv("DISPLAY");
  return d ? d : "";
}

// Presses the chord on the X server, as a keyboard would.
void Press(std::initializer_list<KeySym> syms) {
  Display* dpy = XOpenDisplay(DisplayName().c_str());
  ASSERT_NE(dpy, nullptr);
  std::vector<KeyCode> codes;
  for (KeySym s : syms) codes.push_back(XKeysymToKeycode(dpy, s));
  for (KeyCode c : codes) XTestFakeKeyEvent(dpy, c, True, CurrentTime);
  for (auto it = codes.rbegin(); it != codes.rend(); ++it) XTestFakeKeyEvent(dpy, *it, False, CurrentTime);
  XSync(dpy, False);
  XCloseDisplay(dpy);
}

// Waits for one key-down with a bound.
bool KeydownWithin(Hotkey& hk, std::chrono::seconds limit) {
  std::stop_source stop;
  auto got = std::async(std::launch::async, [&] { return hk.WaitKeydown(stop.get_token()); });
  if (got.wait_for(limit) != std::future_status::ready) {
    stop.request_stop();
    return false;
  }
  return got.get();
}

class X11HotkeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (DisplayName().empty()) GTEST_SKIP() << "no X display";
    Display* probe = XOpenDisplay(DisplayName().c_str());
    if (!probe) GTEST_SKIP() << "X display does not open";
    XCloseDisplay(probe);
    ResetRecordedCalls();
    backend_ = NewX11(DisplayName());
  }
  std::unique_ptr<Backend> backend_;
};

TEST_F(X11HotkeyTest, GrabbedChordDeliversKeydownsAndOnlyItsOwn) {
  auto hk = backend_->Register({kModAlt}, 'Q');
  ASSERT_TRUE(hk) << hk.error().message();
  Press({XK_Alt_L, XK_q});
  EXPECT_TRUE(KeydownWithin(**hk, std::chrono::seconds(10)));
  // Q without Alt is not the chord; the next key-down must be the real one.
  Press({XK_q});
  Press({XK_Alt_L, XK_q});
  EXPECT_TRUE(KeydownWithin(**hk, std::chrono::seconds(10)));
  (*hk)->Unregister();
  std::stop_source never;
  EXPECT_FALSE((*hk)->WaitKeydown(never.get_token()));
  auto calls = RecordedCalls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].op, "register");
  EXPECT_EQ(calls[0].mods, kModAlt);
  EXPECT_EQ(calls[0].key, uint32_t('Q'));
  EXPECT_EQ(calls[0].result, "ok");
  EXPECT_EQ(calls[1].op, "unregister");
}

TEST_F(X11HotkeyTest, ChordFiresWithNumLockOn) {
  auto hk = backend_->Register({kModControl, kModShift}, 112 + 4);  // F5
  ASSERT_TRUE(hk) << hk.error().message();
  Press({XK_Num_Lock});
  Press({XK_Control_L, XK_Shift_L, XK_F5});
  Press({XK_Num_Lock});
  EXPECT_TRUE(KeydownWithin(**hk, std::chrono::seconds(10)));
  (*hk)->Unregister();
}

TEST_F(X11HotkeyTest, ChordHeldByAnotherClientIsTaken) {
  Display* other = XOpenDisplay(DisplayName().c_str());
  ASSERT_NE(other, nullptr);
  KeyCode w = XKeysymToKeycode(other, XK_w);
  XGrabKey(other, w, ControlMask | ShiftMask, DefaultRootWindow(other), True, GrabModeAsync, GrabModeAsync);
  XSync(other, False);

  auto hk = backend_->Register({kModControl, kModShift}, 'W');
  ASSERT_FALSE(hk);
  EXPECT_TRUE(hk.error().Is(ErrTaken())) << hk.error().message();
  // A different chord on the same key still registers.
  auto alt = backend_->Register({kModAlt}, 'W');
  ASSERT_TRUE(alt) << alt.error().message();
  (*alt)->Unregister();

  // Once the other client lets go, the chord is ours.
  XCloseDisplay(other);
  auto again = backend_->Register({kModControl, kModShift}, 'W');
  ASSERT_TRUE(again) << again.error().message();
  (*again)->Unregister();
}

TEST_F(X11HotkeyTest, SecondGrabInThisProcessIsRefusedUntilReleased) {
  auto first = backend_->Register({kModControl, kModShift}, 'P');
  ASSERT_TRUE(first);
  auto second = backend_->Register({kModShift, kModControl}, 'P');
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Is(ErrTaken()));
  (*first)->Unregister();
  auto third = backend_->Register({kModControl, kModShift}, 'P');
  ASSERT_TRUE(third) << third.error().message();
  (*third)->Unregister();
}

TEST(X11HotkeyNoDisplay, EveryRegistrationIsUnsupported) {
  for (std::string display : {"", ":987654"}) {
    auto b = NewX11(display);
    auto r = b->Register({kModControl}, 'A');
    ASSERT_FALSE(r) << display;
    EXPECT_TRUE(r.error().Is(ErrUnsupported())) << r.error().message();
  }
}

}  // namespace
}  // namespace deck::platform::hotkey
