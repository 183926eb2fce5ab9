// The notification transport that hands some notices to the routines as
// event triggers: the ones a routine can be set to run on.
#pragma once

#include <functional>
#include <string>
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

class NotifyTrigger : public notify::Transport {
 public:
  NotifyTrigger(std::function<std::vector<SessionRef>()> sessions, std::function<void(const EventPayload&)> sink)
      : sessions_(std::move(sessions)), sink_(std::move(sink)) {}
  // Never fails: a notice no routine wants is simply not handed on.
  Result<void> Deliver(const Context& ctx, const notify::Event& e) override;
  std::string Name() const override { return "routine-trigger"; }
  bool SupportsApproval() const override { return false; }

 private:
  std::function<std::vector<SessionRef>()> sessions_;
  std::function<void(const EventPayload&)> sink_;
};

// The kinds a routine can run on.
bool isTriggerKind(const std::string& kind);

}  // namespace deck::routine
