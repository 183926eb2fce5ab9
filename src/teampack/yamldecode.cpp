#include "teampack/yamldecode.h"

#include <charconv>

#include "base/fmt.h"
#include "base/strings.h"

namespace deck::teampack::detail {

Result<yaml::NodePtr> readFirst(std::string_view text, bool keep_duplicate_keys) {
  yaml::ReadOptions opts;
  opts.with_comments = false;
  opts.first_document_only = true;
  opts.keep_duplicate_keys = keep_duplicate_keys;
  auto docs = yaml::ReadDocuments(text, opts);
  if (!docs) return Fail(docs.error());
  return docs->top;
}

bool isNull(const yaml::Node& n) { return n.kind == yaml::Kind::Scalar && n.tag == "!!null"; }

namespace {

std::string describe(const yaml::Node& n) {
  switch (n.kind) {
    case yaml::Kind::Mapping: return "!!map";
    case yaml::Kind::Sequence: return "!!seq";
    case yaml::Kind::Alias: return "alias *" + n.value;
    case yaml::Kind::Scalar: break;
  }
  return n.tag + " `" + n.value + "`";
}

// An integer as YAML 1.2 core writes one: decimal with a sign, 0x, 0o, and
// underscores between digits as the reader accepts them.
bool parseInt(std::string_view text, int64_t& out) {
  std::string s;
  for (char c : text) {
    if (c != '_') s.push_back(c);
  }
  std::string_view v = s;
  bool neg = false;
  if (!v.empty() && (v[0] == '+' || v[0] == '-')) {
    neg = v[0] == '-';
    v.remove_prefix(1);
  }
  int base = 10;
  if (HasPrefix(v, "0x")) {
    base = 16;
    v.remove_prefix(2);
  } else if (HasPrefix(v, "0o")) {
    base = 8;
    v.remove_prefix(2);
  } else if (HasPrefix(v, "0b")) {
    base = 2;
    v.remove_prefix(2);
  }
  if (v.empty()) return false;
  uint64_t mag = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), mag, base);
  if (ec != std::errc() || p != v.data() + v.size()) return false;
  if (neg) {
    if (mag > uint64_t{1} << 63) return false;
    out = static_cast<int64_t>(0 - mag);
  } else {
    if (mag > static_cast<uint64_t>(INT64_MAX)) return false;
    out = static_cast<int64_t>(mag);
  }
  return true;
}

}  // namespace

void Decoder::wrongType(const yaml::Node& n, std::string_view into) {
  errs_.push_back(Sprintf("line %d: cannot unmarshal %s into %s", n.Line, describe(n), into));
}

void Decoder::str(const yaml::Node& n, std::string& out) {
  if (n.kind != yaml::Kind::Scalar) return wrongType(n, "string");
  out = isNull(n) ? std::string() : n.value;
}

void Decoder::i64(const yaml::Node& n, int64_t& out) {
  if (isNull(n)) {
    out = 0;
    return;
  }
  if (n.kind != yaml::Kind::Scalar || n.tag != "!!int" || !parseInt(n.value, out)) wrongType(n, "int64");
}

void Decoder::strList(const yaml::Node& n, std::vector<std::string>& out) {
  list(n, "[]string", [&](const yaml::Node& item) {
    std::string s;
    str(item, s);
    out.push_back(std::move(s));
  });
}

void Decoder::strMap(const yaml::Node& n, std::map<std::string, std::string>& out) {
  if (isNull(n)) return;
  if (n.kind != yaml::Kind::Mapping) return wrongType(n, "map[string]string");
  for (size_t i = 0; i + 1 < n.children.size(); i += 2) {
    std::string k, v;
    str(*n.children[i], k);
    str(*n.children[i + 1], v);
    out[k] = std::move(v);
  }
}

void Decoder::list(const yaml::Node& n, std::string_view type, const std::function<void(const yaml::Node&)>& item) {
  if (isNull(n)) return;
  if (n.kind != yaml::Kind::Sequence) return wrongType(n, type);
  for (const auto& c : n.children) item(*c);
}

void Decoder::record(const yaml::Node& n, std::string_view type, const std::vector<Field>& fields) {
  if (isNull(n)) return;
  if (n.kind != yaml::Kind::Mapping) return wrongType(n, type);
  for (size_t i = 0; i + 1 < n.children.size(); i += 2) {
    const yaml::Node& key = *n.children[i];
    const std::function<void(const yaml::Node&)>* set = nullptr;
    if (key.kind == yaml::Kind::Scalar) {
      for (const auto& [name, fn] : fields) {
        if (name == key.value) set = &fn;
      }
    }
    if (set) {
      (*set)(*n.children[i + 1]);
    } else if (known_) {
      errs_.push_back(Sprintf("line %d: field %s not found in type %s", key.Line, key.value, type));
    }
  }
}

void Decoder::nodeMap(const yaml::Node& n, std::string_view type,
                      std::vector<std::pair<std::string, yaml::NodePtr>>& out) {
  if (isNull(n)) return;
  if (n.kind != yaml::Kind::Mapping) return wrongType(n, type);
  for (size_t i = 0; i + 1 < n.children.size(); i += 2) {
    std::string k;
    str(*n.children[i], k);
    out.emplace_back(std::move(k), n.children[i + 1]);
  }
}

Error Decoder::error() const { return Error("yaml: unmarshal errors:\n  " + Join(errs_, "\n  ")); }

}  // namespace deck::teampack::detail
