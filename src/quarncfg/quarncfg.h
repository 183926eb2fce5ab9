// Where the Quarn agent keeps its settings, how it is pointed at the gateway
// through the `env` object of its settings.json, and where a source checkout
// of Quarn (its install script and entry script) may lie.
//
// Writers of the settings file take appfiles::ClaudeSettingsMu() around the
// read-modify-write, like every other writer of an agent's settings file.
#pragma once

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/rawjson.h"

namespace deck::quarncfg {

// The model Quarn is given when its settings name none.
inline constexpr std::string_view kDefaultModel = "glm-4-flash";
// The folder name of a source checkout.
inline constexpr std::string_view kCheckoutName = "quarn";

// $QUARN_CONFIG_DIR when non-empty (taken as written, relative or not), else
// ~/.quarn; an error only when the home folder is unknown.
Result<std::string> ConfigDir();
// settings.json in ConfigDir.
Result<std::string> SettingsPath();

// Writes the base URL and key (each only when non-empty), the control URL of
// the process environment and the default model where none is named into the
// settings' env object. Anthropic's own cloud is refused and nothing is
// written; a settings file that does not read or parse is left as it is.
Result<void> ConfigureGateway(const std::string& base_url, const std::string& key);
// Both model members set to the trimmed model; a blank one is refused.
Result<void> SetDefaultModel(const std::string& model);

struct GatewayEnv {
  std::string base_url;
  std::string key;
};
// The base URL and key the settings name; a missing file gives both empty.
Result<GatewayEnv> ReadGatewayEnv();

// Candidate checkout folders in search order, cleaned and without repeats:
// $KAVRA_QUARN_ROOT, then <home>/{Desktop,.,Documents,source,src,code}/kavra/quarn,
// then beside the running executable. Nothing is checked for existence.
std::vector<std::string> CheckoutRoots();
// scripts/install-quarn.ps1 for "windows", else scripts/install-quarn.sh, in
// the first candidate that has it as a file; empty when none does.
std::string InstallScriptPath(std::string_view os);
// bin/quarn.js of the first candidate that has it; empty when none does.
std::string EntryJSPath();

// The running executable's path; replaceable for tests. An error when unknown.
extern std::function<Result<std::string>()> executablePath;

// The first of names (in list order) whose member is a string that is not
// blank, trimmed; empty otherwise. With repeated names the last one counts.
std::string firstString(const json::Value& obj, std::initializer_list<std::string_view> names);
// Whether the text names one of Anthropic's cloud hosts anywhere in it
// (backslashes read as slashes, ASCII case folded).
bool isAnthropicHost(std::string_view url);
// Case-folding (ASCII) substring search: the index of needle in s or npos.
size_t indexFold(std::string_view s, std::string_view needle);
bool containsFold(std::string_view s, std::string_view needle);

}  // namespace deck::quarncfg
