#include "distill/pending.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "distill/tempfile.h"

namespace deck::distill {

using OJson = nlohmann::ordered_json;

namespace {

bool validID(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

deck::Result<void> checkID(std::string_view id) {
  if (!validID(id)) return Fail(Errorf("无效的候选 id %q", id));
  return {};
}

OJson sourcesJSON(const std::vector<Source>& list) {
  OJson a = OJson::array();
  for (const auto& s : list) a.push_back(SourceToJSON(s));
  return a;
}

Time timeOf(const OJson& j, const char* key) {
  if (!j.contains(key) || !j[key].is_string()) return {};
  auto t = ParseRFC3339(j[key].get<std::string>());
  return t ? *t : Time{};
}

std::string strOf(const OJson& j, const char* key) {
  return j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : std::string();
}

deck::Result<Pending> fromJSON(const OJson& j) {
  if (!j.is_object()) return Fail(Error("not an object"));
  Pending p;
  p.ID = strOf(j, "id");
  p.RoutineID = strOf(j, "routineId");
  p.Cwd = strOf(j, "cwd");
  p.Target = strOf(j, "target");
  if (j.contains("days") && j["days"].is_number_integer()) p.Days = j["days"].get<int>();
  if (j.contains("candidates") && j["candidates"].is_array())
    for (const auto& c : j["candidates"]) p.Candidates.push_back(CandidateFromJSON(c));
  p.CreatedAt = timeOf(j, "createdAt");
  if (j.contains("costUsd") && j["costUsd"].is_number()) p.CostUSD = j["costUsd"].get<double>();
  if (j.contains("sources") && j["sources"].is_array()) {
    for (const auto& s : j["sources"]) {
      if (!s.is_object()) continue;
      Source src;
      src.Tool = strOf(s, "tool");
      src.SessionID = strOf(s, "sessionId");
      src.Path = strOf(s, "path");
      src.StartedAt = timeOf(s, "startedAt");
      src.EndedAt = timeOf(s, "endedAt");
      if (s.contains("prompts") && s["prompts"].is_number_integer()) src.Prompts = s["prompts"].get<int>();
      if (s.contains("replies") && s["replies"].is_number_integer()) src.Replies = s["replies"].get<int>();
      p.Sources.push_back(std::move(src));
    }
  }
  return p;
}

}  // namespace

const Error& ErrPendingNotFound() {
  static const Error& err = *new Error("这份沉淀候选已不存在(可能已确认、已忽略或过期被清理)");
  return err;
}

nlohmann::ordered_json PendingToJSON(const Pending& p) {
  OJson cs = OJson::array();
  for (const auto& c : p.Candidates) cs.push_back(CandidateToJSON(c));
  return {{"id", p.ID},          {"routineId", p.RoutineID},
          {"cwd", p.Cwd},        {"target", p.Target},
          {"days", p.Days},      {"candidates", std::move(cs)},
          {"createdAt", FormatRFC3339(p.CreatedAt)},
          {"costUsd", p.CostUSD}, {"sources", sourcesJSON(p.Sources)}};
}

nlohmann::ordered_json PendingSummaryToJSON(const PendingSummary& s) {
  return {{"id", s.ID},
          {"routineId", s.RoutineID},
          {"cwd", s.Cwd},
          {"target", s.Target},
          {"days", s.Days},
          {"count", s.Count},
          {"counts", KindCountsToJSON(s.Counts)},
          {"preview", s.Preview},
          {"file", s.File},
          {"createdAt", FormatRFC3339(s.CreatedAt)},
          {"costUsd", s.CostUSD}};
}

PendingSummary Summarize(const Pending& p) {
  PendingSummary s;
  s.ID = p.ID;
  s.RoutineID = p.RoutineID;
  s.Cwd = p.Cwd;
  s.Target = p.Target;
  s.Days = p.Days;
  s.Count = static_cast<int>(p.Candidates.size());
  s.Counts = CountKinds(p.Candidates);
  s.Preview = PreviewTexts(p.Candidates, 3);
  if (auto f = ProjectFile(p.Cwd, p.Target)) s.File = std::filesystem::path(*f).filename().string();
  s.CreatedAt = p.CreatedAt;
  s.CostUSD = p.CostUSD;
  return s;
}

std::string PendingStore::path(std::string_view id) const { return JoinPath(Dir, std::string(id) + ".json"); }

deck::Result<void> PendingStore::Save(Pending p) const {
  if (auto r = checkID(p.ID); !r) return r;
  const std::string text = PendingToJSON(p).dump(2);
  if (auto r = MkdirAll(Dir, 0755); !r) return r;
  if (auto r = replaceViaTemp(Dir, ".pending-", ".tmp", text, path(p.ID)); !r) return r;
  prune(kKeepPending);
  return {};
}

deck::Result<Pending> PendingStore::Get(std::string_view id) const {
  if (auto r = checkID(id); !r) return Fail(r.error());
  auto text = ReadFile(path(id));
  if (!text) {
    if (text.error().Is(ErrNotExist())) return Fail(ErrPendingNotFound());
    return Fail(text.error());
  }
  auto j = OJson::parse(*text, nullptr, false);
  if (j.is_discarded()) return Fail(Errorf("候选文件已损坏:%w", Error("invalid JSON")));
  auto p = fromJSON(j);
  if (!p) return Fail(Errorf("候选文件已损坏:%w", p.error()));
  return p;
}

deck::Result<void> PendingStore::Dismiss(std::string_view id) const {
  if (auto r = checkID(id); !r) return r;
  if (::unlink(path(id).c_str()) != 0 && errno != ENOENT) return Fail(ErrnoError("remove pending record", errno));
  return {};
}

std::vector<Pending> PendingStore::loadAll() const {
  std::vector<Pending> out;
  auto list = ListDir(Dir);
  if (!list) return out;
  for (const auto& e : *list) {
    if (e.is_dir || !e.name.ends_with(".json")) continue;
    const std::string id = e.name.substr(0, e.name.size() - 5);
    auto p = Get(id);
    if (!p) continue;
    p->ID = id;  // the file's name is the record's id
    out.push_back(std::move(*p));
  }
  std::sort(out.begin(), out.end(), [](const Pending& a, const Pending& b) {
    if (a.CreatedAt != b.CreatedAt) return a.CreatedAt > b.CreatedAt;
    return a.ID > b.ID;
  });
  return out;
}

void PendingStore::prune(int n) const {
  auto all = loadAll();
  for (size_t i = static_cast<size_t>(std::max(n, 0)); i < all.size(); ++i) ::unlink(path(all[i].ID).c_str());
}

std::vector<PendingSummary> PendingStore::List() const {
  std::vector<PendingSummary> out;
  for (const auto& p : loadAll()) out.push_back(Summarize(p));
  return out;
}

}  // namespace deck::distill
