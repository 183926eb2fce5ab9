#include "installer/quarn.h"

#include <stdlib.h>

#include "base/files.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "installer/binary.h"
#include "quarncfg/quarncfg.h"

namespace deck::installer {

namespace {

constexpr auto kScriptLimit = std::chrono::seconds(300);
constexpr auto kVersionLimit = std::chrono::seconds(3);

std::string thisOS() {
#ifdef _WIN32
  return "windows";
#else
  return "linux";
#endif
}

bool regularFile(const std::string& p) {
  auto st = Stat(p);
  return st && st->IsRegular();
}

std::string baseName(const std::string& p) {
  const auto slash = p.find_last_of('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

std::string localBin(const std::string& home) { return JoinPath(home, ".local/bin"); }

InstallResult result(bool ok, std::string version, std::string message) {
  InstallResult r;
  r.Tool = "quarn";
  r.Success = ok;
  r.Version = std::move(version);
  r.Message = std::move(message);
  return r;
}

}  // namespace

QuarnScriptRunFn quarnScriptRun = [](const Context& ctx, const std::string& program,
                                     const std::vector<std::string>& args) {
  return runProgram(ctx, program, args, kScriptLimit, false);
};

std::function<void(const std::string&, const std::string&)> setProcessEnv = [](const std::string& name,
                                                                              const std::string& value) {
  ::setenv(name.c_str(), value.c_str(), 1);
};

QuarnInstaller::QuarnInstaller(std::shared_ptr<BunRuntime> runtime, std::string os)
    : runtime_(std::move(runtime)), os_(os.empty() ? thisOS() : std::move(os)) {}

std::string QuarnInstaller::quarnDetectPath() const {
  if (auto p = lookPath("quarn"); p && !p->empty()) return *p;
  if (auto home = userHomeDir(); home && !home->empty()) {
    const std::vector<std::string> names =
        os_ == "windows" ? std::vector<std::string>{"quarn.cmd", "quarn.exe", "quarn"} : std::vector<std::string>{"quarn"};
    // A folder of that name is not the tool.
    for (const auto& n : names) {
      if (std::string p = JoinPath(localBin(*home), n); regularFile(p)) return p;
    }
  }
  return quarncfg::EntryJSPath();
}

Result<ToolStatus> QuarnInstaller::Detect(const Context& ctx) {
  ToolStatus st;
  st.Name = "quarn";
  const std::string path = quarnDetectPath();
  if (path.empty()) return st;
  st.Path = path;
  st.Installed = true;
  const Context limited = ctx.WithTimeout(kVersionLimit);
  Result<std::string> out = Fail(Error("bun not found"));
  if (HasSuffix(ToLowerASCII(path), ".js")) {
    // The checkout's entry script runs on Bun.
    if (auto bun = lookPath("bun")) out = runCmd(limited, *bun, {path, "--version"});
  } else {
    out = runCmd(limited, path, {"--version"});
  }
  st.Version = out ? extractVersion(*out) : "unknown";
  return st;
}

Result<InstallResult> QuarnInstaller::Install(const Context& ctx) {
  if (!lookPath("bun")) return result(false, "", "需要先安装 Bun（https://bun.sh），再安装 Quarn");
  const std::string script = quarncfg::InstallScriptPath(os_);
  if (script.empty()) {
    auto st = Detect(ctx);
    if (st && st->Installed) return result(true, st->Version, "已检测到 quarn");
    return result(false, "",
                  Sprintf("没有找到 Quarn 源码仓库的安装脚本（scripts/%s）。请把环境变量 KAVRA_QUARN_ROOT "
                          "设为仓库所在的文件夹，或把仓库放到桌面的 kavra/%s 文件夹里，然后再点安装。",
                          os_ == "windows" ? "install-quarn.ps1" : "install-quarn.sh", quarncfg::kCheckoutName));
  }
  BunRun run = HasSuffix(ToLowerASCII(script), ".ps1")
                   ? quarnScriptRun(ctx, "powershell", {"-NoProfile", "-ExecutionPolicy", "Bypass", "-File", script})
                   : quarnScriptRun(ctx, "bash", {script});
  if (run.err) {
    return result(false, "",
                  Sprintf("%s 失败: %s", baseName(script), tailString(std::string(TrimSpace(run.output)), 500)));
  }
  if (auto home = userHomeDir(); home && !home->empty()) {
    // Only this program's own PATH: the user's stored PATH is the script's business.
    const std::string bin = localBin(*home);
    const std::string path = Getenv("PATH").value_or("");
    if (path.find(bin) == std::string::npos) {
      setProcessEnv("PATH", path.empty() ? bin : bin + (os_ == "windows" ? ";" : ":") + path);
    }
  }
  auto st = Detect(ctx);
  if (!st || !st->Installed) {
    // A script that reports success but leaves nothing to run has not installed Quarn.
    return result(false, "",
                  Sprintf("%s 已运行完毕，但仍然找不到 quarn（没有出现在 PATH 或 ~/.local/bin 里）。"
                          "请查看脚本输出，或新开一个终端后点「重新检测」。",
                          baseName(script)));
  }
  return result(true, st->Version, "Quarn 已安装到 ~/.local/bin（若当前终端找不到 quarn，请新开一个终端）");
}

Result<InstallResult> QuarnInstaller::Uninstall(const Context&) {
  // Nothing is removed here, so the result must not claim it was.
  return result(false, "", "Quarn 需要手动卸载：请手动从 PATH 移除 quarn（例如删除 ~/.local/bin/quarn）");
}

Result<void> QuarnInstaller::ConfigureProxy(const Context&, const std::string& endpoint, const std::string& key) {
  if (auto r = quarncfg::ConfigureGateway(endpoint, key); !r) return Fail(Errorf("quarn gateway config: %w", r.error()));
  // The model is a convenience on top; the connection itself has been made.
  (void)quarncfg::SetDefaultModel(std::string(quarncfg::kDefaultModel));
  return {};
}

}  // namespace deck::installer
