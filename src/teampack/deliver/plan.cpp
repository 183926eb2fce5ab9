#include "teampack/deliver/plan.h"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "configapply/diff.h"

namespace deck::teampack::deliver {
namespace {

using OJ = nlohmann::ordered_json;

// Above this many bytes of before and after together a change gets a byte
// count instead of a line diff.
constexpr size_t kMaxDiffBytes = 204800;

bool has(const std::vector<std::string>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// Permission bits of a file delivery creates when its item names none: the
// settings formats hold keys, so they are private.
uint32_t createMode(std::string_view path) {
  const size_t sep = path.find_last_of("/\\");
  const std::string_view base = sep == std::string_view::npos ? path : path.substr(sep + 1);
  const size_t dot = base.rfind('.');
  const std::string_view ext = dot == std::string_view::npos ? std::string_view() : base.substr(dot);
  return ext == ".json" || ext == ".toml" ? 0600 : 0644;
}

void describe(configapply::FileChange& c) {
  if (textual(c.Before) && textual(c.After) && c.Before.size() + c.After.size() <= kMaxDiffBytes) {
    c.DiffSummary = configapply::DiffSummary(c.Before, c.After);
    if (c.Kind != configapply::kKindDelete) c.UnifiedDiff = configapply::UnifiedDiff(c.Before, c.After, 3);
    return;
  }
  c.DiffSummary = Sprintf("%d → %d 字节", c.Before.size(), c.After.size());
}

}  // namespace

void to_json(OJ& j, const PlanItemView& v) {
  j = OJ::object();
  j["kind"] = v.Kind;
  j["name"] = v.Name;
  j["namespace"] = v.Namespace;
  j["tool"] = v.Tool;
  j["status"] = v.Status;
  j["reason"] = v.Reason;
  j["paths"] = v.Paths;
  if (!v.Replaces.empty()) j["replaces"] = v.Replaces;
}

void to_json(OJ& j, const PlanView& v) {
  j = OJ::object();
  j["token"] = v.Token;
  j["sourceId"] = v.SourceID;
  j["packName"] = v.PackName;
  j["packVersion"] = v.PackVersion;
  j["rev"] = v.Rev;
  j["items"] = OJ::array();
  for (const auto& i : v.Items) j["items"].push_back(i);
  j["plan"] = v.Plan;
  j["warnings"] = v.Warnings;
  j["missingSecrets"] = v.MissingSecrets;
  j["conflicts"] = v.Conflicts;
  j["canApply"] = v.CanApply;
}

int statusRank(std::string_view status) {
  static constexpr std::array<std::pair<std::string_view, int>, 7> kRanks{{
      {kStatusModified, 0},
      {kStatusConflict, 1},
      {kStatusSkip, 2},
      {kStatusUpdate, 3},
      {kStatusAdd, 4},
      {kStatusRemove, 5},
      {kStatusKeep, 6},
  }};
  for (const auto& [s, r] : kRanks) {
    if (s == status) return r;
  }
  return 0;
}

fileState& planner::state(const std::string& path) {
  const std::string key = slotKey(path, "");
  if (auto it = files_.find(key); it != files_.end()) return it->second;
  fileState fs;
  fs.path = path;
  if (auto r = read_(path)) {
    fs.before = fs.cur = std::move(r->text);
    fs.exists = r->exists;
  } else {
    fs.err = r.error();
  }
  order_.push_back(key);
  return files_.emplace(key, std::move(fs)).first->second;
}

void planner::itemOutcome(const Item& item, std::string_view status, std::string reason, bool had, bool same) {
  Outcome o;
  o.Item = item;
  o.Item->Status = std::string(status);
  o.Item->Reason = reason;
  o.Status = std::string(status);
  o.Reason = std::move(reason);
  o.HadEntry = had;
  o.SameSource = same;
  outcomes_.push_back(std::move(o));
}

void planner::entryOutcome(const Entry& entry, std::string_view status, std::string reason, bool unverified) {
  Outcome o;
  o.Entry = entry;
  o.Status = std::string(status);
  o.Reason = std::move(reason);
  o.HadEntry = o.SameSource = true;
  o.Unverified = unverified;
  outcomes_.push_back(std::move(o));
}

void planner::upsert(const Item& item) {
  if (item.Status == kStatusSkip) return itemOutcome(item, kStatusSkip, item.Reason, false, false);
  fileState& fs = state(item.Path);
  if (fs.err) {
    return itemOutcome(
        item, kStatusSkip,
        t("读不了现有文件,为避免弄坏已跳过:", "Could not read the existing file, so it was left alone: ") +
            fs.err->message(),
        false, false);
  }
  const slot s = makeSlot(item.Kind, item.Locator, item.Mode, item.Event, item.Matcher, item.Command, item.Args);
  auto probed = probe(fs, s);
  if (!probed) {
    return itemOutcome(
        item, kStatusSkip,
        t("现有文件无法解析,为避免弄坏已跳过:", "The existing file could not be parsed, so it was left alone: ") +
            probed.error().message(),
        false, false);
  }
  Probed found = *probed;
  const std::optional<Entry> entry = ledger_ ? ledger_->Get(item.Path, item.Locator) : std::nullopt;
  const bool had = entry.has_value();
  const bool same = had && entry->SourceID == item.SourceID;

  // A hook whose command line changed between two deliveries is found under
  // its old identity and replaced there.
  std::optional<slot> prev;
  if (s.hook && !found.found && same) {
    slot old =
        makeSlot(entry->Kind, entry->Locator, entry->Mode, entry->Event, entry->Matcher, entry->Command, entry->Args);
    if (old.hook &&
        (old.event != s.event || old.matcher != s.matcher || old.command != s.command || old.args != s.args)) {
      if (auto p = probe(fs, old); p && p->found) {
        found = *p;
        prev = std::move(old);
      }
    }
  }
  const bool owned = same && (found.hash == entry->Hash || has(entry->Seen, found.hash));

  Status status;
  std::string reason;
  if (found.found && found.hash == item.Hash && !prev) {
    status = kStatusKeep;
    reason = t("已经是最新,无需改动。", "Already up to date.");
  } else if (found.found && owned) {
    status = kStatusUpdate;
    reason = t("你没有改过,将更新为新版本。", "You haven't changed it; it will be updated to the new version.");
  } else if (found.found && same) {
    status = kStatusModified;
    reason = t("交付之后你改过它,保留你的版本。", "You changed it after delivery; your version is kept.");
  } else if (found.found && had) {
    status = kStatusConflict;
    reason = t("这一处已由另一个来源的资料包交付,保留不动。",
               "This spot was delivered by another source's pack; left alone.");
  } else if (found.found) {
    status = kStatusConflict;
    reason = t("这里已有同名内容,不是资料包写的,保留你的。",
               "Same-named content already exists here and was not written by a pack; yours is kept.");
  } else {
    status = kStatusAdd;
    if (same)
      reason = t("之前交付的内容已不在,将重新写入。", "The delivered content is gone; it will be written again.");
  }

  if (status == kStatusAdd || status == kStatusUpdate) {
    const fileState saved = fs;
    if (auto w = upsertInto(fs, item, prev ? &*prev : nullptr); !w) {
      return itemOutcome(item, kStatusSkip,
                         t("无法生成改动,已跳过:", "Could not build the change, skipped: ") + w.error().message(), had,
                         same);
    }
    if (item.Mode != kModeFile) {
      auto back = probe(fs, s);
      if (!back || !back->found || back->hash != item.Hash) {
        fs.cur = saved.cur;
        fs.deleted = saved.deleted;
        fs.touched = saved.touched;
        fs.perm = saved.perm;
        return itemOutcome(
            item, kStatusSkip,
            t("这一处无法按新内容写入,已跳过。", "This spot could not be written with the new content; skipped."), had,
            same);
      }
    }
  }
  itemOutcome(item, status, std::move(reason), had, same);
}

void planner::remove(const Entry& entry) {
  fileState& fs = state(entry.Path);
  if (fs.err) {
    return entryOutcome(entry, kStatusModified,
                        t("读不了现有文件,保留不动:", "Could not read the file; left alone: ") + fs.err->message(),
                        true);
  }
  const slot s = makeSlot(entry.Kind, entry.Locator, entry.Mode, entry.Event, entry.Matcher, entry.Command, entry.Args);
  auto probed = probe(fs, s);
  if (!probed) {
    return entryOutcome(
        entry, kStatusModified,
        t("现有文件无法解析,保留不动:", "The file could not be parsed; left alone: ") + probed.error().message(), true);
  }
  if (!probed->found) return entryOutcome(entry, kStatusRemove, t("已经不在了。", "Already gone."));
  if (probed->hash != entry.Hash && !has(entry.Seen, probed->hash)) {
    return entryOutcome(entry, kStatusModified, t("交付之后你改过它,保留。", "You changed it after delivery; kept."));
  }
  if (auto r = removeFrom(fs, s); !r) {
    return entryOutcome(
        entry, kStatusModified,
        t("无法生成撤除改动,保留不动:", "Could not build the removal; left alone: ") + r.error().message());
  }
  entryOutcome(entry, kStatusRemove,
               t("是资料包写的原样,将撤掉。", "Exactly as the pack wrote it; it will be removed."));
}

planResult buildPlan(const std::vector<Item>& items, const std::vector<Entry>& removals, Ledger* ledger,
                     const Reader& reader, std::string_view lang, std::string_view intent,
                     const std::function<Time()>& now) {
  planner p(ledger, reader ? reader : Reader(DefaultReader), std::string(lang));
  for (const auto& e : removals) p.remove(e);
  for (const auto& it : items) p.upsert(it);

  auto plan = std::make_shared<configapply::ChangePlan>();
  plan->ID = NewUUIDv4();
  plan->Intent = intent.empty() ? "team-pack" : std::string(intent);
  plan->CreatedAt = FormatRFC3339(now ? now() : Now());
  for (const auto& key : p.order()) {
    const fileState& fs = p.files().at(key);
    if (fs.err) continue;
    configapply::FileChange c;
    c.Path = fs.path;
    if (fs.deleted) {
      if (!fs.exists) continue;
      c.Kind = configapply::kKindDelete;
      c.Before = fs.before;
      c.Mode = 0644;
    } else if (fs.exists) {
      if (fs.cur == fs.before) continue;
      c.Kind = configapply::kKindUpdate;
      c.Before = fs.before;
      c.After = fs.cur;
      c.Mode = 0644;
    } else {
      if (!fs.touched) continue;
      c.Kind = configapply::kKindCreate;
      c.After = fs.cur;
      c.Mode = fs.perm != 0 ? fs.perm : createMode(fs.path);
    }
    describe(c);
    plan->Changes.push_back(std::move(c));
  }
  std::stable_sort(plan->Changes.begin(), plan->Changes.end(),
                   [](const configapply::FileChange& a, const configapply::FileChange& b) { return a.Path < b.Path; });
  planResult res;
  res.Plan = std::move(plan);
  res.Outcomes = std::move(p.outcomes());
  res.Views = viewsOf(res.Outcomes);
  return res;
}

bool textual(std::string_view text) { return ValidUTF8(text) && text.find('\0') == std::string_view::npos; }

std::vector<PlanItemView> viewsOf(const std::vector<Outcome>& outcomes) {
  struct agg {
    PlanItemView view;
    int rank = 99;
  };
  std::vector<agg> rows;
  std::map<std::string, size_t> index;
  for (const auto& o : outcomes) {
    PlanItemView id;
    std::string path;
    if (o.Item) {
      id = {o.Item->Kind, o.Item->Name, o.Item->Namespace, o.Item->Tool, "", "", {}, ""};
      path = o.Item->Path;
    } else if (o.Entry) {
      id = {o.Entry->Kind, o.Entry->Name, o.Entry->Namespace, o.Entry->Tool, "", "", {}, ""};
      path = o.Entry->Path;
    }
    const std::string key = id.Kind + '\0' + id.Name + '\0' + id.Namespace + '\0' + id.Tool;
    auto [it, fresh] = index.emplace(key, rows.size());
    if (fresh) rows.push_back(agg{std::move(id), 99});
    agg& row = rows[it->second];
    if (!path.empty() && !has(row.view.Paths, path)) row.view.Paths.push_back(path);
    if (const int rank = statusRank(o.Status); rank < row.rank) {
      row.rank = rank;
      row.view.Status = o.Status;
      row.view.Reason = o.Reason;
    }
  }
  std::vector<PlanItemView> out;
  for (auto& r : rows) out.push_back(std::move(r.view));
  return out;
}

}  // namespace deck::teampack::deliver
