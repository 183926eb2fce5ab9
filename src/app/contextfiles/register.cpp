#include "app/contextfiles/register.h"

#include <mutex>

#include <nlohmann/json.hpp>

#include "app/configs/app_configapply.h"
#include "app/configs/plan_ts.h"
#include "appconfig/settings.h"
#include "base/fmt.h"
#include "docmgr/docmgr.h"

namespace deck::app {

namespace cfa = configapply;

namespace {

constexpr std::string_view kNotAContextSave = "这份变更计划不是合法的上下文文件保存,已拒绝写入。";
constexpr std::string_view kOnlyKnownFiles = "只能保存已知的上下文文件。请关闭弹层后重新点保存。";

// Settings that cannot be loaded leave editing allowed.
bool endUserMode() {
  auto settings = appconfig::LoadAppSettings();
  return settings && settings->appMode == appconfig::ModeEndUser.String();
}

cfa::RevertResult revertFailure(std::string raw) {
  cfa::RevertResult r;
  r.RawError = std::move(raw);
  return r;
}

}  // namespace

std::pair<std::shared_ptr<cfa::Registry>, std::optional<Error>> docPlans() {
  static std::once_flag once;
  static std::shared_ptr<cfa::Registry> registry;
  static std::optional<Error> failed;
  std::call_once(once, [] {
    registry = std::make_shared<cfa::Registry>();
    if (auto r = registry->Register(std::make_shared<docmgr::savePlanner>()); !r) failed = r.error();
  });
  return {registry, failed};
}

cfa::ApplyResult docFailResult(const std::string& plan_id, std::string what_happened, std::string what_expected,
                               const Error* err) {
  cfa::ApplyResult r;
  r.PlanID = plan_id;
  r.Success = false;
  r.Phase = std::string(cfa::kPhasePending);
  r.WhatHappened = std::move(what_happened);
  r.WhatExpected = std::move(what_expected);
  if (err != nullptr) r.RawError = err->message();
  return r;
}

Result<cfa::ChangePlan> BuildContextFilePlan(const std::string& path, const std::string& content) {
  if (endUserMode()) return Fail(Error(std::string(kContextFileEndUser)));
  auto [registry, failed] = docPlans();
  if (failed) return Fail(Errorf("上下文文件计划器初始化失败,请重启 Deck: %w", *failed));
  return registry->Plan(docmgr::kSaveIntent, cfa::Json{{"path", path}, {"content", content}});
}

cfa::ApplyResult ApplyContextFilePlan(const cfa::ChangePlan* plan) {
  const std::string id = plan ? plan->ID : "";
  if (endUserMode()) {
    const Error err{std::string(kContextFileEndUser)};
    return docFailResult(id, "白标终端用户模式下不能编辑上下文文件。", "上下文文件只能在个人或经销商模式下编辑。", &err);
  }
  if (auto r = docmgr::ValidatePlan(plan); !r) {
    return docFailResult(id, std::string(kNotAContextSave), std::string(kOnlyKnownFiles), &r.error());
  }
  // The file must still be what the preview showed: writing over a later
  // outside edit would lose it without a word.
  const cfa::FileChange& change = plan->Changes.front();
  auto current = cfa::ReadFileOrEmpty(change.Path);
  if (!current) {
    return docFailResult(id, "读取当前文件失败,没有写入。", "保存前应能读到文件的当前内容。", &current.error());
  }
  if (*current != change.Before) {
    const Error err(Sprintf("%s changed after the preview", change.Path));
    return docFailResult(id, "文件在预览之后被改动过,为了不覆盖那次改动,没有写入。",
                         "保存时文件应与预览时一致。请重新打开文件,确认后再保存。", &err);
  }
  // The shared engine answers its own initialisation failure the same soft way.
  return ApplyChangePlan(*plan);
}

cfa::RevertResult UndoContextFileSave(const std::string& tx_id, bool force) {
  if (endUserMode()) return revertFailure(std::string(kContextFileEndUser));
  auto applier = SharedApplier();
  if (!applier) return revertFailure(applier.error().message());
  auto tx = (*applier)->GetTransaction(tx_id);
  if (!tx) return revertFailure(Sprintf("找不到这次保存的记录(超过 14 天的记录会被清理): %v", tx.error()));
  for (const auto& [path, _] : tx->PreContents) {
    if (auto r = docmgr::ValidatePath(path); !r) {
      return revertFailure(Sprintf("该记录不是上下文文件保存,已拒绝撤销: %v", r.error()));
    }
  }
  auto spec = cfa::SpecFromTransaction(&*tx, {}, nullptr);
  if (!spec) return revertFailure(spec.error().message());
  return (*applier)->Revert(*spec, force);
}

Result<void> RegisterContextFilesBindings(bind::BindingTable& table) {
  if (auto r = table.Register(
          "BuildContextFilePlan",
          [](std::string path, std::string content) { return BuildContextFilePlan(path, content); },
          {"path", "content"});
      !r) {
    return r;
  }
  if (auto r = table.Register(
          "ApplyContextFilePlan",
          // The page hands the plan back and may have altered it past decoding:
          // that is still answered with a failed result, never an error.
          [](bind::Json arg) {
            if (arg.is_null()) return ApplyContextFilePlan(nullptr);
            cfa::ChangePlan plan;
            try {
              plan = cfa::Json(arg).get<cfa::ChangePlan>();
            } catch (const std::exception& e) {
              const std::string id = arg.is_object() && arg.contains("id") && arg["id"].is_string() ? arg["id"].get<std::string>() : "";
              const Error err(Sprintf("变更计划无法解析,已拒绝: %s", e.what()));
              return docFailResult(id, std::string(kNotAContextSave), std::string(kOnlyKnownFiles), &err);
            }
            return ApplyContextFilePlan(&plan);
          },
          {"plan"});
      !r) {
    return r;
  }
  return table.Register(
      "UndoContextFileSave", [](std::string tx_id, bool force) { return UndoContextFileSave(tx_id, force); },
      {"txID", "force"});
}

}  // namespace deck::app
