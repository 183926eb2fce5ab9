#include "hookstudio/apply.h"

#include "base/files.h"
#include "hookstudio/load.h"

namespace deck::hookstudio {

Json ToJson(const ApplyResult& r) {
  Json j = codedJson(r);
  if (!r.BackupID.empty()) j["backupId"] = r.BackupID;
  if (!r.File.empty()) j["file"] = r.File;
  if (!r.Summary.empty()) j["summary"] = r.Summary;
  if (!r.SummaryEn.empty()) j["summaryEn"] = r.SummaryEn;
  return j;
}

namespace {

ApplyResult failed(std::string code, std::string message, std::string fix,
                   std::map<std::string, std::string> params = {}) {
  ApplyResult r;
  r.setError(studioErr(std::move(code), std::move(message), std::move(fix), std::move(params)));
  return r;
}

ApplyResult failedWith(std::string code, const std::string& prefix, std::string fix, const std::string& error) {
  return failed(std::move(code), prefix + error, std::move(fix), {{"error", error}});
}

}  // namespace

ApplyResult Studio::Apply(std::string_view planID) {
  std::lock_guard lock(mu);
  auto it = plans.find(std::string(planID));
  if (it == plans.end()) return failed("plan-missing", "预览已失效(可能已经应用过或程序重启过)", "重新预览一次");
  const std::shared_ptr<const hookstudio::Plan> p = it->second;
  if (now() - p->CreatedAt > kPlanLifetime) {
    dropPlan(*this, p->ID);
    return failed("plan-expired", "预览已超过 30 分钟,内容可能过时", "重新预览一次");
  }
  auto data = ReadFile(p->File);
  if (!data && !Is(data.error(), ErrNotExist())) {
    return failedWith("read-failed", "读取失败:", "检查文件权限后重试", data.error().message());
  }
  const std::string hash = data ? hashBytes(*data) : std::string();
  if (hash != p->BeforeHash) {
    dropPlan(*this, p->ID);
    return failed("stale", "预览之后文件又被改过了,为避免覆盖别人的改动已取消", "刷新后重新预览");
  }
  auto backup = writeBackup(*this, {.Scope = p->Scope, .ProjectDir = p->ProjectDir, .Target = p->File,
                                    .Exists = p->FileExists, .Bytes = p->before, .Kind = p->Kind,
                                    .Summary = p->Summary, .SummaryEn = p->SummaryEn, .RecipeID = p->RecipeID});
  if (!backup) {
    return failedWith("backup-failed", "备份原文件失败,未做任何修改:", "检查磁盘空间与权限后重试",
                      backup.error().message());
  }
  auto info = Stat(p->File);
  const uint32_t perm = info ? (info->mode & 0777) : 0644;
  if (auto w = writeSettings(p->File, p->after, perm); !w) {
    ApplyResult r = failedWith("write-failed", "写入失败,原文件未被改动:", "确认文件没有被其它程序占用后重试",
                               w.error().message());
    return r;
  }
  auto back = ReadFile(p->File);
  if (!back || hashBytes(*back) != p->AfterHash) {
    ApplyResult r = failed("verify-failed", "写入后回读校验不一致", "在备份列表里还原这次修改");
    r.BackupID = backup->ID;
    return r;
  }
  backup->AppliedHash = p->AfterHash;
  auto saved = saveManifest(*this, *backup);
  dropPlan(*this, p->ID);
  prune(*this);
  ApplyResult r;
  r.Success = true;
  r.BackupID = backup->ID;
  r.File = p->File;
  r.Summary = p->Summary;
  r.SummaryEn = p->SummaryEn;
  if (!saved) {
    const std::string e = saved.error().message();
    r.Code = "manifest-failed";
    r.Message = "已写入,但备份记录没保存成功:" + e;
    r.Fix = "原文件仍保存在备份 " + backup->ID + " 里;需要撤销时在「备份与还原」里选「仍然还原」";
    r.Params = {{"error", e}, {"backupId", backup->ID}};
  }
  return r;
}

}  // namespace deck::hookstudio
