// The memory server's configuration file, written before every start and
// compared with a fresh rendering to decide on a restart; the memory user id
// of the signed-in account; and the connected app whose gateway token the
// server synthesises with.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "appreg/appreg.h"
#include "base/error.h"

namespace deck::recallo::sidecar {

// recallo.toml for a data folder, user id and gateway address; the same
// inputs always give the same bytes. It carries no secret.
Result<std::string> RenderConfig(std::string_view dir, std::string_view user_id, std::string_view gateway);

// A TOML basic string: controls and U+007F as \u%04X, bad UTF-8 as U+FFFD.
std::string tomlQuote(std::string_view text);
// Backslashes as "/" and no trailing "/".
std::string slashPath(std::string_view dir);
// The gateway's base ending in exactly one "/v1".
Result<std::string> gatewayV1(std::string_view address);

// "local" without an account, else "u-" and 32 hex digits of a salted
// SHA-256 of the subject; the subject never reaches the server.
std::string UserIDFor(std::string_view subject);

// What EnsureLLMApp needs of the connected-app registry.
class AppRegistry {
 public:
  virtual ~AppRegistry() = default;
  virtual std::vector<appreg::App> List() = 0;
  virtual Result<appreg::App> Register(std::string_view name, std::string_view icon, std::string_view description) = 0;
};
std::shared_ptr<AppRegistry> RegistryOf(appreg::Registry& registry);

inline constexpr std::string_view kLLMAppName = "Kavra 记忆";
inline constexpr std::string_view kLLMAppDescription = "个人记忆合成 [kavra-memory]";
inline constexpr std::string_view kLLMAppMark = "[kavra-memory]";

// The memory app entry with a token, registered when there is none.
Result<appreg::App> EnsureLLMApp(AppRegistry* registry);

}  // namespace deck::recallo::sidecar
