// The notification transport that hands some notices to the routines as
// event triggers: the ones a routine can be set to run on.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "notify/bus.h"
#include "routine/model.h"

namespace deck::routine {

struct SessionRef {
  std::string SessionID;
  std::string Cwd;
  std::string TranscriptPath;
  std::string ProjectName;
};

inline constexpr std::string_view kNotifyTriggerName = "routine-trigger";

// Transports of the program's own that the user never sees listed or tested.
inline bool IsInternalTransport(std::string_view name) { return name == kNotifyTriggerName; }

class NotifyTrigger : public notify::Transport {
 public:
  NotifyTrigger(std::function<std::vector<SessionRef>()> sessions, std::function<void(const EventPayload&)> sink)
      : sessions_(std::move(sessions)), sink_(std::move(sink)) {}
  // Never fails: a notice no routine wants is simply not handed on.
  Result<void> Deliver(const Context& ctx, const notify::Event& e) override;
  std::string Name() const override { return std::string(kNotifyTriggerName); }
  bool SupportsApproval() const override { return false; }

 private:
  std::function<std::vector<SessionRef>()> sessions_;
  std::function<void(const EventPayload&)> sink_;
};

// The kinds a routine can run on.
bool isTriggerKind(const std::string& kind);

// The live session a notice is about: the one whose transcript its id names,
// else the one session of its project (or the shared folder of several), else
// none.
std::optional<SessionRef> matchSession(const std::vector<SessionRef>& sessions, const notify::Event& e);

// A one-line summary of a notice: its title, else the first line of its body,
// at most 200 characters.
std::string summarizeNotifyEvent(const notify::Event& e);

}  // namespace deck::routine
