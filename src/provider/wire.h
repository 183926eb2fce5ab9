// Wire adaptation of one upstream: model renames (local name to the name the
// upstream expects) and extra top-level request-body fields. Renames may not
// pass one vendor's model off as another's, and extra fields may not touch
// what the gateway decides itself (model, streaming, conversation, tools).
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/rawjson.h"

namespace deck::provider {

// A vendor family: model-name parts beginning with one of its prefixes belong to it.
struct ModelFamily {
  std::string ID;
  std::vector<std::string> Prefixes;
  bool operator==(const ModelFamily&) const = default;
};

inline constexpr size_t kMaxWireNames = 64;
inline constexpr size_t kMaxModelNameRunes = 200;
inline constexpr size_t kMaxExtraFields = 32;
inline constexpr size_t kMaxExtraValueBytes = 4096;
inline constexpr size_t kMaxExtraTotalBytes = 16384;
inline constexpr std::string_view kSessionPlaceholder = "${sessionId}";

// Field names no extra field may set.
const std::set<std::string, std::less<>>& ReservedExtraNames();

struct WireSpec {
  // Local model name -> upstream model name.
  std::map<std::string, std::string> WireNames;
  // Field key ("name", or "!name" to overwrite) -> raw JSON text of the value.
  std::map<std::string, std::string> ExtraBody;

  bool empty() const { return WireNames.empty() && ExtraBody.empty(); }
  bool operator==(const WireSpec&) const = default;

  // The renames against the active model families, then the extra fields.
  Result<void> Validate() const;
  // The upstream name of a model, or the name unchanged.
  std::string WireName(std::string_view model) const;
  // The body with the extra fields merged, or the very bytes given when
  // nothing changes (no fields, not a JSON object, nothing to set).
  std::string ApplyExtraBody(std::string_view body, std::string_view session_id) const;
};

Result<void> checkModelName(std::string_view name);
std::set<std::string> modelFamilies(std::string_view model, const std::vector<ModelFamily>& families);
Result<void> validateWireNames(const std::map<std::string, std::string>& names,
                               const std::vector<ModelFamily>& families);
Result<void> ValidateExtraBody(const std::map<std::string, std::string>& extra);
// The field name of an extra key and whether it is forced ("!").
std::pair<std::string, bool> extraName(std::string_view key);
// Every "${sessionId}" inside the strings of v replaced by the session id.
json::Value withSession(json::Value v, std::string_view session_id);

// {"wireNames": {...}, "extraBody": {...}}, each left out when empty; extra
// values as JSON values (for display: numbers become nlohmann numbers).
nlohmann::ordered_json WireSpecToJSON(const WireSpec& w);
// The same members for records that carry a WireSpec in their files: extra
// values keep the text they were written with (compacted).
void AppendWireSpec(json::Value& record, const WireSpec& w);
// Reads "wireNames" and "extraBody" of a record parsed from src (other
// members are ignored; names matched as the record's other fields are).
Result<WireSpec> WireSpecFromRecord(const json::Value& record, std::string_view src);

}  // namespace deck::provider
