// What the connection and the compatibility fix share: the line-keeping
// document, the checked reader and the small helpers. Only this package's
// sources include it (it brings in toml++).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <toml++/toml.h>

#include "base/error.h"
#include "cfgedit/toml_doc.h"
#include "cfgedit/toolfile.h"

namespace deck::codexenv::internal {

using Path = cfgedit::TOMLPath;

// The user's lines with the header index; edits go through the editor so
// untouched lines stay byte for byte.
struct tomlDoc {
  cfgedit::TOMLDoc doc;

  bool set(const Path& table, std::string_view key, std::string_view literal) { return doc.Set(table, key, literal); }
  cfgedit::TOMLRemoved unset(const Path& table, std::string_view key) { return doc.Unset(table, key); }
  cfgedit::TOMLRemoved removeTable(const Path& table) { return doc.RemoveTable(table); }
  void appendTable(std::string_view header, const std::vector<std::string>& body) { doc.AppendTable(header, body); }
  void index() { doc.Reindex(); }
  std::optional<cfgedit::TOMLTableRange> tableRange(const Path& table) const { return doc.TableRange(table); }
  std::string text() const { return doc.String(); }
  const std::vector<cfgedit::TOMLHeader>& headers() const { return doc.Headers; }
};
tomlDoc parseTOMLDoc(std::string_view text);

// The text as a tree; blank text is an empty tree; a refusal wraps
// ErrInvalidConfig.
Result<toml::table> decode(std::string_view text);

// Typed lookups: anything of another type reads as absent.
const toml::table* tableAt(const toml::table& root, const Path& path);
std::optional<std::string> stringAt(const toml::table* t, std::string_view key);
// Ids of the sub-tables of root[key], sorted.
std::vector<std::string> subTables(const toml::table& root, std::string_view key);
bool nameMissing(const toml::table* provider);

bool isLoopback(std::string_view url);
Result<std::string> normalizeBaseURL(std::string_view url);
std::string sha(std::string_view text);

inline Result<cfgedit::OptionalText> readOptional(const std::string& path) { return cfgedit::ReadOptional(path); }

// "[a.b]" with each part as a bare or quoted key.
std::string header(const Path& path);

}  // namespace deck::codexenv::internal
