// The secret values a delivery preview must hide besides the freshly
// resolved ones: what the vault holds for the source, and what earlier
// deliveries wrote into the environment and header sections of MCP entries
// (a secret changed or deleted since still stands there).
#include <re2/re2.h>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/strings.h"
#include "cfgedit/jsonedit.h"
#include "cfgedit/jsontree.h"
#include "cfgedit/toml_doc.h"
#include "teampack/deliver/manager.h"

namespace deck::teampack::deliver {
namespace {

using OJ = nlohmann::ordered_json;

int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A double-quoted string literal with its escapes resolved, as Go's
// strconv.Unquote reads it; nothing when it is malformed.
std::optional<std::string> unquote(std::string_view q) {
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') return std::nullopt;
  q = q.substr(1, q.size() - 2);
  std::string out;
  for (size_t i = 0; i < q.size();) {
    const char c = q[i];
    if (c == '"' || c == '\n') return std::nullopt;
    if (c != '\\') {
      out.push_back(c);
      ++i;
      continue;
    }
    if (i + 1 >= q.size()) return std::nullopt;
    const char e = q[i + 1];
    i += 2;
    switch (e) {
      case 'a':
        out.push_back('\a');
        continue;
      case 'b':
        out.push_back('\b');
        continue;
      case 'f':
        out.push_back('\f');
        continue;
      case 'n':
        out.push_back('\n');
        continue;
      case 'r':
        out.push_back('\r');
        continue;
      case 't':
        out.push_back('\t');
        continue;
      case 'v':
        out.push_back('\v');
        continue;
      case '\\':
        out.push_back('\\');
        continue;
      case '"':
        out.push_back('"');
        continue;
      default:
        break;
    }
    if (e >= '0' && e <= '7') {
      if (i + 2 > q.size()) return std::nullopt;
      int v = e - '0';
      for (int k = 0; k < 2; ++k) {
        const char d = q[i++];
        if (d < '0' || d > '7') return std::nullopt;
        v = v * 8 + (d - '0');
      }
      if (v > 255) return std::nullopt;
      out.push_back(static_cast<char>(v));
      continue;
    }
    const int digits = e == 'x' ? 2 : e == 'u' ? 4 : e == 'U' ? 8 : 0;
    if (digits == 0 || i + digits > q.size()) return std::nullopt;
    uint32_t v = 0;
    for (int k = 0; k < digits; ++k) {
      const int h = hexVal(q[i++]);
      if (h < 0) return std::nullopt;
      v = v * 16 + static_cast<uint32_t>(h);
    }
    if (e == 'x') {
      out.push_back(static_cast<char>(v));
    } else {
      if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return std::nullopt;
      AppendRune(out, static_cast<char32_t>(v));
    }
  }
  return out;
}

// The object members that hold only strings.
void stringValues(const OJ& obj, std::string_view key, std::vector<std::string>& out) {
  const auto it = obj.find(std::string(key));
  if (it == obj.end() || !it->is_object()) return;
  std::vector<std::string> vals;
  for (const auto& [k, v] : it->items()) {
    if (!v.is_string()) return;
    vals.push_back(v.get<std::string>());
  }
  out.insert(out.end(), vals.begin(), vals.end());
}

std::vector<std::string> jsonValues(std::string_view text, const slot& s) {
  std::vector<std::string> out;
  auto raw = cfgedit::GetJSON(text, s.jsonPath);
  if (!raw) return out;
  auto doc = json::Unmarshal(cfgedit::BlankComments(*raw));
  if (!doc || !doc->is_object()) return out;
  stringValues(*doc, "env", out);
  stringValues(*doc, "headers", out);
  return out;
}

std::vector<std::string> tomlValues(std::string_view text, const slot& s) {
  static const RE2 kQuoted(R"re(=\s*("(?:[^"\\]|\\.)*")\s*$)re");
  std::vector<std::string> out;
  const cfgedit::TOMLDoc doc = cfgedit::ParseTOMLDoc(text);
  std::vector<std::string> env = s.tomlPath;
  env.emplace_back("env");
  auto r = tomlRange(doc, env);
  if (!r) return out;
  for (int i = r->start + 1; i <= r->last; ++i) {
    const std::string_view line = TrimSpace(doc.Lines[i]);
    std::string quoted;
    if (!RE2::PartialMatch(line, kQuoted, &quoted)) continue;
    if (auto v = unquote(quoted)) out.push_back(std::move(*v));
  }
  return out;
}

}  // namespace

std::vector<std::string> Manager::storedSecretValues(const std::string& id) const {
  std::vector<std::string> out;
  if (!cfg_.Secrets) return out;
  for (const std::string& scope : {id, std::string(secrets::kAnyScope)}) {
    if (scope.empty()) continue;  // an empty scope would list every scope
    auto list = cfg_.Secrets->List(scope);
    if (!list) continue;
    for (const auto& e : *list) {
      auto v = cfg_.Secrets->Get(e.Scope, e.Key);
      if (v && *v && !(*v)->empty()) out.push_back(std::move(**v));
    }
  }
  return out;
}

std::vector<std::string> deliveredMCPValues(const std::vector<Entry>& entries, const Reader& reader,
                                            const std::set<std::string>* known) {
  const Reader read = reader ? reader : Reader(DefaultReader);
  std::vector<std::string> out;
  for (const auto& e : entries) {
    if (e.Kind != kKindMCP) continue;
    auto file = read(e.Path);
    if (!file || !file->exists) continue;
    const slot s = makeSlot(e.Kind, e.Locator, e.Mode, e.Event, e.Matcher, e.Command, e.Args);
    std::vector<std::string> vals;
    if (s.mode == kModeJSONKey && !s.hook) {
      vals = jsonValues(file->text, s);
    } else if (s.mode == kModeTOMLTable) {
      vals = tomlValues(file->text, s);
    }
    for (auto& v : vals) {
      if (!v.empty() && !(known && known->contains(v))) out.push_back(std::move(v));
    }
  }
  return out;
}

}  // namespace deck::teampack::deliver
