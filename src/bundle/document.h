// The share bundle: one JSON document carrying up to 50 pieces of
// configuration (MCP servers, skills, prompts, artifacts, permission rules,
// configuration presets) from one user to another. It arrives from anyone, so
// Parse reads it as untrusted input and Validate holds every field to its
// limit, normalising a few in place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace deck::bundle {

inline constexpr std::string_view kKind = "kavra-deck-bundle";
inline constexpr int kFormatVersion = 1;
inline constexpr size_t kMaxDocumentBytes = 262144;
inline constexpr size_t kMaxItems = 50;

struct ArtifactTarget {
  std::string Tool;
  std::string Path;  // "~/..."
  std::string BlockID;
  bool operator==(const ArtifactTarget&) const = default;
};

struct MCPServer {
  std::string Type{};  // "stdio", "http", "sse"
  std::string Command{};
  std::vector<std::string> Args{};
  std::string URL{};
  std::map<std::string, std::string> Env{};
  bool operator==(const MCPServer&) const = default;
};

struct Compat {
  std::map<std::string, std::string> Tools;  // tool id -> version requirement
  bool operator==(const Compat&) const = default;
};

struct Item {
  std::string Type{};
  std::string Name{};
  std::string Description{};
  std::string Content{};
  std::string Category{};
  std::string Kind{};
  std::vector<std::string> Tags{};
  std::vector<std::string> Targets{};
  std::vector<ArtifactTarget> Paths{};
  std::optional<MCPServer> Server{};
  std::string Tool{};
  std::string Config{};
  std::vector<std::string> Allow{};
  std::vector<std::string> Deny{};
  std::string SourceFacts{};  // raw JSON text; empty when absent
  bool operator==(const Item&) const = default;
};

struct Bundle {
  int64_t V = 0;
  std::string Kind;
  std::string Name;
  std::string Description;
  std::string Author;
  std::string CreatedAt;
  std::vector<Item> Items;
  std::optional<deck::bundle::Compat> Compat;
  std::string Ref;
  bool operator==(const Bundle&) const = default;
};

// The written form: members in declaration order, the empty ones left out.
nlohmann::ordered_json ToJSON(const Bundle& b);
// Decoding as Go's decoder into the records does it: member names matched
// without regard to case (an exact match first), unknown members ignored, a
// null member left as it is; a member of the wrong type is an error naming it.
Result<Bundle> FromJSON(const nlohmann::ordered_json& j);

struct Parsed {
  Bundle bundle;
  std::vector<std::string> warnings;
};

// Bytes from a file, a link or the front-end: size, shape, decoding, Validate.
Result<Parsed> Parse(std::string_view data);

// Checks the document and normalises it in place (trimmed names, lower-case
// types and transports, "claude" for permission items without a tool, the
// compatibility entries cleaned). The changes stay when a later check fails.
Result<std::vector<std::string>> Validate(Bundle& b);

// The document-size error, "bundle: document larger than 262144 bytes".
const Error& errDocumentTooLarge();

// The first n code points of s (an invalid byte counts as one).
std::string FirstRunes(std::string_view s, size_t n);

Result<void> checkString(std::string_view label, std::string_view value, size_t limit);
Result<void> checkBytes(std::string_view label, std::string_view value, size_t limit);
Result<void> checkList(std::string_view label, const std::vector<std::string>& values, size_t maxEntries,
                       size_t entryLimit, bool chars);

}  // namespace deck::bundle
