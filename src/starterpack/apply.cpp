// Applying a parked preview as one journalled change with a restore record,
// and restoring it without losing what the user edited since.
#include <algorithm>
#include <filesystem>
#include <set>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "starterpack/manager.h"

namespace deck::starterpack {

namespace {

using OJ = nlohmann::ordered_json;
namespace cfa = configapply;

std::string joinTitles(const std::vector<std::string>& titles, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < titles.size(); ++i) {
    if (i > 0) out += sep;
    out += titles[i];
  }
  return out;
}

std::string baseName(const std::string& path) { return std::filesystem::path(path).filename().string(); }

}  // namespace

void to_json(OJ& j, const ApplyOutcome& v) {
  j = OJ{{"success", v.Success}};
  if (!v.RecordID.empty()) j["recordId"] = v.RecordID;
  j["packId"] = v.PackID;
  if (v.Stale) j["stale"] = true;
  if (!v.Files.empty()) j["files"] = v.Files;
  j["title"] = v.Title;
  if (!v.Reason.empty()) j["reason"] = v.Reason;
  if (!v.NextSteps.empty()) j["nextSteps"] = v.NextSteps;
  if (!v.RawError.empty()) j["rawError"] = v.RawError;
}

void to_json(OJ& j, const RecordView& v) {
  j = OJ{{"id", v.ID},         {"packId", v.PackID}, {"packTitle", v.PackTitle},
         {"tool", v.Tool},     {"appliedAt", v.AppliedAt}, {"status", v.Status}};
  if (!v.RestoredAt.empty()) j["restoredAt"] = v.RestoredAt;
  j["fileCount"] = v.FileCount;
  j["restorable"] = v.Restorable;
}

void to_json(OJ& j, const RestoreOutcome& v) {
  j = OJ{{"success", v.Success}};
  if (v.NeedsForce) j["needsForce"] = true;
  if (!v.Conflicts.empty()) j["conflicts"] = v.Conflicts;
  if (!v.NewerPacks.empty()) j["newerPacks"] = v.NewerPacks;
  j["restored"] = v.Restored;
  j["removed"] = v.Removed;
  if (v.KeptCopy) j["keptCopy"] = true;
  if (!v.KeptPath.empty()) j["keptPath"] = v.KeptPath;
  j["title"] = v.Title;
  if (!v.Reason.empty()) j["reason"] = v.Reason;
  if (!v.RawError.empty()) j["rawError"] = v.RawError;
}

Result<cfa::RevertSpec> Manager::specFor(const pendingPlan& p, const std::string& tx_id) const {
  auto tx = applier_->GetTransaction(tx_id);
  if (!tx) return Fail(tx.error());
  return cfa::SpecFromTransaction(&*tx, p.b.plan.CreatedDirs, &p.b.Patches);
}

Result<Record> Manager::makeRecord(const pendingPlan& p, const std::string& tx_id) const {
  auto spec = specFor(p, tx_id);
  if (!spec) return Fail(spec.error());
  Record r;
  const Time t = clock();
  r.ID = newRecordID(t);
  r.PackID = p.b.plan.PackID;
  if (const StarterPack* pack = PackByID(p.b.plan.PackID)) {
    r.PackID = pack->ID;
    r.PackTitle = pack->Title;
  }
  r.Tool = p.b.plan.Tool;
  r.Status = std::string(kStatusApplied);
  r.AppliedAt = recordTime(t);
  r.Spec = std::move(*spec);
  for (const auto& item : p.b.plan.Items) {
    if (item.Status == kStatusSkip && item.Retry && item.Kind != kKindTool) r.Skipped.push_back(item.Title);
  }
  return r;
}

Result<void> Manager::saveRecord(const Record& rec) const {
  const std::string path = JoinPath(dir_, rec.ID + ".json");
  const std::string text = EncodeRecord(rec);
  if (writeRecord) return writeRecord(path, text, 0600);
  return cfa::WriteAtomic(path, text, 0600);
}

ApplyOutcome Manager::Apply(const std::string& token) {
  std::lock_guard lock(mu_);
  // One attempt per token, whatever the outcome.
  std::optional<pendingPlan> taken;
  if (auto it = pending_.find(token); it != pending_.end()) {
    taken = std::move(it->second);
    pending_.erase(it);
  }
  if (!taken || clock().Sub(taken->created) > kParkFor) {
    ApplyOutcome o;
    o.PackID = taken ? taken->b.plan.PackID : "";
    o.Stale = true;
    o.Title = "预览已过期，请重新预览 / Preview expired, please preview again";
    o.Reason = "为了安全，预览只保留 15 分钟。";
    return o;
  }
  const pendingPlan& p = *taken;
  const std::string& lang = p.lang;
  const Plan& plan = p.b.plan;
  auto fail = [&](std::string_view en, std::string_view zh) {
    ApplyOutcome o;
    o.PackID = plan.PackID;
    o.Title = T(lang, zh, en);
    return o;
  };

  // Every file is checked before anything is written.
  for (const auto& c : plan.Change.Changes) {
    auto now_text = cfa::ReadFileOrEmpty(c.Path);
    if (!now_text) {
      ApplyOutcome o = fail("Cannot read a file to be changed", "读不了要修改的文件");
      o.RawError = now_text.error().message();
      return o;
    }
    const bool exists = Exists(c.Path);
    const bool changed = c.Kind == cfa::kKindCreate ? exists : (!exists || *now_text != c.Before);
    if (changed) {
      ApplyOutcome o = fail("A file changed after the preview; please preview again", "预览之后文件被改动了，请重新预览");
      o.Stale = true;
      o.Reason = IsChinese(lang) ? "没有写入任何内容。" + c.Path + " 在预览之后发生了变化（可能是助手正在运行）。"
                                 : "Nothing was written. " + c.Path +
                                       " changed after the preview (the assistant may be running).";
      return o;
    }
  }

  if (BeforeApply) {
    std::vector<std::string> paths;
    for (const auto& c : plan.Change.Changes) paths.push_back(c.Path);
    if (auto err = BeforeApply(plan.Tool, paths)) {
      ApplyOutcome o = fail("Could not back up your current settings first; cancelled, nothing was changed",
                            "无法先备份你现在的设置，已取消，没有改动任何文件");
      o.RawError = err->message();
      return o;
    }
  }

  const cfa::ChangePlan change = plan.Change;
  cfa::ApplyResult res = applier_->Apply(change);
  if (!res.Success) {
    ApplyOutcome o = fail("Apply failed and was rolled back; your files are unchanged", "应用失败，已自动恢复，你的文件没有变化");
    o.Reason = res.WhatHappened;
    o.NextSteps = res.NextSteps;
    o.RawError = res.RawError;
    return o;
  }

  auto rec = makeRecord(p, res.TxID);
  std::optional<Error> rec_err;
  if (!rec) {
    rec_err = rec.error();
  } else if (auto saved = saveRecord(*rec); !saved) {
    rec_err = saved.error();
  }
  if (rec_err) {
    // An application is either recorded or undone.
    auto spec = specFor(p, res.TxID);
    if (!spec) {
      ApplyOutcome o = fail("Applied, but the restore point could not be saved", "应用成功，但没能保存还原点");
      o.RawError = rec_err->message();
      return o;
    }
    ApplyOutcome o = fail("Could not save a restore point; the change was undone", "无法保存还原点，已撤回这次改动");
    o.RawError = rec_err->message();
    cfa::RevertResult undo = applier_->Revert(*spec, true);
    if (!undo.Success) {
      o.Reason = T(lang, "撤回时也遇到问题，请到「还原」里手动处理：",
                   "Undoing also hit a problem; handle it from Restore: ") +
                 undo.RawError;
    }
    return o;
  }

  ApplyOutcome o;
  o.Success = true;
  o.RecordID = rec->ID;
  o.PackID = plan.PackID;
  o.Files = res.FilesWritten;
  o.Title = T(lang, "场景包已应用，随时可以一键还原", "Pack applied; you can restore it any time");
  return o;
}

Result<Record> Manager::loadRecord(const std::string& id) const {
  if (!validRecordID(id)) return Fail(Error("invalid record id"));
  auto text = ReadFile(JoinPath(dir_, id + ".json"));
  if (!text) return Fail(text.error());
  auto rec = DecodeRecord(*text);
  if (!rec) return Fail(rec.error());
  rec->ID = id;
  return rec;
}

std::vector<RecordView> Manager::Records(const std::string& lang) const {
  std::vector<RecordView> out;
  for (const auto& r : loadRecords(dir_)) {
    out.push_back(RecordView{r.ID, r.PackID, r.PackTitle.Pick(lang), r.Tool, r.AppliedAt, r.Status, r.RestoredAt,
                             static_cast<int>(r.Spec.Files.size()), r.Status == kStatusApplied});
  }
  return out;
}

std::vector<std::string> Manager::newerOverlapping(const Record& rec, const std::string& lang) const {
  std::set<std::string> paths;
  for (const auto& f : rec.Spec.Files) paths.insert(f.Path);
  std::vector<std::string> out;
  for (const auto& other : loadRecords(dir_)) {
    if (other.ID == rec.ID || other.Status != kStatusApplied || other.AppliedAt < rec.AppliedAt) continue;
    const bool shares = std::any_of(other.Spec.Files.begin(), other.Spec.Files.end(),
                                    [&](const cfa::RevertFile& f) { return paths.count(f.Path) > 0; });
    if (shares) out.push_back(other.PackTitle.Pick(lang));
  }
  return out;
}

Result<std::string> Manager::keepEdits(const Record& rec, const std::vector<cfa::RevertConflict>& conflicts) const {
  const std::string folder = JoinPath(JoinPath(dir_, "kept"), rec.ID + "-" + stampUTC(clock()));
  if (auto r = MkdirAll(folder, 0700); !r) return Fail(r.error());
  std::set<std::string> seen;
  std::string readme;
  int n = 0;
  for (const auto& c : conflicts) {
    if (!seen.insert(c.Path).second) continue;
    auto text = ReadFile(c.Path);
    if (!text) {
      if (Is(text.error(), ErrNotExist())) continue;
      return Fail(text.error());
    }
    const std::string name = Sprintf("%d-%s.bak", ++n, baseName(c.Path));
    if (auto w = cfa::WriteAtomic(JoinPath(folder, name), *text, 0600); !w) return Fail(w.error());
    readme += name + "  <-  " + c.Path + "\n";
  }
  if (n == 0) {
    std::error_code ec;
    std::filesystem::remove(folder, ec);
    return std::string();
  }
  if (auto w = cfa::WriteAtomic(JoinPath(folder, "README.txt"), readme, 0600); !w) return Fail(w.error());
  return folder;
}

RestoreOutcome Manager::Restore(const std::string& id, const std::string& lang, bool force) {
  std::lock_guard lock(mu_);
  RestoreOutcome o;
  auto rec = loadRecord(id);
  if (!rec) {
    o.Title = T(lang, "找不到这个还原点", "Restore point not found");
    o.RawError = rec.error().message();
    return o;
  }
  if (rec->Status != kStatusApplied) {
    o.Success = true;
    o.Title = T(lang, "这个场景包已经还原过了", "This pack was already restored");
    return o;
  }
  cfa::RevertResult r = applier_->Revert(rec->Spec, false);
  if (!r.Success && !r.Conflicts.empty() && r.RawError.empty()) {
    if (!force) {
      o.NeedsForce = true;
      o.Conflicts = r.Conflicts;
      o.NewerPacks = newerOverlapping(*rec, lang);
      o.Title = T(lang, "有文件在应用之后被改过，还原会覆盖这些改动",
                  "Some files were edited after the pack was applied; restoring would overwrite those edits");
      if (!o.NewerPacks.empty()) {
        o.Reason = IsChinese(lang) ? "之后又应用了：" + joinTitles(o.NewerPacks, "、") + "。先还原它们通常就能解决。"
                                   : "Applied later: " + joinTitles(o.NewerPacks, ", ") +
                                         ". Restoring those first usually resolves this.";
      }
      return o;
    }
    auto kept = keepEdits(*rec, r.Conflicts);
    if (!kept) {
      o.Conflicts = r.Conflicts;
      o.Title = T(lang, "没能先保存你改过的内容，已取消还原，没有改动任何文件",
                  "Could not save a copy of your edits first; cancelled, nothing was changed");
      o.Reason = T(lang, "为了不丢你的改动，保存副本失败时不会继续还原。",
                   "To avoid losing your edits, the restore does not go on when the copy cannot be saved.");
      o.RawError = kept.error().message();
      return o;
    }
    o.KeptPath = *kept;
    o.KeptCopy = !kept->empty();
    r = applier_->Revert(rec->Spec, true);
  }
  if (!r.Success) {
    o.Conflicts = r.Conflicts;
    o.RawError = r.RawError;
    o.Title = T(lang, "还原失败，已自动撤销，文件保持原样", "Restore failed and was undone; files are as they were");
    o.Reason = r.RawError;
    if (o.KeptCopy) {
      o.Reason += IsChinese(lang) ? "（你改过的内容的副本在：" + o.KeptPath + "）"
                                  : " (a copy of your edits is in: " + o.KeptPath + ")";
    }
    return o;
  }
  rec->Status = std::string(kStatusRestored);
  rec->RestoredAt = recordTime(clock());
  rec->KeptPath = o.KeptPath;
  o.Success = true;
  o.Restored = static_cast<int>(r.Restored.size());
  o.Removed = static_cast<int>(r.Removed.size());
  o.Title = T(lang, "已还原到应用之前的样子", "Restored to how it was before");
  if (auto saved = saveRecord(*rec); !saved) {
    o.Reason = T(lang, "文件已还原，但没能更新记录：", "Files restored, but the record could not be updated: ") +
               saved.error().message();
  }
  return o;
}

}  // namespace deck::starterpack
