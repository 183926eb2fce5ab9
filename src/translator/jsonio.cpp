#include "translator/jsonio.h"

#include "base/strings.h"

namespace deck::translator::jsonio {
namespace {

std::string Describe(const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::kNull:
      return "null";
    case json::Kind::kBool:
      return "bool";
    case json::Kind::kNumber:
      return "number " + v.text();
    case json::Kind::kString:
      return "string";
    case json::Kind::kArray:
      return "array";
    case json::Kind::kObject:
      return "object";
  }
  return "value";
}

}  // namespace

void Ctx::TypeError(const json::Value& v, std::string_view field, std::string_view want) {
  if (err) return;
  err = Error("json: cannot unmarshal " + Describe(v) + " into field " + std::string(field) + " of type " +
              std::string(want));
}

int MatchKey(std::string_view name, const std::string_view* keys, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (keys[i] == name) return static_cast<int>(i);
  }
  for (size_t i = 0; i < n; ++i) {
    if (EqualFold(keys[i], name)) return static_cast<int>(i);
  }
  return -1;
}

void ReadString(const json::Value& v, Ctx& c, std::string_view field, std::string& out) {
  if (v.is_null()) return;
  if (!v.is_string()) return c.TypeError(v, field, "string");
  out = v.text();
}

void ReadInt(const json::Value& v, Ctx& c, std::string_view field, int64_t& out) {
  if (v.is_null()) return;
  if (!v.is_number()) return c.TypeError(v, field, "int64");
  auto n = v.Int64();
  if (!n) return c.TypeError(v, field, "int64");
  out = *n;
}

void ReadBool(const json::Value& v, Ctx& c, std::string_view field, bool& out) {
  if (v.is_null()) return;
  if (!v.is_bool()) return c.TypeError(v, field, "bool");
  out = v.boolean();
}

void ReadOptDouble(const json::Value& v, Ctx& c, std::string_view field, std::optional<double>& out) {
  if (v.is_null()) {
    out.reset();
    return;
  }
  if (!v.is_number()) return c.TypeError(v, field, "float64");
  auto d = v.Float64();
  if (!d) return c.TypeError(v, field, "float64");
  out = *d;
}

void ReadOptInt(const json::Value& v, Ctx& c, std::string_view field, std::optional<int64_t>& out) {
  if (v.is_null()) {
    out.reset();
    return;
  }
  auto n = v.is_number() ? v.Int64() : std::nullopt;
  if (!n) return c.TypeError(v, field, "int64");
  out = *n;
}

void ReadOptBool(const json::Value& v, Ctx& c, std::string_view field, std::optional<bool>& out) {
  if (v.is_null()) {
    out.reset();
    return;
  }
  if (!v.is_bool()) return c.TypeError(v, field, "bool");
  out = v.boolean();
}

void ReadOptString(const json::Value& v, Ctx& c, std::string_view field, std::optional<std::string>& out) {
  if (v.is_null()) {
    out.reset();
    return;
  }
  if (!v.is_string()) return c.TypeError(v, field, "string");
  out = v.text();
}

void ReadRaw(const json::Value& v, Ctx& c, std::string& out) { out = std::string(v.raw(c.src)); }

void ReadStringList(const json::Value& v, Ctx& c, std::string_view field, std::vector<std::string>& out) {
  ReadList(v, c, field, out, [&](const json::Value& e, std::string& s) { ReadString(e, c, field, s); });
}

bool ValidRaw(std::string_view raw) { return !raw.empty() && json::ParseValue(raw).has_value(); }

void AppendRaw(std::string& out, std::string_view raw) {
  if (!ValidRaw(raw)) {
    out += "null";
    return;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  bool in_string = false;
  for (size_t i = 0; i < raw.size(); ++i) {
    const char ch = raw[i];
    const auto u = static_cast<unsigned char>(ch);
    if (!in_string) {
      if (ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r') continue;
      if (ch == '"') in_string = true;
      out += ch;
      continue;
    }
    if (ch == '\\') {
      out += ch;
      if (i + 1 < raw.size()) out += raw[++i];
      continue;
    }
    if (ch == '"') {
      in_string = false;
      out += ch;
      continue;
    }
    if (kEscapeHTML && (ch == '<' || ch == '>' || ch == '&')) {
      out += "\\u00";
      out += kHex[u >> 4];
      out += kHex[u & 0xF];
      continue;
    }
    if (kEscapeHTML && u == 0xE2 && i + 2 < raw.size() && static_cast<unsigned char>(raw[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(raw[i + 2]) & ~1u) == 0xA8) {
      out += (static_cast<unsigned char>(raw[i + 2]) == 0xA8) ? "\\u2028" : "\\u2029";
      i += 2;
      continue;
    }
    out += ch;
  }
}

void AppendString(std::string& out, std::string_view s) { json::AppendJSONString(out, s, kEscapeHTML); }

std::string& ObjectWriter::Key(std::string_view key) {
  if (!first_) out_ += ',';
  first_ = false;
  AppendString(out_, key);
  out_ += ':';
  return out_;
}

void ObjectWriter::Str(std::string_view key, std::string_view v) { AppendString(Key(key), v); }

void ObjectWriter::Int(std::string_view key, int64_t v) { Key(key) += std::to_string(v); }

void ObjectWriter::Double(std::string_view key, double v) { json::AppendFloat(Key(key), v); }

void ObjectWriter::Bool(std::string_view key, bool v) { Key(key) += v ? "true" : "false"; }

void ObjectWriter::Null(std::string_view key) { Key(key) += "null"; }

void ObjectWriter::Raw(std::string_view key, std::string_view raw) {
  auto& out = Key(key);
  if (raw.empty()) {
    out += "null";
  } else {
    AppendRaw(out, raw);
  }
}

}  // namespace deck::translator::jsonio
