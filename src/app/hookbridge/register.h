// The hook bridge area: the bridge's runtime in the running program
// (runtime.h) and the front-end methods over its install state, recent
// events, day statistics and rules.
#pragma once

#include <string>
#include <vector>

#include "app/bindings.h"
#include "bind/bind.h"
#include "hookbridge/dispatcher.h"
#include "hookbridge/event.h"
#include "hookbridge/install.h"

namespace deck::app {

struct HookBridgeRecentFilter {
  std::string Event;
  std::string Matcher;
  static constexpr std::string_view kTsName = "HookBridgeRecentFilter";
  static constexpr auto Fields() {
    return std::tuple{bind::Field("event", &HookBridgeRecentFilter::Event),
                      bind::Field("matcher", &HookBridgeRecentFilter::Matcher)};
  }
};

Result<hookbridge::Status> HookBridgeStatus();
Result<std::vector<hookbridge::PreviewEntry>> HookBridgePreview(const std::vector<std::string>& events);
Result<void> HookBridgeInstall(const std::vector<std::string>& events);
Result<void> HookBridgeUninstall();
std::vector<hookbridge::Event> HookBridgeRecent(int limit, const HookBridgeRecentFilter& filter);
hookbridge::Stats HookBridgeStats(int days);
hookbridge::Config HookBridgeRules();
Result<hookbridge::Config> HookBridgeSetRule(const std::string& id, bool enabled);

// Points the insights view at the running bridge.
void wireInsightHookBridge();

Result<void> RegisterHookBridgeBindings(bind::BindingTable& table);

}  // namespace deck::app
