// The gateway's settings file, gateway.json in the data folder: the loopback
// port, the primary upstream and its key (sealed on disk), autostart, the
// concurrency limit, the legacy fallback list and the retry count.
#pragma once

#include "provider/wire.h"

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "bind/bind.h"

namespace deck::gateway {

inline constexpr std::string_view kConfigFileName = "gateway.json";
inline constexpr int kDefaultPort = 19090;
inline constexpr int kDefaultMaxConcurrent = 64;

// One upstream of a chain. Name, URL, Token, Priority and Protocol are kept
// in the file; ID, Tokens and Wire exist only for entries built from the
// channel router.
struct FallbackEntry {
  std::string Name;
  std::string URL;
  std::string Token;
  int Priority = 0;
  std::string Protocol;  // "anthropic", or empty for the OpenAI protocol

  // In memory only.
  std::string ID;                   // channel id; empty for the configured upstream
  std::vector<std::string> Tokens;  // the key pool when the channel has more than one key
  provider::WireSpec Wire;
  bool HalfOpen = false;  // resting, but the router's last candidate: tried without the breaker's gate

  // Names the entry in the key cursor.
  const std::string& entryKey() const { return ID.empty() ? Name : ID; }
  std::vector<std::string> pool() const { return Tokens.empty() ? std::vector<std::string>{Token} : Tokens; }

  bool operator==(const FallbackEntry&) const = default;

  static constexpr std::string_view kTsName = "GatewayFallbackEntry";
  static constexpr auto Fields() {
    return std::tuple{bind::Field("name", &FallbackEntry::Name), bind::Field("url", &FallbackEntry::URL),
                      bind::Field("token", &FallbackEntry::Token), bind::Field("priority", &FallbackEntry::Priority),
                      bind::Field("protocol", &FallbackEntry::Protocol)};
  }
};

struct Config {
  int Port = kDefaultPort;
  std::string UpstreamURL;
  std::string UserToken;  // plain in memory, sealed in the file
  bool AutoStart = false;
  int MaxConcurrent = kDefaultMaxConcurrent;
  std::vector<FallbackEntry> Fallbacks;
  int UpstreamRetries = 0;

  bool operator==(const Config&) const = default;

  static constexpr std::string_view kTsName = "GatewayConfig";
  static constexpr auto Fields() {
    return std::tuple{bind::Field("port", &Config::Port),
                      bind::Field("upstreamUrl", &Config::UpstreamURL),
                      bind::Field("userToken", &Config::UserToken),
                      bind::Field("autoStart", &Config::AutoStart),
                      bind::Field("maxConcurrent", &Config::MaxConcurrent),
                      bind::Field("fallbacks", &Config::Fallbacks),
                      bind::Field("upstreamRetries", &Config::UpstreamRetries)};
  }
};

// What loading the file found besides the record.
struct LoadedConfig {
  Config cfg;
  // The file exists but is unusable (unreadable or not a Config); the
  // record then holds the defaults.
  std::optional<Error> damage;
  // Sealed tokens that could not be opened and were dropped.
  std::vector<Error> dropped_tokens;
};

// The load rules on raw file bytes (std::nullopt: no file). Writes nothing.
LoadedConfig DecodeConfig(std::optional<std::string_view> data);
// Reads <dir>/gateway.json with the load rules; changes nothing. For other
// processes (the status-line command) that need no running gateway.
Config ReadConfig(std::string_view data_dir);
// Loads like ReadConfig, keeping what went wrong for the caller to tell.
LoadedConfig LoadConfigFile(std::string_view path);

// The file's bytes: tokens sealed, two-space indentation, no final newline;
// "seal user token: %w" when sealing fails.
Result<std::string> EncodeConfig(const Config& cfg);

// The record as the front-end sees it (plain tokens), and back. The reverse
// fails for a value that is not a settings object.
nlohmann::ordered_json ToJSON(const Config& cfg);
Result<Config> ConfigFromJSON(const nlohmann::ordered_json& j);

// How many times one upstream may be retried for a configured
// upstreamRetries value: 2 for 0, the value up to 5, 5 beyond, none for a
// negative value; a 429 answer gets one more (except when negative).
int EffectiveRetries(int configured, bool rate_limited);

}  // namespace deck::gateway
