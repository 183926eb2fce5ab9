// The download-source switches of the Network page: moving the npm registry
// and the Node.js and Bun download bases to the regional mirror, on request
// or automatically when the official sources fail and the mirror answers,
// the one-time notice of an automatic change-over, and the undo (which also
// opts out of later automatic change-overs).
//
// Every method holds appconfig::AppSettingsMu() throughout, as the page's
// general settings save does, so one never overwrites another's change.
// Outcomes, failures included, travel in the result, never as an error.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "appconfig/settings.h"
#include "base/context.h"
#include "base/time.h"
#include "installer/mirror.h"

namespace deck::app {

struct MirrorStatus {
  bool active = false;  // any of the three sources is set, mirror or not
  std::string npmRegistry;
  std::string nodeDistMirror;
  std::string bunDistMirror;
  std::string source;  // of the live change-over, else empty
  std::string appliedAt;
  std::string reason;
  bool canUndo = false;
  bool noticePending = false;
  bool optedOut = false;
};

struct MirrorResult {
  bool success = false;
  bool changed = false;
  // "opted-out", "restricted", "already-active", "not-needed",
  // "mirror-unreachable", "applied", "undone", "acknowledged" or "error".
  std::string code;
  std::string message;
  std::vector<std::string> applied;  // "npm", "node", "bun" changed over or undone
  MirrorStatus status;
};

void to_json(nlohmann::ordered_json& j, const MirrorStatus& s);
void to_json(nlohmann::ordered_json& j, const MirrorResult& r);

// Replaceable for tests; empty members fall back to the real probes and clock.
struct MirrorHooks {
  std::function<installer::MirrorProbes(const Context&)> probeAll;
  std::function<std::vector<installer::SourceProbe>(const Context&)> probeMirrors;
  std::function<Time()> now;
};
MirrorHooks& Mirrors();

// Pushes the three sources into the running installers, so the next download
// and npm run use them without a restart.
void propagateMirrors(const appconfig::AppSettings& s);
MirrorStatus mirrorStatusOf(const appconfig::AppSettings& s);
MirrorResult mirrorErr(const appconfig::AppSettings* s, const Error& err);

MirrorStatus GetMirrorStatus();
MirrorResult EnableCNMirrors();
MirrorResult AutoEnableMirrorsIfNeeded();
MirrorResult UndoCNMirrors();
MirrorResult AcknowledgeMirrorNotice();

}  // namespace deck::app
