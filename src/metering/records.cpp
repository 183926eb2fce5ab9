// The day-file form of usage records. Day files grow to tens of thousands of
// records and are rewritten on every flush, so records are encoded and decoded
// directly rather than through a generic JSON tree.
#include <nlohmann/json.hpp>

#include "base/fmt.h"
#include "base/rawjson.h"
#include "base/strings.h"
#include "metering/metering.h"

namespace deck::metering {

using Json = nlohmann::ordered_json;

namespace {

void key(std::string& out, std::string_view k) {
  out += '"';
  out += k;
  out += "\":";
}

void str(std::string& out, std::string_view k, const std::string& v) {
  key(out, k);
  json::AppendJSONString(out, v);
  out += ',';
}

void num(std::string& out, std::string_view k, int64_t v) {
  key(out, k);
  AppendInt(out, v);
  out += ',';
}

void boolean(std::string& out, std::string_view k, bool v) {
  key(out, k);
  out += v ? "true," : "false,";
}

void encodeOne(std::string& out, const Record& r) {
  out += '{';
  str(out, "id", r.ID);
  str(out, "appId", r.AppID);
  str(out, "model", r.Model);
  num(out, "tokensIn", r.TokensIn);
  num(out, "tokensOut", r.TokensOut);
  num(out, "latencyMs", r.LatencyMs);
  boolean(out, "cachedHit", r.CachedHit);
  num(out, "statusCode", r.StatusCode);
  if (!r.ErrorMessage.empty()) str(out, "errorMessage", r.ErrorMessage);
  key(out, "timestamp");
  out += '"';  // the time's characters need no escaping
  AppendRFC3339Nano(out, r.Timestamp);
  out += "\",";
  num(out, "cacheCreateTokens", r.CacheCreateTokens);
  num(out, "cacheReadTokens", r.CacheReadTokens);
  if (r.ReasoningTokens != 0) num(out, "reasoningTokens", r.ReasoningTokens);
  if (!r.CostCenter.empty()) str(out, "costCenter", r.CostCenter);
  if (!r.EmployeeID.empty()) str(out, "employeeId", r.EmployeeID);
  if (!r.ProjectTag.empty()) str(out, "projectTag", r.ProjectTag);
  if (!r.ServedBy.empty()) str(out, "servedBy", r.ServedBy);
  if (!r.MatchedBy.empty()) str(out, "matchedBy", r.MatchedBy);
  if (r.TTFTMs != 0) num(out, "ttftMs", r.TTFTMs);
  if (r.OutputTPS != 0) {
    key(out, "outputTps");
    json::AppendFloat(out, r.OutputTPS);
    out += ',';
  }
  if (r.Streaming) boolean(out, "streaming", true);
  if (!r.ClientRequestID.empty()) str(out, "clientRequestId", r.ClientRequestID);
  out.back() = '}';
}

Error typeError(std::string_view field, const json::Value& v, std::string_view want) {
  static constexpr const char* kKinds[] = {"null", "bool", "number", "string", "array", "object"};
  std::string kind = kKinds[static_cast<int>(v.kind())];
  if (v.is_number()) kind += " " + v.text();
  return Errorf("json: cannot unmarshal %s into Go struct field Record.%s of type %s", kind, field, want);
}

Result<void> getString(const json::Value& v, std::string_view f, std::string& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return Fail(typeError(f, v, "string"));
  out = v.text();
  return {};
}

template <class Int>
Result<void> getInt(const json::Value& v, std::string_view f, Int& out) {
  if (v.is_null()) return {};
  auto i = v.is_number() ? v.Int64() : std::nullopt;
  if (!i) return Fail(typeError(f, v, sizeof(Int) == 8 ? "int64" : "int"));
  out = static_cast<Int>(*i);
  return {};
}

Result<void> getBool(const json::Value& v, std::string_view f, bool& out) {
  if (v.is_null()) return {};
  if (!v.is_bool()) return Fail(typeError(f, v, "bool"));
  out = v.boolean();
  return {};
}

Result<Record> decodeOne(const json::Value& obj) {
  Record r;
  if (obj.is_null()) return r;
  if (!obj.is_object()) return Fail(typeError("", obj, "metering.Record"));
  for (const auto& m : obj.members()) {
    const std::string& k = m.key;
    const json::Value& v = m.value;
    Result<void> res;
    if (k == "id") res = getString(v, k, r.ID);
    else if (k == "appId") res = getString(v, k, r.AppID);
    else if (k == "model") res = getString(v, k, r.Model);
    else if (k == "tokensIn") res = getInt(v, k, r.TokensIn);
    else if (k == "tokensOut") res = getInt(v, k, r.TokensOut);
    else if (k == "latencyMs") res = getInt(v, k, r.LatencyMs);
    else if (k == "cachedHit") res = getBool(v, k, r.CachedHit);
    else if (k == "statusCode") res = getInt(v, k, r.StatusCode);
    else if (k == "errorMessage") res = getString(v, k, r.ErrorMessage);
    else if (k == "timestamp") {
      if (v.is_null()) continue;
      if (!v.is_string()) return Fail(typeError(k, v, "time.Time"));
      auto t = ParseRFC3339(v.text());
      if (!t) return Fail(t.error());
      r.Timestamp = *t;
    } else if (k == "cacheCreateTokens") res = getInt(v, k, r.CacheCreateTokens);
    else if (k == "cacheReadTokens") res = getInt(v, k, r.CacheReadTokens);
    else if (k == "reasoningTokens") res = getInt(v, k, r.ReasoningTokens);
    else if (k == "costCenter") res = getString(v, k, r.CostCenter);
    else if (k == "employeeId") res = getString(v, k, r.EmployeeID);
    else if (k == "projectTag") res = getString(v, k, r.ProjectTag);
    else if (k == "servedBy") res = getString(v, k, r.ServedBy);
    else if (k == "matchedBy") res = getString(v, k, r.MatchedBy);
    else if (k == "ttftMs") res = getInt(v, k, r.TTFTMs);
    else if (k == "outputTps") {
      if (v.is_null()) continue;
      auto f = v.is_number() ? v.Float64() : std::nullopt;
      if (!f) return Fail(typeError(k, v, "float64"));
      r.OutputTPS = *f;
    } else if (k == "streaming") res = getBool(v, k, r.Streaming);
    else if (k == "clientRequestId") res = getString(v, k, r.ClientRequestID);
    if (!res) return Fail(res.error());
  }
  return r;
}

}  // namespace

std::string EncodeRecords(const std::vector<Record>& records) {
  std::string out;
  out.reserve(records.size() * 320 + 2);
  out += '[';
  for (size_t i = 0; i < records.size(); ++i) {
    if (i) out += ',';
    encodeOne(out, records[i]);
  }
  out += ']';
  return out;
}

Result<std::vector<Record>> DecodeRecords(std::string_view data) {
  auto root = json::ParseValue(data);
  if (!root) return Fail(root.error());
  std::vector<Record> out;
  if (root->is_null()) return out;
  if (!root->is_array()) {
    return Fail(Errorf("json: cannot unmarshal %s into Go value of type []metering.Record",
                       root->is_object() ? "object" : "value"));
  }
  out.reserve(root->size());
  for (const auto& item : root->items()) {
    auto r = decodeOne(item);
    if (!r) return Fail(r.error());
    out.push_back(std::move(*r));
  }
  return out;
}

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t skipSpace(std::string_view d, size_t i) {
  while (i < d.size() && isSpace(d[i])) ++i;
  return i;
}

// The end of the string whose opening quote is at i; npos when it never closes.
size_t skipString(std::string_view d, size_t i) {
  for (++i; i < d.size(); ++i) {
    if (d[i] == '\\') {
      ++i;
    } else if (d[i] == '"') {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

// The end of the element starting at i, found by its brackets and quotes
// alone (the element's own parse checks the rest); npos when the text ends
// first, as a torn write leaves it.
size_t skipElement(std::string_view d, size_t i) {
  if (d[i] != '{' && d[i] != '[') {
    while (i < d.size() && d[i] != ',' && d[i] != ']' && !isSpace(d[i])) ++i;
    return i < d.size() ? i : std::string_view::npos;
  }
  int depth = 0;
  while (i < d.size()) {
    const char c = d[i];
    if (c == '"') {
      i = skipString(d, i);
      if (i == std::string_view::npos) return i;
      continue;
    }
    ++i;
    if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (--depth == 0) return i;
    }
  }
  return std::string_view::npos;
}

}  // namespace

DayFileScan ScanDayFile(std::string_view data, const std::function<void(Record&&)>& fn) {
  DayFileScan out;
  size_t i = skipSpace(data, 0);
  if (i == data.size() || data[i] != '[') {
    out.error = i == data.size() ? Error("metering: empty day file")
                                 : Error("json: cannot unmarshal value into Go value of type []metering.Record");
    return out;
  }
  ++i;
  out.append_at = i;
  for (;;) {
    i = skipSpace(data, i);
    if (i == data.size()) {
      out.torn = true;
      break;
    }
    if (data[i] == ']' && out.records == 0) {
      out.append_at = i;
      out.torn = skipSpace(data, i + 1) != data.size();
      break;
    }
    const size_t end = skipElement(data, i);
    if (end == std::string_view::npos) {
      out.torn = true;
      break;
    }
    auto value = json::ParseValue(data.substr(i, end - i));
    if (!value) {
      out.error = value.error();
      return out;
    }
    auto rec = decodeOne(*value);
    if (!rec) {
      out.error = rec.error();
      return out;
    }
    out.records++;
    out.append_at = end;
    if (fn) fn(std::move(*rec));
    i = skipSpace(data, end);
    if (i == data.size()) {
      out.torn = true;
      break;
    }
    if (data[i] == ']') {
      out.append_at = i;
      out.torn = skipSpace(data, i + 1) != data.size();
      break;
    }
    if (data[i] == '\0') {
      // Zeros where a crash left the file longer than its data.
      out.torn = true;
      break;
    }
    if (data[i] != ',') {
      out.error = Errorf("invalid character '%c' after array element", data[i]);
      return out;
    }
    ++i;
  }
  out.ok = true;
  return out;
}

Result<std::vector<Record>> DecodeDayFile(std::string_view data) {
  std::vector<Record> out;
  DayFileScan scan = ScanDayFile(data, [&](Record&& r) { out.push_back(std::move(r)); });
  if (!scan.ok) return Fail(scan.error);
  return out;
}

Json ToJSON(const Record& r) { return Json::parse(EncodeRecords({r})).at(0); }

}  // namespace deck::metering
