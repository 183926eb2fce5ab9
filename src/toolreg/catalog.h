// The built-in catalogue of AI coding tools, editors and local model
// runtimes: what each tool is, how it is installed, found, launched and
// pointed at the local gateway. The table is compiled in and never changes;
// every operation hands out copies, so callers may edit what they receive.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "bind/bind.h"

namespace deck::toolreg {

// String-valued kinds, kept as text because they travel to the page as text
// and the table is written with the same words.
using Category = std::string;     // vendor-official, commercial, open-source, local-runtime
using Tier = std::string;         // core, compat, guided
using WinSupport = std::string;   // native, wsl-only, unknown, none
using Status = std::string;       // active, preview, dormant, eol
using InstallKind = std::string;  // script, npm, binary, uv, winget, pip, bundled, brew
using Protocol = std::string;     // anthropic, openai-chat, openai-responses, gemini, custom, none

// The operating-system name of this build ("linux", "darwin", "windows"),
// the value every platform switch of the catalogue is given.
std::string_view RuntimeOS();

struct InstallSpec {
  std::string windows{};
  std::string macos{};
  std::string linux_cmd{};
  InstallKind kind{};
  std::string package{};

  // The command line for an operating system: "windows" and "darwin" pick
  // their own; any other name is treated as Linux.
  std::string For(std::string_view os) const;

  static constexpr std::string_view kTsName = "InstallSpec";
  static constexpr auto Fields() {
    return std::tuple{bind::Field("windows", &InstallSpec::windows), bind::Field("macos", &InstallSpec::macos),
                      bind::Field("linux", &InstallSpec::linux_cmd), bind::Field("kind", &InstallSpec::kind),
                      bind::Field("package", &InstallSpec::package)};
  }
};

struct EnvPair {
  std::string name{};
  std::string value{};

  static constexpr std::string_view kTsName = "EnvPair";
  static constexpr auto Fields() {
    return std::tuple{bind::Field("name", &EnvPair::name), bind::Field("value", &EnvPair::value)};
  }
};

// How a tool is pointed at the gateway through environment variables.
struct ConnectSpec {
  Protocol protocol{};
  std::string base_url_env{};
  std::string key_env{};
  std::string model_env{};
  std::vector<EnvPair> fixed_env{};
  std::string model_prefix{};
  std::string base_url_mode{};  // "", "v1" or "origin"
  std::string config_hint{};
  bool supported = false;

  static constexpr std::string_view kTsName = "ConnectSpec";
  static constexpr auto Fields() {
    return std::tuple{bind::Field("protocol", &ConnectSpec::protocol),
                      bind::Field("baseUrlEnv", &ConnectSpec::base_url_env),
                      bind::Field("keyEnv", &ConnectSpec::key_env),
                      bind::Field("modelEnv", &ConnectSpec::model_env),
                      bind::Field("fixedEnv", &ConnectSpec::fixed_env),
                      bind::Field("modelPrefix", &ConnectSpec::model_prefix),
                      bind::Field("baseUrlMode", &ConnectSpec::base_url_mode),
                      bind::Field("configHint", &ConnectSpec::config_hint),
                      bind::Field("supported", &ConnectSpec::supported)};
  }
};

// One catalogue record.
struct Tool {
  std::string id{};
  std::string name{};
  std::string vendor{};
  Category category{};
  Tier tier{};
  InstallSpec install;
  WinSupport win{};
  std::vector<std::string> binaries{};
  std::vector<std::string> version_args{};  // empty: the single argument --version
  bool skip_version_probe = false;
  std::string version_match{};   // RE2; non-empty means a found binary needs an identity check
  std::string version_reject{};  // RE2; a match proves the binary is another program
  std::vector<std::string> launch_args{};
  std::vector<std::string> config_paths{};  // "~/"-rooted, forward slashes
  std::string config_home_env{};
  int default_port = 0;
  std::string tools_tab{};
  ConnectSpec connect;
  std::string homepage{};
  std::string docs{};
  std::string license{};
  bool open_source = false;
  Status status{};
  std::string status_note{};
  std::string added_on{};  // YYYY-MM-DD
  std::string last_version{};
  std::string last_version_date{};
  int stars_k = 0;

  bool IsCore() const { return tier == "core"; }
  bool Retired() const { return status == "eol" || status == "dormant"; }
  bool NeedsIdentity() const { return !version_match.empty(); }
  // Offered by the first-run install wizard.
  bool WizardVisible() const;

  static constexpr std::string_view kTsName = "Tool";
  static constexpr auto Fields() {
    return std::tuple{bind::Field("id", &Tool::id),
                      bind::Field("name", &Tool::name),
                      bind::Field("vendor", &Tool::vendor),
                      bind::Field("category", &Tool::category),
                      bind::Field("tier", &Tool::tier),
                      bind::Field("install", &Tool::install),
                      bind::Field("win", &Tool::win),
                      bind::Field("binaries", &Tool::binaries),
                      bind::Field("versionArgs", &Tool::version_args),
                      bind::Field("skipVersionProbe", &Tool::skip_version_probe),
                      bind::Field("versionMatch", &Tool::version_match),
                      bind::Field("versionReject", &Tool::version_reject),
                      bind::Field("launchArgs", &Tool::launch_args),
                      bind::Field("configPaths", &Tool::config_paths),
                      bind::Field("configHomeEnv", &Tool::config_home_env),
                      bind::Field("defaultPort", &Tool::default_port),
                      bind::Field("toolsTab", &Tool::tools_tab),
                      bind::Field("connect", &Tool::connect),
                      bind::Field("homepage", &Tool::homepage),
                      bind::Field("docs", &Tool::docs),
                      bind::Field("license", &Tool::license),
                      bind::Field("openSource", &Tool::open_source),
                      bind::Field("status", &Tool::status),
                      bind::Field("statusNote", &Tool::status_note),
                      bind::Field("addedOn", &Tool::added_on),
                      bind::Field("lastVersion", &Tool::last_version),
                      bind::Field("lastVersionDate", &Tool::last_version_date),
                      bind::Field("starsK", &Tool::stars_k)};
  }
};

// A user-facing error of the tool registry: a machine word, a Chinese
// message and an optional suggestion. It travels inside a deck::Error
// (ToError) and is recovered with ErrorOf.
struct Error {
  std::string kind{};
  std::string msg{};
  std::string hint{};

  // "kind: msg", then "(hint)" directly after when there is a hint.
  std::string Text() const;
  deck::Error ToError() const;
};

// The registry error somewhere along err's wrap chain, or nullptr.
const Error* ErrorOf(const deck::Error& err);

// What a starter pack may deliver into a tool.
struct PackCaps {
  int order = 0;
  std::string rules_format{};  // claude_md or agents_md
  bool settings = false;
  bool guard = false;
  bool mcp = false;
};

// All records, in table order, as copies.
std::vector<Tool> Catalog();
// The record whose id equals the trimmed, lower-cased id. Aliases are not
// applied (see CanonicalToolID).
std::optional<Tool> Lookup(std::string_view id);
// The catalogue id for an id or one of its aliases ("claude_code" ->
// "claude"); an unknown id comes back normalised.
std::string CanonicalToolID(std::string_view id);
// Trimmed and lower-cased.
std::string NormalizeID(std::string_view id);

// The starter-pack capabilities of a tool, by normalised id.
std::optional<PackCaps> LookupPackCaps(std::string_view id);
// The ids that have starter-pack capabilities, by their order, then id.
std::vector<std::string> PackToolIDs();

}  // namespace deck::toolreg
