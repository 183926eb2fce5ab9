#include "installer/pkgupdate.h"

#include <chrono>

#include "appconfig/settings.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "base/url.h"
#include "installer/binary.h"
#include "installer/buncli.h"
#include "installer/clis.h"
#include "installer/manager.h"

namespace deck::installer {

namespace {

bool hasAny(std::string_view text, std::initializer_list<std::string_view> parts) {
  for (auto p : parts) {
    if (text.find(p) != std::string_view::npos) return true;
  }
  return false;
}

InstallResult failed(std::string_view tool, std::string message, std::string version = "") {
  InstallResult r;
  r.Tool = tool;
  r.Version = std::move(version);
  r.Message = std::move(message);
  return r;
}

std::string mirrorHost() {
  auto u = ParseURL(appconfig::CNNpmRegistry());
  return u ? u->Hostname() : appconfig::CNNpmRegistry();
}

}  // namespace

std::optional<PackageTool> packageToolOf(std::string_view id) {
  static const PackageTool kTools[] = {
      {"claude", "@anthropic-ai/claude-code", "claude"},
      {"codex", "@openai/codex", "codex"},
      {"gemini", "@google/gemini-cli", "gemini"},
      {"openclaw", "openclaw", "openclaw"},
  };
  for (const auto& t : kTools) {
    if (t.id == id) return t;
  }
  return std::nullopt;
}

bool isNpmShim(std::string_view path) {
  const std::string p(path);
  const auto slash = p.find_last_of("/\\");
  const std::string file = slash == std::string::npos ? p : p.substr(slash + 1);
  const auto dot = file.rfind('.');
  if (dot == std::string::npos || !EqualFold(file.substr(dot), ".cmd")) return false;
  const std::string dir = slash == std::string::npos ? "." : p.substr(0, slash);
  auto st = Stat(JoinPath(dir, "node_modules"));
  return st && st->IsDir();
}

// Letter case tells files apart here, so two spellings are two copies.
bool samePath(std::string_view a, std::string_view b) {
  return !a.empty() && !b.empty() && CleanPath(a) == CleanPath(b);
}

std::vector<std::string> InstallCopies(std::string_view tool, std::string_view in_use) {
  auto pkg = packageToolOf(tool);
  if (!pkg) return {};
  std::vector<std::string> candidates;
  if (std::string prefix = npmGlobalPrefix(); !prefix.empty()) {
    candidates.push_back(JoinPath(prefix, "bin/" + pkg->command));
  }
  if (auto home = userHomeDir()) {
    candidates.push_back(JoinPath(*home, ".bun/bin/" + pkg->command));
    candidates.push_back(JoinPath(*home, ".local/bin/" + pkg->command));
  }
  std::vector<std::string> out;
  for (const auto& c : candidates) {
    if (samePath(c, in_use) || !Exists(c)) continue;
    bool seen = false;
    for (const auto& o : out) seen = seen || samePath(o, c);
    if (!seen) out.push_back(c);
  }
  return out;
}

std::string explainUpdateFailure(std::string_view tool, std::string_view output, const std::optional<Error>& err) {
  const std::string low = ToLowerASCII(output);
  if (hasAny(low, {"ebusy", "eperm", "resource busy"})) {
    return Sprintf("%s 的文件正被占用(通常是有会话还开着)。关闭正在运行的 %s 后重试。", tool, tool);
  }
  if (hasAny(low, {"etarget", "no matching version"})) {
    return "包仓库里找不到这个版本(镜像可能还没同步),稍后再试或换回官方源。";
  }
  if (hasAny(low, {"etimedout", "econnreset", "enotfound", "network"})) {
    return "连不上包仓库。可在 设置 → 网络 切换国内镜像(" + mirrorHost() + ")后重试。";
  }
  if (hasAny(low, {"eacces"})) return "没有写入全局目录的权限。请以有权限的账户运行,或改用用户目录安装。";
  std::string detail(TrimSpace(output));
  if (detail.empty() && err) detail = err->message();
  return "更新失败:" + tailString(detail, 400);
}

Result<UpdatePlan> Manager::PlanUpdate(const Context& ctx, const std::string& id, const std::string& version) {
  auto pkg = packageToolOf(id);
  if (!pkg) return Fail(Errorf("%s 不是 npm 分发的工具", id));
  ToolInstaller* inst = find(id);
  if (!inst) return Fail(Errorf("未知工具: %s", id));
  auto st = inst->Detect(ctx);
  if (!st || !st->Installed) return Fail(Errorf("%s 尚未安装", id));
  const std::string want = version.empty() ? "latest" : version;
  const std::string spec = pkg->package + "@" + want;
  UpdatePlan plan;
  plan.Origin = ClassifyOrigin(st->Path);
  plan.Path = st->Path;
  if (plan.Origin == "bun") {
    Result<std::string> bun = Fail(Error("no bun runtime"));
    if (runtime_) bun = runtime_->EnsureBun(ctx);
    if (bun) {
      plan.Cmd = *bun;
      plan.Args = {"install", "-g", spec};
      plan.CanPin = true;
    } else {
      plan.ManualHint = Sprintf("bun install -g %s@%s", pkg->package, want);
    }
  } else if (plan.Origin == "npm") {
    if (auto npm = lookPath("npm")) {
      plan.Cmd = *npm;
      plan.Args = {"install", "-g", spec};
      plan.CanPin = true;
    } else {
      plan.ManualHint = Sprintf("npm install -g %s@%s", pkg->package, want);
    }
  } else if (plan.Origin == "native") {
    plan.Cmd = st->Path;
    plan.CanPin = true;
    plan.Args = want == "latest" ? std::vector<std::string>{"update"} : std::vector<std::string>{"install", want};
  } else {
    plan.ManualHint = Sprintf("npm install -g %s@%s", pkg->package, want);
  }
  return plan;
}

Result<InstallResult> Manager::UpdateToolTo(const Context& ctx, const std::string& id, const std::string& version) {
  auto plan = PlanUpdate(ctx, id, version);
  if (!plan) return failed(id, plan.error().message());
  if (plan->Cmd.empty()) {
    return failed(id, "Deck 无法自动更新这份安装(" + plan->Origin + "),请在终端运行:" + plan->ManualHint);
  }
  const std::string before = versionOf(ctx, plan->Path);
  auto run = runCmd(ctx.WithTimeout(std::chrono::seconds(300)), plan->Cmd, plan->Args);
  if (!run) {
    // The runner puts the output into its error text; the rules read both.
    const std::string output = run.error().message();
    return failed(id, explainUpdateFailure(id, output, run.error()), before);
  }
  const std::string after = versionOf(ctx, plan->Path);
  if (after.empty()) {
    return failed(id, "更新命令已完成,但无法读取新版本号,请重开终端后运行 --version 确认", before);
  }
  InstallResult r;
  r.Tool = id;
  r.Version = after;
  const bool pinned = !version.empty() && version != "latest";
  if (pinned && after != version) {
    r.Message = Sprintf("更新命令已完成,但终端实际使用的版本仍是 %s(目标 %s)。可能有另一份安装遮蔽了它:%s", after, version,
                        plan->Path);
    return r;
  }
  r.Success = true;
  if (!pinned && after == before) {
    r.Message = Sprintf("更新命令已完成,版本仍是 %s(已是最新,或有另一份安装遮蔽了它:%s)", after, plan->Path);
  } else {
    r.Message = Sprintf("已从 %s 更新到 %s", before.empty() ? std::string("未知版本") : before, after);
  }
  return r;
}

}  // namespace deck::installer
