#include "diskkeeper/keeper.h"

#include "base/files.h"
#include "base/strings.h"
#include "diskkeeper/errors.h"
#include "platform/process/process.h"

namespace deck::diskkeeper {

namespace {

Result<void> startDetachedOpener(const std::string& program, const std::vector<std::string>& args) {
  platform::process::Command cmd;
  cmd.path = program;
  cmd.args = args;
  cmd.new_session = true;
  auto child = platform::process::Child::Start(cmd);
  if (!child) return Fail(child.error());
  // The file manager lives on its own; Release collects its end in the background.
  (*child)->Release();
  return {};
}

std::string systemName() {
#if defined(__APPLE__)
  return "darwin";
#else
  return "linux";
#endif
}

}  // namespace

StartFunc& Keeper::startHook() {
  static StartFunc hook = startDetachedOpener;
  return hook;
}

std::function<void()>& Keeper::joinHook() {
  static std::function<void()> hook;
  return hook;
}

Keeper::Keeper(LocationsFunc locs, Options opts, std::function<Time()> now)
    : locs_(std::move(locs)), opts_(std::move(opts)), now_(now ? std::move(now) : std::function<Time()>([] { return Now(); })) {}

Result<Report> Keeper::Scan(const Context& ctx, bool force, const ProgressFunc& progress) {
  std::shared_ptr<scanCall> call;
  {
    std::unique_lock lock(mu_);
    if (!force && report_ && now_().Sub(reportAt_) < kReportLifetime) return *report_;
    if (inflight_) {
      // Join the running scan; only its first caller hears the progress.
      call = inflight_;
      if (joinHook()) joinHook()();
      while (!call->done) {
        if (auto err = ctx.Err()) return Fail(MakeError(kKindFailed, "扫描已取消", *err));
        cv_.wait_for(lock, std::chrono::milliseconds(50));
      }
      if (call->err) return Fail(*call->err);
      return *call->report;
    }
    call = std::make_shared<scanCall>();
    inflight_ = call;
  }
  Options opts = opts_;
  opts.Progress = progress;
  auto result = diskkeeper::Scan(ctx, locs_(), opts);
  std::lock_guard lock(mu_);
  inflight_.reset();
  if (result) {
    report_ = *result;
    reportAt_ = now_();
    call->report = *result;
  } else {
    call->err = result.error();
  }
  call->done = true;
  cv_.notify_all();
  return result;
}

Result<CleanPlan> Keeper::Plan(const Context& ctx, const std::vector<std::string>& ids, int transcriptDays) {
  auto plan = BuildPlan(ctx, locs_(), ids, transcriptDays, opts_);
  if (!plan) return plan;
  std::lock_guard lock(mu_);
  plan_ = *plan;
  return plan;
}

Result<CleanResult> Keeper::Apply(const Context& ctx, const std::string& planID, const ApplyProgress& progress) {
  CleanPlan plan;
  {
    std::lock_guard lock(mu_);
    if (applying_) return Fail(MakeError(kKindBusy, "上一次清理还没结束,请稍候"));
    const std::string id(TrimSpace(planID));
    if (!plan_ || id.empty() || id != plan_->ID) {
      return Fail(MakeError(kKindPlanStale, "这个清理计划已经过期,请重新生成计划后再确认"));
    }
    // Taken away, so a plan runs once whatever its outcome.
    plan = std::move(*plan_);
    plan_.reset();
    applying_ = true;
  }
  auto result = diskkeeper::Apply(ctx, &plan, locs_(), progress);
  std::lock_guard lock(mu_);
  applying_ = false;
  report_.reset();
  return result;
}

void Keeper::Invalidate() {
  std::lock_guard lock(mu_);
  report_.reset();
}

Result<std::string> Keeper::LocationPath(const std::string& id) const {
  for (const auto& l : locs_()) {
    if (l.ID == id) return l.Path;
  }
  return Fail(MakeError(kKindNotFound, "没有这个位置:" + id));
}

Result<void> Keeper::Open(const std::string& id) const {
  auto path = LocationPath(id);
  if (!path) return Fail(path.error());
  auto info = Stat(*path);
  if (!info) return Fail(MakeError(kKindNotFound, "这个位置在磁盘上不存在了,重新扫描一下看看", info.error()));
  std::string folder = info->IsDir() ? *path : ParentDir(*path);
  auto [program, args] = openerFor(systemName(), folder);
  if (auto r = startHook()(program, args); !r) {
    return Fail(MakeError(kKindFailed, "无法打开目录 " + folder, r.error()));
  }
  return {};
}

std::pair<std::string, std::vector<std::string>> openerFor(const std::string& system, const std::string& path) {
  if (system == "windows") return {"explorer", {ReplaceAll(path, "/", "\\")}};
  if (system == "darwin") return {"open", {path}};
  return {"xdg-open", {path}};
}

}  // namespace deck::diskkeeper
