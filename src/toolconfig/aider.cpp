#include "toolconfig/aider.h"

#include <unistd.h>

#include <vector>

#include "base/files.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "cfgedit/dotenv.h"
#include "cfgedit/toolfile.h"
#include "cfgedit/yaml_edit.h"
#include "platform/process/process.h"
#include "toolconfig/internal.h"
#include "toolreg/catalog.h"

namespace deck::toolconfig {

namespace {

constexpr std::string_view kAiderConfigFile = ".aider.conf.yml";
constexpr std::string_view kAiderEnvFile = ".aider.env";
constexpr std::string_view kAutoSave = "auto-save";

std::string env(std::string_view name) { return Getenv(name).value_or(""); }

bool runnable(const std::string& path, bool windows) {
  auto st = Stat(path);
  if (!st || !st->IsRegular()) return false;
  // Windows decides by the file name; here a script must be executable.
  return windows || ::access(path.c_str(), X_OK) == 0;
}

// The per-user Python script folders, in the order they are tried.
std::vector<std::string> aiderCandidates(bool windows) {
  std::string home = HomeDir().value_or("");
  std::vector<std::string> out;
  if (windows) {
    std::string roaming = env("APPDATA");
    if (roaming.empty()) roaming = JoinPath(home, "AppData/Roaming");
    for (int n = 9; n <= 14; ++n) {
      out.push_back(JoinPath(roaming, Sprintf("Python/Python3%d/Scripts/aider.exe", n)));
    }
    if (auto local = env("LOCALAPPDATA"); !local.empty()) {
      out.push_back(JoinPath(local, "Programs/Python/Scripts/aider.exe"));
    }
    return out;
  }
  if (!home.empty()) out.push_back(JoinPath(home, ".local/bin/aider"));
  if (auto bin = env("PIPX_BIN_DIR"); !bin.empty()) out.push_back(JoinPath(bin, "aider"));
  if (auto pipx = env("PIPX_HOME"); !pipx.empty()) {
    out.push_back(JoinPath(pipx, "venvs/aider-chat/bin/aider"));
  } else if (!home.empty()) {
    out.push_back(JoinPath(home, ".local/share/pipx/venvs/aider-chat/bin/aider"));
    out.push_back(JoinPath(home, ".local/pipx/venvs/aider-chat/bin/aider"));
  }
  if (auto base = env("PYTHONUSERBASE"); !base.empty()) out.push_back(JoinPath(base, "bin/aider"));
  return out;
}

// A missing file reads as empty text.
Result<std::string> readOrEmpty(const std::string& path) {
  auto text = ReadFile(path);
  if (text) return std::move(*text);
  if (Is(text.error(), ErrNotExist())) return std::string();
  return Fail(text.error());
}

Result<void> injectYAML(const std::vector<cfgedit::YAMLTopKV>& sets, const KeepCopy& keep) {
  auto path = AiderConfigPath();
  if (!path) return Fail(Errorf("aider: resolve home dir: %w", path.error()));
  auto old = readOrEmpty(*path);
  if (!old) return Fail(Errorf("aider: read config %s: %w", *path, old.error()));
  auto refused = [&](const Error& cause) {
    return Fail(Errorf("拒绝覆盖无法解析的 aider 配置 %s(请先修复该文件,或从快照还原后重试): %w", *path, cause));
  };
  auto patched = cfgedit::PatchYAMLTop(*old, sets);
  if (!patched) {
    if (!Is(patched.error(), cfgedit::ErrInvalidYAML())) return refused(patched.error());
    std::vector<cfgedit::YAMLKV> deep;
    for (const auto& s : sets) deep.push_back({{s.Key}, s.Value});
    patched = cfgedit::PatchYAML(*old, deep);
    if (!patched) return refused(patched.error());
  }
  if (!TrimSpace(*old).empty()) {
    if (!keep) return Fail(Errorf("aider: keep a copy of %s: no snapshot store", *path));
    if (auto r = keep("aider", kAutoSave, *old); !r) {
      return Fail(Errorf("aider: keep a copy of %s: %w", *path, r.error()));
    }
  }
  if (auto r = cfgedit::WriteAtomic(*path, *patched, 0600); !r) {
    return Fail(Errorf("aider: write config %s: %w", *path, r.error()));
  }
  internal::NotifyWritten("aider", *path);
  return {};
}

Result<void> injectDotEnv(const cfgedit::DotEnv& set) {
  auto home = HomeDir();
  if (!home) return Fail(Errorf("aider: resolve home dir for .env: %w", home.error()));
  std::string path = JoinPath(*home, kAiderEnvFile);
  auto old = readOrEmpty(path);
  if (!old) return Fail(Errorf("aider: read .env %s: %w", path, old.error()));
  if (auto r = cfgedit::WriteAtomic(path, cfgedit::SetDotEnv(*old, set, {}), 0600); !r) {
    return Fail(Errorf("aider: write .env %s: %w", path, r.error()));
  }
  return {};
}

}  // namespace

Result<std::string> findAiderBinary(std::string_view os) {
  const bool windows = os == "windows";
  const std::vector<std::string_view> names = windows ? std::vector<std::string_view>{"aider.exe", "aider"}
                                                      : std::vector<std::string_view>{"aider"};
  const std::vector<std::string> dirs = Split(env("PATH"), windows ? ";" : ":");
  for (auto name : names) {
    for (const auto& dir : dirs) {
      // A relative entry would run whatever the current folder holds.
      if (dir.empty() || (!windows && !HasPrefix(dir, "/"))) continue;
      std::string p = JoinPath(dir, name);
      if (runnable(p, windows)) return p;
    }
  }
  for (const auto& p : aiderCandidates(windows)) {
    if (runnable(p, windows)) return p;
  }
  return Fail("aider binary not found in PATH or known install locations");
}

std::string parseAiderVersion(std::string_view output) {
  std::string_view v = TrimPrefix(TrimSpace(output), "aider ");
  if (auto cut = v.find_first_of(" \t\r\n"); cut != std::string_view::npos) v = v.substr(0, cut);
  return v.empty() ? "unknown" : std::string(v);
}

Result<AiderDetectResult> DetectAider(std::chrono::milliseconds limit) {
  AiderDetectResult res;
  auto path = findAiderBinary(toolreg::RuntimeOS());
  if (!path) return res;
  res.installed = true;
  res.path = *path;
  platform::process::Command cmd;
  cmd.path = *path;
  cmd.args = {"--version"};
  cmd.timeout = limit;
  cmd.max_output = 64 * 1024;
  auto out = platform::process::Run(cmd);
  if (out && out->exit_code == 0 && !out->timed_out) res.version = parseAiderVersion(out->stdout_data);
  return res;
}

Result<std::string> AiderConfigPath() {
  auto home = HomeDir();
  if (!home) return Fail(home.error());
  return JoinPath(*home, kAiderConfigFile);
}

Result<void> InjectCredentials(std::string_view anthropic_key, std::string_view openai_key,
                               std::string_view openai_base, std::string_view gemini_key,
                               std::string_view deepseek_key, const KeepCopy& keep) {
  std::vector<cfgedit::YAMLTopKV> sets;
  for (auto [key, value] : {std::pair{"anthropic-api-key", anthropic_key}, std::pair{"openai-api-key", openai_key},
                            std::pair{"openai-api-base", openai_base}}) {
    if (!value.empty()) sets.push_back({key, cfgedit::Encodable(value)});
  }
  if (!sets.empty()) {
    if (auto r = injectYAML(sets, keep); !r) return r;
  }
  cfgedit::DotEnv dotenv;
  if (!gemini_key.empty()) dotenv["GEMINI_API_KEY"] = std::string(gemini_key);
  if (!deepseek_key.empty()) dotenv["DEEPSEEK_API_KEY"] = std::string(deepseek_key);
  if (!dotenv.empty()) return injectDotEnv(dotenv);
  return {};
}

}  // namespace deck::toolconfig
