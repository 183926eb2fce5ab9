// The fleet agent: once this install is enrolled, linked and opted in, one
// runner posts a snapshot of the install (site, product, version, mode and
// whether the bound hub answers) to the fleet service on every beat. It
// reads the site record and credential afresh at every tick, so later
// enrolment, linking, opt-in or hub changes apply without a restart.
#pragma once

#include <chrono>
#include <cstddef>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"

namespace deck::fleetlink {

using Json = nlohmann::ordered_json;

struct Health {
  std::string State, EvidenceClass, ObservedAt, Detail;
};
struct Component {
  std::string ID, Kind, DisplayName;
  fleetlink::Health Health;
};
struct AgentInfo {
  std::string Version, Mode;
};
struct Snapshot {
  int SchemaVersion = 1;
  std::string DeploymentID;
  std::optional<std::map<std::string, std::string>> Metadata;
  AgentInfo Agent;
  std::vector<Component> Components;
  std::string ObservedAt;
};
void to_json(Json& j, const Snapshot& s);

// "linux" and "amd64"/"arm64": the machine this build runs on.
std::string_view HostOS();
std::string_view HostArch();

Snapshot BuildGUISnapshot(std::string_view siteID, std::string_view productID, std::string_view deploymentID,
                          std::string_view mode, std::optional<bool> hubHealthy, std::string_view version);

// Snapshots go through the process-wide transport (with the upstream proxy),
// each under kPostLimit and the caller's context; at most kAnswerLimit bytes
// of the answer are read.
inline constexpr std::chrono::seconds kPostLimit{12};
inline constexpr size_t kAnswerLimit = 64 * 1024;

// The sender of snapshots.
struct Client {
  std::string BaseURL;
  std::string Credential;

  // Nothing is sent (and no error reported) without an address or a credential.
  Result<void> PostSnapshot(const Context& ctx, Snapshot s) const;
};

// Whether the hub at baseURL answers a HEAD of "/" at all (any status counts),
// within kHubProbeLimit so a silent hub cannot hold up a tick.
inline constexpr std::chrono::seconds kHubProbeLimit{5};
bool ProbeHub(const Context& ctx, const std::string& baseURL);

struct Options {
  std::string Dir;
  std::string Version;
  std::string FleetURL;
  std::chrono::milliseconds Interval{0};  // 60 s when not positive
  std::function<bool(const Context&, const std::string& hubBaseURL)> HubProbe;
  std::function<std::string()> Mode;
};

class Runner {
 public:
  // The interval defaults to 60 seconds when not positive.
  explicit Runner(Options opts);
  ~Runner();  // stops the loop and waits for it
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // Starts the loop on a thread of its own and returns at once: one tick
  // now, then one per interval, until `stop` (or the destructor) ends it.
  // A runner starts once; later calls do nothing.
  void Start(std::stop_token stop);
  // One tick: sends a snapshot when every precondition holds; false when it
  // sent nothing or the send failed (the failure is logged).
  bool Tick(const Context& ctx) const;
  const Options& options() const { return opts_; }

 private:
  void loop(std::stop_token outer);
  Options opts_;
  // Ends the loop and any request of the tick under way; the outer token is
  // relayed into it.
  std::stop_source stop_;
  std::thread thread_;
};

std::unique_ptr<Runner> NewRunner(Options opts);

}  // namespace deck::fleetlink
