// What a parsed link becomes for the user: events to the page, an import
// kept until the page announces "frontend:ready", one-item mailboxes the page
// empties at start, and readable notices for links that failed. The page may
// not be listening yet when a link arrives (a link that starts the program
// comes before the page has loaded), so an import reaches it up to three
// times: at once, replayed at "frontend:ready", and through the mailbox. The
// page tells them apart by the link text.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "deeplink/deeplink.h"

namespace deck::deeplink {

using Json = nlohmann::ordered_json;
using Notice = std::map<std::string, std::string>;
using SystemClock = std::chrono::system_clock;
using NowFn = std::function<SystemClock::time_point()>;

inline constexpr std::chrono::seconds kEarlyImportWindow{90};
inline constexpr std::chrono::minutes kReplayMaxAge{30};
inline constexpr std::chrono::minutes kNoticeTTL{30};
inline constexpr size_t kMaxReasonRunes = 200;

// The three window operations the link handlers need, bound to one window.
// An empty `on` means there is no window to listen to.
struct windowUI {
  std::function<void()> show;
  std::function<void(const std::string& event, const Json& data)> emit;
  std::function<std::function<void()>(const std::string& event, std::function<void(const Json&)> fn)> on;
};

// Keeps the import that arrived early (before the page was ready, in the
// first 90 seconds) and sends it again at the first "frontend:ready" after it.
class importReplay {
 public:
  explicit importReplay(SystemClock::time_point started, NowFn now = SystemClock::now);

  // Sends "deeplink:import" at once; an early import is also kept and stashed.
  void deliver(const windowUI& ui, const Json& ev);
  // The page is ready: the kept import, unless older than 30 minutes, goes again.
  void onReady(const windowUI& ui);

 private:
  struct pendingImport {
    Json ev;
    SystemClock::time_point at;
  };

  std::mutex mu_;
  SystemClock::time_point started_;
  NowFn now_;
  bool armed_ = false;
  bool ready_ = false;
  std::optional<pendingImport> pending_;
};

// The process's replay, started when the program starts.
importReplay& processImportReplay();

// A one-item mailbox: the latest notice put, taken at most once, gone after its TTL.
class PendingNotice {
 public:
  // A TTL of zero or less keeps a notice forever.
  explicit PendingNotice(std::chrono::nanoseconds ttl, NowFn now = SystemClock::now);

  void Put(const Notice& notice);
  std::optional<Notice> Take();

 private:
  std::mutex mu_;
  std::optional<Notice> notice_;
  SystemClock::time_point at_;
  std::chrono::nanoseconds ttl_;
  NowFn now_;
};

// The invalid import link of a cold start ({type, reason}).
PendingNotice& PendingImportError();
// The last early valid import ({type, raw, data}, data as JSON text).
PendingNotice& PendingValidImport();

// A notice for a failed team or provider import link; none for anything else.
std::optional<Notice> ImportErrorNotice(std::string_view raw, const Error* err);
bool importTypeIs(std::string_view raw, std::string_view want);
std::string teamInvalidReason(const Error& err);
std::string providerInvalidReason(const Error& err);
// The error's text without a leading "deeplink: ", white space trimmed.
std::string plainInvalidMessage(const Error& err);

// The six keys action, page, tab, tool, cwd, thread; empty without a request.
Notice OpenEventPayload(const OpenRequest* req);

// The import event {type, data, raw} of a parsed import link.
Json importEvent(const Payload& p);
void StashValidImport(const Json& ev);
std::string encodeImportData(const Json* data);

// The hook runtime's wake-up of its spool reader; none clears it.
void SetHookPing(std::function<void()> ping);
void pingHook();

// The open link of a cold start, kept for the page to take once it has
// loaded. Stashing one kind clears the other.
void stashPendingDeeplinkOpen(const OpenRequest* req);
void stashPendingDeeplinkError(std::string text);
// {error} for a stashed error, the six open keys for a request, else empty.
Notice TakePendingDeeplinkOpen();

// Where a cold start's download link waits for the page: a parsed one, or
// the text and parse error of a malformed one. Unset: the window is only shown.
struct ColdStartDownloadStash {
  std::function<void(const Payload&)> valid;
  std::function<void(std::string_view raw, const Error& err)> invalid;
};
ColdStartDownloadStash& coldStartDownloadStash();

// What the running program does with each link, and with the link it was
// started with. A download link shows the window; its hand-off to the
// download center is `onDownload` when one is set.
struct LinkHandlers {
  windowUI ui;
  importReplay* replay = nullptr;
  std::function<void(const DownloadRequest&)> onDownload;

  void linkHandler(const Payload& p) const;
  void invalidLinkHandler(std::string_view raw, const Error& err) const;
  // A link given on the command line, parsed once the window exists.
  void coldStart(std::string_view raw) const;
};

}  // namespace deck::deeplink
