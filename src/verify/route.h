// Where a tool sends its model requests and with which key, read the way the
// tool itself reads it: its catalogue variables first, then its JSON, TOML
// and dotenv files. Also whether that endpoint is the local gateway, and
// advisories where the environment and the files disagree.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "toolreg/catalog.h"
#include "verify/types.h"

namespace deck::verify {

struct Target {
  std::string endpoint{};  // base URL as configured
  toolreg::Protocol protocol{};
  std::string baseURLMode{};
  std::string key{};
  std::vector<std::string> models{};  // at most one, without the tool's model prefix
  bool local = false;
};

// Why no target could be built.
struct RouteError {
  std::string code{};
  std::string msg{};
  bool unsupported = false;  // the route cannot be verified automatically
  std::optional<Action> action{};
};

struct RouteOptions {
  toolreg::Tool tool{};
  std::function<std::string(std::string_view)> getenv;  // unset: this process's environment
  std::string gatewayURL{};
  std::function<deck::Result<std::string>(const std::string&)> readFile;  // unset: from disk
  std::function<std::optional<std::string>(std::string_view)> expandHome;  // unset: toolreg::ExpandHome
};

struct Route {
  std::optional<Target> target{};
  std::optional<RouteError> error{};  // exactly one of target and error is set
  std::vector<Advisory> advisories{};
};

Route ResolveRoute(RouteOptions opts);

// Exposed for tests.
struct routeFields {
  std::string url{}, key{}, model{};
  void merge(const routeFields& other);
};
std::vector<std::pair<std::string, std::string>> parseDotEnv(std::string_view text);
std::string pickKey(const toolreg::ConnectSpec& spec, const std::vector<std::pair<std::string, std::string>>& kv);
std::string normURL(std::string_view url);
std::string hostOf(std::string_view url);
bool isLocalEndpoint(std::string_view url, std::string_view gatewayURL);

}  // namespace deck::verify
