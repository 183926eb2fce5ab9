#include <algorithm>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/configs/app_configapply.h"
#include "app/projectmemory/register.h"
#include "app/sysprofile/register.h"
#include "app/workstation/register.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "configapply/applier.h"

namespace deck::app {

namespace cfa = configapply;
using OJ = nlohmann::ordered_json;

namespace {

constexpr std::string_view kTargets[] = {"quarn", "claude", "codex", "gemini"};

// Paths compare exactly once cleaned: on Linux two spellings are two files.
bool samePath(std::string_view a, std::string_view b) { return CleanPath(a) == CleanPath(b); }

std::string joinedSorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return Join(v, ",");
}

OJ timelineJSON(const std::vector<workstation::Snapshot>& list) {
  OJ out = OJ::array();
  for (const auto& s : list) out.push_back(workstation::SnapshotToJSON(s));
  return out;
}

}  // namespace

std::function<std::shared_ptr<const sysprofile::Profile>()> workstationProfile = [] {
  return sysProfile().get(ActiveAppContext(), false);
};

std::map<std::string, std::string> snapshotVersions(const sysprofile::Profile& p) {
  std::map<std::string, std::string> out;
  for (const auto& t : p.DevEnv.Tools) {
    if (t.Installed) out[t.ID] = t.Version.empty() ? "installed" : t.Version;
  }
  std::vector<std::string> pythons;
  for (const auto& i : p.DevEnv.Python.Installs) pythons.push_back(i.Version);
  if (!pythons.empty()) out["python-installs"] = joinedSorted(pythons);
  std::vector<std::string> distros;
  for (const auto& d : p.OS.WSL.Distros) distros.push_back(d.Name);
  if (!distros.empty()) out["wsl"] = joinedSorted(distros);
  if (!p.OS.BuildFull.empty()) out["os-build"] = p.OS.BuildFull;
  for (const auto& g : p.Hardware.GPUs) {
    if (g.Discrete && !g.Virtual) {
      out["gpu"] = g.Name;
      break;
    }
  }
  if (p.Hardware.NvidiaSMI && !p.Hardware.NvidiaSMI->DriverVersion.empty()) {
    out["nvidia-driver"] = p.Hardware.NvidiaSMI->DriverVersion;
  }
  return out;
}

Result<std::string> instructionTargetPath(const std::string& target) {
  auto home = HomeDir();
  if (!home) return Fail(Errorf("resolve home directory: %w", home.error()));
  return workstation::TargetPath(target, *home, Getenv);
}

std::vector<workstation::TargetInfo> GetInstructionTargets() {
  const std::string home = HomeDir().value_or("");
  std::vector<workstation::TargetInfo> out;
  for (auto t : kTargets) out.push_back(workstation::DescribeTarget(t, home, Getenv));
  return out;
}

Result<cfa::ChangePlan> PlanInstructionBlock(const std::string& target, const std::string& id,
                                             const std::string& block) {
  auto path = instructionTargetPath(target);
  if (!path) return Fail(path.error());
  auto current = cfa::ReadFileOrEmpty(*path);
  if (!current) return Fail(Errorf("read %s: %w", *path, current.error()));
  const bool writing = !TrimSpace(block).empty();
  auto next = writing ? workstation::UpsertBlock(*current, id, block) : workstation::RemoveBlock(*current, id);
  if (!next) return Fail(next.error());
  // The last block removed leaves a one-line file, never no file.
  if (next->empty() && !current->empty()) *next = "\n";
  auto plan = planSaveFile(*path, *next);
  if (!plan) return Fail(plan.error());
  plan->Intent = "instruction-block";
  plan->Description = writing ? Sprintf("在 %s 写入 Deck 管理的「%s」区块（区块外内容不变）", *path, id)
                              : Sprintf("从 %s 移除 Deck 管理的「%s」区块", *path, id);
  plan->SideEffects = {"写入前自动备份原文件，可在「我的工作站 → 预设」一键还原"};
  return plan;
}

Result<cfa::ChangePlan> PlanInstructionRestore(const std::string& target, const std::string& backup_id) {
  auto path = instructionTargetPath(target);
  if (!path) return Fail(path.error());
  auto backup = workstationStore().GetBackup(target, backup_id);
  if (!backup) return Fail(backup.error());
  const auto& [content, meta] = *backup;
  if (!samePath(meta.Path, *path)) {
    return Fail(Errorf("backup belongs to %s, current target is %s", meta.Path, *path));
  }
  auto plan = planSaveFile(*path, meta.Existed ? content : std::string());
  if (!plan) return Fail(plan.error());
  plan->Intent = "instruction-restore";
  plan->Description = Sprintf("把 %s 还原到 %s 的备份", *path, meta.TakenAt);
  plan->SideEffects = {"还原前同样会备份当前内容，可再次撤销"};
  return plan;
}

cfa::ApplyResult ApplyInstructionBlock(const std::string& target, const cfa::ChangePlan& plan) {
  auto path = instructionTargetPath(target);
  if (!path) return instructionRefusal("无法解析指令文件路径。", path.error().message());
  static const InstructionApplyTexts texts{
      .malformed = "变更计划格式不对：应只包含一个文件。",
      .elsewhere = "变更计划指向的不是该工具的指令文件，已拒绝。",
      .stale = "文件在预览之后被修改过，请重新预览后再应用。",
      .current = "内容已是最新，无需写入。",
      .backupFailed = "写入前备份失败，为安全起见未写入。",
  };
  return applyInstructionPlan(target, *path, plan, texts);
}

Result<std::vector<workstation::BackupMeta>> ListInstructionBackups(const std::string& target) {
  return workstationStore().ListBackups(target);
}

Result<std::vector<workstation::Snapshot>> RecordWorkstationSnapshot() {
  auto profile = workstationProfile();
  if (!profile) return workstationStore().Timeline();
  auto recorded = workstationStore().RecordSnapshot(profile->Facts, snapshotVersions(*profile));
  if (!recorded) return Fail(recorded.error());
  return std::move(recorded->timeline);
}

Result<std::vector<workstation::Snapshot>> ListWorkstationSnapshots() { return workstationStore().Timeline(); }

Result<void> RegisterWorkstationBindings(bind::BindingTable& table) {
  if (auto r = table.Register("GetInstructionTargets", [] {
        OJ out = OJ::array();
        for (const auto& t : GetInstructionTargets()) out.push_back(t);
        return bind::Json(out);
      });
      !r)
    return r;
  if (auto r = table.Register(
          "PlanInstructionBlock",
          [](std::string target, std::string id, std::string block) -> Result<bind::Json> {
            auto plan = PlanInstructionBlock(target, id, block);
            if (!plan) return Fail(plan.error());
            return bind::Json(*plan);
          },
          {"target", "id", "block"});
      !r)
    return r;
  if (auto r = table.Register(
          "PlanInstructionRestore",
          [](std::string target, std::string backup_id) -> Result<bind::Json> {
            auto plan = PlanInstructionRestore(target, backup_id);
            if (!plan) return Fail(plan.error());
            return bind::Json(*plan);
          },
          {"target", "backupId"});
      !r)
    return r;
  if (auto r = table.Register(
          "ApplyInstructionBlock",
          [](std::string target, bind::Json plan) -> bind::Json {
            cfa::ChangePlan p;
            try {
              p = plan.get<cfa::ChangePlan>();
            } catch (const std::exception& e) {
              return bind::Json(instructionRefusal("变更计划格式不对：应只包含一个文件。", e.what()));
            }
            return bind::Json(ApplyInstructionBlock(target, p));
          },
          {"target", "plan"});
      !r)
    return r;
  if (auto r = table.Register(
          "ListInstructionBackups",
          [](std::string target) -> Result<bind::Json> {
            auto list = ListInstructionBackups(target);
            if (!list) return Fail(list.error());
            OJ out = OJ::array();
            for (const auto& b : *list) out.push_back(workstation::BackupMetaToJSON(b));
            return bind::Json(out);
          },
          {"target"});
      !r)
    return r;
  if (auto r = table.Register("RecordWorkstationSnapshot", []() -> Result<bind::Json> {
        auto list = RecordWorkstationSnapshot();
        if (!list) return Fail(list.error());
        return bind::Json(timelineJSON(*list));
      });
      !r)
    return r;
  if (auto r = table.Register("ListWorkstationSnapshots", []() -> Result<bind::Json> {
        auto list = ListWorkstationSnapshots();
        if (!list) return Fail(list.error());
        return bind::Json(timelineJSON(*list));
      });
      !r)
    return r;
  if (auto r = table.Register("DeliverLedgerList", [] { return DeliverLedgerList(); }); !r) return r;
  if (auto r = table.Register(
          "DeliverLedgerRecord",
          [](std::string path, std::string hash, std::string source, std::string tool_id) {
            return DeliverLedgerRecord(path, hash, source, tool_id);
          },
          {"path", "hash", "source", "toolId"});
      !r)
    return r;
  return {};
}

}  // namespace deck::app
