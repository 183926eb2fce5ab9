// The heavy half of the process entry, loaded by the executable for every
// mode that is not one of the fast hook endpoints: it opens the application
// log, runs the modes that need it, and otherwise runs the desktop shell.
#include <malloc.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "app/bindings.h"
#include "app/desktop/register.h"
#include "app/doctor/register.h"
#include "app/health/register.h"
#include "app/notify/register.h"
#include "app/app.h"
#include "app/links/register.h"
#include "app/memory/memory_cli.h"
#include "app/neighbours.h"
#include "app/system/selftest.h"
#include "dlengine/embed/embedded.h"
#include "dlengine/manager.h"
#include "app/downloads/nmh.h"
#include "app/downloads/register.h"
#include "app/teamengine/team_close.h"
#include "app/tools/tool_connect.h"
#include "appconfig/settings.h"
#include "applog/applog.h"
#include "base/files.h"
#include "base/strings.h"
#include "uiruntime/uiruntime.h"
#include "base/time.h"
#include "bind/bind.h"
#include "datadir/datadir.h"
#include "deeplink/server.h"
#include "frontendassets/assets.h"
#include "installplan/engine_delegate.h"
#include "platform/shell/shell.h"
#include "platform/toast/toast.h"
#include "provider/preset.h"
#include "relay/classifier.h"
#include "secretbox/secretbox.h"
#include "startuptrace/startuptrace.h"
#include "statusline/refresh.h"
#include "toolreg/catalog.h"
#include "toolreg/confighome.h"
#include "tray/labels.h"
#include "updater/gate.h"

namespace deck::app {

namespace {

// A deck:// link given on the command line, handled once the window exists.
std::string g_pending_link;

constexpr std::string_view kLinkScheme = "deck://";

// Hands the diagnostics and proxy methods the services they read.
void WireNeighbours(Services& services) {
  Neighbours n = GetNeighbours();
  if (proxy::ProxyManager* mgr = services.proxyMgr.get()) {
    n.endpointSettings = [mgr] {
      proxy::ProxySettings s = mgr->GetSettings();
      return EndpointSettingsView{s.APIEndpoint, s.APIKey, s.UserToken, s.TenantSlug, s.UpstreamProxy};
    };
  }
  if (relay::Store* store = services.relayStore.get()) {
    n.relayEndpoints = [store] {
      std::vector<RelayEndpointView> out;
      if (auto list = store->ListEndpoints()) {
        for (const auto& e : *list) out.push_back({e.ID, e.Name, e.URL, e.APIKey, e.UpstreamProtocol});
      }
      return out;
    };
  }
  n.toolConfigHome = [](std::string_view id) -> std::string {
    auto tool = toolreg::Lookup(id);
    return tool ? toolreg::ConfigHomeDir(*tool, Getenv) : std::string();
  };
  n.localModelHints = LocalModelHints;
  SetNeighbours(std::move(n));
  WireToolConnections();
}

// The path of this executable, empty when the system does not say.
std::string OwnExecutable() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

int RunGUI(int argc, char** argv) {
  bool minimized = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--minimized") == 0) minimized = true;
  }
  const bool has_link = argc >= 2 && std::string_view(argv[1]).substr(0, kLinkScheme.size()) == kLinkScheme;
  const std::string data_dir = datadir::AppDataBaseDir();

  // Before any window: a later start hands its link (or a request to be
  // shown) to the running window and ends.
  std::unique_ptr<deeplink::Server> link_server;
  if (auto s = deeplink::Server::NewServer(data_dir)) {
    link_server = std::move(*s);
  } else if (s.error() == deeplink::ErrAnotherInstance()) {
    if (has_link) {
      (void)deeplink::SendToExisting(data_dir, argv[1]);
    } else if (!minimized) {
      (void)deeplink::SendToExisting(data_dir, "deck://show");
    }
    return 0;
  } else {
    std::fprintf(stderr, "Warning: deeplink server init failed: %s\n", s.error().what());
  }
  // Off the start path: the desktop database update may take a moment.
  std::thread registrar;
  if (std::string exe = OwnExecutable(); !exe.empty()) {
    registrar = std::thread([exe] {
      if (auto r = deeplink::Register(exe); !r) applog::Printf("deeplink: %s", r.error().what());
    });
  }

  auto bindings = std::make_shared<bind::BindingTable>();
  if (auto r = RegisterAllBindings(*bindings); !r) {
    std::fprintf(stderr, "Error: %s\n", r.error().what());
    return 0;
  }
  // The failure keyword table ships inside the program; without it every
  // upstream failure would be misjudged, so the program does not start.
  if (auto r = relay::InitClassifier(); !r) {
    std::fprintf(stderr, "%s\n", r.error().what());
    return 1;
  }
  // The carried preset table is part of the build; a broken one is a defect, not a state to run in.
  if (auto r = provider::InitPresets(); !r) {
    std::fprintf(stderr, "Error: %s\n", r.error().what());
    return 1;
  }
  // Before anything can start a download: large ones may go to the engine.
  installplan::RegisterEngineDelegate();
  // Every download feature reaches the carried engine through one manager.
  dlManagerSource() = [] { return &dlengine::Default(); };
  // The doctor compares the unpacked engine programs with the carried ones.
  DoctorEngineManifest() = [] { return dlengine::embeddedBundle().Manifest(); };
  installDownloadEngineDelegate();
  // Before any window: the import replay counts from here, and open links
  // may name the launchable tools.
  PrepareLinks();
  // Lives until the process exits: background tasks may still hold it.
  App* app = App::NewApp().release();
  SetCore(&app->services());
  WireNeighbours(app->services());
  startuptrace::Global().Mark("services-init");

  if (has_link) g_pending_link = argv[1];

  bool close_to_tray = false;
  std::string language;
  if (auto settings = appconfig::LoadAppSettings()) {
    close_to_tray = settings->closeToTray;
    language = settings->language;
  }
  // The desktop notifier and the tray take their labels in this language.
  InstallToastLabels(language);
  tray::SetDefaultLabels([language] { return tray::LabelsFor(language); });
  // The window preferences compare against what this window was made with.
  SetDesktopStartValues(close_to_tray, minimized);

  std::thread persist;
  platform::shell::Options opts;
  opts.start_hidden = minimized;
  opts.hide_on_close = close_to_tray;
  opts.assets = frontendassets::Provider();
  opts.bindings = bindings;
  opts.log_warning = [](std::string_view text) { applog::Printf("shell: %s", text); };
  // Uploads and downloads of the web shell's dialogs stay inside the data folder.
  opts.dialog_dir = JoinPath(app->DataDir(), "web-dialogs");
  // The window lives in a library of its own: it asks here for the toast identity.
  opts.notification_identity = [] {
    platform::toast::Identity id = platform::toast::DefaultIdentity();
    return platform::shell::NotificationIdentity{id.appName, id.iconPath};
  };
  opts.on_startup = [&persist, &link_server, app](const platform::shell::WindowContext& ctx) {
    app->Startup(ctx);
    if (auto settings = appconfig::LoadAppSettings()) {
      std::string_view brand = TrimSpace(settings->brandName);
      if (!brand.empty()) uiruntime::WindowSetTitle(ctx, std::string(brand));
    }
    startuptrace::Global().MarkGUIReady();
    // Through the application's context: what it sends before the page has
    // said it listens is held, not lost, and the replay sends it again.
    if (link_server) StartLinkServer(*link_server, app->Context());
    HandleColdStartLink(app->Context(), g_pending_link);
    persist = std::thread([] {
      applog::RunGuarded("startup-trace-persist", [] {
        (void)startuptrace::Persist(startuptrace::Global(), datadir::AppDataBaseDir());
      });
    });
  };

  opts.on_shutdown = [app](const platform::shell::WindowContext& ctx) { app->Shutdown(ctx); };
  // Downloads running or the team shared: ask before the window goes.
  opts.on_before_close = [](const platform::shell::WindowContext& ctx) { return teamclose::beforeClose(ctx); };

  auto result = platform::shell::Run(opts);
  if (link_server) (void)link_server->Stop();
  if (persist.joinable()) persist.join();
  if (registrar.joinable()) registrar.join();
  if (!result) std::fprintf(stderr, "Error: %s\n", result.error().what());
  return 0;
}

}  // namespace

int CoreMain(int argc, char** argv, int64_t start_unix_nanos) {
  // The gateway serves requests on a pool of threads; with glibc's default of
  // eight malloc arenas per core each of them keeps its own freed memory
  // resident, and the resident size crept up with the requests served. Eight
  // arenas in all keep it under 100 MB after a busy day; four cost a fifth of
  // the throughput in lock waits between the pool threads. Set before any
  // thread starts; glibc's own MALLOC_ARENA_MAX, when given, is left to decide.
  if (std::getenv("MALLOC_ARENA_MAX") == nullptr) mallopt(M_ARENA_MAX, 8);
  // Detached from the agent's redraw: no log, no window, nothing printed.
  if (argc >= 2 && std::strcmp(argv[1], "--statusline-refresh") == 0) return statusline::runStatuslineRefresh();
  // A coding tool's MCP child: standard output is the protocol, so no log or window.
  if (argc >= 2 && std::strcmp(argv[1], memory::kMemoryMCPFlag) == 0) {
    return memory::runMemoryMCPCLI(STDIN_FILENO, STDOUT_FILENO, stderr);
  }
  // A coding tool's SessionStart hook: one line or nothing, exit code 0. A
  // project lookup cut off at the hook's deadline may still be running, so
  // the process leaves at once rather than waiting for it.
  if (argc >= 2 && std::strcmp(argv[1], memory::kMemoryContextFlag) == 0) {
    const int code = memory::runMemoryContextCLI(STDIN_FILENO, STDOUT_FILENO);
    std::fflush(nullptr);
    ::_exit(code);
  }
  // Gives the browsers back without a window, settings, log or audit.
  if (argc >= 2 && std::strcmp(argv[1], "--dl-nmh-restore") == 0) {
    const int code = runDlNmhRestoreCLI(stdout, stderr);
    std::fflush(nullptr);
    return code;
  }
  startuptrace::Global().MarkStartAt(Time::FromUnixNano(start_unix_nanos).Local());

  // Before anything writes there: the folder holds keys, prompts and usage.
  const std::string data_dir = datadir::AppDataBaseDir();
  auto made_private = datadir::MakePrivate(data_dir);
  std::function<void()> close_log;
  if (auto closer = applog::Init(data_dir)) close_log = *closer;
  if (!made_private) applog::Printf("data folder: %s", made_private.error().message());

  // The boot probes read the download engine this program carries.
  ProbeHooks().dlEngineManifest = []() -> Result<DlEngineManifestView> {
    auto m = dlengine::embeddedBundle().Manifest();
    if (!m) return Fail(m.error());
    DlEngineManifestView view{m->EngineVersion, {}};
    for (const auto& f : m->Files) view.fileRoles.push_back(f.Role);
    return view;
  };

  if (argc >= 2) {
    if (std::strcmp(argv[1], "--selftest") == 0) {
      int code = runSelftest();
      if (close_log) close_log();
      return code;
    }
    if (std::strcmp(argv[1], "--dl-selftest") == 0) {
      int code = dlengine::runDlSelftest(dlengine::embeddedBundle());
      if (close_log) close_log();
      return code;
    }
    if (argc >= 3 && std::strcmp(argv[1], "--update-supervisor") == 0) {
      // No window and no services: the old build watching over its successor.
      int code = updater::RunSupervisor(argv[2]);
      if (close_log) close_log();
      return code;
    }
  }

  int code = RunGUI(argc, argv);
  if (close_log) close_log();
  return code;
}

}  // namespace deck::app

// For the light --statusline when only the Secret Service holds the master
// key: opens one sealed value into out (capacity *n), 0 on success.
extern "C" __attribute__((visibility("default"))) int kavra_deck_open_sealed(const char* in, size_t len, char* out,
                                                                             size_t* n) {
  auto opened = deck::secretbox::Open(std::string_view(in, len));
  if (!opened || opened->size() > *n) return 1;
  std::memcpy(out, opened->data(), opened->size());
  *n = opened->size();
  return 0;
}

extern "C" __attribute__((visibility("default"))) int kavra_deck_core_main(int argc, char** argv,
                                                                           int64_t start_unix_nanos) {
  return deck::app::CoreMain(argc, argv, start_unix_nanos);
}
