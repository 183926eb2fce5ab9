// The winget, npm and function routes.
#include "base/strings.h"
#include "installplan/strategies.h"

namespace deck::installplan {

// The context gets the first say, so a command that died because the run was cancelled is not
// judged by what it happened to print. Otherwise the output and the error are classified under the
// label.
deck::Error commandFailure(const Context& ctx, std::string_view label, const ExecResult& res) {
  if (auto e = ctxError(ctx, res.Err)) return e->ToError();
  return ClassifyOutput(label, res.Output, res.Err).ToError();
}

namespace {

// Keeps only the error and drops the output. It serves the rollbacks, whose result the runner
// ignores.
deck::Result<void> Outcome(const ExecResult& res) {
  if (res.Err) return Fail(*res.Err);
  return {};
}

}  // namespace

// --- winget ---

deck::Result<void> WingetStrategy::Available(const Context&) {
  // The first check that fails supplies the reason the user sees, and PATH is searched only on
  // Windows and for a tool that has an id.
  if (d.GOOS != "windows") return Fail(errUnavailable({"winget 只在 Windows 上有", "winget is Windows-only"}).ToError());
  if (spec.WingetID.empty()) {
    return Fail(errUnavailable({"这个工具没有上架 winget", "This tool is not in winget"}).ToError());
  }
  auto found = d.LookPath("winget");
  if (!found) {
    return Fail(
        errUnavailable({"这台电脑没有 winget（应用安装程序）", "winget (App Installer) is not on this PC"}).ToError());
  }
  // Kept for Install and Rollback; as long as it is empty, Rollback does nothing.
  bin = *found;
  return {};
}

deck::Result<void> WingetStrategy::Install(const Context& ctx, Runtime& rt) {
  // Makes Install work without an earlier Available call, since that call is what fills in the
  // path.
  if (bin.empty()) {
    if (auto r = Available(ctx); !r) return r;
  }
  rt.Stage(std::string(StageInstall), {"正在用 winget 安装（它会自己校验）…", "Installing with winget (it verifies packages itself)…"},
           -1);
  // Must run before the install command; afterwards a package that was already there could not be
  // told from a new one, and Rollback would remove it.
  const ExecResult list = d.Exec(ctx, ExecSpec{.Name = bin,
                                               .Args = {"list", "--id", spec.WingetID, "-e", "--accept-source-agreements",
                                                        "--disable-interactivity"},
                                               .Timeout = kWingetListTimeout});
  // Judged afresh on every attempt; a failed check means not installed.
  preexisting = !list.Err && Contains(ToLower(list.Output), ToLower(spec.WingetID));
  // Set before the command starts, because an install that fails or times out may still leave
  // something behind for Rollback to remove.
  ran = true;
  const ExecResult res = d.Exec(
      ctx, ExecSpec{.Name = bin,
                    .Args = {"install", "--id", spec.WingetID, "-e", "--silent", "--source", "winget",
                             "--accept-package-agreements", "--accept-source-agreements", "--disable-interactivity"},
                    .Timeout = kInstallTimeout});
  if (!res.Err) return {};
  const ExitError* exit = res.Err->As<ExitError>();
  // These exit codes count only while the context is fine, so a cancelled run cannot pass as a
  // success.
  if (exit != nullptr && !ctxError(ctx, res.Err)) {
    // The cast allows an unsigned comparison: a code of -1, for example, becomes 4294967295. The
    // two codes below are no failure, and the runner still verifies afterwards that the tool can
    // be found.
    const auto code = static_cast<uint32_t>(exit->Code);
    if (code == kWingetAlreadyInstalled || code == kWingetNoUpdate) return {};
  }
  return Fail(commandFailure(ctx, "winget", res));
}

deck::Result<void> WingetStrategy::Rollback(const Context& ctx) {
  // Never uninstall a package that was there before.
  if (!ran || preexisting || bin.empty()) return {};
  return Outcome(d.Exec(ctx, ExecSpec{.Name = bin,
                                      .Args = {"uninstall", "--id", spec.WingetID, "-e", "--silent",
                                               "--disable-interactivity"},
                                      .Timeout = kUninstallTimeout}));
}

std::unique_ptr<WingetStrategy> NewWingetStrategy(ToolSpec spec, const Deps& d) {
  return std::make_unique<WingetStrategy>(std::move(spec), d);
}

// --- npm ---

deck::Result<void> NpmStrategy::Available(const Context&) {
  // The hook matters as much as the package name: Install calls Prepare without testing it and
  // gets both the npm path and the environment from it.
  if (spec.NpmPackage.empty() || !hooks.Prepare) {
    return Fail(errUnavailable({"这个工具没有 npm 安装包", "This tool has no npm package"}).ToError());
  }
  return {};
}

deck::Result<void> NpmStrategy::Install(const Context& ctx, Runtime& rt) {
  if (auto r = Available(ctx); !r) return r;
  rt.Stage(std::string(StageResolve), {"正在准备 Node.js 环境…", "Preparing the Node.js environment…"}, -1);
  auto prepared = hooks.Prepare(ctx, rt);
  if (!prepared) {
    // The order matters. Cancellation comes first, an error that already has a class passes
    // unchanged, and only what remains is put down to the Node.js download.
    if (auto e = ctxError(ctx, prepared.error())) return Fail(e->ToError());
    if (IsEngineError(prepared.error())) return Fail(prepared.error());
    return Fail(classifyTransfer(ctx, "Node.js 下载源", prepared.error()).ToError());
  }
  npm = prepared->first;
  env = prepared->second;
  // Asked before the install command, so that Rollback can spare a copy that was there already.
  // Each attempt asks again.
  if (hooks.Installed) pre = hooks.Installed(ctx);
  rt.Stage(std::string(StageInstall), {"正在通过 npm 安装…", "Installing through npm…"}, -1);
  // From here on Rollback may uninstall, even if the command below fails halfway.
  ran = true;
  const ExecResult res =
      d.Exec(ctx, ExecSpec{.Name = npm,
                           .Args = {"install", "-g", spec.NpmPackage + "@latest", "--no-fund", "--no-audit",
                                    "--loglevel=error"},
                           .Env = env,
                           .Timeout = kInstallTimeout});
  if (res.Err) return Fail(commandFailure(ctx, "npm", res));
  // A failing After hook only produces a message. The package is installed by now, and returning
  // an error would make the runner undo it.
  if (hooks.After) {
    if (auto r = hooks.After(ctx); !r) {
      rt.Stage(std::string(StageInstall),
               {"命令入口没能自动设置，只能从 Deck 里启动", "Could not register the command; launch it from Deck"}, -1);
    }
  }
  return {};
}

deck::Result<void> NpmStrategy::Rollback(const Context& ctx) {
  // Only what this route installed, reaching the same global folder.
  if (!ran || pre || npm.empty()) return {};
  return Outcome(d.Exec(ctx, ExecSpec{.Name = npm,
                                      .Args = {"uninstall", "-g", spec.NpmPackage, "--loglevel=error"},
                                      .Env = env,
                                      .Timeout = kUninstallTimeout}));
}

std::unique_ptr<NpmStrategy> NewNpmStrategy(ToolSpec spec, const Deps& d, NpmHooks hooks) {
  return std::make_unique<NpmStrategy>(std::move(spec), d, std::move(hooks));
}

// --- functions ---

deck::Result<void> FuncStrategy::Available(const Context& ctx) { return AvailableFn ? AvailableFn(ctx) : deck::Result<void>{}; }

// Optional, like the functions for Available and Rollback: one that is unset counts as nothing to
// do.
void FuncStrategy::Cleanup() {
  if (CleanupFn) CleanupFn();
}

deck::Result<void> FuncStrategy::Install(const Context& ctx, Runtime& rt) {
  // Here an unset function must be an error. Returning success would let the runner go on to
  // verify and perhaps report a route that did nothing as the one that worked.
  if (!InstallFn) return Fail(errUnavailable({"这个通道没有实现", "This channel is not implemented"}).ToError());
  return InstallFn(ctx, rt);
}

deck::Result<void> FuncStrategy::Rollback(const Context& ctx) { return RollbackFn ? RollbackFn(ctx) : deck::Result<void>{}; }

}  // namespace deck::installplan
