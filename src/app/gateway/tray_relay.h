// The tray's channel submenu and tooltip: what the tray asks of the channel
// list, and the application's answer over the channel store and router.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/shell/shell.h"

namespace deck::app {

class App;

namespace tray {

struct RelayMenuEntry {
  std::string ID;
  std::string Title;
  std::string State;  // the breaker status: "closed", "open", "half_open", or empty
};

// What the tray asks for: the tooltip line and the submenu's entries.
class RelayProvider {
 public:
  virtual ~RelayProvider() = default;
  virtual std::string CurrentPickSummary() = 0;
  virtual std::vector<RelayMenuEntry> ListEntries() = 0;
};

inline constexpr std::string_view kApplyRelayEvent = "tray:apply-relay";
// The submenu title of an entry: a marker follows channels the breaker rests.
std::string EntryTitle(const RelayMenuEntry& e);
// The user picked an entry: the page is told which channel to apply.
void EntryPicked(const platform::shell::WindowContext& ctx, const RelayMenuEntry& e);

}  // namespace tray

class appRelayProvider : public tray::RelayProvider {
 public:
  explicit appRelayProvider(App* app) : app_(app) {}
  std::string CurrentPickSummary() override;
  std::vector<tray::RelayMenuEntry> ListEntries() override;

 private:
  App* app_;
};

}  // namespace deck::app
