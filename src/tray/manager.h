// The notification-area icon: its colour shows whether the local gateway
// runs and how much of the account's quota is used, its tooltip adds the
// port, the relay channel the router would pick, the spend and the download
// activity, and its menu drives the window, the gateway, the relay channels
// and the download centre. Most items only tell the page, which acts.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/shell/shell.h"
#include "platform/tray/tray.h"
#include "tray/labels.h"

namespace deck::tray {

struct QuotaSnapshot {
  double UsedPercent = -1;  // negative: unknown
  std::string BalanceText;
};

struct GatewayStatus {
  bool Running = false;
  int Port = 0;
};

struct RelayMenuEntry {
  std::string ID;
  std::string Title;
  std::string State;  // the breaker status: "open" and "half_open" are marked
};

// The relay submenu and the tooltip's relay part.
class RelayProvider {
 public:
  virtual ~RelayProvider() = default;
  virtual std::string CurrentPickSummary() = 0;
  virtual std::vector<RelayMenuEntry> ListEntries() = 0;
};

struct DownloadActions {
  std::function<void()> PauseAll;
  std::function<void()> ResumeAll;
};

enum class Tier { Stopped, Unknown, Green, Amber, Red };

Tier classifyQuota(double used_percent);
Tier resolveTier(const QuotaSnapshot& q, const GatewayStatus& gw);
std::string_view tierEmoji(Tier t);
// The tier's icon file (made once).
std::string_view tierIcon(Tier t);
// A Windows icon file of one 16 x 16 image in one colour.
std::string encodeSolidICO(uint8_t r, uint8_t g, uint8_t b);

// Length in UTF-16 code units.
size_t utf16Len(std::string_view s);
// Keeps the tooltip under 128 UTF-16 units.
std::string composeTooltip(std::string_view base, std::string_view download);
std::string relayEntryLabel(const RelayMenuEntry& e, const Labels& l);

class Manager {
 public:
  using QuotaFn = std::function<QuotaSnapshot()>;
  using GatewayFn = std::function<GatewayStatus()>;
  // `tray` opens the platform's tray when Start runs (tests hand in a recorder).
  using TrayFactory = std::function<std::unique_ptr<platform::tray::Recorder>()>;

  static std::unique_ptr<Manager> New(QuotaFn quota, GatewayFn gateway);
  ~Manager();

  void SetRelayProvider(std::shared_ptr<RelayProvider> p);
  void SetSpendProvider(std::function<std::string()> p);
  void SetLabels(LabelSource l);
  void SetTrayFactory(TrayFactory f);
  void SetDownloadActions(DownloadActions a);
  bool DownloadMenuEnabled();
  void UpdateDownloadSummary(const DownloadSummary& s);

  // Starts the tray once with the window context its items act through.
  void Start(const platform::shell::WindowContext& ctx);
  // Ends the tray and waits for it.
  void Stop();

  // The tray being run (null before Start), for the tests' clicks.
  platform::tray::Recorder* Tray() const { return tray_.get(); }
  // True once the menu is built.
  bool Ready();
  // One round of the refresh loop: poll both providers, then icon and tooltip.
  void Refresh();
  Labels labels() const;
  std::string buildTooltip();
  void updateTooltip();

 private:
  Manager() = default;
  void onReady();
  void onExit();
  void buildDownloadMenu(const Labels& l);
  void loop(std::stop_token st);
  void refreshState();
  void updateIcon();
  std::pair<QuotaSnapshot, GatewayStatus> snapshot();
  std::string relaySummary();
  bool started();
  platform::shell::WindowContext context();
  void emit(const std::string& name, bool with_null);

  QuotaFn quotaProvider_;
  GatewayFn gatewayProvider_;
  std::shared_ptr<RelayProvider> relayProvider_;
  std::function<std::string()> spendProvider_;
  LabelSource labelsFn_;
  DownloadActions dlActions_;
  bool hasDlActions_ = false;
  TrayFactory trayFactory_;

  std::once_flag once_;
  std::stop_source cancel_;
  bool startedFlag_ = false;
  platform::shell::WindowContext ctx_;
  std::unique_ptr<platform::tray::Recorder> tray_;
  std::thread trayThread_;
  std::jthread loopThread_;

  std::mutex mu_;
  // Held from reading the state to setting the tooltip, so a slower writer cannot put back an older one.
  std::mutex tooltipMu_;
  QuotaSnapshot lastQuota_;
  GatewayStatus lastGW_;
  DownloadSummary lastDL_;
  platform::tray::ItemID dlHint_ = 0;
  bool ready_ = false;
  std::mutex ctxMu_;
  std::mutex loopMu_;
  std::mutex loopWaitMu_;
  std::condition_variable loopCv_;
};

}  // namespace deck::tray
