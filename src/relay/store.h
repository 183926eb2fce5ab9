// The user's upstream channels and the tool-to-channel mapping, kept in
// "relay-endpoints.json" and "relay-mapping.json" in the data folder. Every
// key is sealed for the current user on disk; a last-good ".bak" copy sits
// beside each file. The built-in hosted channel is listed first and never
// written. The gateway reads the list and the mapping on every request, so
// reads only copy under a shared lock.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/rawjson.h"
#include "base/time.h"
#include "provider/wire.h"

namespace deck::relay {

inline constexpr std::string_view kRelayEndpointsFile = "relay-endpoints.json";
inline constexpr std::string_view kRelayMappingFile = "relay-mapping.json";
inline constexpr std::string_view kBuiltinEndpointID = "kavra-api";

// The hosted gateway's base URL, fixed when the program is built.
std::string DefaultBuiltinURL();

using RelayKind = std::string;

// One upstream channel. The wire adaptation is part of the record, so a
// channel answers Validate, WireName and ApplyExtraBody itself.
struct RelayEndpoint : provider::WireSpec {
  std::string ID;
  std::string Name;
  RelayKind Kind;
  std::string URL;
  std::string APIKey;  // in clear in memory only
  std::string Description;
  std::vector<std::string> ExtraKeys;
  std::string ServesOnlyModelPrefix;
  std::string UpstreamProtocol;  // stored as given; read through NormalizeUpstreamProtocol
  int64_t LatencyMs = 0;
  bool Healthy = false;
  std::string LastChecked;

  // Sealed keys from the file that this user could not open. They are kept
  // and written back as they are, so a key is never lost because the key
  // source was unavailable or the file came from another account; a key the
  // user enters in its place replaces them. Never sent to the front-end.
  std::string UnopenedKeySealed;
  std::vector<std::string> UnopenedExtraSealed;

  bool operator==(const RelayEndpoint&) const = default;

  // The primary key then the extra keys, trimmed, without empty ones and
  // repeats (the first kept).
  std::vector<std::string> Keys() const;
};

// The maker's built-in hosted channel; it cannot be deleted.
bool IsHostedChannel(const RelayEndpoint& e);

// What the channel form must hold before it is saved: an address (when
// given) with an http or https scheme and a host, and a known upstream
// protocol (empty, "openai" or "anthropic"). The error names the field.
Result<void> CheckEndpointForm(const RelayEndpoint& e);

// Trimmed, non-empty, first occurrence kept.
std::vector<std::string> NormalizeKeys(const std::vector<std::string>& keys);
// "anthropic" for that word (trimmed, any case), "openai" for anything else.
std::string NormalizeUpstreamProtocol(std::string_view protocol);

// The front-end's form: {"id", "name", "kind", "url", "apiKey",
// "description"?, "extraKeys"?, "servesOnlyModelPrefix"?, "upstreamProtocol"?,
// "wireNames"?, "extraBody"?, "latencyMs", "healthy", "lastChecked"?}.
nlohmann::ordered_json RelayEndpointToJSON(const RelayEndpoint& e);
Result<RelayEndpoint> RelayEndpointFromJSON(const nlohmann::ordered_json& j);
// A channel record parsed from src: names matched exactly or ignoring case,
// unknown members ignored, null leaving a field as it is.
Result<RelayEndpoint> DecodeRelayEndpoint(const json::Value& v, std::string_view src);

// Tool id -> channel id.
using ToolRelayMapping = std::map<std::string, std::string>;

// One fallback of the old gateway settings.
struct LegacyFallback {
  std::string Name;
  std::string URL;
  std::string Token;
};

// What the store needs from outside; empty members take the real ones.
struct StoreOptions {
  const Clock* clock = nullptr;
  std::function<Result<std::string>(std::string_view)> seal;
  std::function<Result<std::string>(std::string_view)> open;
  // n random bytes for new ids.
  std::function<Result<std::string>(size_t)> random;
  // The built-in channel's URL; DefaultBuiltinURL() when empty.
  std::string builtinURL;
  // Runs the store's background task (writing reported latencies), so a
  // report on a request's thread never touches the disk; a thread of the
  // store's own when empty. A task must not run after the store is gone.
  std::function<void(std::function<void()>)> background;
};

class Store;
Result<std::unique_ptr<Store>> NewStore(std::string_view data_dir, StoreOptions opts = {});

class Store {
 public:
  ~Store();  // writes what the latency reports still owe the disk
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  std::vector<std::string> LoadWarnings() const;
  // The built-in channel, then the user's in stored order; copies.
  Result<std::vector<RelayEndpoint>> ListEndpoints() const;
  // Called after every successful SaveEndpoint with the channel as stored,
  // outside the lock.
  void SetEndpointSavedHook(std::function<void(const RelayEndpoint&)> hook);
  Result<void> SaveEndpoint(RelayEndpoint e);
  // A channel answered in latency_ms: listed at once; written to the file by
  // the background task, the first report and then at most every 5 s.
  Result<void> UpdateEndpointLatency(std::string_view id, int64_t latency_ms);
  Result<int> MigrateLegacyFallbacks(const std::vector<LegacyFallback>& fallbacks);
  Result<void> DeleteEndpoint(std::string_view id);
  Result<ToolRelayMapping> GetToolMapping() const;
  Result<void> SaveToolMapping(const ToolRelayMapping& mapping);
  bool hasUserEndpoints() const;

  const std::string& dataDir() const { return dataDir_; }

 private:
  friend Result<std::unique_ptr<Store>> NewStore(std::string_view, StoreOptions);
  Store(std::string data_dir, StoreOptions opts);

  void load();
  Result<std::string> newID();
  Result<void> persistEndpointsLocked(const std::vector<RelayEndpoint>& list);
  Result<void> persistMappingLocked(const ToolRelayMapping& mapping);
  bool syncBakToCurrentLocked(const std::string& path);
  // The background task: folds the waiting latency reports into the list and
  // writes it when due.
  void writeLatencies();
  void latencyLoop(std::stop_token stop);
  // The waiting reports put into list; latMu_ held.
  void applyLatenciesLocked(std::vector<RelayEndpoint>& list) const;

  const std::string dataDir_;
  StoreOptions opts_;
  // Changes are serialised by writeMu_, which is held across the file
  // write; mu_ is taken exclusively only to install the new state, so the
  // gateway's readers never wait behind a disk flush. Only holders of
  // writeMu_ change endpoints_ and mapping_, so they may read them freely.
  std::mutex writeMu_;
  mutable std::shared_mutex mu_;
  std::vector<RelayEndpoint> builtin_;
  std::vector<RelayEndpoint> endpoints_;
  ToolRelayMapping mapping_;
  Time lastLatencyFlush_;
  bool latencyFlushed_ = false;
  // Latency reports not yet folded into endpoints_, by channel; ListEndpoints
  // shows them on top. Never held across file I/O (lock order: mu_, latMu_).
  struct LatencyReport {
    int64_t ms = 0;
    Time at;
  };
  mutable std::mutex latMu_;
  std::map<std::string, LatencyReport, std::less<>> latencies_;
  bool latencyTaskDue_ = false;
  std::condition_variable_any latencyCv_;
  std::jthread latencyWriter_;  // when no background runner was given
  std::vector<std::string> loadWarnings_;
  bool legacyPlain_ = false;
  std::function<void(const RelayEndpoint&)> onSaved_;
};

}  // namespace deck::relay
