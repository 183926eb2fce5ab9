// The team engine's front-end methods: its status, start and stop from the
// Captain page, over the process's one engine Manager. Every method asks the
// captain lock first and answers with its refusal in the end-user mode.
#pragma once

#include "app/bindings.h"
#include "team/service.h"
#include "teamapi/teamapi.h"
#include "teamengine/teamengine.h"

namespace deck::app {

Result<void> RegisterTeamEngineBindings(bind::BindingTable& table);

// The refusal of the captain's methods in the end-user mode.
Error teamLockedRefusal();

// The process-wide Manager, built on first use and never replaced, with its
// data folder "team-engine" beside the settings file.
teamengine::Manager* teamEngineManager();

// The team layer, then the engine when one was ever built (the
// application's shutdown).
void stopTeamEngine();

// The captain's team methods (bindings_team.cpp), registered with the engine's.
Result<void> RegisterTeamBindings(bind::BindingTable& table);
// Where the door listens for a team's reach, on the door's port: every
// interface for none or "lan", loopback for "byo", the public URL's host for
// "tailscale" (loopback without one); an IPv6 host in brackets.
std::string teamDoorAddr(const std::optional<teamapi::Team>& team);
// The host of a public URL without port or brackets; empty when it does not parse.
std::string hostFromPublicURL(std::string_view text);

// Sharing off, the door shut down and keep-awake let go, then the team
// service closed, when one was built.
void teamShutdown();

// For the window-close guard: whether sharing is on with the active member
// count (the service asked after teamMu is released), and sharing turned off
// with the door shut down, under teamMu.
std::pair<bool, int64_t> teamCloseActive();
Result<void> teamCloseStop();

namespace teamenginemethods {

// Front-end methods, callable directly by tests.
teamapi::EngineStatus TeamEngineStatus();
// Starts the download and verification in the background and returns at once.
Result<void> TeamEngineInstall();
Result<void> TeamEngineStart();
Result<void> TeamEngineStop();

}  // namespace teamenginemethods

namespace teammethods {

Result<teamapi::Team> TeamSave(const deck::team::TeamSettings& settings);
// A blank kind clears the pack source.
Result<void> TeamSetPack(const teamapi::PackSource& pack);
Result<void> TeamSetPaused(bool paused);
Result<deck::team::Overview> TeamOverview();
Result<std::vector<deck::team::ShareCandidate>> TeamShareCandidates();
Result<std::vector<teamapi::SharedChannel>> TeamSetSharedChannels(const std::vector<std::string>& ids);
Result<void> TeamAckChannelBalance(int64_t id, bool acked);
Result<teamapi::GateReport> TeamRunGate();
// The engine started when needed, the checks, the front door, sharing on and
// keep-awake; the overview after.
Result<deck::team::Overview> TeamStartSharing();
// Sharing off, the door shut down at once, keep-awake let go; the engine keeps running.
Result<void> TeamStopSharing();
Result<void> TeamAckPublicRisk();
Result<teamapi::Link> TeamCreateLink(const deck::team::LinkInput& in);
Result<void> TeamRevokeLink(const std::string& code);
Result<std::vector<std::string>> TeamLinkURLs(const std::string& code);
Result<std::vector<deck::team::Member>> TeamMembers();
Result<void> TeamKickMember(int64_t id);
Result<void> TeamSetMemberQuota(int64_t id, double usd);
Result<deck::team::DeviceEnrollTicket> TeamMintDeviceEnroll(const std::string& code);
Result<std::vector<deck::team::Device>> TeamListDevices();
Result<void> TeamRevokeDevice(const std::string& id);
Result<deck::team::RosterExport> TeamExportRoster();
Result<deck::team::DigestPreview> TeamPreviewDigest();
Result<deck::team::BundleExport> TeamExportBundle();
Result<deck::team::BundleApplyResult> TeamApplyBundle(const std::string& text);

}  // namespace teammethods

}  // namespace deck::app
