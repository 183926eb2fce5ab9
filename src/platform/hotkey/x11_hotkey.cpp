#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "base/fmt.h"
#include "platform/hotkey/hotkey.h"

namespace deck::platform::hotkey {

const Error& ErrUnsupported() {
  static const Error& e = *new Error("hotkey: global shortcuts are not supported on this desktop");
  return e;
}
const Error& ErrTaken() {
  static const Error& e = *new Error("hotkey: chord already taken");
  return e;
}
const Error& ErrUnknownKey() {
  static const Error& e = *new Error("hotkey: key not on this keyboard");
  return e;
}

namespace {

std::mutex g_calls_mu;
std::vector<Call> g_calls;

void Record(std::string op, uint32_t mods, uint32_t key, std::string result) {
  std::lock_guard lock(g_calls_mu);
  g_calls.push_back({std::move(op), mods, key, std::move(result)});
}

KeySym KeysymFor(uint32_t vk) {
  if (vk >= 'A' && vk <= 'Z') return XK_a + (vk - 'A');
  if (vk >= '0' && vk <= '9') return XK_0 + (vk - '0');
  if (vk >= 112 && vk <= 123) return XK_F1 + (vk - 112);
  switch (vk) {
    case 32: return XK_space;
    case 13: return XK_Return;
    case 9: return XK_Tab;
    case 27: return XK_Escape;
    case 37: return XK_Left;
    case 38: return XK_Up;
    case 39: return XK_Right;
    case 40: return XK_Down;
    case 46: return XK_Delete;
    default: return NoSymbol;
  }
}

unsigned int MaskFor(const std::vector<uint32_t>& mods) {
  unsigned int m = 0;
  for (uint32_t f : mods) {
    if (f & kModAlt) m |= Mod1Mask;
    if (f & kModControl) m |= ControlMask;
    if (f & kModShift) m |= ShiftMask;
    if (f & kModWin) m |= Mod4Mask;
  }
  return m;
}

uint32_t FlagsOf(const std::vector<uint32_t>& mods) {
  uint32_t f = 0;
  for (uint32_t m : mods) f |= m;
  return f;
}

// Caps Lock and Num Lock must not stop a chord from firing, so each chord is
// grabbed once per combination of the two.
constexpr unsigned int kLockCombos[] = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};
constexpr unsigned int kIgnored = LockMask | Mod2Mask;

// Xlib reports request errors through one process-wide handler. Ours is in
// place only around a grab and its XSync, and passes errors of any other
// connection (the window's) to the handler it replaced.
std::mutex g_trap_mu;
Display* g_trap_dpy = nullptr;
int g_trap_code = 0;
XErrorHandler g_prev_handler = nullptr;

int TrapHandler(Display* dpy, XErrorEvent* ev) {
  if (dpy == g_trap_dpy) {
    if (g_trap_code == 0) g_trap_code = ev->error_code;
    return 0;
  }
  return g_prev_handler ? g_prev_handler(dpy, ev) : 0;
}

class X11Backend;

class XHotkey final : public Hotkey {
 public:
  XHotkey(X11Backend* owner, unsigned int keycode, unsigned int mask, uint32_t flags, uint32_t vk)
      : keycode_(keycode), mask_(mask), owner_(owner), flags_(flags), vk_(vk) {}
  bool WaitKeydown(std::stop_token stop) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, stop, [&] { return pending_ > 0 || ended_; });
    if (stop.stop_requested()) return false;
    if (pending_ > 0) {
      --pending_;
      return true;
    }
    return false;
  }
  void Unregister() override;
  void Fire() {
    {
      std::lock_guard lock(mu_);
      if (ended_) return;
      ++pending_;
    }
    cv_.notify_all();
  }
  void End() {
    {
      std::lock_guard lock(mu_);
      ended_ = true;
    }
    cv_.notify_all();
  }
  unsigned int keycode_;
  unsigned int mask_;

 private:
  X11Backend* owner_;
  uint32_t flags_;
  uint32_t vk_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  int pending_ = 0;
  bool ended_ = false;
  std::once_flag once_;
};

class X11Backend final : public Backend {
 public:
  explicit X11Backend(std::string display) : display_(std::move(display)) {}
  ~X11Backend() override {
    if (thread_.joinable()) {
      Post([this] { quit_ = true; });
      thread_.join();
    }
    if (dpy_) XCloseDisplay(dpy_);
    if (wake_ >= 0) ::close(wake_);
  }

  Result<std::shared_ptr<Hotkey>> Register(const std::vector<uint32_t>& mods, uint32_t key) override {
    const uint32_t flags = FlagsOf(mods);
    auto r = doRegister(mods, key);
    Record("register", flags, key, r ? "ok" : r.error().message());
    return r;
  }

  void Ungrab(XHotkey* hk, uint32_t flags, uint32_t vk) {
    std::shared_ptr<XHotkey> keep;
    Run([&] {
      auto it = held_.find({hk->keycode_, hk->mask_});
      if (it != held_.end() && it->second.get() == hk) {
        keep = std::move(it->second);
        held_.erase(it);
      }
      Window root = DefaultRootWindow(dpy_);
      for (unsigned int extra : kLockCombos) XUngrabKey(dpy_, hk->keycode_, hk->mask_ | extra, root);
      XSync(dpy_, False);
    });
    Record("unregister", flags, vk, "ok");
  }

 private:
  Result<std::shared_ptr<Hotkey>> doRegister(const std::vector<uint32_t>& mods, uint32_t key) {
    if (auto r = ensureOpen(); !r) return Fail(r.error());
    const KeySym sym = KeysymFor(key);
    if (sym == NoSymbol) return Fail(Errorf("%w: virtual-key code %d", ErrUnknownKey(), key));
    const unsigned int mask = MaskFor(mods);
    Result<std::shared_ptr<Hotkey>> out = Fail(ErrTaken());
    Run([&] {
      const unsigned int keycode = XKeysymToKeycode(dpy_, sym);
      if (keycode == 0) {
        out = Fail(Errorf("%w: virtual-key code %d", ErrUnknownKey(), key));
        return;
      }
      if (held_.contains({keycode, mask})) {
        out = Fail(Errorf("%w: held by another binding of this program", ErrTaken()));
        return;
      }
      Window root = DefaultRootWindow(dpy_);
      int code = 0;
      {
        std::lock_guard lock(g_trap_mu);
        XSync(dpy_, False);
        g_trap_dpy = dpy_;
        g_trap_code = 0;
        g_prev_handler = XSetErrorHandler(TrapHandler);
        for (unsigned int extra : kLockCombos) {
          XGrabKey(dpy_, static_cast<int>(keycode), mask | extra, root, True, GrabModeAsync, GrabModeAsync);
        }
        XSync(dpy_, False);
        code = g_trap_code;
        if (code != 0) {
          // Release the combinations that did go through.
          for (unsigned int extra : kLockCombos) XUngrabKey(dpy_, static_cast<int>(keycode), mask | extra, root);
          XSync(dpy_, False);
        }
        XSetErrorHandler(g_prev_handler);
        g_trap_dpy = nullptr;
      }
      if (code == BadAccess) {
        out = Fail(Errorf("%w: another program holds it", ErrTaken()));
        return;
      }
      if (code != 0) {
        out = Fail(Errorf("hotkey: X server refused the grab (error %d)", code));
        return;
      }
      auto hk = std::make_shared<XHotkey>(this, keycode, mask, FlagsOf(mods), key);
      held_[{keycode, mask}] = hk;
      out = std::shared_ptr<Hotkey>(hk);
    });
    return out;
  }

  Result<void> ensureOpen() {
    std::lock_guard lock(openMu_);
    if (dpy_) return {};
    if (display_.empty()) return Fail(Errorf("%w: no X display (DISPLAY is not set)", ErrUnsupported()));
    dpy_ = XOpenDisplay(display_.c_str());
    if (!dpy_) return Fail(Errorf("%w: cannot open X display %q", ErrUnsupported(), display_));
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    thread_ = std::thread([this] { loop(); });
    return {};
  }

  // Every Xlib call on this connection runs on the loop thread.
  void Post(std::function<void()> fn) {
    {
      std::lock_guard lock(qMu_);
      queue_.push_back(std::move(fn));
    }
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }
  void Run(const std::function<void()>& fn) {
    if (std::this_thread::get_id() == thread_.get_id()) {
      fn();
      return;
    }
    std::promise<void> done;
    Post([&] {
      fn();
      done.set_value();
    });
    done.get_future().wait();
  }

  void loop() {
    const int xfd = ConnectionNumber(dpy_);
    while (!quit_) {
      while (XPending(dpy_) > 0) {
        XEvent ev;
        XNextEvent(dpy_, &ev);
        if (ev.type != KeyPress) continue;
        auto it = held_.find({ev.xkey.keycode, ev.xkey.state & ~kIgnored});
        if (it != held_.end()) it->second->Fire();
      }
      std::deque<std::function<void()>> work;
      {
        std::lock_guard lock(qMu_);
        work.swap(queue_);
      }
      for (auto& fn : work) fn();
      if (quit_) break;
      if (!work.empty()) continue;
      pollfd fds[2] = {{xfd, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents & POLLIN) {
        uint64_t n;
        (void)!::read(wake_, &n, sizeof n);
      }
    }
    for (auto& [k, hk] : held_) hk->End();
    held_.clear();
  }

  std::string display_;
  std::mutex openMu_;
  Display* dpy_ = nullptr;
  int wake_ = -1;
  std::thread thread_;
  std::mutex qMu_;
  std::deque<std::function<void()>> queue_;
  bool quit_ = false;  // loop thread only
  // Loop thread only: the chords this connection holds.
  std::map<std::pair<unsigned int, unsigned int>, std::shared_ptr<XHotkey>> held_;
};

void XHotkey::Unregister() {
  std::call_once(once_, [this] {
    End();
    owner_->Ungrab(this, flags_, vk_);
  });
}

}  // namespace

std::vector<Call> RecordedCalls() {
  std::lock_guard lock(g_calls_mu);
  return g_calls;
}

void ResetRecordedCalls() {
  std::lock_guard lock(g_calls_mu);
  g_calls.clear();
}

std::unique_ptr<Backend> NewX11(std::string display) { return std::make_unique<X11Backend>(std::move(display)); }

Backend& Default() {
  // Lives for the whole process: listeners may still be waiting at exit.
  static Backend* b = [] {
    const char* d = std::getenv("DISPLAY");
    return NewX11(d ? d : "").release();
  }();
  return *b;
}

}  // namespace deck::platform::hotkey
