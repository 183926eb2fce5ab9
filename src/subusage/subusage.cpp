#include "subusage/subusage.h"

#include <algorithm>
#include <sstream>

#include "base/files.h"
#include "base/strings.h"
#include "pricing/pricing.h"

namespace deck::subusage {

namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

constexpr auto kWindow = 5h;

// The extension from the last dot, compared with exact case.
bool isJSONL(const std::string& name) {
  auto dot = name.rfind('.');
  return dot != std::string::npos && name.substr(dot) == ".jsonl";
}

int64_t num(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number()) return 0;
  return it->get<int64_t>();
}

std::string str(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// "message id|request id" when either is set; lines without both merge
// only with lines of the same pair.
std::string dedupeKeyFor(const Json& line) {
  std::string request = str(line, "requestId");
  std::string message;
  if (auto m = line.find("message"); m != line.end() && m->is_object()) message = str(*m, "id");
  if (message.empty() && request.empty()) return "";
  return message + "|" + request;
}

Time hourFloor(const Time& t) {
  int64_t s = t.UTC().Unix();
  return Time::FromUnix(s - ((s % 3600) + 3600) % 3600).UTC();
}

}  // namespace

Json ToJSON(const WindowUsage& w) {
  Json j;
  j["start"] = FormatRFC3339(w.Start.UTC());
  j["end"] = FormatRFC3339(w.End.UTC());
  j["totalTokens"] = w.TotalTokens;
  j["costUsd"] = w.CostUSD;
  j["byModel"] = Json::object();
  for (const auto& [m, n] : w.ByModel) j["byModel"][m] = n;
  j["messageCount"] = w.MessageCount;
  return j;
}

Json ToJSON(const Report& r) {
  Json j;
  j["active"] = r.Active ? ToJSON(*r.Active) : Json(nullptr);
  if (r.History.empty()) {
    j["history"] = nullptr;
  } else {
    j["history"] = Json::array();
    for (const auto& w : r.History) j["history"].push_back(ToJSON(w));
  }
  j["burnRateTokensPerMin"] = r.BurnRateTokensPerMin;
  j["projectedWindowTotal"] = r.ProjectedWindowTotal;
  j["baselineP90Tokens"] = r.BaselineP90Tokens;
  j["manualLimitTokens"] = r.ManualLimitTokens;
  j["scannedFiles"] = r.ScannedFiles;
  return j;
}

std::string claudeProjectsDir() {
  std::string dir = Getenv("CLAUDE_CONFIG_DIR").value_or("");
  if (dir.empty()) {
    auto home = HomeDir();
    if (!home || home->empty()) return "";
    dir = JoinPath(*home, ".claude");
  }
  return JoinPath(dir, "projects");
}

std::vector<std::string> usageFiles(const std::string& folder) {
  std::vector<std::string> out;
  auto projects = ListDir(folder);
  if (!projects) return out;
  for (const auto& p : *projects) {
    if (!p.is_dir) continue;
    std::string project = JoinPath(folder, p.name);
    auto entries = ListDir(project);
    if (!entries) continue;
    for (const auto& e : *entries) {
      if (e.is_dir) {
        std::string sub = JoinPath(JoinPath(project, e.name), "subagents");
        if (auto subs = ListDir(sub)) {
          for (const auto& s : *subs) {
            if (!s.is_dir && isJSONL(s.name)) out.push_back(JoinPath(sub, s.name));
          }
        }
      } else if (isJSONL(e.name)) {
        out.push_back(JoinPath(project, e.name));
      }
    }
  }
  return out;
}

std::vector<usageEntry> parseUsageFile(const std::string& path) {
  std::vector<usageEntry> out;
  auto text = ReadFile(path);
  if (!text) return out;
  std::istringstream in(*text);
  std::string raw;
  while (std::getline(in, raw)) {
    if (TrimSpace(raw).empty()) continue;
    Json line = Json::parse(raw, nullptr, false);
    if (line.is_discarded() || !line.is_object()) continue;  // a damaged line is skipped
    std::string type = str(line, "type");
    if (type != "assistant" && type != "tool_use") continue;
    auto ts = ParseRFC3339(str(line, "timestamp"));
    if (!ts) continue;
    usageEntry e;
    e.dedupeKey = dedupeKeyFor(line);
    e.timestamp = *ts;
    if (auto m = line.find("message"); m != line.end() && m->is_object()) {
      e.model = str(*m, "model");
      if (auto u = m->find("usage"); u != m->end() && u->is_object()) {
        e.input = num(*u, "input_tokens");
        e.output = num(*u, "output_tokens");
        e.cacheCreate = num(*u, "cache_creation_input_tokens");
        e.cacheRead = num(*u, "cache_read_input_tokens");
      }
    }
    if (e.input == 0 && e.output == 0 && e.cacheCreate == 0 && e.cacheRead == 0) continue;
    out.push_back(std::move(e));
  }
  return out;
}

std::pair<std::vector<usageEntry>, int> scanEntries(const std::string& folder) {
  std::vector<usageEntry> out;
  if (folder.empty() || !ListDir(folder)) return {out, 0};
  auto files = usageFiles(folder);
  std::map<std::string, size_t> seen;
  for (const auto& f : files) {
    for (auto& e : parseUsageFile(f)) {
      if (e.dedupeKey.empty()) {
        out.push_back(std::move(e));
        continue;
      }
      auto it = seen.find(e.dedupeKey);
      if (it == seen.end()) {
        seen[e.dedupeKey] = out.size();
        out.push_back(std::move(e));
      } else if (e.total() > out[it->second].total()) {
        // A later, fuller line of the same message keeps the first time.
        e.timestamp = out[it->second].timestamp;
        out[it->second] = std::move(e);
      }
    }
  }
  return {out, static_cast<int>(files.size())};
}

std::vector<WindowUsage> bucketIntoWindows(std::vector<usageEntry> entries) {
  std::stable_sort(entries.begin(), entries.end(),
                   [](const usageEntry& a, const usageEntry& b) { return a.timestamp < b.timestamp; });
  std::vector<WindowUsage> out;
  for (const auto& e : entries) {
    if (out.empty() || !(e.timestamp < out.back().End)) {
      WindowUsage w;
      w.Start = hourFloor(e.timestamp);
      w.End = w.Start + kWindow;
      out.push_back(std::move(w));
    }
    auto& w = out.back();
    w.TotalTokens += e.total();
    w.CostUSD += pricing::Cost(e.model, e.input, e.output, e.cacheCreate, e.cacheRead);
    w.MessageCount++;
    if (!e.model.empty()) w.ByModel[e.model] += e.total();
  }
  return out;
}

double burnRate(const std::vector<usageEntry>& entries, const Time& now, const WindowUsage& active) {
  Time from = std::max(now - 30min, active.Start);
  int64_t sum = 0;
  for (const auto& e : entries) {
    if (e.timestamp < from || now < e.timestamp) continue;
    if (e.timestamp < active.Start || !(e.timestamp < active.End)) continue;
    sum += e.total();
  }
  double minutes = std::chrono::duration<double, std::ratio<60>>(now - from).count();
  if (minutes <= 0 || sum == 0) return 0;
  return static_cast<double>(sum) / minutes;
}

int64_t p90TotalTokens(const std::vector<WindowUsage>& windows) {
  if (windows.empty()) return 0;
  std::vector<int64_t> totals;
  for (const auto& w : windows) totals.push_back(w.TotalTokens);
  std::sort(totals.begin(), totals.end());
  size_t idx = std::min(static_cast<size_t>(static_cast<double>(totals.size()) * 0.9), totals.size() - 1);
  return totals[idx];
}

Report generateFrom(const std::string& folder, int64_t manual_limit, const Time& now) {
  Report r;
  auto [entries, files] = scanEntries(folder);
  auto windows = bucketIntoWindows(entries);
  Time cutoff = now - 168h;
  for (const auto& w : windows) {
    if (!(now < w.Start) && now < w.End) {
      r.Active = w;
    } else if (cutoff < w.End) {
      r.History.push_back(w);
    }
  }
  std::sort(r.History.begin(), r.History.end(),
            [](const WindowUsage& a, const WindowUsage& b) { return b.Start < a.Start; });
  r.BaselineP90Tokens = p90TotalTokens(r.History);
  if (r.Active) {
    r.BurnRateTokensPerMin = burnRate(entries, now, *r.Active);
    if (r.BurnRateTokensPerMin > 0) {
      double left = std::chrono::duration<double, std::ratio<60>>(r.Active->End - now).count();
      r.ProjectedWindowTotal = left > 0 ? static_cast<int64_t>(static_cast<double>(r.Active->TotalTokens) +
                                                               r.BurnRateTokensPerMin * left)
                                        : r.Active->TotalTokens;
    }
  }
  r.ManualLimitTokens = manual_limit;
  r.ScannedFiles = files;
  return r;
}

Report Generate(int64_t manual_limit) { return generateFrom(claudeProjectsDir(), manual_limit, Now().UTC()); }

}  // namespace deck::subusage
