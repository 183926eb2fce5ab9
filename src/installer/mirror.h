// Which package sources answer, and which of them the regional mirror can
// stand in for: the targets of the official sources and of the mirror, the
// decision over their probes, and the one six-way probe the automatic
// change-over runs.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "installer/probe.h"

namespace deck::installer {

// The mirror's npm registry root, without a trailing "/". Stored settings
// are compared with it (and the Node.js and Bun mirror bases) as exact
// strings.
std::string cnNpmRegistry();

// npm at the registry root, Node.js and Bun at the checksum lists of the
// pinned releases, in that order.
std::vector<ProbeTarget> OfficialProbeTargets();
std::vector<ProbeTarget> MirrorProbeTargets();

struct MirrorDecision {
  bool npm = false;  // change npm over: the official source failed, the mirror answered
  bool node = false;
  bool bun = false;
  std::vector<std::string> failed;     // official sources that failed, sorted
  std::vector<std::string> unfixable;  // of those, the ones whose mirror failed too, sorted
};
MirrorDecision DecideMirror(const std::vector<SourceProbe>& official, const std::vector<SourceProbe>& mirror);

struct MirrorProbes {
  std::vector<SourceProbe> official;
  std::vector<SourceProbe> mirror;
};
// The three official and the three mirror targets in one probe run.
MirrorProbes defaultMirrorProbeAll(const Context& ctx);

}  // namespace deck::installer
