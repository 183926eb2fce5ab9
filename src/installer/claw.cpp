#include "installer/claw.h"

#include <chrono>
#include <filesystem>
#include <system_error>

#include "base/files.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "clawcfg/clawcfg.h"
#include "installer/buncli.h"

namespace deck::installer {

namespace {

constexpr std::chrono::seconds kVersionLimit{3};
constexpr std::chrono::minutes kInstallLimit{5};

}  // namespace

clawBinaryInstaller::clawBinaryInstaller(binaryToolSpec spec, std::string extra_name)
    : spec_(std::move(spec)), extraName_(std::move(extra_name)) {}

Result<ToolStatus> clawBinaryInstaller::Detect(const Context& ctx) {
  ToolStatus st;
  st.Name = spec_.ToolID;
  auto exe = findBinaryExecutable(spec_.ToolID);
  if (!exe) return st;
  st.Installed = true;
  st.Path = *exe;
  auto run = clawcfg::runToolCommand(ctx, *exe, {"--version"}, kVersionLimit);
  st.Version = run.err ? "unknown" : extractVersion(run.output);
  return st;
}

Result<InstallResult> clawBinaryInstaller::Install(const Context& ctx) {
  InstallResult r =
      downloadAndInstallBinary(ctx.WithTimeout(kInstallLimit), overrideURL_, expectedSHA256_, progressFn_, spec_);
  if (!r.Success) return r;
  if (auto st = Detect(ctx); st && st->Installed && st->Version != "unknown") r.Version = st->Version;
  return r;
}

Result<InstallResult> clawBinaryInstaller::Uninstall(const Context&) {
  InstallResult r;
  r.Tool = spec_.ToolID;
  if (auto rm = removeManagedBinary(spec_.ToolID); !rm) {
    r.Message = Sprintf("删除可执行文件失败: %v", rm.error());
    return r;
  }
  if (!extraName_.empty()) (void)removeManagedBinary(extraName_);
  std::error_code ec;
  std::filesystem::remove_all(toolCacheDir(spec_.ToolID), ec);
  r.Success = true;
  r.Message = "卸载成功";
  return r;
}

NullClawInstaller::NullClawInstaller() : clawBinaryInstaller({"nullclaw", "nullclaw", "nullclaw", "nullclaw"}, "nclaw") {}

Result<void> NullClawInstaller::ConfigureProxy(const Context&, const std::string& endpoint, const std::string& key) {
  auto home = clawcfg::clawHome();
  if (!home) return Fail(home.error());
  auto plan = clawcfg::planNullClaw(*home, {true, endpoint, key, ""});
  if (!plan) return Fail(plan.error());
  if (auto r = clawcfg::applyClawPlan(*plan); !r) return Fail(Errorf("写入 NullClaw 配置失败: %w", r.error()));
  return {};
}

Result<void> NullClawInstaller::ConfigureModel(const Context&, const std::string& model) {
  auto home = clawcfg::clawHome();
  if (!home) return Fail(home.error());
  auto plan = clawcfg::planNullClaw(*home, {false, "", "", model});
  if (!plan) return Fail(plan.error());
  return clawcfg::applyClawPlan(*plan);
}

bool unsupportedSubcommand(std::string_view output) {
  const std::string low = ToLower(output);
  for (std::string_view s : {"unrecognized subcommand", "unknown command", "no such command", "unexpected argument",
                             "invalid subcommand"}) {
    if (Contains(low, s)) return true;
  }
  return false;
}

std::function<Result<std::string>(std::string_view name)> clawLocate = findBinaryExecutable;

std::function<std::optional<Error>(const Context&)> zeroClawConfigCheck =
    [](const Context& ctx) -> std::optional<Error> {
  auto exe = clawLocate("zeroclaw");
  if (!exe) return std::nullopt;
  auto run = clawcfg::runToolCommand(ctx, *exe, {"config", "list"});
  if (!run.err || unsupportedSubcommand(run.output)) return std::nullopt;
  return Error::Typed(clawcfg::toolRejection{"zeroclaw", run.output, run.err->message()});
};

}  // namespace deck::installer
