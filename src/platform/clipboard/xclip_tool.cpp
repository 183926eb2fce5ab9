// deck_xclip TEXT [HINT]: owns the X11 CLIPBOARD with TEXT (UTF8_STRING and
// STRING; "@path" takes the text from a file, for texts too long for an argument), and with HINT as the "x-kde-passwordManagerHint" target when
// given, until killed or until another client takes the selection. Large
// texts go out in pieces (INCR). Prints "owned" once it holds the selection.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr size_t kPiece = 64 * 1024;

struct Transfer {
  Atom property;
  Atom type;
  size_t offset;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: deck_xclip TEXT [HINT]\n");
    return 2;
  }
  std::string text = argv[1];
  if (text.size() > 1 && text[0] == '@') {
    std::ifstream in(text.substr(1), std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    text = all.str();
  }
  const bool hinted = argc > 2;
  const std::string hint = hinted ? argv[2] : "";
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) {
    std::fprintf(stderr, "deck_xclip: no display\n");
    return 1;
  }
  Atom clipboard = XInternAtom(dpy, "CLIPBOARD", False);
  Atom targets = XInternAtom(dpy, "TARGETS", False);
  Atom utf8 = XInternAtom(dpy, "UTF8_STRING", False);
  Atom incr = XInternAtom(dpy, "INCR", False);
  Atom hintAtom = XInternAtom(dpy, "x-kde-passwordManagerHint", False);
  Window win = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 1, 1, 0, 0, 0);
  XSetSelectionOwner(dpy, clipboard, win, CurrentTime);
  if (XGetSelectionOwner(dpy, clipboard) != win) {
    std::fprintf(stderr, "deck_xclip: could not own the clipboard\n");
    return 1;
  }
  std::printf("owned\n");
  std::fflush(stdout);
  // Pieces still to send, per requestor window.
  std::map<Window, Transfer> pending;
  for (;;) {
    XEvent ev;
    XNextEvent(dpy, &ev);
    if (ev.type == SelectionClear) return 0;
    if (ev.type == PropertyNotify && ev.xproperty.state == PropertyDelete) {
      auto it = pending.find(ev.xproperty.window);
      if (it == pending.end() || it->second.property != ev.xproperty.atom) continue;
      Transfer& t = it->second;
      size_t n = std::min(kPiece, text.size() - t.offset);
      XChangeProperty(dpy, it->first, t.property, t.type, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(text.data() + t.offset), static_cast<int>(n));
      t.offset += n;
      if (n == 0) {
        XSelectInput(dpy, it->first, NoEventMask);
        pending.erase(it);
      }
      XFlush(dpy);
      continue;
    }
    if (ev.type != SelectionRequest) continue;
    XSelectionRequestEvent& rq = ev.xselectionrequest;
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = dpy;
    reply.requestor = rq.requestor;
    reply.selection = rq.selection;
    reply.target = rq.target;
    reply.time = rq.time;
    reply.property = rq.property == None ? rq.target : rq.property;
    if (rq.target == targets) {
      std::vector<Atom> list = {targets, utf8, XA_STRING};
      if (hinted) list.push_back(hintAtom);
      XChangeProperty(dpy, rq.requestor, reply.property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(list.data()), static_cast<int>(list.size()));
    } else if (hinted && rq.target == hintAtom) {
      XChangeProperty(dpy, rq.requestor, reply.property, XA_STRING, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(hint.data()), static_cast<int>(hint.size()));
    } else if (rq.target == utf8 || rq.target == XA_STRING) {
      if (text.size() > kPiece) {
        long size = static_cast<long>(text.size());
        XSelectInput(dpy, rq.requestor, PropertyChangeMask);
        XChangeProperty(dpy, rq.requestor, reply.property, incr, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&size), 1);
        pending[rq.requestor] = Transfer{reply.property, rq.target, 0};
      } else {
        XChangeProperty(dpy, rq.requestor, reply.property, rq.target, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
      }
    } else {
      reply.property = None;
    }
    XSendEvent(dpy, rq.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
    XFlush(dpy);
  }
}
