#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/clipboard/clipboard.h"

namespace deck::platform::clipboard {

const Error& ErrSequenceUnavailable() {
  static const Error& e = *new Error("dlclip: clipboard sequence unavailable");
  return e;
}
const Error& ErrBusy() {
  static const Error& e = *new Error("dlclip: clipboard is busy");
  return e;
}

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kAnswerWait = std::chrono::milliseconds(50);
constexpr int kTries = 5;
// An incremental transfer may take a while between its pieces.
constexpr auto kChunkWait = std::chrono::seconds(2);

class X11Clipboard final : public Clipboard, public std::enable_shared_from_this<X11Clipboard> {
 public:
  ~X11Clipboard() override {
    stop_ = true;
    wake();
    if (thread_.joinable()) thread_.join();
    if (efd_ >= 0) ::close(efd_);
  }

  bool Init() {
    dpy_ = XOpenDisplay(nullptr);
    if (!dpy_) return false;
    efd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    clipboard_ = XInternAtom(dpy_, "CLIPBOARD", False);
    targets_ = XInternAtom(dpy_, "TARGETS", False);
    utf8_ = XInternAtom(dpy_, "UTF8_STRING", False);
    incr_ = XInternAtom(dpy_, "INCR", False);
    hint_ = XInternAtom(dpy_, "x-kde-passwordManagerHint", False);
    prop_ = XInternAtom(dpy_, "DECK_CLIPBOARD", False);
    win_ = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, 1, 1, 0, 0, 0);
    XSelectInput(dpy_, win_, PropertyChangeMask);
    int err = 0;
    if (XFixesQueryExtension(dpy_, &fixesEvent_, &err)) {
      XFixesSelectSelectionInput(dpy_, DefaultRootWindow(dpy_), clipboard_,
                                 XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                     XFixesSelectionClientCloseNotifyMask);
      fixes_ = true;
    }
    XFlush(dpy_);
    thread_ = std::thread([this] { run(); });
    return true;
  }

  Result<uint32_t> Sequence() override {
    if (!fixes_) return Fail(ErrSequenceUnavailable());
    return seq_.load();
  }

  Result<std::string> Text() override {
    auto job = std::make_shared<std::packaged_task<Result<std::string>()>>([this] { return readText(); });
    auto fut = job->get_future();
    {
      std::lock_guard l(mu_);
      jobs_.push_back([job] { (*job)(); });
    }
    wake();
    return fut.get();
  }

 private:
  void wake() {
    if (efd_ < 0) return;
    uint64_t one = 1;
    (void)!::write(efd_, &one, sizeof one);
  }

  void handle(const XEvent& ev) {
    if (fixes_ && ev.type == fixesEvent_ + XFixesSelectionNotify) ++seq_;
  }

  void run() {
    const int xfd = ConnectionNumber(dpy_);
    while (!stop_) {
      if (!XPending(dpy_)) {
        pollfd fds[2] = {{xfd, POLLIN, 0}, {efd_, POLLIN, 0}};
        ::poll(fds, 2, 1000);
        uint64_t n;
        (void)!::read(efd_, &n, sizeof n);
      }
      while (XPending(dpy_)) {
        XEvent ev;
        XNextEvent(dpy_, &ev);
        handle(ev);
      }
      std::deque<std::function<void()>> jobs;
      {
        std::lock_guard l(mu_);
        jobs.swap(jobs_);
      }
      for (auto& j : jobs) j();
    }
    XDestroyWindow(dpy_, win_);
    XCloseDisplay(dpy_);
  }

  // Waits until an event matches, handling the others; false on time-out.
  bool waitFor(const std::function<bool(const XEvent&)>& match, Clock::duration limit, XEvent* out) {
    const auto until = Clock::now() + limit;
    const int xfd = ConnectionNumber(dpy_);
    for (;;) {
      while (XPending(dpy_)) {
        XEvent ev;
        XNextEvent(dpy_, &ev);
        handle(ev);
        if (match(ev)) {
          *out = ev;
          return true;
        }
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0) return false;
      pollfd fd{xfd, POLLIN, 0};
      ::poll(&fd, 1, static_cast<int>(left));
    }
  }

  // The property's bytes, deleted after reading; its type in *type.
  std::string takeProperty(Atom* type) {
    Atom actual = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    std::string out;
    if (XGetWindowProperty(dpy_, win_, prop_, 0, (kMaxTextBytes + 3) / 4 + 1, True, AnyPropertyType, &actual, &format,
                           &items, &after, &data) == Success) {
      if (data) {
        size_t unit = format == 32 ? sizeof(long) : format == 16 ? 2 : 1;
        out.assign(reinterpret_cast<char*>(data), items * unit);
        XFree(data);
      }
    }
    *type = actual;
    return out;
  }

  // One conversion of the selection; nullopt when the owner refuses the target.
  Result<std::optional<std::string>> convert(Atom target) {
    for (int attempt = 0; attempt < kTries; ++attempt) {
      XDeleteProperty(dpy_, win_, prop_);
      XConvertSelection(dpy_, clipboard_, target, prop_, win_, CurrentTime);
      XFlush(dpy_);
      XEvent ev;
      bool got = waitFor(
          [&](const XEvent& e) {
            return e.type == SelectionNotify && e.xselection.selection == clipboard_ && e.xselection.target == target;
          },
          kAnswerWait, &ev);
      if (!got) continue;
      if (ev.xselection.property == None) return std::optional<std::string>();
      Atom type = None;
      std::string data = takeProperty(&type);
      if (type != incr_) return std::optional(std::move(data));
      // Incremental: each piece arrives as a new value of the property; an empty piece ends it.
      std::string whole;
      for (;;) {
        XEvent pe;
        if (!waitFor(
                [&](const XEvent& e) {
                  return e.type == PropertyNotify && e.xproperty.window == win_ && e.xproperty.atom == prop_ &&
                         e.xproperty.state == PropertyNewValue;
                },
                kChunkWait, &pe)) {
          return Fail(ErrBusy());
        }
        Atom t = None;
        std::string piece = takeProperty(&t);
        if (piece.empty()) break;
        if (whole.size() < kMaxTextBytes) whole += piece;
      }
      return std::optional(std::move(whole));
    }
    return Fail(ErrBusy());
  }

  Result<std::string> readText() {
    if (XGetSelectionOwner(dpy_, clipboard_) == None) return std::string();
    auto targets = convert(targets_);
    if (!targets) return Fail(targets.error());
    if (*targets) {
      const std::string& t = **targets;
      bool hinted = false;
      for (size_t i = 0; i + sizeof(long) <= t.size(); i += sizeof(long)) {
        long a;
        std::memcpy(&a, t.data() + i, sizeof a);
        if (static_cast<Atom>(a) == hint_) hinted = true;
      }
      if (hinted) {
        auto h = convert(hint_);
        if (!h) return Fail(h.error());
        if (*h && **h == "secret") return std::string();
      }
    }
    auto text = convert(utf8_);
    if (!text) return Fail(text.error());
    if (!*text) {
      text = convert(XA_STRING);
      if (!text) return Fail(text.error());
    }
    std::string out = text->value_or("");
    if (auto nul = out.find('\0'); nul != std::string::npos) out.resize(nul);
    if (out.size() > kMaxTextBytes) out.resize(kMaxTextBytes);
    return out;
  }

  Display* dpy_ = nullptr;
  Window win_ = 0;
  Atom clipboard_ = 0, targets_ = 0, utf8_ = 0, incr_ = 0, hint_ = 0, prop_ = 0;
  int fixesEvent_ = 0;
  bool fixes_ = false;
  int efd_ = -1;
  std::atomic<uint32_t> seq_{1};
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::deque<std::function<void()>> jobs_;
  std::thread thread_;
};

}  // namespace

std::shared_ptr<Clipboard> Open() {
  auto c = std::make_shared<X11Clipboard>();
  if (!c->Init()) return nullptr;
  return c;
}

}  // namespace deck::platform::clipboard
