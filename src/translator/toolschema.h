// Tool parameter schemas that some upstreams refuse: a bare enum without a
// type, a NUL escape in a pattern, oneOf, a root that is a union rather than
// an object. The rewrites ("flavours") an upstream needs are chosen by host
// and model; all but the root fold splice into the raw request bytes, so
// every byte they do not rewrite stays as the client sent it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace re2 {
class RE2;
}

namespace deck::json {
class Value;
}

namespace deck::translator {

using SchemaFlavor = std::string;

inline const SchemaFlavor kFlavorEnumNeedsType = "enum_needs_type";
inline const SchemaFlavor kFlavorNullEscape = "null_escape";
inline const SchemaFlavor kFlavorOneOfToAnyOf = "oneof_to_anyof";
inline const SchemaFlavor kFlavorObjectRoot = "object_root";

// The rewrites an upstream needs, by its host name (lower case, no port) and
// the model name sent to it; empty when it needs none.
std::vector<SchemaFlavor> CompatFlavors(std::string_view host, std::string_view model);

// The body with the flavours applied in order; the body itself when nothing
// applies. Unknown flavour names are ignored.
std::string SanitizeToolSchemas(std::string_view body, const std::vector<SchemaFlavor>& flavors);

// Folds every Chat tool's root schema into a plain object. The new body
// (compact, keys sorted) and true when a root changed; the body unchanged and
// false otherwise.
std::pair<std::string, bool> FoldToolRoots(std::string_view body);

// Folds one decoded schema object in place (it is its own root for local
// $ref lookups); whether it changed.
bool ObjectRoot(json::Value& schema);

// Pieces of the rewrites, open for tests.
//
// A pattern with each NUL escape (backslash, 0, no digit after) in the
// four-digit form backslash-u-0000.
std::string unicodeNullEscape(std::string_view pattern);
// A JSON string token with only the escapes JSON requires (<, > and & stay).
std::string encodeJSONString(std::string_view s);
// Where the key `token` of the value at valuePos starts; -1 when the bytes
// before the value are not white space, a colon and that key.
int64_t keyBefore(std::string_view body, size_t valuePos, std::string_view token);

// Matches upstream error bodies that refuse a tool schema whose root is not a
// plain object; after one, the gateway folds the roots and resends once.
const re2::RE2& ToolRootRefusal();
inline constexpr std::string_view kToolRootRefusalPattern =
    R"((?i)tool parameter root must be an object type|does not support oneOf, allOf, or anyOf at the top level|schema must have type .object. and not have .oneOf.|schema must be a JSON Schema of .type: \\?"object\\?".)";

}  // namespace deck::translator
