// The CI status area: the one poller of the process (made and started on
// first use, at the latest in start-up phase "cistatus", stopped at
// shutdown), the one folder discoverer, each newly failed run published as a
// `ci_failed` notice (straight to the routines when there is no bus), and
// the front-end methods of the CI card.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "app/bindings.h"
#include "bind/bind.h"
#include "cistatus/poller.h"
#include "notify/event.h"

namespace deck::cistatus {
void to_json(nlohmann::ordered_json& j, const Overview& o);
void from_json(const nlohmann::ordered_json& j, Overview& o);
}  // namespace deck::cistatus

namespace deck::bind {
template <>
struct TsRecord<cistatus::Overview> {
  static constexpr std::string_view kName = "CIOverview";
  static std::string Declaration() {
    return "export interface CIRunInfo {\n  id: number\n  name: string\n  status: string\n  conclusion: string\n"
           "  url: string\n  createdAt: string\n  headBranch: string\n}\n"
           "export interface CIRepoStatus {\n  dir: string\n  repo: string\n  branch: string\n  supported: boolean\n"
           "  unsupportedReason?: string\n  enabled: boolean\n  lastRun?: CIRunInfo\n  consecutiveFailures: number\n"
           "  lastCheckedAt?: string\n  lastError?: string\n  nextCheckAt?: string\n}\n"
           "export interface CIOverview {\n  cliInstalled: boolean\n  cliLoggedIn: boolean\n  enabled: boolean\n"
           "  intervalMin: number\n  repos: CIRepoStatus[]\n}\n";
  }
};
}  // namespace deck::bind

namespace deck::app {

inline constexpr auto kCIDiscoverTTL = std::chrono::minutes(10);
inline constexpr auto kCIOverviewLimit = std::chrono::seconds(25);

// The process-wide poller; the first one stored wins and is started with the
// application's cancellation.
std::shared_ptr<cistatus::Poller> ciStatus();
// Stops the poller and waits for its loop; the reference stays for late calls.
void stopCIStatus();
cistatus::Discoverer& ciDiscoverer();

// The notice of one failed run.
notify::Event ciFailureNotice(const cistatus::Event& e, const Time& now);
// The poller's sink: the notice on the bus, else to a fresh routine trigger.
void publishCIFailure(const cistatus::Event& e);

cistatus::Overview CIStatusOverview(const std::vector<std::string>& folders, bool force);
Result<void> CIStatusSetEnabled(bool enabled);
Result<void> CIStatusSetRepoEnabled(const std::string& slug, bool enabled);
Result<void> CIStatusSetInterval(int minutes);
Result<void> CIStatusOpenRun(const std::string& url);
// The normal form of an allowed run page, or the refusal.
Result<std::string> ciRunPage(const std::string& url);

Result<void> RegisterCIStatusBindings(bind::BindingTable& table);

}  // namespace deck::app
