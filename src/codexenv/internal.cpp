#include "codexenv/internal.h"

#include <algorithm>
#include <sstream>

#include "base/encoding.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "base/url.h"
#include "codexenv/codexenv.h"

namespace deck::codexenv {

const Error& ErrInvalidConfig() {
  static const Error& err = *new Error("codex config.toml is not valid TOML");
  return err;
}

namespace internal {

tomlDoc parseTOMLDoc(std::string_view text) { return tomlDoc{cfgedit::ParseTOMLDoc(text)}; }

Result<toml::table> decode(std::string_view text) {
  if (HasPrefix(text, "\xEF\xBB\xBF")) text.remove_prefix(3);
  if (TrimSpace(text).empty()) return toml::table{};
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& e) {
    std::ostringstream why;
    why << e.description() << " (line " << e.source().begin.line << ", column " << e.source().begin.column << ")";
    return Fail(Errorf("%w: 拒绝改写无法解析的 config.toml / refusing to rewrite: %v", ErrInvalidConfig(),
                       why.str()));
  }
}

const toml::table* tableAt(const toml::table& root, const Path& path) {
  const toml::table* t = &root;
  for (const auto& part : path) {
    const toml::node* n = t->get(part);
    if (n == nullptr || !n->is_table()) return nullptr;
    t = n->as_table();
  }
  return t;
}

std::optional<std::string> stringAt(const toml::table* t, std::string_view key) {
  if (t == nullptr) return std::nullopt;
  const toml::node* n = t->get(key);
  if (n == nullptr || !n->is_string()) return std::nullopt;
  return n->as_string()->get();
}

std::vector<std::string> subTables(const toml::table& root, std::string_view key) {
  std::vector<std::string> out;
  const toml::node* n = root.get(key);
  if (n == nullptr || !n->is_table()) return out;
  for (const auto& [k, v] : *n->as_table()) {
    if (v.is_table()) out.emplace_back(k.str());
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool nameMissing(const toml::table* provider) {
  auto name = stringAt(provider, "name");
  return !name || name->empty();
}

bool isLoopback(std::string_view url) {
  auto u = ParseURL(TrimSpace(url));
  if (!u) return false;
  std::string h = u->Hostname();
  return h == "127.0.0.1" || h == "localhost" || h == "::1";
}

namespace {

std::string urlString(const URL& u) {
  std::string out = u.scheme + "://";
  if (u.hasUser) {
    out += u.username;
    if (u.hasPassword) out += ":" + u.password;
    out += "@";
  }
  out += u.host + u.path;
  if (!u.rawQuery.empty()) out += "?" + u.rawQuery;
  if (!u.fragment.empty()) out += "#" + u.fragment;
  return out;
}

}  // namespace

Result<std::string> normalizeBaseURL(std::string_view url) {
  std::string_view trimmed = TrimRight(TrimSpace(url), "/");
  auto u = ParseURL(trimmed);
  if (!u || (u->scheme != "http" && u->scheme != "https") || u->host.empty()) {
    return Fail(Errorf("codex connect: invalid base URL %q", trimmed));
  }
  if (u->Hostname() == "localhost") u->host.replace(u->host.find("localhost"), 9, "127.0.0.1");
  if (!HasSuffix(u->path, "/v1")) u->path = std::string(TrimRight(u->path, "/")) + "/v1";
  return urlString(*u);
}

std::string sha(std::string_view text) { return Sha256Hex(text); }

std::string header(const Path& path) {
  std::vector<std::string> parts;
  for (const auto& p : path) parts.push_back(cfgedit::BareOrQuotedKey(p));
  return "[" + Join(parts, ".") + "]";
}

}  // namespace internal
}  // namespace deck::codexenv
