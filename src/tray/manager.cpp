#include "tray/manager.h"

#include <array>
#include <chrono>

#include "applog/applog.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "uiruntime/uiruntime.h"

namespace deck::tray {

namespace {

constexpr auto kRefreshEvery = std::chrono::seconds(10);

void put16(std::string& b, size_t at, uint16_t v) {
  b[at] = static_cast<char>(v & 0xff);
  b[at + 1] = static_cast<char>(v >> 8);
}
void put32(std::string& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

// Made once: the grey icon serves both the stopped and the unknown tier.
const std::array<std::string, 4>& icons() {
  static const std::array<std::string, 4> all{encodeSolidICO(149, 165, 166), encodeSolidICO(46, 204, 113),
                                              encodeSolidICO(241, 196, 15), encodeSolidICO(231, 76, 60)};
  return all;
}

// A task of its own, so a click never holds up the tray's loop.
void background(std::string name, std::function<void()> fn) {
  std::thread([name = std::move(name), fn = std::move(fn)] { (void)applog::RunGuarded(name, fn); }).detach();
}

}  // namespace

std::string encodeSolidICO(uint8_t r, uint8_t g, uint8_t b) {
  std::string ico(1150, '\0');
  put16(ico, 2, 1);     // icon
  put16(ico, 4, 1);     // one image
  ico[6] = 16;          // width
  ico[7] = 16;          // height
  put16(ico, 10, 1);    // planes
  put16(ico, 12, 32);   // bits per pixel
  put32(ico, 14, 1128); // image data size
  put32(ico, 18, 22);   // image data offset
  put32(ico, 22, 40);   // bitmap header size
  put32(ico, 26, 16);
  put32(ico, 30, 32);   // colour rows plus mask rows
  put16(ico, 34, 1);
  put16(ico, 36, 32);
  for (size_t i = 0; i < 256; ++i) {
    size_t at = 62 + i * 4;
    ico[at] = static_cast<char>(b);
    ico[at + 1] = static_cast<char>(g);
    ico[at + 2] = static_cast<char>(r);
    ico[at + 3] = static_cast<char>(0xff);
  }
  return ico;  // the transparency mask stays zero
}

Tier classifyQuota(double used) {
  if (used < 0) return Tier::Unknown;
  if (used <= 50) return Tier::Green;
  if (used <= 80) return Tier::Amber;
  return Tier::Red;
}

Tier resolveTier(const QuotaSnapshot& q, const GatewayStatus& gw) {
  if (!gw.Running) return Tier::Stopped;
  return classifyQuota(q.UsedPercent);
}

std::string_view tierEmoji(Tier t) {
  switch (t) {
    case Tier::Stopped: return "[○]";
    case Tier::Unknown: return "[?]";
    case Tier::Green: return "[●]";
    case Tier::Amber: return "[◑]";
    case Tier::Red: return "[⚠]";
  }
  return "[?]";
}

std::string_view tierIcon(Tier t) {
  switch (t) {
    case Tier::Green: return icons()[1];
    case Tier::Amber: return icons()[2];
    case Tier::Red: return icons()[3];
    default: return icons()[0];
  }
}

size_t utf16Len(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size();) {
    DecodedRune r = DecodeRune(s, i);
    n += r.rune > 0xFFFF ? 2 : 1;
    i += r.size > 0 ? r.size : 1;
  }
  return n;
}

namespace {

// The leading characters of `s` that fit in `budget` UTF-16 units, never
// splitting a character.
std::string takeUnits(std::string_view s, size_t budget) {
  std::string out;
  size_t units = 0;
  for (size_t i = 0; i < s.size();) {
    DecodedRune r = DecodeRune(s, i);
    size_t w = r.rune > 0xFFFF ? 2 : 1;
    size_t step = r.size > 0 ? r.size : 1;
    if (units + w > budget) break;
    units += w;
    out.append(s.substr(i, step));
    i += step;
  }
  return out;
}

}  // namespace

std::string composeTooltip(std::string_view base, std::string_view download) {
  if (download.empty()) return std::string(base);
  size_t dl = utf16Len(download);
  if (utf16Len(base) + 3 + dl < 128) return std::string(base) + " | " + std::string(download);
  long budget = 126 - 3 - static_cast<long>(dl);
  // A hint too long to leave room for any of the base stands alone, cut so the
  // tooltip still stays under the limit.
  if (budget <= 0) return takeUnits(download, 127);
  std::string kept(TrimRight(takeUnits(base, static_cast<size_t>(budget)), " |"));
  return kept + "…" + " | " + std::string(download);
}

std::string relayEntryLabel(const RelayMenuEntry& e, const Labels& l) {
  if (e.State == "open") return e.Title + l.CircuitOpen;
  if (e.State == "half_open") return e.Title + l.Probing;
  return e.Title;
}

std::unique_ptr<Manager> Manager::New(QuotaFn quota, GatewayFn gateway) {
  std::unique_ptr<Manager> m(new Manager());
  m->quotaProvider_ = std::move(quota);
  m->gatewayProvider_ = std::move(gateway);
  m->lastQuota_.UsedPercent = -1;
  return m;
}

Manager::~Manager() { Stop(); }

void Manager::SetRelayProvider(std::shared_ptr<RelayProvider> p) { relayProvider_ = std::move(p); }
void Manager::SetSpendProvider(std::function<std::string()> p) { spendProvider_ = std::move(p); }
void Manager::SetLabels(LabelSource l) { labelsFn_ = std::move(l); }
void Manager::SetTrayFactory(TrayFactory f) { trayFactory_ = std::move(f); }

void Manager::SetDownloadActions(DownloadActions a) {
  std::lock_guard lock(mu_);
  dlActions_ = std::move(a);
  hasDlActions_ = true;
}

bool Manager::DownloadMenuEnabled() {
  std::lock_guard lock(mu_);
  return hasDlActions_;
}

bool Manager::Ready() {
  std::lock_guard lock(mu_);
  return ready_;
}

Labels Manager::labels() const {
  LabelSource src = labelsFn_ ? labelsFn_ : DefaultLabels();
  if (!src) return EnglishLabels();
  return fillLabels(src(), EnglishLabels());
}

bool Manager::started() {
  std::lock_guard lock(ctxMu_);
  return startedFlag_;
}

platform::shell::WindowContext Manager::context() {
  std::lock_guard lock(ctxMu_);
  return ctx_;
}

void Manager::emit(const std::string& name, bool with_null) {
  if (!started()) return;
  auto ctx = context();
  if (with_null) {
    uiruntime::EventsEmit(ctx, name, nullptr);
  } else {
    uiruntime::EventsEmit(ctx, name);
  }
}

void Manager::Start(const platform::shell::WindowContext& ctx) {
  std::call_once(once_, [&] {
    {
      std::lock_guard lock(ctxMu_);
      ctx_ = ctx;
      startedFlag_ = true;
    }
    tray_ = trayFactory_ ? trayFactory_() : platform::tray::Open(false);
    if (!tray_->Supported()) applog::Printf("tray: %s", tray_->Reason());
    trayThread_ = std::thread([this] {
      (void)applog::RunGuarded("tray", [this] { tray_->Run([this] { onReady(); }, [this] { onExit(); }); });
    });
  });
}

void Manager::Stop() {
  if (!started()) return;
  cancel_.request_stop();
  loopCv_.notify_all();
  if (tray_) tray_->Quit();
  if (trayThread_.joinable()) trayThread_.join();
  std::jthread loop;
  {
    std::lock_guard lock(loopMu_);
    loop = std::move(loopThread_);
  }
  if (loop.joinable()) loop.join();
}

void Manager::onExit() {
  cancel_.request_stop();
  loopCv_.notify_all();
}

void Manager::onReady() {
  auto* t = tray_.get();
  auto [q, gw] = snapshot();
  t->SetIcon(tierIcon(resolveTier(q, gw)));
  t->SetTooltip(buildTooltip());

  Labels l = labels();
  auto item = [&](const std::string& title, const std::string& tip, std::function<void()> click) {
    auto id = t->AddMenuItem(title, tip);
    if (click) t->OnClick(id, std::move(click));
    return id;
  };
  item(l.Show, l.ShowTip, [this] {
    if (started()) uiruntime::WindowShow(context());
  });
  item(l.Hide, l.HideTip, [this] {
    if (started()) uiruntime::WindowHide(context());
  });
  t->AddSeparator();
  item(l.SwitchProvider, l.SwitchProviderTip, [this] { emit("tray:switch-provider", true); });
  item(l.ToggleGateway, l.ToggleGatewayTip, [this] { emit("tray:gateway-toggle", true); });
  auto relay = item(l.SwitchRelay, l.SwitchRelayTip, nullptr);
  item(l.OpenLastSession, l.OpenLastTip, [this] { emit("tray:open-last-session", true); });

  if (!relayProvider_) {
    t->Hide(relay);
  } else {
    auto entries = relayProvider_->ListEntries();
    for (const auto& e : entries) {
      auto sub = t->AddSubMenuItem(relay, relayEntryLabel(e, l), e.Title);
      t->OnClick(sub, [this, id = e.ID] {
        if (started()) uiruntime::EventsEmit(context(), "tray:apply-relay", id);
      });
    }
    if (entries.empty()) t->Disable(t->AddSubMenuItem(relay, l.NoEndpoints, ""));
  }

  buildDownloadMenu(l);
  t->AddSeparator();
  item(l.OpenConfig, l.OpenConfigTip, [this] { emit("tray:open-config-dir", true); });
  t->AddSeparator();
  item(l.Quit, l.QuitTip, [this] {
    if (started()) uiruntime::Quit(context());
  });

  {
    std::lock_guard lock(mu_);
    ready_ = true;
  }
  std::lock_guard lock(loopMu_);
  if (!cancel_.stop_requested()) loopThread_ = std::jthread([this](std::stop_token st) { loop(st); });
}

void Manager::buildDownloadMenu(const Labels& l) {
  DownloadSummary dl;
  bool has = false;
  {
    std::lock_guard lock(mu_);
    dl = lastDL_;
    has = hasDlActions_;
  }
  auto entries = downloadMenuEntries(has, dl.Active, dl.Queued, dl.SpeedBps, dl.PendingCaptures, l);
  if (entries.empty()) return;
  auto* t = tray_.get();
  t->AddSeparator();
  for (const auto& e : entries) {
    auto id = t->AddMenuItem(e.title, e.tip);
    if (e.disabled) t->Disable(id);
    if (e.id == "hint") {
      DownloadSummary now;
      {
        std::lock_guard lock(mu_);
        dlHint_ = id;
        now = lastDL_;
      }
      if (!(now == dl)) t->SetTitle(id, DownloadHint(now.Active, now.Queued, now.SpeedBps, now.PendingCaptures, l));
    } else if (e.id == "open" || e.id == "new") {
      std::string event = e.id == "open" ? "tray:dl-open" : "tray:dl-new";
      t->OnClick(id, [this, event] {
        if (!started()) return;
        auto ctx = context();
        uiruntime::WindowShow(ctx);
        uiruntime::EventsEmit(ctx, event);
      });
    } else {
      bool pause = e.id == "pause";
      t->OnClick(id, [this, pause] {
        std::function<void()> fn;
        {
          std::lock_guard lock(mu_);
          fn = pause ? dlActions_.PauseAll : dlActions_.ResumeAll;
        }
        if (fn) background(pause ? "tray-dl-pause" : "tray-dl-resume", fn);
      });
    }
  }
}

void Manager::loop(std::stop_token st) {
  std::stop_token cancel = cancel_.get_token();
  Refresh();
  while (!st.stop_requested() && !cancel.stop_requested()) {
    {
      std::unique_lock wait(loopWaitMu_);
      loopCv_.wait_for(wait, kRefreshEvery,
                       [&] { return st.stop_requested() || cancel.stop_requested(); });
    }
    if (st.stop_requested() || cancel.stop_requested()) break;
    Refresh();
  }
}

void Manager::Refresh() {
  refreshState();
  updateIcon();
  updateTooltip();
}

void Manager::refreshState() {
  // Held across both providers: the quota's 5 s deadline may hold a summary
  // update that long.
  std::lock_guard lock(mu_);
  lastQuota_ = quotaProvider_ ? quotaProvider_() : QuotaSnapshot{};
  lastGW_ = gatewayProvider_ ? gatewayProvider_() : GatewayStatus{};
}

std::pair<QuotaSnapshot, GatewayStatus> Manager::snapshot() {
  std::lock_guard lock(mu_);
  return {lastQuota_, lastGW_};
}

void Manager::updateIcon() {
  if (!tray_) return;
  auto [q, gw] = snapshot();
  tray_->SetIcon(tierIcon(resolveTier(q, gw)));
}

std::string Manager::relaySummary() { return relayProvider_ ? relayProvider_->CurrentPickSummary() : ""; }

std::string Manager::buildTooltip() {
  auto [q, gw] = snapshot();
  std::string gateway = gw.Running ? Sprintf(" | Gateway :%d", gw.Port) : std::string(" | Gateway stopped");
  std::string balance = q.BalanceText.empty() ? "" : " | " + q.BalanceText;
  std::string relay = relaySummary();
  if (!relay.empty()) relay = " | " + relay;
  return Sprintf("%s Kavra Deck%s%s%s", tierEmoji(resolveTier(q, gw)), gateway, balance, relay);
}

void Manager::updateTooltip() {
  std::lock_guard write(tooltipMu_);
  std::string base = buildTooltip();
  if (spendProvider_) {
    if (std::string spend = spendProvider_(); !spend.empty()) base += " | " + spend;
  }
  DownloadSummary dl;
  bool busy = false;
  {
    std::lock_guard lock(mu_);
    dl = lastDL_;
    busy = hasDlActions_ && lastDL_.Busy();
  }
  // The label source is the caller's code: never run under mu.
  std::string download = busy ? DownloadHint(dl.Active, dl.Queued, dl.SpeedBps, dl.PendingCaptures, labels()) : "";
  if (tray_) tray_->SetTooltip(composeTooltip(base, download));
}

void Manager::UpdateDownloadSummary(const DownloadSummary& s) {
  platform::tray::ItemID hint = 0;
  bool ready = false;
  {
    std::lock_guard lock(mu_);
    if (s == lastDL_) return;
    lastDL_ = s;
    hint = dlHint_;
    ready = ready_;
  }
  if (hint != 0 && tray_) tray_->SetTitle(hint, DownloadHint(s.Active, s.Queued, s.SpeedBps, s.PendingCaptures, labels()));
  if (ready) updateTooltip();
}

}  // namespace deck::tray
