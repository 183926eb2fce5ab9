// Carrying out a parked delivery plan as one journalled change (undone again
// when the ledger cannot be saved), the status of every delivered slot, and
// the check for newer packs.
#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "appfiles/appfiles.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "configapply/revert.h"
#include "teampack/deliver/manager.h"

namespace deck::teampack::deliver {

using OJ = nlohmann::ordered_json;

namespace {

std::string tr(std::string_view lang, std::string_view zh, std::string_view en) {
  return std::string(lang == "en" ? en : zh);
}

ApplyOutcome failOutcome(std::string_view lang, std::string_view zh, std::string_view en) {
  ApplyOutcome o;
  o.Title = tr(lang, zh, en);
  return o;
}

// The tools whose files the plan writes, each with its paths in first-seen order.
std::map<std::string, std::vector<std::string>> toolPaths(const pendingPlan& p) {
  std::set<std::string> changed;
  for (const auto& c : p.plan.Changes) changed.insert(slotKey(c.Path, ""));
  std::map<std::string, std::vector<std::string>> out;
  auto add = [&](const std::string& tool, const std::string& path) {
    if (tool.empty() || !changed.contains(slotKey(path, ""))) return;
    auto& list = out[tool];
    if (std::find(list.begin(), list.end(), path) == list.end()) list.push_back(path);
  };
  for (const auto& o : p.res.Outcomes) {
    if (o.Item && (o.Status == kStatusAdd || o.Status == kStatusUpdate)) add(o.Item->Tool, o.Item->Path);
    if (o.Entry && o.Status == kStatusRemove) add(o.Entry->Tool, o.Entry->Path);
  }
  return out;
}

// Whether the plan writes an agent settings file that other writers in this
// process guard with the settings lock (Claude Code's or Quarn's JSON files).
bool touchesAgentSettings(const pendingPlan& p) {
  std::set<std::string> changed;
  for (const auto& c : p.plan.Changes) changed.insert(slotKey(c.Path, ""));
  auto agent = [&](const std::string& tool, const std::string& mode, const std::string& path) {
    return (tool == "claude" || tool == "quarn") && mode == kModeJSONKey && changed.contains(slotKey(path, ""));
  };
  for (const auto& o : p.res.Outcomes) {
    if (o.Item && agent(o.Item->Tool, o.Item->Mode, o.Item->Path)) return true;
    if (o.Entry && agent(o.Entry->Tool, o.Entry->Mode, o.Entry->Path)) return true;
  }
  return false;
}

}  // namespace

void to_json(OJ& j, const ApplyOutcome& v) {
  j = OJ::object();
  j["success"] = v.Success;
  j["stale"] = v.Stale;
  j["noChange"] = v.NoChange;
  j["recordId"] = v.RecordID;
  j["title"] = v.Title;
  j["reason"] = v.Reason;
  j["nextSteps"] = v.NextSteps;  // [] when empty
  j["rawError"] = v.RawError;
  j["files"] = v.Files;
}

void to_json(OJ& j, const PackStatus& v) {
  j = OJ::object();
  j["sourceId"] = v.SourceID;
  j["packName"] = v.PackName;
  j["version"] = v.Version;
  j["rev"] = v.Rev;
  j["appliedAt"] = v.AppliedAt;
  j["items"] = OJ::array();
  for (const auto& i : v.Items) j["items"].push_back(i);
}

void to_json(OJ& j, const StatusView& v) {
  j = OJ::object();
  j["packs"] = OJ::array();
  for (const auto& p : v.Packs) j["packs"].push_back(p);
}

void to_json(OJ& j, const UpdateHint& v) {
  j = OJ{{"sourceId", v.SourceID},
         {"label", v.Label},
         {"currentRev", v.CurrentRev},
         {"newRev", v.NewRev},
         {"message", v.Message}};
}

std::vector<std::string> missingAncestors(std::string_view path) {
  std::vector<std::string> out;
  std::string dir = ParentDir(CleanPath(path));
  for (;;) {
    if (Lstat(dir)) break;
    out.push_back(dir);
    const std::string up = ParentDir(dir);
    if (up == dir) break;
    dir = up;
  }
  std::reverse(out.begin(), out.end());
  return out;
}

Result<void> Manager::recordLedger(const pendingPlan& p, const Time& at) {
  const LedgerOps ops = ledgerOps(p.res, p.src.ID, p.packName, p.packVersion, p.rev, at);
  for (const auto& e : ops.record) cfg_.Ledger->Put(e);
  for (const auto& e : ops.forget) cfg_.Ledger->Remove(e.Path, e.Locator);
  if (p.remove) {
    // After a removal the source's edited slots are no longer tracked (their
    // files stay); a slot whose file could not be read or parsed stays
    // tracked, since what it holds is unknown.
    std::set<std::string> unverified;
    for (const auto& o : p.res.Outcomes) {
      if (o.Entry && o.Unverified) unverified.insert(slotKey(o.Entry->Path, o.Entry->Locator));
    }
    for (const auto& e : cfg_.Ledger->ByPack(p.src.ID)) {
      if (!unverified.contains(slotKey(e.Path, e.Locator))) cfg_.Ledger->Remove(e.Path, e.Locator);
    }
  }
  return cfg_.Ledger->Save();
}

void Manager::cleanupDirs(const pendingPlan& p) const {
  for (const auto& o : p.res.Outcomes) {
    if (!o.Entry || o.Status != kStatusRemove || o.Entry->Mode != kModeFile || o.Entry->Root.empty()) continue;
    const std::string root = CleanPath(o.Entry->Root);
    std::string dir = ParentDir(CleanPath(o.Entry->Path));
    while (dir != root && within(root, dir)) {
      if (::rmdir(dir.c_str()) != 0) break;
      dir = ParentDir(dir);
    }
  }
}

ApplyOutcome Manager::Apply(const std::string& token, std::string_view lang_arg) {
  std::lock_guard lock(mu_);
  std::optional<pendingPlan> p;
  if (auto it = pending_.find(token); it != pending_.end()) {
    p = std::move(it->second);
    pending_.erase(it);
  }
  if (!p || cfg_.Now().Sub(p->created) > kPreviewTTL) {
    ApplyOutcome o = failOutcome(lang_arg, "预览已过期,请重新预览", "Preview expired, please preview again");
    o.Stale = true;
    o.Reason = tr(lang_arg, "为了安全,预览只保留 15 分钟。", "For safety, a preview is kept for 15 minutes.");
    return o;
  }
  const std::string lang = lang_arg.empty() ? p->lang : std::string(lang_arg);

  // Other writers of the agents' settings files take this lock around their
  // read and write; none may land between the freshness test and the write.
  std::unique_lock<std::mutex> settings;
  if (touchesAgentSettings(*p)) settings = std::unique_lock(appfiles::ClaudeSettingsMu());

  for (const auto& c : p->plan.Changes) {
    auto cur = configapply::ReadFileOrEmpty(c.Path);
    if (!cur) {
      ApplyOutcome o = failOutcome(lang, "读不了要修改的文件", "Cannot read a file to be changed");
      o.RawError = cur.error().message();
      return o;
    }
    const bool exists = Lstat(c.Path).has_value();
    const bool stale = c.Kind == configapply::kKindCreate ? exists : (!exists || *cur != c.Before);
    if (stale) {
      ApplyOutcome o = failOutcome(lang, "预览之后文件被改动了,请重新预览",
                                   "A file changed after the preview; please preview again");
      o.Stale = true;
      o.Reason = lang == "en" ? "Nothing was written. " + c.Path + " changed after the preview (the tool may be running)."
                              : "没有写入任何内容。" + c.Path + " 在预览之后发生了变化(可能是工具正在运行)。";
      return o;
    }
  }
  const Time now = cfg_.Now();

  if (BeforeApply) {
    for (const auto& [tool, paths] : toolPaths(*p)) {
      if (auto err = BeforeApply(tool, paths)) {
        ApplyOutcome o = failOutcome(lang, "无法先备份你现在的设置,已取消,没有改动任何文件",
                                     "Could not back up your current settings first; cancelled, nothing was changed");
        o.RawError = err->message();
        return o;
      }
    }
  }
  std::vector<std::string> created;
  for (const auto& c : p->plan.Changes) {
    if (c.Kind != configapply::kKindCreate) continue;
    for (auto& d : missingAncestors(c.Path)) {
      if (std::find(created.begin(), created.end(), d) == created.end()) created.push_back(std::move(d));
    }
  }

  const configapply::ChangePlan plan = p->plan;
  const configapply::ApplyResult r = cfg_.Applier->Apply(plan);
  if (!r.Success) {
    ApplyOutcome o = failOutcome(lang, "应用失败,已自动恢复,你的文件没有变化",
                                 "Apply failed and was rolled back; your files are unchanged");
    o.Reason = r.WhatHappened;
    o.RawError = r.RawError;
    for (const auto& s : r.NextSteps) o.NextSteps.push_back(s.Label);
    return o;
  }

  if (auto saved = recordLedger(*p, now); !saved) {
    const std::string ledger_err = saved.error().message();
    std::optional<std::string> undo_err;
    auto tx = cfg_.Applier->GetTransaction(r.TxID);
    if (!tx) {
      undo_err = tx.error().message();
    } else if (auto spec = configapply::SpecFromTransaction(&*tx, created, nullptr); !spec) {
      undo_err = spec.error().message();
    } else if (auto rr = cfg_.Applier->Revert(*spec, true); !rr.Success) {
      undo_err = rr.RawError.empty() ? std::string("revert did not complete") : rr.RawError;
    }
    ApplyOutcome o;
    if (!undo_err) {
      o = failOutcome(lang, "无法保存交付账本,已撤回这次改动", "Could not save the delivery ledger; the change was undone");
      o.RawError = ledger_err;
    } else {
      // The tool files hold the new content while the ledger does not know
      // it: never report that as undone.
      o = failOutcome(lang, "无法保存交付账本,撤回也没有完成,这些文件已被改动",
                      "Could not save the delivery ledger and the change could not be undone; these files were "
                      "changed");
      o.Reason = tr(lang, "撤回时也遇到问题:", "Undoing also hit a problem: ") + *undo_err;
      o.RawError = ledger_err + "; " + *undo_err;
      o.Files = r.FilesWritten;
    }
    (void)cfg_.Ledger->Load();
    return o;
  }
  cleanupDirs(*p);
  if (!p->remove) touchSource(p->src.ID, p->rev, p->packName, p->packVersion);

  ApplyOutcome o;
  o.Success = true;
  o.RecordID = r.TxID;
  o.Title = p->remove ? tr(lang, "已撤掉资料包写入的内容", "The pack's contents were removed")
                      : tr(lang, "资料包已应用,随时可以撤掉自己写的部分",
                           "Pack applied; you can remove what it wrote at any time");
  o.Files = r.FilesWritten;
  return o;
}

std::string Manager::entryState(const Entry& e) const {
  auto file = DefaultReader(e.Path);
  if (!file) return "modified";
  fileState fs;
  fs.path = e.Path;
  fs.before = fs.cur = file->text;
  fs.exists = file->exists;
  const slot s = makeSlot(e.Kind, e.Locator, e.Mode, e.Event, e.Matcher, e.Command, e.Args);
  auto found = probe(fs, s);
  if (!found) return "modified";
  if (!found->found) return "missing";
  const bool known = found->hash == e.Hash || std::find(e.Seen.begin(), e.Seen.end(), found->hash) != e.Seen.end();
  return !found->hash.empty() && known ? "delivered" : "modified";
}

Result<StatusView> Manager::Status(std::string_view) {
  if (auto r = loadLedger(); !r) return Fail(r.error());
  StatusView view;
  std::map<std::string, size_t> index;
  for (const auto& e : cfg_.Ledger->All()) {
    auto [it, fresh] = index.emplace(e.SourceID, view.Packs.size());
    if (fresh) view.Packs.push_back(PackStatus{e.SourceID, "", "", "", "", {}});
    PackStatus& ps = view.Packs[it->second];
    if (!e.PackName.empty()) {
      ps.PackName = e.PackName;
      ps.Version = e.PackVersion;
      ps.Rev = e.PackRev;
    }
    if (e.DeliveredAt > ps.AppliedAt) ps.AppliedAt = e.DeliveredAt;
    ps.Items.push_back(ItemStatus{e.Kind, e.Name, e.Tool, e.Path, e.Locator, entryState(e)});
  }
  for (auto& ps : view.Packs) {
    auto pc = readPreviewCache(ps.SourceID);
    if (!pc) continue;
    ps.Items.insert(ps.Items.end(), pc->Skipped.begin(), pc->Skipped.end());
    for (const auto& [key, ns] : pc->Replaced) {
      const size_t slash = key.find('/');
      ItemStatus row;
      row.Kind = key.substr(0, slash);
      row.Name = slash == std::string::npos ? "" : key.substr(slash + 1);
      row.Locator = ns;
      row.State = "replaced";
      ps.Items.push_back(std::move(row));
    }
  }
  return view;
}

UpdateCheck Manager::CheckUpdates(const Context& ctx, std::string_view lang) {
  UpdateCheck out;
  auto sources = cfg_.Sources->List();
  if (!sources) {
    out.err = sources.error();
    return out;
  }
  for (const auto& s : *sources) {
    if (s.LastRev.empty()) continue;
    auto got = cfg_.Fetcher->Fetch(ctx.WithTimeout(std::chrono::seconds(10)), s);
    if (auto err = ctx.Err()) {
      out.err = *err;
      return out;
    }
    if (!got || got->Rev.empty() || got->Rev == s.LastRev) continue;
    const std::string label = s.Label.empty() ? s.ID : s.Label;
    out.hints.push_back(UpdateHint{s.ID, label, s.LastRev, got->Rev,
                                   lang == "en" ? "A new version of \"" + label + "\" is available; preview to update."
                                                : "「" + label + "」有新版本,预览后即可更新。"});
  }
  return out;
}

}  // namespace deck::teampack::deliver
