// Quarn from the page: its settings path, connecting it to the gateway, and
// opening it in a terminal with the gateway credentials. The helpers below
// give any launcher of a Quarn child (terminal sessions too) the same
// credentials and the same refusal when there are none.
//
// The credentials reach the child only through its environment: a command
// line the terminal's shell runs would turn a key holding "&", "|" or quotes
// into commands, and would show the key in the process list.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace deck::app {

// Trims both and writes them into Quarn's settings.
Result<void> ConfigureQuarnGateway(const std::string& base_url, const std::string& key);
Result<std::string> QuarnSettingsPath();

struct quarnCreds {
  std::string base_url;
  std::string key;
};
// $KAVRA_GATEWAY_URL / $KAVRA_GATEWAY_KEY, each empty one filled from the
// settings file when that reads.
quarnCreds quarnGatewayCreds();
// "need-connect: …" unless both credentials are known.
std::optional<Error> quarnNeedConnectErr();
// The model the settings name, or empty.
std::string quarnSettingsModel();
// quarnSettingsModel, else the default model when a credential is known.
std::string quarnLaunchModel();
// "NAME=value" entries for a Quarn child: base URL, key, model, control URL.
std::vector<std::string> quarnGatewayChildEnv();
// Files Quarn might be run from when it is not on PATH, in order.
std::vector<std::string> quarnSourceCandidates();

// The terminal launch behind LaunchQuarnInTerminal.
Result<void> launchQuarn(std::string_view cwd);

}  // namespace deck::app
