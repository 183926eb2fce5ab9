// Tells the page about long user-visible operations while they run: an
// operation opens with a Chinese and an English title, may report progress,
// and ends done or failed. Every change goes out as one "activity:event".
// Until the bus is bound to the window nothing is shown, so operations started
// before the window exists (or in command-line modes) cost nothing.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/time.h"

namespace deck::audit {
class Journal;
}

namespace deck::activity {

inline constexpr std::string_view kEventName = "activity:event";

// Phase texts.
inline constexpr std::string_view kPhaseStart = "start";
inline constexpr std::string_view kPhaseProgress = "progress";
inline constexpr std::string_view kPhaseDone = "done";
inline constexpr std::string_view kPhaseError = "error";

// The payload of every "activity:event".
struct Event {
  std::string id;
  std::string phase;
  std::string title_zh;
  std::string title_en;
  std::string detail_zh;
  std::string detail_en;
  int progress = 0;  // percent
  int total = 0;     // steps, when the operation counts them
  int step = 0;      // from 1
  std::string error;
  Time started_at;
  Time updated_at;
};

// Keys in order: id, phase, titleZh, titleEn, detailZh, detailEn, progress,
// total, step, error, startedAt, updatedAt; details and error are left out
// when empty, the three numbers when 0.
nlohmann::ordered_json EventToJSON(const Event& e);

// Delivers one event to the page (the App binds the window's event emitter).
using EmitFunc = std::function<void(std::string_view event, const nlohmann::ordered_json& data)>;

class Bus;

// One running operation. Its owner ends it with exactly one Done or Error.
class Op {
 public:
  const std::string& id() const { return id_; }
  const std::string& title_zh() const { return title_zh_; }
  const std::string& title_en() const { return title_en_; }
  const Time& started_at() const { return started_at_; }

  // Pass total and step 0 when only a percentage is known.
  void Progress(std::string_view detail_zh, std::string_view detail_en, int percent, int total, int step) const;
  void Done(std::string_view detail_zh, std::string_view detail_en) const;
  void Error(std::string_view error_text) const;

 private:
  friend class Bus;
  Op(const Bus* bus, std::string id, std::string title_zh, std::string title_en, Time started_at);
  Event Base(std::string_view phase) const;

  const Bus* bus_;
  std::string id_;
  std::string title_zh_;
  std::string title_en_;
  Time started_at_;
};

class Bus {
 public:
  explicit Bus(const Clock& clock = SystemClock());
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  // Binds the bus to the window; an empty function unbinds it.
  void Bind(EmitFunc emit);

  // Opens an operation and emits its "start". An empty id gets a generated
  // one: "act-", the local time of day as HHMMSS, "-" and a process-wide
  // counter from 1.
  activity::Op Op(std::string_view id, std::string_view title_zh, std::string_view title_en);

 private:
  friend class activity::Op;
  void Emit(const Event& e) const;
  Time Now() const;

  const Clock* clock_;
  mutable std::shared_mutex mu_;
  EmitFunc emit_;
  std::atomic<uint64_t> id_gen_{0};
};

// The page reports its own rendering failure: a "frontend_error" entry by
// principal "frontend" whose target is the trimmed boundary ("unknown" when
// blank). Without a journal: "audit journal not initialised".
Result<void> LogFrontendError(audit::Journal* journal, std::string_view boundary, std::string_view message,
                              std::string_view stack, std::string_view page);

}  // namespace deck::activity
