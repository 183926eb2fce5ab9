#include "installer/clis.h"

#include <sstream>

#include "appfiles/claude_settings.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "cfgedit/dotenv.h"
#include "codexenv/codexenv.h"
#include "geminienv/geminienv.h"
#include "installer/binary.h"
#include "installer/buncli.h"
#include "installer/nativebuild.h"

namespace deck::installer {

namespace ip = installplan;

namespace {

EnvLookup processLookup() {
  return [](std::string_view name) { return Getenv(name); };
}

bool regularFile(const std::string& p) {
  auto st = Stat(p);
  return st && st->IsRegular();
}

std::string cutOutput(const std::string& out) { return tailString(std::string(TrimSpace(out)), 500); }

Result<std::string> homeDir() {
  auto home = userHomeDir();
  if (!home) return Fail(Errorf("failed to get home directory: %w", home.error()));
  return home;
}

}  // namespace

std::string npmGlobalPrefix() {
  for (const char* var : {"NPM_CONFIG_PREFIX", "npm_config_prefix"}) {
    if (auto v = Getenv(var); v && !TrimSpace(*v).empty()) return std::string(TrimSpace(*v));
  }
  if (auto home = userHomeDir()) {
    if (auto rc = ReadFile(JoinPath(*home, ".npmrc"))) {
      std::istringstream lines(*rc);
      for (std::string line; std::getline(lines, line);) {
        const std::string t(TrimSpace(line));
        const auto eq = t.find('=');
        if (eq == std::string::npos || TrimSpace(t.substr(0, eq)) != "prefix") continue;
        std::string v(TrimSpace(t.substr(eq + 1)));
        if (HasPrefix(v, "~/")) v = JoinPath(*home, v.substr(2));
        if (!v.empty()) return v;
      }
    }
  }
  if (auto node = lookPath("node")) {
    const std::string real = ResolveLinks(*node).value_or(*node);
    return ParentDir(ParentDir(real));
  }
  return "";
}

std::vector<std::string> npmCLIInstaller::furtherPlaces(const std::string& home) const {
  std::vector<std::string> out = {JoinPath(home, ".bun/bin/" + facts_.command)};
  if (std::string prefix = npmGlobalPrefix(); !prefix.empty()) {
    out.push_back(JoinPath(prefix, "bin/" + facts_.command));
  }
  return out;
}

Result<std::string> npmCLIInstaller::findExecutable() const {
  if (auto p = lookPath(facts_.command)) return p;
  auto home = userHomeDir();
  if (!home) return Fail(home.error());
  // A folder of that name is not an installed tool.
  for (const auto& p : furtherPlaces(*home)) {
    if (regularFile(p)) return p;
  }
  return Fail(Errorf("%s executable not found", facts_.id));
}

Result<ToolStatus> npmCLIInstaller::Detect(const Context& ctx) {
  ToolStatus st;
  st.Name = facts_.id;
  auto exe = findExecutable();
  if (!exe) return st;
  st.Path = *exe;
  st.Installed = true;
  auto out = runCmd(ctx.WithTimeout(std::chrono::seconds(3)), *exe, {"--version"});
  st.Version = out ? extractVersion(*out) : "unknown";
  if (st.Version == "unknown") {
    if (std::string v = secondVersion(ctx); !v.empty() && v != "unknown") st.Version = v;
  }
  return st;
}

Result<InstallResult> npmCLIInstaller::Install(const Context& ctx) {
  ProgressFn progress;
  {
    std::lock_guard lock(mu_);
    progress = progressFn_;
  }
  return runPlanned(ctx, *this, std::make_shared<NodeRuntime>(), runtime_, progress);
}

Result<InstallResult> npmCLIInstaller::Uninstall(const Context& ctx) { return uninstallPlanned(ctx, *this); }

void npmCLIInstaller::SetProgressFn(ProgressFn fn) {
  std::lock_guard lock(mu_);
  progressFn_ = std::move(fn);
}

Result<InstallResult> npmCLIInstaller::installViaBun(const Context& ctx) {
  auto bun = runtime_->EnsureBun(ctx);
  if (!bun) return Fail(Errorf("bun required for installation: %w", bun.error()));
  InstallResult r;
  r.Tool = facts_.id;
  auto run = runBun(ctx, *bun, BunUse::kInstall, {facts_.package});
  if (run.err) {
    r.Message = "安装失败: " + cutOutput(run.output);
    return r;
  }
  auto st = Detect(ctx);
  if (st && st->Installed) {
    r.Success = true;
    r.Version = st->Version;
    r.Message = "安装成功";
  } else {
    r.Message =
        "安装命令已成功，但未在 PATH 中找到可执行文件（binary not found in PATH），请重启终端或检查 PATH 配置";
  }
  return r;
}

Result<InstallResult> npmCLIInstaller::Update(const Context& ctx) {
  auto bun = runtime_->EnsureBun(ctx);
  if (!bun) return Fail(Errorf("bun required for update: %w", bun.error()));
  InstallResult r;
  r.Tool = facts_.id;
  auto run = runBun(ctx, *bun, BunUse::kInstall, {facts_.package + "@latest"});
  if (run.err) {
    r.Message = "更新失败: " + cutOutput(run.output);
    return r;
  }
  r.Success = true;
  r.Message = "更新成功";
  if (auto st = Detect(ctx); st && st->Installed) r.Version = st->Version;
  return r;
}

Result<InstallResult> npmCLIInstaller::uninstallViaBun(const Context& ctx) {
  auto bun = runtime_->EnsureBun(ctx);
  if (!bun) return Fail(Errorf("bun required for uninstall: %w", bun.error()));
  InstallResult r;
  r.Tool = facts_.id;
  auto run = runBun(ctx, *bun, BunUse::kRemove, {facts_.package});
  r.Success = !run.err;
  r.Message = run.err ? "卸载失败: " + cutOutput(run.output) : "卸载成功";
  return r;
}

ip::ToolSpec npmCLIInstaller::planSpec() {
  ip::ToolSpec s;
  s.Tool = facts_.id;
  s.Native = nativeSpec();
  s.WingetID = facts_.wingetID;
  s.NpmPackage = facts_.package;
  s.Bun = true;
  s.ManualURL = facts_.manualURL;
  s.ManualHint = facts_.manualHint;
  s.SelfUpdates = facts_.selfUpdates;
  s.Verify = [this](const Context& ctx) { return verifyFound(ctx, [this] { return findExecutable(); }); };
  return s;
}

// --- Claude Code ---

ClaudeInstaller::ClaudeInstaller(std::shared_ptr<BunRuntime> runtime, std::string settings_path)
    : npmCLIInstaller({"claude", "@anthropic-ai/claude-code", "claude", "Anthropic.ClaudeCode", true,
                       {"打开官方安装说明", "Open the official install guide"},
                       "https://docs.anthropic.com/en/docs/claude-code/setup"},
                      std::move(runtime)),
      settingsPath_(std::move(settings_path)) {}

std::vector<std::string> ClaudeInstaller::furtherPlaces(const std::string& home) const {
  std::vector<std::string> out = {JoinPath(home, ".local/bin/claude")};
  for (auto& p : npmCLIInstaller::furtherPlaces(home)) out.push_back(std::move(p));
  return out;
}

Result<void> ClaudeInstaller::ConfigureProxy(const Context&, const std::string& endpoint, const std::string& key) {
  return appfiles::ClaudeSettings{settingsPath_}.ConfigureProxy(endpoint, key);
}

Result<void> ClaudeInstaller::ConfigureModel(const Context&, const std::string& model) {
  return appfiles::ClaudeSettings{settingsPath_}.ConfigureModel(model);
}

bool ClaudeInstaller::isNativePath(const std::string& path) const { return claudeIsNativePath(path); }

std::optional<ip::NativeSpec> ClaudeInstaller::nativeSpec() const { return claudeNativeSpec(); }

// --- Codex ---

CodexInstaller::CodexInstaller(std::shared_ptr<BunRuntime> runtime)
    : npmCLIInstaller({"codex", "@openai/codex", "codex", "OpenAI.Codex", true,
                       {"打开官方下载页", "Open the official download page"},
                       "https://github.com/openai/codex/releases/latest"},
                      std::move(runtime)) {}

Result<void> CodexInstaller::ConfigureProxy(const Context&, const std::string& endpoint, const std::string& key_in) {
  auto home = homeDir();
  if (!home) return Fail(home.error());
  const std::string codex_home = codexenv::Home(*home, processLookup());
  std::string key = key_in;
  if (key.empty()) key = codexenv::BearerToken(codex_home).first;
  auto r = codexenv::Connect(codex_home, endpoint, key, processLookup());
  if (!r) return Fail(r.error());
  return {};
}

Result<void> CodexInstaller::ConfigureModel(const Context&, const std::string& model) {
  auto home = homeDir();
  if (!home) return Fail(home.error());
  return codexenv::SetTopLevelString(codexenv::Home(*home, processLookup()), "model", model);
}

bool CodexInstaller::isNativePath(const std::string& path) const { return codexIsNativePath(path); }

std::optional<ip::NativeSpec> CodexInstaller::nativeSpec() const { return codexNativeSpec(); }

// --- Gemini CLI ---

GeminiInstaller::GeminiInstaller(std::shared_ptr<BunRuntime> runtime)
    : npmCLIInstaller({"gemini", "@google/gemini-cli", "gemini", "", false,
                       {"打开官方安装说明", "Open the official install guide"},
                       "https://github.com/google-gemini/gemini-cli#installation"},
                      std::move(runtime)) {}

std::string GeminiInstaller::versionFromBun(const Context& ctx) {
  if (!runtime_) return "";
  auto bun = runtime_->FindBun();
  if (!bun) return "";
  auto run = runBun(ctx, *bun, BunUse::kListGlobal, {});
  if (run.err) return "";
  std::istringstream lines(run.output);
  for (std::string line; std::getline(lines, line);) {
    if (line.find(facts_.package) != std::string::npos) return extractVersion(line);
  }
  return "";
}

Result<void> GeminiInstaller::ConfigureProxy(const Context&, const std::string& endpoint, const std::string& key_in) {
  auto home = homeDir();
  if (!home) return Fail(home.error());
  std::string key = key_in;
  if (key.empty()) {
    if (auto text = ReadFile(geminienv::EnvPath(*home))) {
      auto env = cfgedit::ParseDotEnv(*text);
      if (auto it = env.find(geminienv::kAPIKeyVar); it != env.end()) key = it->second;
    }
  }
  auto r = geminienv::Connect(*home, endpoint, key, processLookup());
  if (!r) return Fail(r.error());
  return {};
}

Result<void> GeminiInstaller::ConfigureModel(const Context&, const std::string& model) {
  auto home = homeDir();
  if (!home) return Fail(home.error());
  return geminienv::SetModelName(*home, model);
}

}  // namespace deck::installer
