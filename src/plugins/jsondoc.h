// How the plugin manager reads the agent's JSON files and writes one back.
//
// The agent's files are edited by hand and by the agent itself, so reads are
// bounded and lenient: values stay raw (their bytes as written) until needed,
// and a value of an unexpected type reads as absent instead of failing the
// document. The one write (an `enabledPlugins` flag) keeps what the user sees:
// key order, indentation, line ends, the final newline and a byte-order mark.
// Tokenizing and indenting are the ordered-JSON package's, shared with the
// hook studio.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace deck::plugins {

inline constexpr size_t kMaxDocumentBytes = size_t{8} << 20;

// The whole file, refused beyond 8 MiB ("文件超过 8 MB 上限"). Open and read
// errors come back as they are (they wrap ErrNotExist() for a missing file).
Result<std::string> readFileLimited(std::string_view path);

// A JSON object in file order: each key once, at the place it first
// appeared, holding the raw bytes of its last value.
struct orderedObject {
  std::vector<std::string> keys;
  std::map<std::string, std::string, std::less<>> vals;

  bool has(std::string_view key) const { return vals.find(key) != vals.end(); }
  const std::string* get(std::string_view key) const;
  // A new key goes to the end; an existing one keeps its place.
  void set(std::string_view key, std::string raw);
};

// A leading byte-order mark is dropped and blank data is the empty object.
// Errors: "顶层不是 JSON 对象", "对象键不是字符串", "对象之后还有多余内容", or
// the tokenizer's own syntax error.
Result<orderedObject> parseOrderedObject(std::string_view data);

// The layout of a document.
struct jsonStyle {
  std::string indent = "  ";
  bool compact = false;
  bool crlf = false;
  bool finalNewline = true;
  bool bom = false;
  bool operator==(const jsonStyle&) const = default;
};

jsonStyle detectJSONStyle(std::string_view data);
// "{" key ":" raw value ... "}" with each raw value unchanged.
std::string rawJSON(const orderedObject& o);
// The whole document in the style. Keys are written in the standard form
// with <, > and & escaped; values keep their strings and numbers byte for byte.
std::string marshalStyled(const orderedObject& o, const jsonStyle& style);

// Loose readers. Each takes a raw value and never fails: a value of another
// type reads as absent or empty.
using rawMap = std::map<std::string, std::string, std::less<>>;
// Members of an object (the last of repeated keys counts).
std::optional<rawMap> rawObject(std::string_view raw);
std::optional<std::vector<std::string>> rawArray(std::string_view raw);
// One non-empty string, or the non-empty strings of an array.
std::vector<std::string> rawStrings(std::string_view raw);
// The member's value when it is a JSON string, else "".
std::string field(const std::optional<rawMap>& m, std::string_view key);
std::string field(const rawMap& m, std::string_view key);
// The raw value of a member, or nullptr.
const std::string* member(const std::optional<rawMap>& m, std::string_view key);
// The answer points into the map, which a temporary would not outlive.
const std::string* member(std::optional<rawMap>&& m, std::string_view key) = delete;

// Typed readings of a raw value.
std::optional<std::string> decodeString(std::string_view raw);
// true, false, or null (which reads as false); nothing for other types.
std::optional<bool> decodeBool(std::string_view raw);
std::optional<double> decodeNumber(std::string_view raw);

// A JSON object document (byte-order mark dropped); a document that is not
// an object, null included, gives "顶层不是 JSON 对象".
Result<rawMap> parseObjectDocument(std::string_view data);

// Where a marketplace comes from.
struct MarketplaceSource {
  std::string Type;
  std::string Repo;
  std::string URL;
  std::string Path;
  std::string Ref;
  std::string Display;
  // A "settings" source carries its catalogue inline.
  std::vector<std::string> inlinePlugins;
  std::string inlineOwner;
};

MarketplaceSource parseMarketplaceSource(std::string_view raw);
std::string sourceDisplay(std::string_view name, const MarketplaceSource& src);

// The fixed texts of these readers.
inline constexpr std::string_view kErrNotObject = "顶层不是 JSON 对象";
inline constexpr std::string_view kErrKeyNotString = "对象键不是字符串";
inline constexpr std::string_view kErrTrailing = "对象之后还有多余内容";

}  // namespace deck::plugins
