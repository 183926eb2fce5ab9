// deck_xkeys press <keysym>...     presses the keys in order, releases them in reverse (XTest)
// deck_xkeys hold <mask> <keysym>  grabs the chord on the root window as its own X client,
//                                  prints "held" and keeps it until standard input closes
// <mask> is a sum of 1 Shift, 4 Control, 8 Mod1 (Alt), 64 Mod4 (the X modifier bits).
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: deck_xkeys press <keysym>... | hold <mask> <keysym>\n");
    return 2;
  }
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) {
    std::fprintf(stderr, "deck_xkeys: cannot open display\n");
    return 1;
  }
  if (std::strcmp(argv[1], "press") == 0) {
    std::vector<KeyCode> codes;
    for (int i = 2; i < argc; ++i) {
      KeySym sym = XStringToKeysym(argv[i]);
      KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(dpy, sym);
      if (code == 0) {
        std::fprintf(stderr, "deck_xkeys: unknown key %s\n", argv[i]);
        return 1;
      }
      codes.push_back(code);
    }
    for (KeyCode c : codes) XTestFakeKeyEvent(dpy, c, True, CurrentTime);
    for (auto it = codes.rbegin(); it != codes.rend(); ++it) XTestFakeKeyEvent(dpy, *it, False, CurrentTime);
    XSync(dpy, False);
    XCloseDisplay(dpy);
    return 0;
  }
  if (std::strcmp(argv[1], "hold") == 0 && argc == 4) {
    unsigned int mask = static_cast<unsigned int>(std::strtoul(argv[2], nullptr, 10));
    KeySym sym = XStringToKeysym(argv[3]);
    KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(dpy, sym);
    if (code == 0) return 1;
    for (unsigned int extra : {0u, static_cast<unsigned int>(LockMask), static_cast<unsigned int>(Mod2Mask),
                               static_cast<unsigned int>(LockMask | Mod2Mask)}) {
      XGrabKey(dpy, code, mask | extra, DefaultRootWindow(dpy), True, GrabModeAsync, GrabModeAsync);
    }
    XSync(dpy, False);
    std::printf("held\n");
    std::fflush(stdout);
    char buf[64];
    while (::read(0, buf, sizeof buf) > 0) {
    }
    XCloseDisplay(dpy);
    return 0;
  }
  std::fprintf(stderr, "deck_xkeys: bad arguments\n");
  return 2;
}
