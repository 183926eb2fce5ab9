#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdio>

#include "base/files.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "platform/shell/gtk_entry.h"
#include "platform/shell/internal.h"
#include "platform/shell/shell.h"

namespace deck::platform::shell {

namespace {

std::atomic<bool> g_gtk_running{false};

std::string DirOf(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return std::string(path.substr(0, slash));
}

// Where this code was loaded from: the program, or the shared object it was
// linked into; the window library is installed beside it.
std::vector<std::string> CandidatePaths() {
  std::vector<std::string> out;
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&CandidatePaths), &info) != 0 && info.dli_fname != nullptr &&
      std::string_view(info.dli_fname).find('/') != std::string_view::npos) {
    out.push_back(DirOf(info.dli_fname) + "/" + kGtkShellLibrary);
  }
  char exe[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n > 0) {
    std::string p = DirOf(std::string_view(exe, static_cast<size_t>(n))) + "/" + kGtkShellLibrary;
    if (out.empty() || out.front() != p) out.push_back(p);
  }
  return out;
}

const Error& ErrNoDisplay() {
  static const Error& err = *new Error("shell: cannot open the display");
  return err;
}

}  // namespace

Result<GtkShellEntryFn> LoadGtkShell(const std::string& path) {
  std::vector<std::string> tries;
  if (!path.empty()) {
    tries.push_back(path);
  } else if (auto env = Getenv("KAVRA_SHELL_GTK_LIB"); env && !env->empty()) {
    tries.push_back(*env);
  } else {
    tries = CandidatePaths();
  }
  std::string why = "no location to look in";
  for (const auto& p : tries) {
    void* handle = ::dlopen(p.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      const char* e = ::dlerror();
      why = e != nullptr ? e : p;
      continue;
    }
    void* sym = ::dlsym(handle, kGtkShellEntry);
    if (sym == nullptr) {
      why = Sprintf("%s: no %s", p, kGtkShellEntry);
      ::dlclose(handle);
      continue;
    }
    return reinterpret_cast<GtkShellEntryFn>(sym);
  }
  return Fail(Errorf("shell: load the window library: %s", why));
}

Result<void> RunGtkShell(GtkShellEntryFn entry, const Options& options) {
  GtkShellCall call;
  call.options = &options;
  call.no_window = &ErrNoWindow();
  call.notification_unavailable = &ErrNotificationUnavailable();
  int rc = entry(&call);
  if (rc == kGtkRan) return {};
  if (rc == kGtkNoDisplay) return Fail(ErrNoDisplay());
  return Fail(Errorf("shell: window: %s", call.error));
}

bool GtkWindowRunning() { return g_gtk_running.load(); }

Result<void> Run(const Options& options) {
  auto mode = Getenv("KAVRA_SHELL");
  bool want_web = mode && *mode == "web";
  if (!want_web && internal::HaveDisplay()) {
    // On standard error whatever the options say: the person starting the
    // program expected a window and should learn why there is none.
    auto warn = [](const std::string& text) { std::fprintf(stderr, "warning: %s\n", text.c_str()); };
    auto entry = LoadGtkShell();
    if (entry) {
      g_gtk_running = true;
      auto ran = RunGtkShell(*entry, options);
      g_gtk_running = false;
      if (ran) return ran;
      if (!ran.error().Is(ErrNoDisplay())) return ran;
      warn("shell: cannot open the display; serving the web shell instead");
    } else {
      warn(entry.error().message() + "; serving the web shell instead");
    }
  }
  return RunWebShell(options);
}

}  // namespace deck::platform::shell
