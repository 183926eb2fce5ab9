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

clawBinaryInstaller::clawBinaryInstaller(binaryToolSpec spec, std::string extra_name, settings cfg)
    : spec_(std::move(spec)), extraName_(std::move(extra_name)), cfg_(std::move(cfg)) {}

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

// A connect names the tool when the write fails; refusals while planning,
// and every failure of a model change, come back as they are.
Result<void> clawBinaryInstaller::apply(const Context& ctx, const clawcfg::planArgs& args) {
  auto home = clawcfg::clawHome();
  if (!home) return Fail(home.error());
  auto plan = cfg_.plan(*home, args);
  if (!plan) return Fail(plan.error());
  clawcfg::clawCheck check;
  if (cfg_.check) check = [&] { return cfg_.check(ctx); };
  auto r = clawcfg::applyClawPlan(*plan, check);
  if (!r && args.connect) return Fail(Errorf("写入 %s 配置失败: %w", cfg_.label, r.error()));
  return r;
}

Result<void> clawBinaryInstaller::ConfigureProxy(const Context& ctx, const std::string& endpoint,
                                                 const std::string& key) {
  return apply(ctx, {true, endpoint, key, ""});
}

Result<void> clawBinaryInstaller::ConfigureModel(const Context& ctx, const std::string& model) {
  return apply(ctx, {false, "", "", model});
}

PicoClawInstaller::PicoClawInstaller()
    : clawBinaryInstaller({"picoclaw", "sipeed", "picoclaw", "picoclaw"}, "pclaw", {"PicoClaw", clawcfg::planPicoClaw, {}}) {}

NullClawInstaller::NullClawInstaller()
    : clawBinaryInstaller({"nullclaw", "nullclaw", "nullclaw", "nullclaw"}, "nclaw", {"NullClaw", clawcfg::planNullClaw, {}}) {}

// The check is looked up at each write, so a test's replacement takes effect.
ZeroClawInstaller::ZeroClawInstaller()
    : clawBinaryInstaller({"zeroclaw", "zeroclaw-labs", "zeroclaw", "zeroclaw"}, "",
                          {"ZeroClaw", clawcfg::planZeroClaw,
                           [](const Context& ctx) { return zeroClawConfigCheck(ctx); }}) {}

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
