// The permission to let the main window close, and the meeting point of the
// two guards that may ask before it closes: the team guard (sharing on) and
// the download guard (downloads running). Each guard keeps its own Grant
// under its own lock; neither lock is ever held while calling the other.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/time.h"
#include "platform/shell/shell.h"

namespace deck::closegrant {

using namespace std::chrono_literals;

// How long a guard's dialog waits for its answer (both guards use 120 s).
inline constexpr std::chrono::seconds kAskWait = 120s;
// A held grant lasts past the longer of the two dialogs' waits.
inline constexpr std::chrono::seconds kHoldSpan = kAskWait + 60s;

// A time-limited permission to close the window. Not thread-safe: the
// owning guard's lock covers it.
struct Grant {
  bool ok = false;
  Time until;        // the permission holds strictly before this instant
  bool held = false;  // kept while the other guard's dialog is open

  bool valid(const Time& now) const { return ok && now.Before(until); }
  void give(const Time& now, std::chrono::nanoseconds span);
  // Whether it was valid; cleared whatever the answer.
  bool take(const Time& now);
  void hold(const Time& now);
  void holdIfValid(const Time& now);
  // A held grant becomes a fresh `span` grant when `keep` and still valid,
  // else it is withdrawn (true). A grant not held is left alone (false).
  bool settle(const Time& now, bool keep, std::chrono::nanoseconds span);
};

// The answer to one guard's question: room for a single text. A later answer
// is dropped and never waits; the question's wait task knows its question by
// the slot's identity.
struct AnswerSlot {
  std::mutex mu;
  std::condition_variable_any cv;
  std::optional<std::string> answer;

  void put(const std::string& text) {
    {
      std::lock_guard lock(mu);
      if (answer) return;
      answer = text;
    }
    cv.notify_all();
  }
};

// The clock both guards read; tests move it.
using Clock = std::function<Time()>;
Time Now();
void SetClock(Clock clock);  // empty: the system clock

// The download host's side of closing the window. Until the download host
// supplies its own, a stand-in answers as if no download were running.
class DownloadGuard {
 public:
  virtual ~DownloadGuard() = default;
  // Consumes the download grant; true when it was valid.
  virtual bool TakeAllow(const Time& now) = 0;
  // True when a download dialog is open (newly opened or already open).
  virtual bool Ask(const platform::shell::WindowContext& ctx) = 0;
  // Puts back a download grant just consumed, held while the team dialog is open.
  virtual void RestoreHeld(const Time& now) = 0;
  // Settles a held download grant: kept (fresh short grant) or withdrawn.
  virtual void SettleHeld(const platform::shell::WindowContext& ctx, bool keep) = 0;
};

// The guard in force; never null.
std::shared_ptr<DownloadGuard> Downloads();
// Installs the download host's guard; null puts the stand-in back.
void SetDownloads(std::shared_ptr<DownloadGuard> guard);

// The team guard's settle, for the download guard to call when its dialog
// is answered (keep after its quit choice) or expires (keep false). Does
// nothing until the team guard installs itself.
void TeamSettleHeld(const platform::shell::WindowContext& ctx, bool keep);
void SetTeamSettle(std::function<void(const platform::shell::WindowContext&, bool)> fn);

}  // namespace deck::closegrant
