// The environment-variable probe: every variable of the program's environment
// with its category, its scope and the AI tools it steers, its value masked
// when it looks secret; the variables defined for the user or the machine that
// this process has not seen yet; and the folders of the search path.
#include <algorithm>
#include <set>

#include "base/strings.h"
#include "sysprofile/probes.h"
#include "sysprofile/secrets.h"

namespace deck::sysprofile {

namespace {

struct AIRow {
  std::string_view name;
  bool prefix;
  std::vector<std::string> tools;
};

const std::vector<AIRow>& AIRows() {
  static const std::vector<AIRow> rows = {
      {"ANTHROPIC_", true, {"claude"}},
      {"CLAUDE_", true, {"claude"}},
      {"CODEX_", true, {"codex"}},
      {"AZURE_OPENAI_", true, {"codex"}},
      {"OPENAI_", true, {"codex", "aider", "opencode"}},
      {"GEMINI_", true, {"gemini"}},
      {"GOOGLE_API_KEY", false, {"gemini"}},
      {"GOOGLE_GENAI_", true, {"gemini"}},
      {"GOOGLE_CLOUD_PROJECT", false, {"gemini"}},
      {"DEEPSEEK_", true, {"aider", "opencode"}},
      {"OPENROUTER_", true, {"aider", "opencode"}},
      {"AIDER_", true, {"aider"}},
      {"OPENCODE_", true, {"opencode"}},
      {"OLLAMA_", true, {"ollama"}},
      {"LITELLM_", true, {"litellm"}},
      {"HF_TOKEN", false, {"huggingface"}},
      {"HUGGINGFACE_", true, {"huggingface"}},
      {"GROQ_", true, {"sdk"}},
      {"MISTRAL_", true, {"sdk"}},
      {"XAI_", true, {"sdk"}},
      {"MOONSHOT_", true, {"sdk"}},
      {"DASHSCOPE_", true, {"sdk"}},
      {"ZHIPUAI_", true, {"sdk"}},
      {"SILICONFLOW_", true, {"sdk"}},
      {"ARK_API_KEY", false, {"sdk"}},
  };
  return rows;
}

const std::set<std::string_view> kPersonalNames = {
    "USERNAME",    "USERDOMAIN", "USERDOMAIN_ROAMINGPROFILE", "COMPUTERNAME",     "LOGONSERVER",
    "USERPROFILE", "HOMEPATH",   "HOME",                      "USER",             "LOGNAME",
    "HOSTNAME",    "ONEDRIVE",   "ONEDRIVECONSUMER",          "ONEDRIVECOMMERCIAL", "EMAIL",
    "GIT_AUTHOR_NAME", "GIT_AUTHOR_EMAIL", "GIT_COMMITTER_NAME", "GIT_COMMITTER_EMAIL"};

const std::set<std::string_view> kSystemNames = {
    "SYSTEMROOT",   "WINDIR",       "COMSPEC",          "NUMBER_OF_PROCESSORS", "OS",
    "TEMP",         "TMP",          "APPDATA",          "LOCALAPPDATA",         "PROGRAMFILES",
    "PROGRAMFILES(X86)", "PROGRAMW6432", "PROGRAMDATA", "COMMONPROGRAMFILES",   "COMMONPROGRAMFILES(X86)",
    "COMMONPROGRAMW6432", "HOMEDRIVE", "PUBLIC",         "ALLUSERSPROFILE",      "DRIVERDATA",
    "SYSTEMDRIVE",  "SESSIONNAME",  "PROMPT",           "TERM",                 "SHELL",
    "LANG",         "LC_ALL",       "WT_SESSION",       "WT_PROFILE_ID",        "TERM_PROGRAM",
    "COLORTERM"};

const std::set<std::string_view> kCINames = {"CI",       "GITHUB_ACTIONS", "GITLAB_CI",   "TF_BUILD",        "BUILDKITE",
                                             "CIRCLECI", "TRAVIS",         "JENKINS_URL", "TEAMCITY_VERSION"};

constexpr std::string_view kRuntimePrefixes[] = {
    "JAVA_", "GO",      "PYTHON", "CONDA",  "VIRTUAL_ENV", "NODE_",    "NPM_",  "NVM_",  "CARGO_", "RUSTUP_",
    "DOTNET_", "BUN_",  "DENO_",  "PIP_",   "UV_",         "PYENV",    "VOLTA_", "FNM_", "MAVEN",  "GRADLE",
    "COREPACK_", "PNPM_", "YARN_", "CUDA_", "JDK_",        "ANDROID_", "FLUTTER_", "PUB_", "MSYS", "MINGW"};

constexpr std::string_view kMachineEnvironmentKey = "SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment";

// The variables of one registry key: the name as compared, and as the key spells it.
std::vector<std::pair<std::string, std::string>> RegistryVars(probeCtx& pc, Hive hive, std::string_view key) {
  std::vector<std::pair<std::string, std::string>> out;
  auto values = pc.deps.Registry->Values(hive, std::string(key));
  if (!values) return out;
  for (const auto& [name, v] : *values) {
    std::string compared = pc.env.norm(name);
    // Linux keeps the user's own PATH folders as "Path" and puts them in front of PATH.
    if (!pc.env.windows && hive == HKCU && EqualFoldASCII(name, "Path")) compared = "PATH";
    out.emplace_back(std::move(compared), name);
  }
  return out;
}

std::string PathKey(const probeCtx& pc, std::string_view dir) {
  if (pc.env.windows) return ToLowerASCII(CleanPath(ReplaceAll(dir, "\\", "/")));
  return CleanPath(dir);
}

}  // namespace

std::vector<std::string> aiAffects(std::string_view name) {
  const std::string up = ToUpperASCII(name);
  for (const auto& row : AIRows()) {
    if (row.prefix ? HasPrefix(up, row.name) : up == row.name) return row.tools;
  }
  return {};
}

std::string envCategory(std::string_view name) {
  const std::string up = ToUpperASCII(name);
  if (HasSuffix(up, "_PROXY") || up == "NO_PROXY") return "proxy";
  if (!aiAffects(up).empty()) return "ai";
  if (up == "PATH" || up == "PATHEXT" || up == "PSMODULEPATH" || HasSuffix(up, "PATH")) return "path";
  if (kCINames.count(up) || HasPrefix(up, "GITHUB_") || HasPrefix(up, "RUNNER_")) return "ci";
  if (kSystemNames.count(up) || HasPrefix(up, "PROCESSOR_") || kPersonalNames.count(up)) return "system";
  for (auto p : kRuntimePrefixes) {
    if (p == "GO" && HasPrefix(up, "GOOGLE")) continue;
    if (HasPrefix(up, p)) return "runtime";
  }
  return "other";
}

ProbeResult probeEnvVars(const Context&, probeCtx& pc) {
  const auto user = RegistryVars(pc, HKCU, "Environment");
  const auto machine = RegistryVars(pc, HKLM, kMachineEnvironmentKey);
  std::set<std::string> userSet, machineSet;
  for (const auto& [k, _] : user) userSet.insert(k);
  for (const auto& [k, _] : machine) machineSet.insert(k);

  EnvVars ev;
  std::vector<std::string> names = pc.env.order;
  std::stable_sort(names.begin(), names.end(),
                   [](const std::string& a, const std::string& b) { return ToUpperASCII(a) < ToUpperASCII(b); });
  for (const auto& name : names) {
    const std::string value = pc.env.get(name);
    const std::string key = pc.env.norm(name);
    EnvVar v;
    v.Name = name;
    v.Category = envCategory(name);
    v.Length = static_cast<int>(RuneCount(value));
    v.Personal = kPersonalNames.count(ToUpperASCII(name)) > 0;
    v.Scope = userSet.count(key) ? "user" : machineSet.count(key) ? "system" : "process";
    v.Affects = aiAffects(name);
    v.IsSecret = (isSecretName(name) && !isTrivialValue(value)) || looksSecretValue(value);
    if (v.IsSecret) {
      v.Masked = maskSecret(value);
    } else if (Contains(value, "@") || Contains(value, "://")) {
      // A proxy written without a scheme still carries its password before the "@",
      // and a URL's query can carry a key.
      v.Value = redactURL(value);
    } else {
      v.Value = value;
    }
    if (!v.Affects.empty()) ev.AIOverrides.push_back({v.Name, v.Affects, v.IsSecret, v.Masked, v.Value});
    ev.Vars.push_back(std::move(v));
  }
  ev.Total = static_cast<int>(ev.Vars.size());

  for (const auto& [key, spelled] : user) {
    if (!pc.env.has(key)) ev.PendingRestart.push_back(spelled);
  }
  for (const auto& [key, spelled] : machine) {
    if (!pc.env.has(key) && !userSet.count(key)) ev.PendingRestart.push_back(spelled);
  }
  std::sort(ev.PendingRestart.begin(), ev.PendingRestart.end());

  std::set<std::string> seen;
  for (const auto& dir : pc.env.pathList()) {
    PathDir d;
    d.Dir = dir;
    d.Exists = pc.isDir(dir);
    d.Duplicate = !seen.insert(PathKey(pc, dir)).second;
    ev.Path.push_back(std::move(d));
  }
  return {[ev = std::move(ev)](Profile& p) { p.EnvVars = ev; }, std::nullopt};
}

}  // namespace deck::sysprofile
