#include "app/tools/bindings_quarn.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "app/configs/change_audit.h"
#include "app/tools/launch.h"
#include "app/tools/launch_script.h"
#include "app/tools/register.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/rawjson.h"
#include "base/strings.h"
#include "quarncfg/quarncfg.h"
#include "toolreg/catalog.h"

namespace deck::app {

namespace {

std::string trimmedEnv(std::string_view name) { return std::string(TrimSpace(Getenv(name).value_or(""))); }

bool regularFile(const std::string& p) {
  auto st = Stat(p);
  return st && st->IsRegular();
}

// A path as one bash word: unchanged when it holds only plain characters,
// else single-quoted, so blanks, quotes or "$" in it run nothing.
std::string shellWord(const std::string& path) {
  const bool plain = !path.empty() && std::all_of(path.begin(), path.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '.' ||
           c == '_' || c == '-' || c == '+';
  });
  return plain ? path : ShellQuote(path);
}

}  // namespace

Result<void> ConfigureQuarnGateway(const std::string& base_url, const std::string& key) {
  return quarncfg::ConfigureGateway(std::string(TrimSpace(base_url)), std::string(TrimSpace(key)));
}

Result<std::string> QuarnSettingsPath() { return quarncfg::SettingsPath(); }

quarnCreds quarnGatewayCreds() {
  quarnCreds c{trimmedEnv("KAVRA_GATEWAY_URL"), trimmedEnv("KAVRA_GATEWAY_KEY")};
  if (c.base_url.empty() || c.key.empty()) {
    if (auto stored = quarncfg::ReadGatewayEnv()) {
      if (c.base_url.empty()) c.base_url = stored->base_url;
      if (c.key.empty()) c.key = stored->key;
    }
  }
  return c;
}

std::optional<Error> quarnNeedConnectErr() {
  const quarnCreds c = quarnGatewayCreds();
  if (!c.base_url.empty() && !c.key.empty()) return std::nullopt;
  return Error("need-connect: 还没接入公司网关。请先在「开始使用」里连接 Quarn，再启动");
}

std::string quarnSettingsModel() {
  auto path = quarncfg::SettingsPath();
  if (!path) return "";
  auto text = ReadFile(*path);
  if (!text || TrimSpace(*text).empty()) return "";
  json::ParseOptions opts;
  opts.allow_bom = true;
  auto root = json::ParseValue(*text, opts);
  if (!root || !root->is_object()) return "";
  const json::Value* env = root->FindLast("env");
  if (!env || !env->is_object()) return "";
  return quarncfg::firstString(*env, {"ANTHROPIC_MODEL", "QUARN_MODEL"});
}

std::string quarnLaunchModel() {
  if (std::string m = quarnSettingsModel(); !m.empty()) return m;
  const quarnCreds c = quarnGatewayCreds();
  if (!c.base_url.empty() || !c.key.empty()) return std::string(quarncfg::kDefaultModel);
  return "";
}

std::vector<std::string> quarnGatewayChildEnv() {
  const quarnCreds c = quarnGatewayCreds();
  std::vector<std::string> out;
  auto add = [&](std::initializer_list<const char*> names, const std::string& value) {
    if (value.empty()) return;
    for (const char* n : names) out.push_back(std::string(n) + "=" + value);
  };
  add({"QUARN_BASE_URL", "ANTHROPIC_BASE_URL"}, c.base_url);
  add({"QUARN_API_KEY", "ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_API_KEY"}, c.key);
  add({"ANTHROPIC_MODEL", "QUARN_MODEL"}, quarnLaunchModel());
  add({"QUARN_CONTROL_URL"}, trimmedEnv("QUARN_CONTROL_URL"));
  return out;
}

std::vector<std::string> quarnSourceCandidates() {
  std::vector<std::string> out;
  if (std::string entry = quarncfg::EntryJSPath(); !entry.empty()) out.push_back(entry);
  for (const auto& root : quarncfg::CheckoutRoots()) out.push_back(JoinPath(root, "bin/quarn.js"));
  if (auto home = HomeDir(); home && !home->empty()) {
    // What the install script and Bun's global install leave behind.
    out.push_back(JoinPath(*home, ".local/bin/quarn"));
    out.push_back(JoinPath(*home, ".bun/bin/quarn"));
  }
  return out;
}

Result<void> launchQuarn(std::string_view cwd) {
  std::string command;
  if (auto found = launchLookPath("quarn"); found && !found->empty()) {
    command = shellWord(*found);
  } else {
    const auto candidates = quarnSourceCandidates();
    auto it = std::find_if(candidates.begin(), candidates.end(), regularFile);
    if (it == candidates.end()) {
      return Fail(Errorf("not-found: %s 还没装好，或刚装完还没被识别。请先安装，或点「重新检测」", "quarn"));
    }
    command = "bun run " + shellWord(*it);
  }
  if (auto err = quarnNeedConnectErr()) return Fail(*err);
  const std::string dir = cwd.empty() ? launchDefaultCwd() : std::string(cwd);
  if (!dir.empty()) {
    if (auto r = validateLaunchCwd(toolreg::RuntimeOS(), dir); !r) return r;
  }
  return launchLinuxTerminal(command, dir, quarnGatewayChildEnv());
}

Result<void> RegisterQuarnBindings(bind::BindingTable& table) {
  if (auto r = table.Register(
          "ConfigureQuarnGateway",
          [](std::string base_url, std::string key) {
            auto r = ConfigureQuarnGateway(base_url, key);
            // The address is journalled, the key never.
            RecordToolChange(kToolConnectOp, "quarn", nlohmann::ordered_json{{"baseUrl", std::string(TrimSpace(base_url))}},
                             r ? std::nullopt : std::optional<Error>(r.error()));
            return r;
          },
          {"baseUrl", "apiKey"});
      !r) {
    return r;
  }
  if (auto r = table.Register("QuarnSettingsPath", [] { return QuarnSettingsPath(); }); !r) return r;
  return table.Register(
      "LaunchQuarnInTerminal", [](std::string cwd) { return LaunchQuarnInTerminal(cwd); }, {"cwd"});
}

}  // namespace deck::app
