#include "plugins/jsondoc.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/files.h"
#include "base/fmt.h"
#include "base/rawjson.h"
#include "base/strings.h"
#include "orderedjson/orderedjson.h"

namespace deck::plugins {

namespace oj = orderedjson;

namespace {

bool startsToken(char c) {
  return c == '{' || c == '[' || c == '-' || (c >= '0' && c <= '9') || c == 't' || c == 'f' || c == 'n';
}

// The tokenizer's errors in this reader's words where it has its own.
Error translateSyntax(std::string_view text, const Error& err) {
  const auto* syn = err.As<json::SyntaxError>();
  if (syn == nullptr) return err;
  const std::string_view msg = syn->msg;
  if (msg.ends_with("after top-level value")) return Error(std::string(kErrTrailing));
  if (msg.ends_with("looking for beginning of object key string") && syn->offset < text.size() &&
      startsToken(text[syn->offset])) {
    return Error(std::string(kErrKeyNotString));
  }
  return err;
}

std::optional<json::Value> parseRaw(std::string_view raw) {
  auto v = json::ParseValue(oj::trimSpace(raw));
  if (!v) return std::nullopt;
  return std::move(*v);
}

}  // namespace

Result<std::string> readFileLimited(std::string_view path) {
  const std::string p(path);
  int fd;
  do {
    fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(ErrnoError(Sprintf("open %s", path), errno));
  std::string out;
  char buf[64 * 1024];
  while (out.size() <= kMaxDocumentBytes) {
    const size_t want = std::min(sizeof buf, kMaxDocumentBytes + 1 - out.size());
    const ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int code = errno;
      ::close(fd);
      return Fail(ErrnoError(Sprintf("read %s", path), code));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (out.size() > kMaxDocumentBytes) return Fail(Errorf("文件超过 %d MB 上限", 8));
  return out;
}

const std::string* orderedObject::get(std::string_view key) const {
  auto it = vals.find(key);
  return it == vals.end() ? nullptr : &it->second;
}

void orderedObject::set(std::string_view key, std::string raw) {
  auto it = vals.find(key);
  if (it == vals.end()) {
    keys.emplace_back(key);
    vals.emplace(std::string(key), std::move(raw));
    return;
  }
  it->second = std::move(raw);
}

Result<orderedObject> parseOrderedObject(std::string_view data) {
  const std::string_view text = oj::trimSpace(oj::stripBOM(data));
  if (text.empty()) return orderedObject{};
  if (text.front() != '{') return Fail(Error(std::string(kErrNotObject)));
  auto v = json::ParseValue(text);
  if (!v) return Fail(translateSyntax(text, v.error()));
  orderedObject o;
  for (const auto& m : v->members()) o.set(m.key, std::string(m.value.raw(text)));
  return o;
}

jsonStyle detectJSONStyle(std::string_view data) {
  jsonStyle st;
  if (data.starts_with(oj::kBOM)) {
    st.bom = true;
    data.remove_prefix(oj::kBOM.size());
  }
  const std::string_view text = oj::trimSpace(data);
  if (text.empty()) return st;
  st.crlf = data.find("\r\n") != std::string_view::npos;
  st.finalNewline = data.back() == '\n';
  if (text.find('\n') == std::string_view::npos) {
    st.compact = true;
    return st;
  }
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    while (line.ends_with('\r')) line.remove_suffix(1);
    const size_t run = line.find_first_not_of(" \t");
    if (run != 0 && run != std::string_view::npos) {
      st.indent = std::string(line.substr(0, run));
      break;
    }
    start = end + 1;
  }
  return st;
}

std::string rawJSON(const orderedObject& o) {
  std::string out = "{";
  for (size_t i = 0; i < o.keys.size(); ++i) {
    if (i > 0) out += ',';
    json::AppendJSONString(out, o.keys[i], true);
    out += ':';
    out += *o.get(o.keys[i]);
  }
  out += '}';
  return out;
}

std::string marshalStyled(const orderedObject& o, const jsonStyle& style) {
  std::string body = oj::stripSpace(rawJSON(o));
  if (!style.compact) body = oj::indentCompact(body, "", style.indent);
  return oj::finishLayout(oj::fileStyle{style.indent, style.crlf, style.bom, style.finalNewline}, std::move(body));
}

std::optional<rawMap> rawObject(std::string_view raw) {
  const std::string_view t = oj::trimSpace(raw);
  if (!t.starts_with('{')) return std::nullopt;
  auto v = json::ParseValue(t);
  if (!v || !v->is_object()) return std::nullopt;
  rawMap out;
  for (const auto& m : v->members()) out[m.key] = std::string(m.value.raw(t));
  return out;
}

std::optional<std::vector<std::string>> rawArray(std::string_view raw) {
  const std::string_view t = oj::trimSpace(raw);
  if (!t.starts_with('[')) return std::nullopt;
  auto v = json::ParseValue(t);
  if (!v || !v->is_array()) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(v->items().size());
  for (const auto& item : v->items()) out.emplace_back(item.raw(t));
  return out;
}

std::vector<std::string> rawStrings(std::string_view raw) {
  std::vector<std::string> out;
  auto v = parseRaw(raw);
  if (!v) return out;
  if (v->is_string()) {
    if (!v->text().empty()) out.push_back(v->text());
  } else if (v->is_array()) {
    for (const auto& item : v->items()) {
      if (item.is_string() && !item.text().empty()) out.push_back(item.text());
    }
  }
  return out;
}

const std::string* member(const std::optional<rawMap>& m, std::string_view key) {
  if (!m) return nullptr;
  auto it = m->find(key);
  return it == m->end() ? nullptr : &it->second;
}

std::string field(const rawMap& m, std::string_view key) {
  auto it = m.find(key);
  if (it == m.end()) return {};
  return decodeString(it->second).value_or(std::string());
}

std::string field(const std::optional<rawMap>& m, std::string_view key) { return m ? field(*m, key) : std::string(); }

std::optional<std::string> decodeString(std::string_view raw) {
  auto v = parseRaw(raw);
  if (!v || !v->is_string()) return std::nullopt;
  return v->text();
}

std::optional<bool> decodeBool(std::string_view raw) {
  auto v = parseRaw(raw);
  if (!v) return std::nullopt;
  if (v->is_bool()) return v->boolean();
  if (v->is_null()) return false;
  return std::nullopt;
}

std::optional<double> decodeNumber(std::string_view raw) {
  auto v = parseRaw(raw);
  if (!v || !v->is_number()) return std::nullopt;
  return v->Float64();
}

Result<rawMap> parseObjectDocument(std::string_view data) {
  const std::string_view text = oj::stripBOM(data);
  auto v = json::ParseValue(text);
  if (!v) return Fail(v.error());
  if (!v->is_object()) return Fail(Error(std::string(kErrNotObject)));
  rawMap out;
  for (const auto& m : v->members()) out[m.key] = std::string(m.value.raw(text));
  return out;
}

MarketplaceSource parseMarketplaceSource(std::string_view raw) {
  MarketplaceSource src;
  auto obj = rawObject(raw);
  if (!obj) {
    src.Type = "unknown";
    src.Display = decodeString(raw).value_or(std::string());
    return src;
  }
  src.Type = field(obj, "source");
  src.Repo = field(obj, "repo");
  src.URL = field(obj, "url");
  src.Path = field(obj, "path");
  src.Ref = field(obj, "ref");
  if (src.Type == "settings") {
    if (const auto* plugins = member(obj, "plugins")) {
      if (auto list = rawArray(*plugins)) src.inlinePlugins = std::move(*list);
    }
    if (const auto* owner = member(obj, "owner")) src.inlineOwner = field(rawObject(*owner), "name");
  }
  if (src.Type.empty()) {
    if (!src.Repo.empty()) {
      src.Type = "github";
    } else if (!src.URL.empty()) {
      src.Type = "url";
    } else if (!src.Path.empty()) {
      src.Type = "directory";
    } else {
      src.Type = "unknown";
    }
  }
  src.Display = sourceDisplay(field(obj, "name"), src);
  return src;
}

std::string sourceDisplay(std::string_view name, const MarketplaceSource& src) {
  std::string detail;
  const std::string& t = src.Type;
  if (t == "github") {
    detail = src.Repo;
  } else if (t == "git" || t == "url") {
    detail = src.URL;
  } else if (t == "file" || t == "directory") {
    detail = src.Path;
  } else if (t == "npm") {
    detail = "npm";
  } else if (t == "settings") {
    detail = std::string(name);
  }
  if (detail.empty()) detail = std::string(TrimSpace(src.Repo + src.URL + src.Path));
  if (!src.Ref.empty() && !detail.empty()) detail += "#" + src.Ref;
  if (t.empty() || t == "unknown") return detail;
  return t + ": " + detail;
}

}  // namespace deck::plugins
