// The provider-preset feed from the front-end: apply the local cache, or check
// the release host. One service per process, built on first use; a build
// failure is not kept, so the next call tries again. The page decides when
// either runs.
#include <memory>
#include <mutex>

#include "app/app.h"
#include "app/presets/register.h"
#include "appconfig/settings.h"
#include "base/encoding.h"
#include "base/fmt.h"
#include "base/files.h"
#include "base/strings.h"
#include "datadir/datadir.h"

namespace deck::bind {

std::string TsRecord<presetfeed::Status>::Declaration() {
  return "export interface PresetFeedStatus {\n  state: 'locked' | 'baseline' | 'cache' | 'unsigned' | "
         "'offline-use' | 'throttled' | 'up-to-date' | 'remote'\n  version: number\n  updated: boolean\n"
         "  message: string\n}\n";
}

}  // namespace deck::bind

namespace deck::app {

namespace {

std::mutex serviceMu;
std::unique_ptr<presetfeed::Service> service;

// The feed's own verification key from KAVRA_PRESET_FEED_PUBKEY (64 hex
// characters), for a feed signed by someone other than the release key's
// holder (tests sign their own). It never reaches the self-update's checks.
std::optional<std::function<Result<std::string>()>> feedKeyOverride() {
  auto text = Getenv("KAVRA_PRESET_FEED_PUBKEY");
  if (!text || TrimSpace(*text).empty()) return std::nullopt;
  std::string hex(TrimSpace(*text));
  return [hex]() -> Result<std::string> {
    auto raw = HexDecode(hex);
    if (!raw) return Fail(Errorf("KAVRA_PRESET_FEED_PUBKEY: %w", raw.error()));
    if (raw->size() != 32) return Fail(Error("发布公钥长度不对"));
    return *raw;
  };
}

}  // namespace

bool presetFeedLocked() {
  auto s = appconfig::LoadAppSettings();
  return s && s->appMode == "enduser";
}

presetfeed::Status presetFeedLockedStatus() {
  provider::ClearPresetOverlay();
  return presetfeed::Status{std::string(presetfeed::state::kLocked), provider::PresetVersion(), false,
                            "白标模式使用内置预设"};
}

Result<presetfeed::Service*> presetFeedService() {
  std::lock_guard lock(serviceMu);
  if (service) return service.get();
  presetfeed::Options o;
  if (auto url = Getenv("KAVRA_PRESET_FEED_URL"); url && !url->empty()) o.BaseURL = *url;
  o.CacheDir = JoinPath(datadir::AppDataBaseDir(), "presets");
  if (auto key = feedKeyOverride()) o.ReleaseKey = std::move(*key);
  o.Locked = presetFeedLocked;
  auto built = presetfeed::New(std::move(o));
  if (!built) return Fail(built.error());
  service = std::move(*built);
  return service.get();
}

namespace {

presetfeed::Status baselineStatus() {
  return presetfeed::Status{std::string(presetfeed::state::kBaseline), provider::PresetVersion(), false,
                            "使用内置预设"};
}

}  // namespace

presetfeed::Status LoadProviderPresetCache() {
  if (presetFeedLocked()) return presetFeedLockedStatus();
  auto svc = presetFeedService();
  if (!svc) return baselineStatus();
  return (*svc)->LoadCache();
}

presetfeed::Status RefreshProviderPresets(bool force) {
  if (presetFeedLocked()) return presetFeedLockedStatus();
  auto svc = presetFeedService();
  if (!svc) return baselineStatus();
  App* app = ActiveApp();
  Context ctx = app ? Context(app->StopToken()) : Context();
  // The user sees the status message; the error behind it is not shown.
  return (*svc)->Refresh(ctx, force);
}

void ResetPresetFeedForTest() {
  std::lock_guard lock(serviceMu);
  service.reset();
}

Result<void> RegisterPresetFeedBindings(bind::BindingTable& table) {
  if (auto r = table.Register("LoadProviderPresetCache", [] { return LoadProviderPresetCache(); }); !r) return r;
  return table.Register(
      "RefreshProviderPresets", [](bool force) { return RefreshProviderPresets(force); }, {"force"});
}

}  // namespace deck::app
