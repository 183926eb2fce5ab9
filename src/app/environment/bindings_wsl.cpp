#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "app/app.h"
#include "app/configs/original_config.h"
#include "app/conversations/register.h"
#include "app/environment/wsl.h"
#include "app/services.h"
#include "app/tools/launch.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "base/url.h"
#include "conversation/discovery.h"
#include "installer/runtime.h"
#include "platform/userenv/userenv.h"

namespace deck::app {

namespace {

constexpr auto kOverviewTTL = std::chrono::seconds(300);
constexpr auto kRunningTTL = std::chrono::seconds(30);
constexpr auto kProbeLimit = std::chrono::seconds(90);
constexpr int kDefaultGatewayPort = 19090;

class clientBackend final : public wslBackend {
 public:
  explicit clientBackend(wslenv::Client c) : c_(std::move(c)) {}
  Result<wslenv::ApplyResult> ApplyProfile(const Context& ctx, std::string_view d, std::string_view b) override {
    return c_.ApplyProfile(ctx, d, b);
  }
  Result<std::vector<wslenv::Distro>> Distros(const Context& ctx) override { return c_.Distros(ctx); }
  Result<std::string> HostAddressFor(const Context& ctx, std::string_view d) override {
    return c_.HostAddressFor(ctx, d);
  }
  Result<wslenv::Identity> Identity(const Context& ctx, std::string_view d) override { return c_.Identity(ctx, d); }
  std::string NetworkMode(const Context& ctx) override { return c_.NetworkMode(ctx); }
  Result<std::vector<wslenv::Tool>> ProbeTools(const Context& ctx, std::string_view d,
                                               const std::vector<std::string>& n) override {
    return c_.ProbeTools(ctx, d, n);
  }
  std::pair<wslenv::Reach, std::optional<Error>> Reachability(const Context& ctx, std::string_view d,
                                                              std::string_view u) override {
    return c_.Reachability(ctx, d, u);
  }
  Result<wslenv::Profile> ReadProfile(const Context& ctx, std::string_view d) override {
    return c_.ReadProfile(ctx, d);
  }
  Result<wslenv::ApplyResult> RemoveProfile(const Context& ctx, std::string_view d) override {
    return c_.RemoveProfile(ctx, d);
  }
  Result<std::set<std::string>> RunningDistros(const Context& ctx) override { return c_.RunningDistros(ctx); }
  Result<std::string> ToWSLPath(const Context& ctx, std::string_view d, std::string_view p) override {
    return c_.ToWSLPath(ctx, d, p);
  }

 private:
  wslenv::Client c_;
};

// A named background task: through the application when there is one.
void wslGo(std::string name, std::function<void()> fn) {
  if (App* app = ActiveApp()) {
    app->Go(std::move(name), [fn = std::move(fn)](std::stop_token) { fn(); });
    return;
  }
  std::thread([name = std::move(name), fn = std::move(fn)] { App::SafeGo(name, fn); }).detach();
}

struct overviewCache {
  std::mutex mu;
  std::optional<WSLView> view;
  std::optional<Time> storedAt;
  std::shared_ptr<wslSignal> inflight;
  int waiting = 0;  // callers waiting for the computation under way
  std::map<std::string, std::vector<std::string>> roots;
  std::string rootsKey;
};

overviewCache& cache() {
  static overviewCache c;
  return c;
}

struct runningCache {
  std::mutex mu;
  std::optional<std::set<std::string>> set;
  Time takenAt;
};

runningCache& running() {
  static runningCache c;
  return c;
}

Time wslNow() { return wslHooks().clock ? wslHooks().clock() : Now(); }

bool youngerThan(const Time& then, std::chrono::seconds ttl) {
  const auto age = wslNow().ToSys() - then.ToSys();
  return age < ttl;
}

std::string panicText(const std::exception_ptr& p) {
  try {
    std::rethrow_exception(p);
  } catch (const std::exception& e) {
    return Sprintf("probe panic: %v", e.what());
  } catch (...) {
    return "probe panic: unknown";
  }
}

int countTranscriptDistros(const std::vector<WSLDistroView>& list) {
  return static_cast<int>(std::count_if(list.begin(), list.end(), [](const auto& d) { return !d.TranscriptRoots.empty(); }));
}

WSLDistroView listedView(const wslenv::Distro& d) {
  WSLDistroView v;
  v.Name = d.Name;
  v.Default = d.Default;
  v.Running = d.Running;
  v.State = d.State;
  v.Version = d.Version;
  return v;
}

struct transcriptRow {
  std::string_view tool;
  std::string_view folder;
};
constexpr transcriptRow kTranscriptRows[] = {
    {"quarn", ".quarn/projects"},
    {"claude", ".claude/projects"},
    {"codex", ".codex/sessions"},
    {"gemini", ".gemini/sessions"},
};

bool safeLinuxPath(std::string_view p) {
  if (!HasPrefix(p, "/")) return false;
  return std::all_of(p.begin(), p.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           std::string_view("_./@+-").find(c) != std::string_view::npos;
  });
}

}  // namespace

struct wslSignal {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  void complete() {
    {
      std::lock_guard lock(mu);
      done = true;
    }
    cv.notify_all();
  }
  void wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return done; });
  }
};

WSLHooks defaultWSLHooks() {
  WSLHooks h;
  h.backend = [] { return std::make_shared<clientBackend>(wslenv::NewClient()); };
  h.supported = [] { return wslenv::Supported(); };
  h.windowsBuild = [] { return wslenv::WindowsBuild(); };
  h.clock = [] { return Now(); };
  h.dirAccessible = defaultWSLDirAccessible;
  h.setExtraRoots = [](const std::map<std::string, std::vector<std::string>>& roots) {
    conversation::SetExtraRoots(roots);
  };
  h.reindex = [] {
    if (Core().conversationIndex) (void)ReindexConversations();
  };
  // The stand-in for wsl.exe takes each word as Windows Terminal would hand
  // it over, so the words are quoted for the terminal's shell.
  h.launchTerminal = [](const std::vector<std::string>& words, const std::string& cwd) -> Result<void> {
    std::vector<std::string> quoted;
    for (std::size_t i = 0; i < words.size(); ++i) {
      const std::string w = i == 0 ? wslenv::wslExePath() : words[i];
      const bool plain = !w.empty() && std::all_of(w.begin(), w.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("_./:=@+-").find(c) != std::string_view::npos;
      });
      quoted.push_back(plain ? w : platform::userenv::ShellQuote(w));
    }
    return launchLinuxTerminal(Join(quoted, " "), cwd);
  };
  h.skipPermissions = [] { return launchSkipPermissions && launchSkipPermissions(); };
  return h;
}

WSLHooks& wslHooks() {
  static WSLHooks h = defaultWSLHooks();
  return h;
}

void wslResetCaches() {
  {
    std::lock_guard lock(cache().mu);
    cache().view.reset();
    cache().storedAt.reset();
    cache().inflight.reset();
    cache().roots.clear();
    cache().rootsKey.clear();
  }
  wslInvalidateRunningCache();
}

int wslOverviewWaiters() {
  std::lock_guard lock(cache().mu);
  return cache().waiting;
}

// ---- overview ----

void SortDistros(std::vector<wslenv::Distro>& list) {
  std::stable_sort(list.begin(), list.end(), [](const wslenv::Distro& a, const wslenv::Distro& b) {
    if (a.Default != b.Default) return a.Default;
    return ToLower(a.Name) < ToLower(b.Name);
  });
}

std::vector<std::string> wslToolBinaries() {
  std::set<std::string> bins;
  for (const auto& [id, spec] : launchTable()) bins.insert(spec.Bin);
  return {bins.begin(), bins.end()};
}

std::pair<int, bool> wslGatewayState() {
  int port = kDefaultGatewayPort;
  if (auto u = ParseURL(gatewayBaseURL()); u) {
    const std::string p = u->Port();
    if (!p.empty() && p.size() <= 5 && std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      if (int n = std::stoi(p); n > 0) port = n;
    }
  }
  bool running_now = Core().gatewaySrv != nullptr && Core().gatewaySrv->Status().Running;
  return {port, running_now};
}

std::string wslReachHint(std::string_view network_mode, bool gateway_running, const WSLDistroView& view) {
  if (view.Reachable != "unreachable") return "";
  if (!gateway_running) return "gateway-down";
  if (view.Version < 2 || network_mode == "mirrored") return "firewall";
  const uint32_t build = wslHooks().windowsBuild ? wslHooks().windowsBuild() : 0;
  if (build >= 1 && build <= 22620) return "win10-nat";
  return "nat-loopback";
}

WSLDistroView probeWSLDistro(const Context& ctx, wslBackend& backend, std::string_view network_mode,
                             const std::vector<std::string>& binaries, const wslenv::Distro& d, int port,
                             bool gateway_running, bool force) {
  WSLDistroView v = listedView(d);
  if (!d.Running && !force) return v;
  v.Probed = true;

  std::mutex mu;
  std::vector<std::string> errors;
  std::map<std::string, wslenv::Tool> found;
  std::string host;
  auto fail = [&](std::string_view step, const Error& e) {
    std::lock_guard lock(mu);
    errors.push_back(std::string(step) + ": " + e.message());
  };
  // Three steps, three slots: each runs at once. A throw is carried out of
  // its thread and rethrown here, where the caller's task catches it.
  std::exception_ptr escaped;
  auto step = [&](std::function<void()> fn) {
    return std::jthread([&, fn = std::move(fn)] {
      try {
        fn();
      } catch (...) {
        std::lock_guard lock(mu);
        if (!escaped) escaped = std::current_exception();
      }
    });
  };
  std::vector<std::jthread> steps;
  steps.push_back(step([&] {
    auto id = backend.Identity(ctx, d.Name);
    if (!id) return fail("home", id.error());
    std::lock_guard lock(mu);
    v.Home = id->Home;
    v.Shell = id->Shell;
  }));
  steps.push_back(step([&] {
    auto tools = backend.ProbeTools(ctx, d.Name, binaries);
    if (!tools) return fail("tools", tools.error());
    std::lock_guard lock(mu);
    for (const auto& t : *tools) {
      if (!t.Path.empty()) found[t.Name] = t;
    }
  }));
  steps.push_back(step([&] {
    if (d.Version == 1) {
      std::lock_guard lock(mu);
      host = "127.0.0.1";
      return;
    }
    auto addr = backend.HostAddressFor(ctx, d.Name);
    if (!addr) return fail("host", addr.error());
    std::lock_guard lock(mu);
    host = *addr;
  }));
  steps.clear();  // joins
  if (escaped) std::rethrow_exception(escaped);

  for (const auto& bin : binaries) {
    auto it = found.find(bin);
    v.Tools.push_back(it == found.end() ? WSLToolView{bin, "", ""}
                                        : WSLToolView{bin, it->second.Path, it->second.Version});
  }
  if (!host.empty()) {
    v.HostAddress = host;
    v.GatewayURL = wslenv::GatewayURLFor(host, port);
    auto [reach, err] = backend.Reachability(ctx, d.Name, v.GatewayURL);
    if (err) fail("reach", *err);
    v.Reachable = reach.Status.empty() ? "unknown" : reach.Status;
    v.ReachDetail = reach.Detail;
  }
  v.ReachHint = wslReachHint(network_mode, gateway_running, v);
  if (!errors.empty()) {
    std::sort(errors.begin(), errors.end());
    v.Error = Join(errors, "; ");
  }
  return v;
}

WSLView computeWSLOverview() {
  WSLView view;
  view.Supported = wslHooks().supported();
  view.CheckedAt = FormatRFC3339(wslNow());
  std::tie(view.GatewayPort, view.GatewayRunning) = wslGatewayState();
  view.WindowsBuild = wslHooks().windowsBuild();
  view.MirroredSupported = view.WindowsBuild <= 0 || view.WindowsBuild >= 22621;
  if (!view.Supported) {
    view.Error = wslenv::ErrUnsupported().message();
    return view;
  }
  const Context ctx = ActiveAppContext().WithTimeout(kProbeLimit);
  auto backend = wslHooks().backend();
  auto listed = backend->Distros(ctx);
  if (!listed) {
    if (listed.error() != wslenv::ErrNotInstalled()) view.Error = listed.error().message();
    return view;
  }
  std::vector<wslenv::Distro> list = *listed;
  view.Installed = !list.empty();
  wslSeedRunningCache(list);
  view.NetworkMode = backend->NetworkMode(ctx);
  SortDistros(list);

  const auto binaries = wslToolBinaries();
  std::vector<WSLDistroView> slots(list.size());
  {
    std::vector<std::jthread> tasks;
    for (std::size_t i = 0; i < list.size(); ++i) {
      tasks.emplace_back([&, i] {
        try {
          slots[i] = probeWSLDistro(ctx, *backend, view.NetworkMode, binaries, list[i], view.GatewayPort,
                                    view.GatewayRunning, false);
        } catch (...) {
          slots[i] = listedView(list[i]);
          slots[i].Error = panicText(std::current_exception());
        }
      });
    }
  }
  for (auto& d : slots) {
    d.TranscriptRoots = wslDistroTranscriptRoots(ctx, d);
    if (!d.TranscriptRoots.empty()) ++view.TranscriptDistros;
  }
  view.Distros = std::move(slots);
  return view;
}

void wslStoreView(const WSLView& view, const std::shared_ptr<wslSignal>& signal, bool force) {
  auto roots = wslRootsFromView(&view);
  const std::string key = wslRootsKey(roots);
  const Time now = wslNow();
  bool changed = false;
  {
    std::lock_guard lock(cache().mu);
    cache().view = view;
    if (force || !cache().storedAt) cache().storedAt = now;
    if (key != cache().rootsKey) {
      cache().rootsKey = key;
      cache().roots = roots;
      changed = true;
    }
    if (signal && cache().inflight == signal) cache().inflight.reset();
  }
  if (signal) signal->complete();
  if (changed) {
    wslGo("wsl-transcript-roots", [roots = std::move(roots)] {
      if (wslHooks().setExtraRoots) wslHooks().setExtraRoots(roots);
      if (wslHooks().reindex) wslHooks().reindex();
    });
  }
}

Result<WSLView> WSLOverview(bool refresh) {
  for (;;) {
    std::shared_ptr<wslSignal> wait_on;
    std::shared_ptr<wslSignal> mine;
    {
      std::lock_guard lock(cache().mu);
      auto& c = cache();
      if (!refresh && c.view && c.storedAt && youngerThan(*c.storedAt, kOverviewTTL)) return *c.view;
      if (c.inflight) {
        wait_on = c.inflight;
      } else {
        mine = std::make_shared<wslSignal>();
        c.inflight = mine;
      }
    }
    if (wait_on) {
      {
        std::lock_guard lock(cache().mu);
        ++cache().waiting;
      }
      wait_on->wait();
      {
        std::lock_guard lock(cache().mu);
        --cache().waiting;
      }
      refresh = false;
      continue;
    }
    WSLView view;
    try {
      view = computeWSLOverview();
    } catch (...) {
      view = WSLView{};
      view.Supported = wslHooks().supported();
      view.CheckedAt = FormatRFC3339(wslNow());
      view.Error = panicText(std::current_exception());
    }
    wslStoreView(view, mine, true);
    return view;
  }
}

std::set<std::string> wslRunningSet(const Context& ctx) {
  {
    std::lock_guard lock(running().mu);
    if (running().set && youngerThan(running().takenAt, kRunningTTL)) return *running().set;
  }
  auto fresh = wslHooks().backend()->RunningDistros(ctx);
  std::lock_guard lock(running().mu);
  if (!fresh) return running().set.value_or(std::set<std::string>{});
  running().set = *fresh;
  running().takenAt = wslNow();
  return *fresh;
}

void wslSeedRunningCache(const std::vector<wslenv::Distro>& distros) {
  std::set<std::string> names;
  for (const auto& d : distros) {
    if (d.Running) names.insert(ToLower(d.Name));
  }
  std::lock_guard lock(running().mu);
  running().set = std::move(names);
  running().takenAt = wslNow();
}

void wslInvalidateRunningCache() {
  std::lock_guard lock(running().mu);
  running().set.reset();
  running().takenAt = Time();
}

Result<wslenv::Distro> wslFindDistro(const Context& ctx, wslBackend& backend, std::string_view name) {
  if (!wslHooks().supported()) return Fail(wslenv::ErrUnsupported());
  if (!wslenv::ValidDistroName(name)) return Fail(Errorf("bad-distro: 发行版名 %q 不合法", name));
  auto list = backend.Distros(ctx);
  if (!list) return Fail(list.error());
  for (const auto& d : *list) {
    if (EqualFoldASCII(d.Name, name)) return d;
  }
  return Fail(Errorf("not-found: 没有名为 %s 的发行版,刷新后再试", name));
}

Result<WSLDistroView> WSLProbeDistro(const std::string& name) {
  const Context ctx = ActiveAppContext().WithTimeout(kProbeLimit);
  auto backend = wslHooks().backend();
  auto d = wslFindDistro(ctx, *backend, name);
  if (!d) return Fail(d.error());
  d->Running = true;
  const auto [port, gateway_running] = wslGatewayState();
  const std::string mode = backend->NetworkMode(ctx);
  WSLDistroView v = probeWSLDistro(ctx, *backend, mode, wslToolBinaries(), *d, port, gateway_running, true);
  wslInvalidateRunningCache();
  v.TranscriptRoots = wslDistroTranscriptRoots(ctx, v);

  std::optional<WSLView> copy;
  {
    std::lock_guard lock(cache().mu);
    copy = cache().view;
  }
  if (copy) {
    for (auto& each : copy->Distros) {
      if (EqualFoldASCII(each.Name, v.Name)) each = v;
    }
    copy->TranscriptDistros = countTranscriptDistros(copy->Distros);
    wslStoreView(*copy, nullptr, false);
  }
  return v;
}

// ---- transcript roots ----

bool defaultWSLDirAccessible(const std::string& path) {
  auto answer = std::make_shared<std::promise<bool>>();
  auto future = answer->get_future();
  // A share that hangs must not hold the caller; the late answer is dropped.
  std::thread([path, answer] {
    struct stat st {};
    answer->set_value(::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode));
  }).detach();
  if (future.wait_for(std::chrono::seconds(2)) != std::future_status::ready) return false;
  return future.get();
}

std::vector<std::string> wslDistroTranscriptRoots(const Context& ctx, const WSLDistroView& view) {
  std::vector<std::string> out;
  if (!view.Running || !HasPrefix(view.Home, "/") || !wslenv::ValidDistroName(view.Name)) return out;
  if (!wslRunningSet(ctx).contains(ToLower(view.Name))) return out;
  std::string home = view.Home;
  while (HasSuffix(home, "/")) home.pop_back();
  for (const auto& row : kTranscriptRows) {
    const std::string unc = wslenv::UNCPath(view.Name, home + "/" + std::string(row.folder));
    if (wslHooks().dirAccessible(unc)) out.push_back(unc);
  }
  return out;
}

std::map<std::string, std::vector<std::string>> wslRootsFromView(const WSLView* view) {
  std::map<std::string, std::vector<std::string>> out;
  if (!view) return out;
  for (const auto& d : view->Distros) {
    for (const auto& root : d.TranscriptRoots) {
      const std::string lower = ToLower(root);
      for (const auto& row : kTranscriptRows) {
        const std::string tail = ToLower("\\" + ReplaceAll(row.folder, "/", "\\"));
        if (HasSuffix(lower, tail)) {
          out[std::string(row.tool)].push_back(root);
          break;
        }
      }
    }
  }
  return out;
}

std::string wslRootsKey(const std::map<std::string, std::vector<std::string>>& roots) {
  std::vector<std::string> entries;
  for (const auto& [tool, list] : roots) {
    for (const auto& r : list) entries.push_back(tool + "=" + ToLower(r));
  }
  std::sort(entries.begin(), entries.end());
  return Join(entries, "|");
}

std::vector<std::string> wslCachedTranscriptRoots() {
  std::vector<std::string> out;
  {
    std::lock_guard lock(cache().mu);
    for (const auto& [tool, list] : cache().roots) out.insert(out.end(), list.begin(), list.end());
  }
  std::sort(out.begin(), out.end());
  return out;
}

Result<std::vector<std::string>> WSLTranscriptRoots() {
  std::optional<WSLView> copy;
  {
    std::lock_guard lock(cache().mu);
    copy = cache().view;
  }
  if (!copy) {
    (void)WSLOverview(false);
    return wslCachedTranscriptRoots();
  }
  const Context ctx = ActiveAppContext().WithTimeout(kProbeLimit);
  for (auto& d : copy->Distros) d.TranscriptRoots = wslDistroTranscriptRoots(ctx, d);
  copy->TranscriptDistros = countTranscriptDistros(copy->Distros);
  wslStoreView(*copy, nullptr, false);
  return wslCachedTranscriptRoots();
}

bool wslExtraRootAlive(std::string_view, std::string_view root) {
  const std::string distro = wslenv::DistroFromUNC(root);
  if (distro.empty()) return true;
  return wslRunningSet(Context().WithTimeout(std::chrono::seconds(5))).contains(ToLower(distro));
}

WSLPath wslUNCPath(std::string_view raw) {
  const std::string p = ReplaceAll(raw, "/", "\\");
  const std::string lower = ToLower(p);
  std::string rest;
  if (HasPrefix(lower, "\\\\wsl$\\")) {
    rest = p.substr(7);
  } else if (HasPrefix(lower, "\\\\wsl.localhost\\")) {
    rest = p.substr(16);
  } else {
    return {};
  }
  const auto pieces = Split(rest, "\\");
  WSLPath out;
  out.distro = pieces.empty() ? std::string() : pieces[0];
  out.ok = true;
  std::vector<std::string> kept;
  for (std::size_t i = 1; i < pieces.size(); ++i) {
    if (pieces[i].empty() || pieces[i] == ".") continue;
    if (pieces[i] == "..") return out;
    kept.push_back(pieces[i]);
  }
  out.linux_path = "/" + Join(kept, "/");
  return out;
}

// ---- launch and recipes ----

std::vector<std::string> wslLaunchWords(std::string_view distro, std::string_view folder, std::string_view bin,
                                        const std::vector<std::string>& args) {
  std::vector<std::string> words = {"wsl.exe", "-d", std::string(distro)};
  if (!folder.empty()) {
    words.emplace_back("--cd");
    words.emplace_back(folder);
  }
  std::vector<std::string> inner = {std::string(bin)};
  inner.insert(inner.end(), args.begin(), args.end());
  for (const char* w : {"--", "exec", "$SHELL", "-lic"}) words.emplace_back(w);
  words.push_back("'" + std::string(TrimSpace(Join(inner, " "))) + "'");
  return words;
}

std::string wslLaunchCommand(std::string_view distro, std::string_view folder, std::string_view bin,
                             const std::vector<std::string>& args) {
  return Join(wslLaunchWords(distro, folder, bin, args), " ");
}

Result<void> WSLLaunchTool(const std::string& distro, const std::string& tool, const std::string& cwd) {
  if (!wslHooks().supported()) return Fail(wslenv::ErrUnsupported());
  auto it = launchTable().find(ToLower(TrimSpace(tool)));
  if (it == launchTable().end()) return Fail(Errorf("not-found: unknown tool %q", tool));
  const std::string folder(TrimSpace(cwd));
  const WSLPath wp = wslUNCPath(folder);
  if (!folder.empty() && !wp.ok) {
    if (auto r = validateLaunchCwd("linux", folder); !r) return r;
  }
  const Context ctx = ActiveAppContext().WithTimeout(std::chrono::seconds(30));
  auto backend = wslHooks().backend();
  auto d = wslFindDistro(ctx, *backend, distro);
  if (!d) return Fail(d.error());
  // Permission prompts are skipped only when the user chose so, as in every other launch.
  const std::vector<std::string> args =
      wslHooks().skipPermissions && wslHooks().skipPermissions() ? it->second.Args : std::vector<std::string>{};
  if (wp.ok) {
    if (!EqualFoldASCII(wp.distro, d->Name)) {
      return Fail(Errorf("bad-cwd: 目录 %s 属于发行版 %s,不是 %s", folder, wp.distro, d->Name));
    }
    if (wp.linux_path.empty() || !safeLinuxPath(wp.linux_path)) {
      return Fail(Errorf("bad-cwd: 发行版里的路径 %s 含有空格或特殊字符,无法安全地在终端里打开", folder));
    }
    return wslHooks().launchTerminal(wslLaunchWords(d->Name, wp.linux_path, it->second.Bin, args), "");
  }
  std::string linux_folder = "~";
  if (!folder.empty()) {
    auto translated = backend->ToWSLPath(ctx, d->Name, folder);
    linux_folder = translated && safeLinuxPath(*translated) ? *translated : std::string();
  }
  return wslHooks().launchTerminal(wslLaunchWords(d->Name, linux_folder, it->second.Bin, args), folder);
}

Result<std::vector<WSLEnvVarView>> wslGatewayVars(std::string_view gateway_url) {
  appreg::Registry* reg = Core().appRegistry.get();
  if (reg == nullptr) return Fail(Error("not-ready: 网关的应用登记还没准备好,稍后再试"));
  if (gateway_url.empty()) return Fail(Error("no-route: 还没算出发行版里访问本机网关的地址,先刷新检测"));
  struct row {
    std::string_view tool, url_var, token_var;
  };
  constexpr row rows[] = {{"claude", "ANTHROPIC_BASE_URL", "ANTHROPIC_AUTH_TOKEN"},
                          {"codex", "OPENAI_BASE_URL", "OPENAI_API_KEY"},
                          {"gemini", "GOOGLE_GEMINI_BASE_URL", "GEMINI_API_KEY"}};
  std::vector<WSLEnvVarView> out;
  for (const auto& r : rows) {
    auto app = reg->Get(r.tool);
    if (!app || app->token.empty()) continue;
    out.push_back({std::string(r.url_var), installer::ToolEndpoint(r.tool, gateway_url), false});
    out.push_back({std::string(r.token_var), app->token, true});
  }
  if (out.empty()) return Fail(Error("not-ready: 网关里还没有可用的工具令牌,先在网关页完成一次接入"));
  return out;
}

Result<std::pair<WSLDistroView, std::string>> wslDistroForRecipe(const Context& ctx, wslBackend& backend,
                                                                 std::string_view name) {
  auto d = wslFindDistro(ctx, backend, name);
  if (!d) return Fail(d.error());
  {
    std::lock_guard lock(cache().mu);
    auto& c = cache();
    if (c.view && c.storedAt && youngerThan(*c.storedAt, kOverviewTTL)) {
      for (const auto& v : c.view->Distros) {
        if (EqualFoldASCII(v.Name, d->Name) && v.Probed && !v.GatewayURL.empty()) {
          return std::pair{v, c.view->NetworkMode};
        }
      }
    }
  }
  const std::string mode = backend.NetworkMode(ctx);
  d->Running = true;
  const auto [port, gateway_running] = wslGatewayState();
  return std::pair{probeWSLDistro(ctx, backend, mode, wslToolBinaries(), *d, port, gateway_running, true), mode};
}

std::string wslShellNote(std::string_view shell) {
  const std::string s = ToLower(ReplaceAll(shell, "\\", "/"));
  const std::string base = s.substr(s.rfind('/') == std::string::npos ? 0 : s.rfind('/') + 1);
  return base == "zsh" || base == "fish" ? base : std::string();
}

Result<WSLRecipe> WSLGatewayRecipe(const std::string& distro) {
  const Context ctx = ActiveAppContext().WithTimeout(kProbeLimit);
  auto backend = wslHooks().backend();
  auto found = wslDistroForRecipe(ctx, *backend, distro);
  if (!found) return Fail(found.error());
  const auto& [view, mode] = *found;
  auto vars = wslGatewayVars(view.GatewayURL);
  if (!vars) return Fail(vars.error());
  WSLRecipe r;
  std::vector<wslenv::EnvVar> env;
  for (const auto& v : *vars) {
    env.push_back({v.Name, v.Value});
    r.Lines.push_back(wslenv::ExportLine(v.Name, v.Value));
  }
  auto block = wslenv::ProfileBlock(view.Name, env);
  if (!block) return Fail(block.error());
  r.Distro = view.Name;
  r.Vars = *vars;
  r.Block = *block;
  r.GatewayURL = view.GatewayURL;
  r.Reachable = view.Reachable;
  r.ReachHint = view.ReachHint;
  r.NetworkMode = mode;
  r.Shell = view.Shell;
  r.ShellNote = wslShellNote(view.Shell);
  auto profile = backend->ReadProfile(ctx, view.Name);
  if (!profile) return Fail(profile.error());
  r.ProfilePath = profile->Path;
  r.Installed = wslenv::HasBlock(profile->Content);
  r.UpToDate = r.Installed && Contains(profile->Content, r.Block);
  return r;
}

Result<WSLApplyResult> WSLGatewayApply(const std::string& distro) {
  auto recipe = WSLGatewayRecipe(distro);
  if (!recipe) return Fail(recipe.error());
  const Context ctx = ActiveAppContext().WithTimeout(std::chrono::seconds(60));
  auto applied = wslHooks().backend()->ApplyProfile(ctx, recipe->Distro, recipe->Block);
  if (!applied) return Fail(applied.error());
  return WSLApplyResult{recipe->Distro, applied->ProfilePath, applied->BackupPath, applied->Changed};
}

Result<WSLApplyResult> WSLGatewayRemove(const std::string& distro) {
  const Context ctx = ActiveAppContext().WithTimeout(std::chrono::seconds(60));
  auto backend = wslHooks().backend();
  auto d = wslFindDistro(ctx, *backend, distro);
  if (!d) return Fail(d.error());
  auto removed = backend->RemoveProfile(ctx, d->Name);
  if (!removed) return Fail(removed.error());
  return WSLApplyResult{d->Name, removed->ProfilePath, removed->BackupPath, removed->Changed};
}

// ---- start-up and bindings ----

void startWSL(App& app) {
  conversation::SetExtraRootFilter(wslExtraRootAlive);
  app.Go("wsl-warmup", [](std::stop_token stop) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    // Returns early, without probing, when the application stops first.
    if (cv.wait_for(lock, stop, std::chrono::seconds(20), [] { return false; }) || stop.stop_requested()) return;
    lock.unlock();
    (void)WSLOverview(false);
  });
}

Result<void> RegisterWSLBindings(bind::BindingTable& table) {
  if (auto r = table.Register("WSLOverview", [](bool refresh) { return WSLOverview(refresh); }, {"refresh"}); !r) {
    return r;
  }
  if (auto r = table.Register("WSLProbeDistro", [](const std::string& name) { return WSLProbeDistro(name); },
                              {"name"});
      !r) {
    return r;
  }
  if (auto r = table.Register("WSLTranscriptRoots", [] { return WSLTranscriptRoots(); }); !r) return r;
  if (auto r = table.Register(
          "WSLLaunchTool",
          [](const std::string& distro, const std::string& tool, const std::string& cwd) {
            return WSLLaunchTool(distro, tool, cwd);
          },
          {"distro", "tool", "cwd"});
      !r) {
    return r;
  }
  if (auto r = table.Register("WSLGatewayRecipe", [](const std::string& d) { return WSLGatewayRecipe(d); },
                              {"distro"});
      !r) {
    return r;
  }
  if (auto r = table.Register("WSLGatewayApply", [](const std::string& d) { return WSLGatewayApply(d); },
                              {"distro"});
      !r) {
    return r;
  }
  return table.Register("WSLGatewayRemove", [](const std::string& d) { return WSLGatewayRemove(d); }, {"distro"});
}

}  // namespace deck::app
