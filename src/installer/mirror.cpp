/*
 * Builds the probe targets of the official package sources and of the regional mirror, probes them
 * in one run, and decides which sources to change over. Both lists come from one helper in the
 * order npm, node, bun. The combined run relies on that order and count to split its results,
 * while the decision matches probes by ID.
 */
#include "installer/mirror.h"

#include <algorithm>
#include <map>

#include "appconfig/settings.h"
#include "installer/portable.h"
#include "updater/checker.h"

namespace deck::installer {

namespace {

// Any run of trailing slashes becomes one: "reg//" and "reg" both give "reg/", and an empty base
// gives "/".
std::string withOneSlash(std::string base) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/";
}

// The same three files on either side, so an answer means the same on both.
std::vector<ProbeTarget> targetsAt(const std::string& npm_root, const std::string& node_base,
                                   const std::string& bun_base) {
  return {{"npm", withOneSlash(npm_root)},
          {"node", node_base + std::string(kNodeDistFolder) + "/SHASUMS256.txt"},
          {"bun", bun_base + std::string(kBunTag) + "/SHASUMS256.txt"}};
}

}  // namespace

std::string cnNpmRegistry() { return appconfig::CNNpmRegistry(); }

std::vector<ProbeTarget> OfficialProbeTargets() {
  return targetsAt(updater::NpmRegistryBase(), officialNodeDistBase(), officialBunDistBase());
}

std::vector<ProbeTarget> MirrorProbeTargets() { return targetsAt(cnNpmRegistry(), cnNodeDistBase(), cnBunDistBase()); }

MirrorDecision DecideMirror(const std::vector<SourceProbe>& official, const std::vector<SourceProbe>& mirror) {
  std::map<std::string, bool> mirror_ok;
  for (const SourceProbe& p : mirror) mirror_ok[p.ID] = p.OK;
  MirrorDecision d;
  for (const SourceProbe& p : official) {
    if (p.OK) continue;
    d.failed.push_back(p.ID);
    // The lookup yields false for an ID the mirror list lacks, so a source without a mirror probe
    // counts as unfixable.
    if (!mirror_ok[p.ID]) {
      d.unfixable.push_back(p.ID);
    } else if (p.ID == "npm") {
      d.npm = true;
    } else if (p.ID == "node") {
      d.node = true;
    } else if (p.ID == "bun") {
      d.bun = true;
    }
  }
  std::sort(d.failed.begin(), d.failed.end());
  std::sort(d.unfixable.begin(), d.unfixable.end());
  return d;
}

MirrorProbes defaultMirrorProbeAll(const Context& ctx) {
  std::vector<ProbeTarget> all = OfficialProbeTargets();
  const std::vector<ProbeTarget> mirror = MirrorProbeTargets();
  all.insert(all.end(), mirror.begin(), mirror.end());
  std::vector<SourceProbe> got = ProbeSources(ctx, std::nullopt, all);
  MirrorProbes out;
  // The official targets were queued first, so this split needs one result per target, in the
  // order given.
  out.official.assign(got.begin(), got.begin() + 3);
  out.mirror.assign(got.begin() + 3, got.end());
  return out;
}

}  // namespace deck::installer
