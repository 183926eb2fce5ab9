#include "diskkeeper/plan.h"

#include <sys/random.h>

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "diskkeeper/advice.h"
#include "diskkeeper/errors.h"

namespace deck::diskkeeper {

namespace {

const std::map<std::string, std::string>& skipTexts() {
  static const std::map<std::string, std::string> texts = {
      {"nested", "里面还有另一个单独列出的位置,为避免连带移走已跳过"},
      {"size-unknown",
       "这个目录太大或有读不了的子目录,大小没有统计完,无法确认能放进回收站(超过回收站上限会被直接永久删除),已跳过;"
       "可以打开目录手动处理"},
      {"vol-unknown", "读不到这个盘的信息,无法确认移走的内容能进回收站,已跳过"},
      {"remote", "网络位置没有回收站,移走会直接永久删除,已跳过"},
      {"removable", "可移动磁盘可能没有回收站,移走可能直接永久删除,已跳过"},
      {"nuke", "这个盘的回收站被设置为「不移到回收站、直接删除」,已跳过;可在回收站属性里改回"},
      {"cap-unknown",
       "读不到这个盘的回收站容量上限,无法确认这一项能放进回收站(超过上限会被直接永久删除),已跳过;可以手动处理"},
  };
  return texts;
}

bool keepName(const std::string& name, const std::vector<std::string>& keep) {
  return std::any_of(keep.begin(), keep.end(), [&](const std::string& k) { return EqualFold(k, name); });
}

struct planBuilder {
  CleanPlan plan;

  void add(PlanLocation& pl, PlanEntry e) {
    if (static_cast<int>(plan.Entries.size()) >= kMaxPlanEntries) {
      pl.Partial = true;
      plan.Truncated = true;
      return;
    }
    ++pl.Count;
    pl.Bytes += e.Bytes;
    plan.Entries.push_back(std::move(e));
  }
};

}  // namespace

std::string skipText(const std::string& code) {
  auto it = skipTexts().find(code);
  return it == skipTexts().end() ? std::string() : it->second;
}

CleanPlan CleanPlan::View(int n) const {
  CleanPlan v = *this;
  if (n > 0 && n < static_cast<int>(v.Entries.size())) v.Entries.resize(static_cast<size_t>(n));
  return v;
}

std::string newPlanID() {
  unsigned char b[8];
  if (::getrandom(b, sizeof b, 0) != static_cast<ssize_t>(sizeof b)) {
    return "p" + std::to_string(Now().UnixNano());
  }
  std::string out;
  for (unsigned char c : b) out += Sprintf("%02x", static_cast<unsigned>(c));
  return out;
}

Result<CleanPlan> BuildPlan(const Context& ctx, const std::vector<Location>& locs, const std::vector<std::string>& ids,
                            int transcriptDays, Options opts) {
  if (ids.empty()) return Fail(MakeError(kKindPlanInvalid, "没有选中任何位置"));
  std::map<std::string, const Location*> byID;
  for (const auto& l : locs) byID.emplace(l.ID, &l);
  std::vector<const Location*> selected;
  std::set<std::string> seen;
  for (const auto& id : ids) {
    if (!seen.insert(id).second) continue;
    auto it = byID.find(id);
    if (it == byID.end()) return Fail(MakeError(kKindPlanInvalid, "未知位置 " + id));
    selected.push_back(it->second);
  }
  opts = opts.withDefaults();
  if (transcriptDays <= 0) transcriptDays = 90;
  transcriptDays = std::clamp(transcriptDays, 1, 3650);
  const Time now = opts.Now();
  Context total = scanHooks().withTimeLimit(ctx, opts.Total);

  planBuilder b;
  b.plan.ID = newPlanID();
  b.plan.CreatedAt = now;
  b.plan.TranscriptDays = transcriptDays;
  b.plan.CanApply = true;

  for (const Location* loc : selected) {
    if (auto err = ctx.Err()) return Fail(MakeError(kKindFailed, "生成计划已取消", *err));
    const AgeRule& rule = loc->AgeRule;
    int age = 0;
    if (rule.PerFile) age = std::max(0, loc->Category == "transcripts" ? transcriptDays : rule.MinAgeDays);
    PlanLocation pl{loc->ID, loc->Name, loc->NameEn, 0, 0, age, false};
    const Time cutoff = now - std::chrono::hours(24) * age;
    auto info = Stat(loc->Path);
    if (info && info->IsDir()) {
      Context lctx = scanHooks().withTimeLimit(total, opts.PerLocation);
      const std::vector<std::string> excluded = nestedRoots(loc->Path, locs);
      const size_t first = b.plan.Entries.size();
      if (rule.PerFile) {
        walkSettings s{rule, cutoff, opts.MaxDepth, excluded};
        auto out = walk(
            lctx, loc->Path,
            [&](const std::string& path, const WalkEntry& f, bool reclaimable) {
              if (reclaimable) b.add(pl, PlanEntry{path, f.size, false, loc->ID});
            },
            s);
        if (!out.Err && out.Stats.Partial) {
          pl.Partial = true;
          b.plan.Truncated = true;
        }
      } else if (auto children = scanHooks().listDir(loc->Path)) {
        for (const auto& c : *children) {
          if (lctx.Done()) {
            pl.Partial = true;
            b.plan.Truncated = true;
            break;
          }
          if (c.type != WalkEntry::Type::kFile && c.type != WalkEntry::Type::kDir) continue;
          if (keepName(c.name, rule.Keep)) continue;
          const std::string full = JoinPath(loc->Path, c.name);
          if (std::any_of(excluded.begin(), excluded.end(), [&](const std::string& e) { return withinOrEqual(full, e); })) {
            b.plan.Skipped.push_back({full, loc->ID, "nested", skipText("nested")});
            continue;
          }
          if (c.type == WalkEntry::Type::kDir) {
            walkSettings s{AgeRule{}, now, opts.MaxDepth, {}};
            auto out = walk(lctx, full, nullptr, s);
            if (out.Err || out.Stats.Partial || out.Stats.Unreadable > 0) {
              b.plan.Skipped.push_back({full, loc->ID, "size-unknown", skipText("size-unknown")});
              pl.Partial = true;
              b.plan.Truncated = true;
              continue;
            }
            b.add(pl, PlanEntry{full, out.Stats.Bytes, true, loc->ID});
          } else {
            b.add(pl, PlanEntry{full, c.size, false, loc->ID});
          }
        }
      }
      std::stable_sort(b.plan.Entries.begin() + static_cast<std::ptrdiff_t>(first), b.plan.Entries.end(),
                       [](const PlanEntry& x, const PlanEntry& y) { return x.Bytes > y.Bytes; });
    } else if (info && info->IsRegular()) {
      if (fileReclaimable(rule, cutoff, loc->Path, info->mtime)) {
        b.add(pl, PlanEntry{loc->Path, info->size, false, loc->ID});
      }
    }
    b.plan.Locations.push_back(pl);
  }

  auto refused = guardHook() ? guardHook()(b.plan.Entries) : std::map<std::string, skipReason>{};
  if (!refused.empty()) {
    std::vector<PlanEntry> kept;
    for (auto& e : b.plan.Entries) {
      auto it = refused.find(pathKey(e.Path));
      if (it == refused.end()) {
        kept.push_back(std::move(e));
      } else {
        b.plan.Skipped.push_back({e.Path, e.LocationID, it->second.Code, it->second.Text});
      }
    }
    b.plan.Entries = std::move(kept);
    for (auto& pl : b.plan.Locations) {
      pl.Count = 0;
      pl.Bytes = 0;
      for (const auto& e : b.plan.Entries) {
        if (e.LocationID == pl.ID) {
          ++pl.Count;
          pl.Bytes += e.Bytes;
        }
      }
    }
  }
  b.plan.Count = static_cast<int>(b.plan.Entries.size());
  for (const auto& e : b.plan.Entries) b.plan.TotalBytes += e.Bytes;
  return b.plan;
}

entryCheck validateEntry(const PlanEntry& e, const std::map<std::string, Location>& byID) {
  auto it = byID.find(e.LocationID);
  if (it == byID.end()) return {"unknown-location", "不属于任何已知位置"};
  if (e.Path.empty() || !HasPrefix(e.Path, "/") || CleanPath(e.Path) != e.Path) {
    return {"bad-path", "路径不是规范的绝对路径"};
  }
  for (const auto& part : Split(ReplaceAll(e.Path, "\\", "/"), "/")) {
    if (part == "..") return {"bad-path", "路径含有上级目录跳转"};
  }
  const Location& loc = it->second;
  const bool inside = !loc.Path.empty() && (within(loc.Path, e.Path) || (!e.IsDir && pathKey(loc.Path) == pathKey(e.Path)));
  if (!inside) return {"not-in-location", "路径不在「" + loc.Name + "」之下"};
  // Every folder between the location and the entry must still be a plain
  // folder: a parent swapped for a link would lead the move outside.
  const std::string linkText = "路径现在是链接或特殊文件,为安全跳过";
  if (pathKey(loc.Path) != pathKey(e.Path)) {
    std::string cur = loc.Path;
    const std::string rest = e.Path.substr(loc.Path.size() + (HasSuffix(loc.Path, "/") ? 0 : 1));
    auto parts = Split(rest, "/");
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
      cur = JoinPath(cur, parts[i]);
      auto st = Lstat(cur);
      if (!st) {
        if (Is(st.error(), ErrNotExist())) return {"", "", true};
        return {"stat", st.error().message()};
      }
      if (!st->IsDir()) return {"link", linkText};
    }
  }
  auto st = Lstat(e.Path);
  if (!st) {
    if (Is(st.error(), ErrNotExist())) return {"", "", true};
    return {"stat", st.error().message()};
  }
  if (!st->IsDir() && !st->IsRegular()) return {"link", linkText};
  if (st->IsDir() != e.IsDir) return {"type-changed", "路径类型和计划时不一致,为安全跳过"};
  return {};
}

std::vector<PlanEntry> dropCovered(const std::vector<PlanEntry>& entries) {
  std::vector<std::string> dirs;
  for (const auto& e : entries) {
    if (e.IsDir) dirs.push_back(e.Path);
  }
  if (dirs.empty()) return entries;
  std::vector<PlanEntry> out;
  for (const auto& e : entries) {
    if (std::any_of(dirs.begin(), dirs.end(), [&](const std::string& d) { return within(d, e.Path); })) continue;
    out.push_back(e);
  }
  return out;
}

std::function<std::string(const std::string&)>& volumeRootHook() {
  static std::function<std::string(const std::string&)> hook = [](const std::string& p) { return diskRootOf(p); };
  return hook;
}

std::string volumeRoots::of(const std::string& path) {
  const std::string folder = ParentDir(path);
  auto it = byFolder_.find(folder);
  if (it != byFolder_.end()) return it->second;
  std::string root = volumeRootHook()(path);
  byFolder_.emplace(folder, root);
  return root;
}

std::string& guardPlatform() {
  static std::string platform = "linux";
  return platform;
}

std::map<std::string, skipReason> guardDecide(const std::vector<PlanEntry>& entries,
                                              const std::map<std::string, volumeInfo>& volumes) {
  std::map<std::string, skipReason> out;
  const bool capRules = guardPlatform() != "linux";
  volumeRoots roots;
  for (const auto& e : entries) {
    auto it = volumes.find(ToUpperASCII(roots.of(e.Path)));
    if (it == volumes.end()) continue;
    const volumeInfo& v = it->second;
    std::string code;
    std::string text;
    if (v.Unknown) {
      code = "vol-unknown";
    } else if (v.Remote) {
      code = "remote";
    } else if (v.Removable) {
      code = "removable";
    } else if (v.Nuke) {
      code = "nuke";
    } else if (capRules && v.CapBytes <= 0) {
      if (e.IsDir || e.Bytes > kUncappedFileLimit) code = "cap-unknown";
    } else if (capRules && e.Bytes > v.CapBytes) {
      code = "too-large";
      text = Sprintf("这一项 %s 超过了回收站容量上限 %s,会被直接永久删除,已跳过;可以调大回收站容量或手动处理",
                     HumanBytes(e.Bytes), HumanBytes(v.CapBytes));
    }
    if (code.empty()) continue;
    out[pathKey(e.Path)] = {code, text.empty() ? skipText(code) : text};
  }
  return out;
}

GuardFunc& guardHook() {
  static GuardFunc hook = platformRecycleGuard;
  return hook;
}

void to_json(nlohmann::ordered_json& j, const PlanEntry& e) {
  j = {{"path", e.Path}, {"bytes", e.Bytes}, {"isDir", e.IsDir}, {"locationId", e.LocationID}};
}

void to_json(nlohmann::ordered_json& j, const PlanLocation& l) {
  j = {{"id", l.ID},       {"name", l.Name},       {"nameEn", l.NameEn},   {"count", l.Count},
       {"bytes", l.Bytes}, {"ageDays", l.AgeDays}, {"partial", l.Partial}};
}

void to_json(nlohmann::ordered_json& j, const SkippedEntry& s) {
  j = {{"path", s.Path}, {"locationId", s.LocationID}, {"code", s.Code}, {"reason", s.Reason}};
}

void to_json(nlohmann::ordered_json& j, const CleanPlan& p) {
  j = nlohmann::ordered_json::object();
  j["id"] = p.ID;
  j["createdAt"] = FormatRFC3339Nano(p.CreatedAt);
  j["transcriptDays"] = p.TranscriptDays;
  j["entries"] = p.Entries;
  j["count"] = p.Count;
  j["totalBytes"] = p.TotalBytes;
  j["locations"] = p.Locations;
  j["skipped"] = p.Skipped;
  j["truncated"] = p.Truncated;
  j["canApply"] = p.CanApply;
}

}  // namespace deck::diskkeeper
