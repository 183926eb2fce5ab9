/*
 * Turns one snapshot of the machine into a report of category scores, issue texts and suggested
 * actions. Compute first fills in the point settings, then runs the five scorers on the same
 * input, adds their points and builds the suggestions separately from that same input. The scorers
 * share no state, so their order decides only the order of the categories. Because issues and
 * suggestions come from separate conditions, a new check usually needs a change in both a scorer
 * and buildSuggestions. The JSON functions write empty lists as null, as the TypeScript
 * declaration says.
 */
#include "healthscore/healthscore.h"

#include <algorithm>

#include "platform/process/process.h"

namespace deck::bind {
// Written by hand to mirror the to_json functions below: a key added, renamed or made nullable
// there has to change here too.
std::string TsRecord<healthscore::ScoreReport>::Declaration() {
  return "export interface HealthCategoryScore {\n  category: string\n  score: number\n  max: number\n  label: string\n"
         "  issues: string[] | null\n}\n"
         "export interface HealthSuggestion {\n  id: string\n  priority: number\n  title: string\n  action: string\n"
         "  target: string\n}\n"
         "export interface ScoreReport {\n  totalScore: number\n  maxScore: number\n"
         "  categories: HealthCategoryScore[]\n  suggestions: HealthSuggestion[] | null\n}\n";
}
}  // namespace deck::bind

namespace deck::healthscore {

namespace {

// A caller's GitOnPath replaces the PATH search. Compute gets here twice, through scoreSystem and
// buildSuggestions, so the function should give the same answer both times.
bool gitFound(const ScoreInput& in) {
  if (in.GitOnPath) return in.GitOnPath();
  return platform::process::LookPath("git").has_value();
}

// A tool absent from Tools counts as not installed, so health results for unknown tools are
// ignored.
bool installedInTools(const ScoreInput& in, const std::string& tool) {
  auto it = in.Tools.find(tool);
  return it != in.Tools.end() && it->second.Installed;
}

// An empty vector would otherwise serialize as [] instead of null.
bind::Json listOrNull(const std::vector<std::string>& v) { return v.empty() ? bind::Json(nullptr) : bind::Json(v); }

CategoryScore scoreRuntimes(const ScoreInput& in, const Config& c) {
  CategoryScore s{"runtimes", 0, c.RuntimesMax, "health.runtimes"};
  // A failed dependency check scores 0 without an issue, since nothing is known about the
  // runtimes.
  if (!in.Deps) return s;
  int required = 0, installed = 0;
  for (const auto& rt : in.Deps->Runtimes) {
    if (!rt.Required) continue;
    ++required;
    if (rt.Installed) {
      ++installed;
    } else {
      s.Issues.push_back(rt.Name + " not installed");
    }
  }
  // With nothing required the category gets full points, which also avoids dividing by zero.
  // Multiplying first keeps the fraction: 20 * 1 / 2 = 10, whereas 1 / 2 alone would be 0.
  s.Score = required == 0 ? c.RuntimesMax : c.RuntimesMax * installed / required;
  return s;
}

}  // namespace

void to_json(bind::Json& j, const CategoryScore& c) {
  j = bind::Json{{"category", c.Category}, {"score", c.Score}, {"max", c.Max}, {"label", c.Label},
                 {"issues", listOrNull(c.Issues)}};
}

void to_json(bind::Json& j, const Suggestion& s) {
  j = bind::Json{{"id", s.ID}, {"priority", s.Priority}, {"title", s.Title}, {"action", s.Action}, {"target", s.Target}};
}

void to_json(bind::Json& j, const ScoreReport& r) {
  j = bind::Json{{"totalScore", r.TotalScore}, {"maxScore", r.MaxScore}, {"categories", r.Categories}};
  j["suggestions"] = r.Suggestions.empty() ? bind::Json(nullptr) : bind::Json(r.Suggestions);
}

Config withDefaults(Config c) {
  auto fill = [](int& v, int d) {
    // Zero counts as unset, so a point value can't be switched off by setting it to 0.
    if (v < 1) v = d;
  };
  fill(c.RuntimesMax, 20);
  fill(c.ToolsMax, 25);
  fill(c.ConfigMax, 25);
  fill(c.GatewayMax, 20);
  fill(c.SystemMax, 10);
  fill(c.TotalMax, 100);
  fill(c.ToolsBase, 10);
  fill(c.GatewayRunningPoints, 10);
  fill(c.GatewayBoundPoints, 10);
  fill(c.GitPoints, 5);
  fill(c.SystemBasePoints, 5);
  return c;
}

CategoryScore scoreTools(const ScoreInput& in, const Config& c) {
  CategoryScore s{"tools", 0, c.ToolsMax, "health.tools"};
  const int detected = static_cast<int>(in.Tools.size());
  const int installed = static_cast<int>(
      std::count_if(in.Tools.begin(), in.Tools.end(), [](const auto& kv) { return kv.second.Installed; }));
  if (detected == 0) {
    s.Issues.push_back("no tools detected");
  } else if (installed == 0) {
    s.Issues.push_back("no tools installed");
  } else {
    // One installed tool earns the base, and the rest grows with the installed share: 3 of 8 gives
    // 10 + 3 * 15 / 8 = 15. The cap takes effect only when ToolsBase is set above ToolsMax.
    s.Score = std::min(c.ToolsMax, c.ToolsBase + installed * (c.ToolsMax - c.ToolsBase) / detected);
  }
  return s;
}

CategoryScore scoreConfig(const ScoreInput& in, const Config& c) {
  CategoryScore s{"config", 0, c.ConfigMax, "health.config"};
  int green = 0, yellow = 0, total = 0;
  for (const auto& [tool, h] : in.Health) {
    if (!installedInTools(in, tool)) continue;
    ++total;
    if (h.status == "green") {
      ++green;
      continue;
    }
    // A status other than green or yellow earns nothing but still counts in total, and its issues
    // are listed.
    if (h.status == "yellow") ++yellow;
    for (const auto& issue : h.issues) s.Issues.push_back(tool + ": " + issue);
  }
  // Green weighs 2 and yellow 1 out of 2 per tool, so two green and one yellow give 25 * 5 / 6 =
  // 20. With no installed tool checked the score stays 0.
  if (total > 0) s.Score = c.ConfigMax * (yellow + 2 * green) / (2 * total);
  return s;
}

CategoryScore scoreGateway(const ScoreInput& in, const Config& c) {
  CategoryScore s{"gateway", 0, c.GatewayMax, "health.gateway"};
  if (!in.GatewayRunning) {
    s.Issues.push_back("gateway not running");
    return s;
  }
  s.Score = c.GatewayRunningPoints;
  if (in.InstalledCount > 0 && in.BoundCount > 0) {
    // The bound share is rounded down: 10 + 10 * 2 / 3 = 16.
    s.Score = std::min(c.GatewayMax, s.Score + c.GatewayBoundPoints * in.BoundCount / in.InstalledCount);
  }
  if (in.InstalledCount > 0 && in.BoundCount < in.InstalledCount) s.Issues.push_back("some tools not connected to gateway");
  return s;
}

CategoryScore scoreSystem(const ScoreInput& in, const Config& c) {
  CategoryScore s{"system", 0, c.SystemMax, "health.system"};
  if (gitFound(in)) {
    s.Score = c.GitPoints;
  } else {
    s.Issues.push_back("git not found in PATH");
  }
  s.Score += c.SystemBasePoints;
  return s;
}

// Suggestions come out grouped by kind and aren't sorted by Priority: installing a tool (3)
// precedes updating one (2). Within a group, tools follow the map's key order and runtimes the
// order of the dependency check.
std::vector<Suggestion> buildSuggestions(const ScoreInput& in) {
  std::vector<Suggestion> out;
  if (in.Deps) {
    for (const auto& rt : in.Deps->Runtimes) {
      if (rt.Required && !rt.Installed) {
        out.push_back({"install-runtime-" + rt.ID, 1, rt.Name + " not installed", "install-runtime", rt.ID});
      }
    }
  }
  for (const auto& [tool, st] : in.Tools) {
    if (!st.Installed) out.push_back({"install-tool-" + tool, 3, tool + " not installed", "install-tool", tool});
  }
  for (const auto& [tool, st] : in.Tools) {
    if (st.Installed && st.UpdateAvailable) {
      out.push_back({"update-tool-" + tool, 2, tool + " has update available", "update-tool", tool});
    }
  }
  if (!in.GatewayRunning) {
    out.push_back({"start-gateway", 1, "gateway not running", "start-gateway", ""});
  } else if (in.InstalledCount > 0 && in.BoundCount < in.InstalledCount) {
    out.push_back({"connect-all-tools", 1, "tools not connected to gateway", "connect-gateway", ""});
  }
  for (const auto& [tool, h] : in.Health) {
    if (installedInTools(in, tool) && (h.status == "yellow" || h.status == "red")) {
      out.push_back({"fix-config-" + tool, 2, tool + " has configuration issues", "fix-config", tool});
    }
  }
  if (!gitFound(in)) out.push_back({"install-git", 2, "git not found", "install-git", "git"});
  return out;
}

ScoreReport Compute(const ScoreInput& in) {
  const Config c = withDefaults(in.Cfg);
  ScoreReport r;
  r.MaxScore = c.TotalMax;
  r.Categories = {scoreRuntimes(in, c), scoreTools(in, c), scoreConfig(in, c), scoreGateway(in, c),
                  scoreSystem(in, c)};
  // The total is the plain sum of the category scores; MaxScore comes from TotalMax and isn't
  // derived from the category maxima.
  for (const auto& cat : r.Categories) r.TotalScore += cat.Score;
  r.Suggestions = buildSuggestions(in);
  return r;
}

}  // namespace deck::healthscore
