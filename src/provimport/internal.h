// Internal to package provimport: the readers' records and helpers, exposed
// for the package's own tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/url.h"
#include "provimport/provimport.h"

namespace deck::provimport {

inline constexpr size_t kMaxEntries = 500;
inline constexpr size_t kMaxSkips = 500;
inline constexpr size_t kMaxRows = 500;
inline constexpr size_t kMaxModels = 200;
inline constexpr size_t kMaxKeyBytes = 4096;
inline constexpr size_t kMaxURLBytes = 4096;
inline constexpr size_t kMaxNameRunes = 80;
inline constexpr int64_t kMaxConfigBytes = 8 << 20;
inline constexpr int64_t kMaxDBBytes = int64_t{256} << 20;
inline constexpr size_t kMaxGroupKeys = 20;
inline constexpr size_t kMaxPicks = 200;

inline constexpr std::string_view kAnthropicOfficialBase = "https://api.anthropic.com";
inline constexpr std::string_view kOpenAIOfficialBase = "https://api.openai.com/v1";

// One provider as a reader found it, before the common checks.
struct Found {
  std::string from;
  std::string name;
  std::string key;
  std::string chatURL;
  std::string responsesURL;
  std::string messagesURL;
  std::vector<std::string> models;
  std::map<std::string, std::string> headers;
};

// One importable endpoint after the checks.
struct entry {
  std::string source;
  std::string from;
  std::string name;
  Protocol proto = Protocol::kChat;
  std::string baseURL;
  std::string key;
  std::vector<std::string> models;
  std::map<std::string, std::string> headers;
};

struct readOut {
  std::vector<entry> entries;
  std::vector<Skipped> skipped;
  bool overflow = false;

  void add(const Env& env, std::string_view source, const Found& f);
  void skip(std::string_view name, std::string_view from, std::string_view reason);
};

struct ReadResult {
  readOut out;
  std::string path;
  bool found = false;
  std::optional<Error> err;
};

using Reader = std::function<ReadResult(const Env&)>;

struct SourceDef {
  std::string_view id;
  std::string_view label;
  Reader read;
};
const std::vector<SourceDef>& Sources();

// Runs a reader; anything it throws becomes that source's error.
ReadResult safeRead(const Reader& reader, const Env& env);

ReadResult readSwitcher(const Env& env);
ReadResult readMsgSettings(const Env& env);
ReadResult readRespConfig(const Env& env);

std::string getenvOf(const Env& env, std::string_view name);
std::string dirFromEnv(const Env& env, std::string_view name, std::string_view fallback);
bool pointsAtGateway(const Env& env, const URL& u);
// The cleaned base URL, or the problem (err set).
struct BaseCheck {
  std::string url;
  std::string problem;
};
BaseCheck checkBase(const Env& env, std::string_view text);
std::string cleanBase(std::string_view text);
std::string hostOf(std::string_view text);
deck::Result<std::string> readBounded(const std::string& path);
bool fileExists(const std::string& path);
std::string clampName(std::string_view text);
std::string firstString(const nlohmann::json& obj, const std::vector<std::string_view>& keys);
std::string firstNonEmpty(const std::vector<std::string>& list);
std::vector<std::string> dedupStrings(const std::vector<std::string>& list, size_t max);
Error readErr(std::string_view what, std::string_view path, std::string_view cause);
bool hasSpaceOrControl(std::string_view s);

// The agent settings' env block: a provider in the messages slot, or none.
std::optional<Found> messagesFromEnv(const nlohmann::json& env);

// A line-based TOML reading, enough for provider tables.
struct TomlDoc {
  std::map<std::string, std::string> top;
  std::map<std::string, std::map<std::string, std::string>> tables;
};
TomlDoc parseTOML(std::string_view text);
std::optional<std::string> providerTableID(std::string_view name);

// CC Switch.
struct switcherEntry {
  std::string id;
  std::string app;
  std::string name;
  nlohmann::json settings;
  bool rawBad = false;
};
std::string switcherPath(const Env& env);
deck::Result<std::vector<switcherEntry>> switcherEntriesDB(const std::string& path);
deck::Result<std::vector<switcherEntry>> switcherEntriesJSON(const std::string& path);
struct SnapshotCopy {
  std::string path;
  std::string dir;
};
deck::Result<SnapshotCopy> snapshotDB(const std::string& path);
deck::Result<void> copyBounded(const std::string& source, const std::string& target);
struct EntryFields {
  std::string name;
  Found found;
  std::string skipReason;
};
EntryFields switcherEntryFields(const switcherEntry& rec);

// Grouping and apply.
struct keyRec {
  std::string key;
  std::string from;
};
struct group {
  std::string id;
  std::string name;
  Protocol proto = Protocol::kChat;
  std::string baseURL;
  std::string host;
  std::vector<keyRec> keys;
  std::vector<std::string> froms;
  std::vector<std::string> models;
  std::map<std::string, std::string> headers;
  bool keysOver = false;
};
struct existing {
  std::string target;
  std::string id;
  std::string name;
  std::string url;
  std::vector<std::string> keys;
};
struct ScanOut {
  Preview preview;
  std::map<std::string, group> groups;
};
ScanOut scan(const Env& env, RelaySink* relay, CustomSink* custom);
std::vector<group> groupEntries(const std::vector<entry>& entries);
std::vector<existing> loadExisting(RelaySink* relay, CustomSink* custom);
const existing* matchExisting(const std::vector<existing>& held, std::string_view base_url, std::string_view target);
Candidate candidateOf(const group& g, const std::vector<existing>& held);
std::string groupID(Protocol proto, std::string_view base_url);
std::string normURL(std::string_view url);
std::string hostOnly(std::string_view host);
bool isLocalHost(std::string_view host);
bool sensitiveHeaderName(std::string_view name);
std::string maskKey(std::string_view key);
ItemResult applyOne(const group& g, std::string_view id, std::string_view target, std::string_view name,
                    RelaySink* relay, CustomSink* custom);
// Random 8 bytes for a new channel id; replaceable in tests.
extern std::function<deck::Result<std::string>()> newRelayIDSource;
// Serialises whole import runs (scan imports and link imports).
std::mutex& importLock();
void countItem(Result& res, const ItemResult& item);
deck::Result<std::string> newRelayID();

}  // namespace deck::provimport
