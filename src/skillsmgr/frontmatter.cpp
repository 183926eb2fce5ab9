// Frontmatter of skills, agents and Markdown commands (YAML between two
// "---" lines) and whole TOML command files, read into mappings whose keys
// are in byte order, as the page has always received them.
#include <yaml-cpp/yaml.h>

#include <cmath>
#include <limits>
#include <map>
#include <sstream>

#include <re2/re2.h>
#include <toml++/toml.h>

#include "base/fmt.h"
#include "base/strings.h"
#include "skillsmgr/internal.h"

namespace deck::skillsmgr {

namespace {

using OJson = nlohmann::ordered_json;

bool isNullText(std::string_view s) { return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL"; }

std::optional<bool> boolText(std::string_view s) {
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  return std::nullopt;
}

std::optional<int64_t> intText(std::string_view s) {
  static const RE2 re(R"([-+]?(0|[1-9][0-9_]*|0x[0-9a-fA-F_]+|0o[0-7_]+|0b[01_]+))");
  if (!RE2::FullMatch(s, re)) return std::nullopt;
  std::string digits;
  for (char c : s) {
    if (c != '_') digits.push_back(c);
  }
  bool neg = false;
  std::string_view d = digits;
  if (d.starts_with('-') || d.starts_with('+')) {
    neg = d.front() == '-';
    d.remove_prefix(1);
  }
  int base = 10;
  if (d.starts_with("0x")) base = 16;
  if (d.starts_with("0o")) base = 8;
  if (d.starts_with("0b")) base = 2;
  if (base != 10) d.remove_prefix(2);
  if (d.empty()) return std::nullopt;
  try {
    size_t used = 0;
    const unsigned long long v = std::stoull(std::string(d), &used, base);
    if (used != d.size()) return std::nullopt;
    if (neg) {
      if (v > static_cast<unsigned long long>(std::numeric_limits<int64_t>::max()) + 1) return std::nullopt;
      return static_cast<int64_t>(0 - v);
    }
    if (v > static_cast<unsigned long long>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(v);
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<double> floatText(std::string_view s) {
  if (s == ".inf" || s == ".Inf" || s == ".INF" || s == "+.inf" || s == "+.Inf" || s == "+.INF") {
    return std::numeric_limits<double>::infinity();
  }
  if (s == "-.inf" || s == "-.Inf" || s == "-.INF") return -std::numeric_limits<double>::infinity();
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return std::numeric_limits<double>::quiet_NaN();
  static const RE2 re(R"([-+]?(\.[0-9]+|[0-9][0-9_]*(\.[0-9_]*)?)([eE][-+]?[0-9]+)?)");
  if (!RE2::FullMatch(s, re)) return std::nullopt;
  std::string digits;
  for (char c : s) {
    if (c != '_') digits.push_back(c);
  }
  try {
    return std::stod(digits);
  } catch (...) {
    return std::nullopt;
  }
}

// A plain scalar takes the type YAML's core schema gives it; a quoted one
// (tag "!") or one tagged as text stays text.
OJson scalarValue(const YAML::Node& n) {
  const std::string& text = n.Scalar();
  const std::string& tag = n.Tag();
  if (tag == "!" || tag == "tag:yaml.org,2002:str") return text;
  if (tag != "?" && !tag.empty()) return text;
  if (isNullText(text)) return nullptr;
  if (auto b = boolText(text)) return *b;
  if (auto i = intText(text)) return *i;
  if (auto f = floatText(text)) return *f;
  return text;
}

// The text form a non-text key is known by ("1", "true").
std::string keyText(const YAML::Node& k) {
  if (!k.IsScalar()) {
    YAML::Emitter out;
    out << YAML::Flow << k;
    return out.c_str();
  }
  const OJson v = scalarValue(k);
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_number_integer()) return std::to_string(v.get<int64_t>());
  return k.Scalar();
}

Result<OJson> convert(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Null:
    case YAML::NodeType::Undefined:
      return OJson(nullptr);
    case YAML::NodeType::Scalar:
      return scalarValue(n);
    case YAML::NodeType::Sequence: {
      OJson arr = OJson::array();
      for (const auto& e : n) {
        auto v = convert(e);
        if (!v) return v;
        arr.push_back(std::move(*v));
      }
      return arr;
    }
    case YAML::NodeType::Map: {
      std::map<std::string, OJson> sorted;
      for (const auto& kv : n) {
        std::string key = keyText(kv.first);
        if (sorted.contains(key)) {
          return Fail(Errorf("yaml: line %d: mapping key %q already defined", kv.first.Mark().line + 1, key));
        }
        auto v = convert(kv.second);
        if (!v) return v;
        sorted.emplace(std::move(key), std::move(*v));
      }
      OJson obj = OJson::object();
      for (auto& [k, v] : sorted) obj[k] = std::move(v);
      return obj;
    }
  }
  return OJson(nullptr);
}

OJson tomlValue(const toml::node& n);

OJson tomlTable(const toml::table& t) {
  std::map<std::string, OJson> sorted;
  for (const auto& [k, v] : t) sorted.emplace(std::string(k.str()), tomlValue(v));
  OJson obj = OJson::object();
  for (auto& [k, v] : sorted) obj[k] = std::move(v);
  return obj;
}

OJson tomlValue(const toml::node& n) {
  if (const auto* t = n.as_table()) return tomlTable(*t);
  if (const auto* a = n.as_array()) {
    OJson arr = OJson::array();
    for (const auto& e : *a) arr.push_back(tomlValue(e));
    return arr;
  }
  if (const auto* s = n.as_string()) return s->get();
  if (const auto* i = n.as_integer()) return i->get();
  if (const auto* f = n.as_floating_point()) return f->get();
  if (const auto* b = n.as_boolean()) return b->get();
  std::ostringstream text;
  if (const auto* d = n.as_date()) text << d->get();
  if (const auto* tm = n.as_time()) text << tm->get();
  if (const auto* dt = n.as_date_time()) text << dt->get();
  return text.str();
}

}  // namespace

Result<nlohmann::ordered_json> decodeYAMLMap(std::string_view text) {
  YAML::Node doc;
  try {
    doc = YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    return Fail(deck::Error(Sprintf("yaml: %s", e.what())));
  }
  if (doc.IsNull() || !doc.IsDefined()) return OJson::object();
  if (!doc.IsMap()) return Fail(deck::Error("yaml: frontmatter 不是键值映射"));
  try {
    return convert(doc);
  } catch (const YAML::Exception& e) {
    return Fail(deck::Error(Sprintf("yaml: %s", e.what())));
  }
}

Result<nlohmann::ordered_json> parseTOMLFile(std::string_view text) {
  try {
    toml::table t = toml::parse(text);
    return tomlTable(t);
  } catch (const toml::parse_error& e) {
    std::ostringstream why;
    why << "toml: line " << e.source().begin.line << ", column " << e.source().begin.column << ": "
        << e.description();
    return Fail(deck::Error(why.str()));
  }
}

Frontmatter parseMarkdownFrontmatter(std::string_view raw) {
  std::string text = ReplaceAll(raw, "\r\n", "\n");
  if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
  Frontmatter out;
  const std::string_view trimmed = TrimLeft(text, " \n\t");
  if (!trimmed.starts_with("---\n") && trimmed != "---") {
    out.body = text;
    return out;
  }
  out.has = true;
  const size_t close = trimmed.find("\n---", 3);
  if (close == std::string_view::npos) {
    out.err = deck::Error("frontmatter 没有结束的 ---");
    return out;
  }
  const std::string_view yaml = close > 3 ? trimmed.substr(4, close - 4) : std::string_view();
  std::string_view body = trimmed.substr(close + 4);
  if (body.starts_with('\n')) body.remove_prefix(1);
  out.body = std::string(body);
  auto map = decodeYAMLMap(yaml);
  if (!map) {
    out.err = map.error();
    return out;
  }
  out.map = std::move(*map);
  return out;
}

std::string stringField(const std::optional<nlohmann::ordered_json>& map, std::string_view key) {
  if (!map || !map->is_object()) return "";
  auto it = map->find(std::string(key));
  if (it == map->end() || !it->is_string()) return "";
  return std::string(TrimSpace(it->get_ref<const std::string&>()));
}

std::string firstLine(std::string_view body) {
  for (const auto& line : Split(body, "\n")) {
    std::string_view l = TrimSpace(TrimLeft(TrimSpace(line), "#"));
    if (l.empty()) continue;
    std::string out;
    size_t runes = 0;
    for (size_t i = 0; i < l.size() && runes < 200; ++runes) {
      const auto r = DecodeRune(l, i);
      out.append(l.substr(i, r.size));
      i += r.size;
    }
    return out;
  }
  return "";
}

bool isKebabCase(std::string_view s) {
  static const RE2 re("^[a-z0-9]+(-[a-z0-9]+)*$");
  return !s.empty() && RE2::FullMatch(s, re);
}

}  // namespace deck::skillsmgr
