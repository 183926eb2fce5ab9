// Taking over the upstream providers that other tools on this machine already
// hold (CC Switch, the Quarn or Claude Code settings, Codex's config.toml):
// a read-only scan that groups what it finds by protocol and base URL and
// compares it with the channels and custom providers already kept, and an
// import that writes the ticked groups into one of those two targets. The
// other tools' files are never written; their database is read from a copy.
//
// Inside this namespace `Result` is the import's answer record; the error
// channel is spelled deck::Result<T>.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "provider/custom.h"

namespace deck::provimport {

// What a scan knows of the machine.
struct Env {
  std::string Home;
  // Absent: every variable reads empty.
  std::function<std::string(std::string_view)> Getenv;
  // The ports of the local gateway, as text; empty entries are ignored.
  std::vector<std::string> GatewayPorts;

  bool PointsAtGatewayURL(std::string_view text) const;
};

// The dialect of a found endpoint.
enum class Protocol { kChat, kResponses, kMessages };
std::string_view ProtocolID(Protocol p);     // "chat", "responses", "messages"
std::string_view ProtocolLabel(Protocol p);  // "Chat", "Responses", "Messages"

// A provider that was found and not taken.
struct Skipped {
  std::string Name;
  std::string From;
  std::string Reason;
};

// The fields of an upstream channel an import reads and writes. The channel
// store is reached through RelaySink; an adapter over it must keep every
// field this record does not carry when it saves a channel that exists.
struct RelayChannel {
  std::string ID;
  std::string Name;
  std::string Kind;  // "kavra" for the built-in hosted channel, "custom" for imports
  std::string URL;
  std::string APIKey;
  std::vector<std::string> ExtraKeys;
  std::string Description;
  std::string UpstreamProtocol;  // "anthropic", or empty for OpenAI Chat

  // The primary key then the extra keys, trimmed, empty and repeated ones removed.
  std::vector<std::string> Keys() const;
};
// Trimmed, with empty and repeated keys removed, order kept.
std::vector<std::string> NormalizeKeys(const std::vector<std::string>& keys);

class RelaySink {
 public:
  virtual ~RelaySink() = default;
  virtual deck::Result<std::vector<RelayChannel>> ListEndpoints() = 0;
  virtual deck::Result<void> SaveEndpoint(const RelayChannel& channel) = 0;
};

class CustomSink {
 public:
  virtual ~CustomSink() = default;
  virtual std::vector<provider::CustomProvider> List() = 0;
  // The saved record, with the id the store assigned.
  virtual deck::Result<provider::CustomProvider> Save(const provider::CustomProvider& p) = 0;
};

// CustomSink over the custom-provider store.
class CustomStoreSink final : public CustomSink {
 public:
  explicit CustomStoreSink(provider::CustomStore* store) : store_(store) {}
  std::vector<provider::CustomProvider> List() override;
  deck::Result<provider::CustomProvider> Save(const provider::CustomProvider& p) override;

 private:
  provider::CustomStore* store_;
};

struct SourceResult {
  std::string ID;
  std::string Name;
  std::string Path;
  bool Found = false;
  std::string Error;
  std::vector<Skipped> SkippedList;  // JSON "skipped"
  int Entries = 0;
};

struct KeyView {
  std::string Masked;
  std::string From;
};

struct Candidate {
  std::string ID;
  std::string Name;
  std::string ProtocolName;  // JSON "protocol": "chat", "responses" or "messages"
  std::string Host;
  std::vector<KeyView> Keys;
  std::vector<std::string> From;
  std::vector<std::string> Models;
  std::string Status;  // "new", "merge", "same"
  std::string Existing;
  int NewKeys = 0;
  std::string Warning;
};

struct Preview {
  std::vector<SourceResult> Sources;
  std::vector<Candidate> Candidates;
};

struct Pick {
  std::string ID;
  std::string Target;  // "relay" (also when empty) or "custom"
  std::string Name;    // empty: the candidate's name
};

struct ItemResult {
  std::string ID;
  std::string Name;
  std::string Action;  // "added", "merged", "skipped", "failed"
  std::string TargetID;
  int AddedKeys = 0;
  std::string Message;
};

struct Result {
  std::vector<ItemResult> Items;
  int Added = 0;
  int Merged = 0;
  int Failed = 0;
};

// The front-end's JSON forms (keys as the page reads them).
nlohmann::ordered_json ToJSON(const Skipped& s);
nlohmann::ordered_json ToJSON(const SourceResult& s);
nlohmann::ordered_json ToJSON(const Candidate& c);
nlohmann::ordered_json ToJSON(const Preview& p);
nlohmann::ordered_json ToJSON(const ItemResult& r);
nlohmann::ordered_json ToJSON(const Result& r);
deck::Result<Pick> PickFromJSON(const nlohmann::ordered_json& j);
// TypeScript declarations of the records above, for the generated bridge.
std::string PreviewTsDeclaration();
std::string ResultTsDeclaration();
std::string PickTsDeclaration();

// Reads every source afresh and compares what it finds with the targets'
// entries; writes nothing. Either sink may be null (its store is missing).
Preview Scan(const Env& env, RelaySink* relay, CustomSink* custom);

// Applies the ticked candidates, one at a time under the import lock, after
// scanning again. Fails as a whole only for an empty or oversized batch.
deck::Result<Result> Import(const Env& env, const std::vector<Pick>& picks, RelaySink* relay, CustomSink* custom);

// A provider named by a share link, as the link parser normalised it.
struct LinkProvider {
  std::string Name;
  std::string BaseURL;
  std::string ResponsesURL;
  std::string AnthropicURL;
  std::string PrimaryProtocol;  // "chat", "responses" or "messages"
  std::string APIKey;
  std::string Models;  // joined by ","
};

// Refuses a link that would send requests back into the local gateway.
deck::Result<void> CheckLinkNotLoopback(const Env& env, const LinkProvider& link);

// Imports a share link's provider into "relay" (the default) or "custom".
deck::Result<Result> ImportLink(RelaySink* relay, CustomSink* custom, std::string_view target, std::string_view name,
                                const LinkProvider& link);

}  // namespace deck::provimport
