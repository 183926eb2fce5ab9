// Desktop toasts for the notices of the bus: one notifier per process that
// initialises the shell's toast service once, lets one toast per kind through
// every 10 seconds and merges the rest into a summary, and turns a click into
// the front-end event that opens the right page.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/time.h"
#include "notify/bus.h"
#include "notify/desktop/config.h"
#include "notify/desktop/texts.h"
#include "platform/shell/shell.h"

namespace deck::notify::desktop {

inline constexpr const char* kTransportName = "desktop";
inline constexpr const char* kOpenEvent = "desktop:notification-open";
inline constexpr auto kMergeWindow = std::chrono::seconds(10);

// "unavailable: 系统通知当前不可用"
const Error& ErrUnavailable();

// What the notifier needs of the desktop shell.
class UI {
 public:
  virtual ~UI() = default;
  virtual void EventsEmit(const std::string& name, const nlohmann::ordered_json& data) = 0;
  virtual Result<void> InitializeNotifications() = 0;
  virtual bool IsNotificationAvailable() = 0;
  virtual bool OnNotificationResponse(std::function<void(const platform::shell::NotificationResult&)> cb) = 0;
  virtual Result<void> RegisterNotificationCategory(const platform::shell::NotificationCategory& c) = 0;
  virtual Result<void> SendNotificationWithActions(const platform::shell::NotificationOptions& o) = 0;
  virtual void WindowShow() = 0;
};

// Forwards to the UI runtime with the application's shell context.
std::shared_ptr<UI> NewShellUI(platform::shell::WindowContext ctx);

struct Status {
  bool Available = false;
  bool Initialized = false;
  bool ClickSupported = false;
  std::string LastError;
  Time LastSentAt;
  int SentCount = 0;
  int MergedCount = 0;
};
nlohmann::ordered_json StatusJSON(const Status& s);

// Schedules a callback after a delay; the returned function cancels it and
// tells whether it was prevented.
using AfterFunc = std::function<std::function<bool()>(std::chrono::nanoseconds, std::function<void()>)>;

class Notifier : public std::enable_shared_from_this<Notifier> {
 public:
  explicit Notifier(std::shared_ptr<UI> ui);

  Result<void> Ensure();
  Status GetStatus();
  void DropPending();

  const Clock& clock() const { return *now_; }
  // For tests: a controlled clock and timer.
  void SetClock(const Clock* c) { now_ = c; }
  void SetAfterFunc(AfterFunc f) { afterFunc_ = std::move(f); }
  // Writes the toast identity once the service is up; a failure is logged.
  void SetIdentityWriter(std::function<Result<void>()> w) { identity_ = std::move(w); }

  bool admit(const Event& e, const Config& cfg);
  void flush(const std::string& kind);
  Result<void> send(const Event& e, const RenderedToast& t);
  void handleResponse(const platform::shell::NotificationResult& r);

 private:
  struct mergedBatch {
    int count = 0;
    std::vector<std::string> names;
    std::string threadID;
    Config cfg;
    std::function<bool()> stop;
  };

  Error unavailable(const std::string& reason);

  std::shared_ptr<UI> ui_;
  const Clock* now_;
  std::function<Result<void>()> identity_;
  std::mutex initMu_;
  std::mutex mu_;
  bool initialized_ = false;
  bool clickSupported_ = false;
  bool unavailableLogged_ = false;
  std::string lastErr_;
  Time lastSent_;
  int sentCount_ = 0;
  int mergedTotal_ = 0;
  std::map<std::string, Time> lastByKind_;
  std::map<std::string, mergedBatch> pending_;
  uint64_t seq_ = 0;
  AfterFunc afterFunc_;
};

std::shared_ptr<Notifier> NewNotifier(std::shared_ptr<UI> ui);

class Transport final : public notify::Transport {
 public:
  Transport(std::shared_ptr<Notifier> n, Config cfg);
  Result<void> Deliver(const Context& ctx, const Event& e) override;
  std::string Name() const override { return kTransportName; }
  bool SupportsApproval() const override { return false; }

 private:
  std::shared_ptr<Notifier> n_;
  Config cfg_;
  const Clock* now_;
};

std::shared_ptr<Transport> New(std::shared_ptr<Notifier> n, Config cfg);

// The text when it is 1 to 128 ASCII letters, digits, ".", "_" or "-"; else "".
std::string safeToken(std::string_view s);

}  // namespace deck::notify::desktop
