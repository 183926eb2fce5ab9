// Reading JSON into records the way the documents' other readers (Go's
// encoding/json) do: the first value of the input only, member names matched
// exactly or else ignoring case, null leaving a field as it is, unknown
// members ignored and a value of the wrong kind an error.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/rawjson.h"

namespace deck::provider::decode {

// The first JSON value of src; whatever follows it is not looked at. Spans
// index into src.
Result<json::Value> First(std::string_view src, bool allow_bom = false);

// Where a value sits, for error texts ("PresetDoc.presets.id").
struct Ctx {
  std::string_view src;
  std::string path;
};

// For each member of an object, in order, calls fn with the index of the
// field it names (exact name first, else a case-insensitive one) and its
// value; members naming no field are skipped. The first error fn returns
// stops the walk. An object is required unless the value is null.
using FieldFn = std::function<Result<void>(size_t field, const json::Value& v)>;
Result<void> Object(const json::Value& v, const Ctx& ctx, const std::vector<std::string_view>& fields,
                    const FieldFn& fn);

Result<void> String(const json::Value& v, const Ctx& ctx, std::string& out);
Result<void> Bool(const json::Value& v, const Ctx& ctx, bool& out);
Result<void> Int(const json::Value& v, const Ctx& ctx, int64_t& out, int64_t min, int64_t max,
                 std::string_view type_name);
// null gives an empty list or map.
Result<void> StringList(const json::Value& v, const Ctx& ctx, std::vector<std::string>& out);
Result<void> StringMap(const json::Value& v, const Ctx& ctx, std::map<std::string, std::string>& out);
// Member values as the exact text they were written with.
Result<void> RawMap(const json::Value& v, const Ctx& ctx, std::map<std::string, std::string>& out);
// An array whose elements fn decodes; null gives none.
Result<void> Array(const json::Value& v, const Ctx& ctx, const std::function<Result<void>(const json::Value&)>& fn);

// "json: cannot unmarshal <kind> into <path> of type <type>".
Error TypeError(const json::Value& v, const Ctx& ctx, std::string_view type_name);

}  // namespace deck::provider::decode
