#include <utf8proc.h>

#include <algorithm>
#include <set>

#include "base/encoding.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "teampack/names.h"
#include "teampack/pack.h"
#include "teampack/yamldecode.h"

namespace deck::teampack {

namespace yaml = cfgedit::yaml;
using detail::Decoder;
using detail::isNull;

const Error& ErrTooManyFiles() {
  static const Error& e = *new Error("teampack: 资料包文件数超过上限");
  return e;
}
const Error& ErrFileTooLarge() {
  static const Error& e = *new Error("teampack: 资料包内有文件超过单文件上限");
  return e;
}
const Error& ErrPackTooLarge() {
  static const Error& e = *new Error("teampack: 资料包总大小超过上限");
  return e;
}
const Error& ErrUnsafePath() {
  static const Error& e = *new Error("teampack: 资料包内有不安全的路径");
  return e;
}
const Error& ErrNoManifest() {
  static const Error& e = *new Error("teampack: 缺少 teampack.yaml");
  return e;
}
const Error& ErrBadFormat() {
  static const Error& e = *new Error("teampack: 资料包文件格式不合法");
  return e;
}
const Error& ErrSecretSlot() {
  static const Error& e = *new Error("teampack: 密钥声明槽带了值或未知字段,整包拒绝");
  return e;
}

const std::vector<std::string>& HookEvents() {
  static const std::vector<std::string> events = {
      "session-start", "session-end", "user-prompt-submit", "pre-tool-use", "post-tool-use",
      "stop",          "subagent-stop", "notification",     "pre-compact"};
  return events;
}

FileMap MakeFiles(const std::map<std::string, std::string>& files) {
  FileMap out;
  for (const auto& [k, v] : files) out.emplace(k, std::make_shared<const std::string>(v));
  return out;
}

namespace {

std::string mapRunes(std::string_view s, utf8proc_int32_t (*fn)(utf8proc_int32_t)) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const DecodedRune r = DecodeRune(s, i);
    if (r.rune == kRuneError && r.size <= 1) {
      out.push_back(s[i]);
      i += 1;
      continue;
    }
    AppendRune(out, static_cast<char32_t>(fn(static_cast<utf8proc_int32_t>(r.rune))));
    i += r.size;
  }
  return out;
}

}  // namespace

std::string lowerUnicode(std::string_view s) { return mapRunes(s, utf8proc_tolower); }
std::string upperUnicode(std::string_view s) { return mapRunes(s, utf8proc_toupper); }

namespace {

std::string_view view(const Bytes& b) { return b ? std::string_view(*b) : std::string_view(); }

std::vector<std::string_view> segments(std::string_view path) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    const size_t slash = path.find('/', start);
    out.push_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

std::string joinFrom(const std::vector<std::string_view>& segs, size_t from) {
  std::string out;
  for (size_t i = from; i < segs.size(); ++i) {
    if (i > from) out += '/';
    out += segs[i];
  }
  return out;
}

std::string hex(const Sha256Digest& d) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (uint8_t b : d) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

// The reader's messages quote values between backticks; they never reach
// the user.
Error yamlErr(std::string_view path, const Error& err) {
  const std::string& msg = err.message();
  std::string masked;
  for (size_t i = 0; i < msg.size();) {
    const size_t open = msg.find('`', i);
    if (open == std::string::npos) {
      masked.append(msg, i);
      break;
    }
    const size_t close = msg.find('`', open + 1);
    if (close == std::string::npos) {
      masked.append(msg, i);
      break;
    }
    masked.append(msg, i, open - i);
    masked += "`\u2026`";
    i = close + 1;
  }
  return Errorf("%w: %s: %s", ErrBadFormat(), path, masked);
}

// One document into a record; an empty input leaves it empty.
Result<void> decodeYAML(std::string_view path, std::string_view bytes, bool known_fields,
                        const std::function<void(Decoder&, const yaml::Node&)>& into) {
  if (auto e = needText(path, bytes)) return Fail(*e);
  auto top = detail::readFirst(bytes, false);
  if (!top) return Fail(yamlErr(path, top.error()));
  if (!*top) return {};
  Decoder d(known_fields);
  into(d, **top);
  if (!d.ok()) return Fail(yamlErr(path, d.error()));
  return {};
}

void decodeResources(Decoder& d, const yaml::Node& n, RoleResources& r) {
  d.record(n, "teampack.RoleResources",
           {{"skills", [&](const yaml::Node& v) { d.strList(v, r.Skills); }},
            {"rules", [&](const yaml::Node& v) { d.strList(v, r.Rules); }},
            {"agents", [&](const yaml::Node& v) { d.strList(v, r.Agents); }},
            {"mcp", [&](const yaml::Node& v) { d.strList(v, r.MCP); }},
            {"hooks", [&](const yaml::Node& v) { d.strList(v, r.Hooks); }}});
}

void decodeManifest(Decoder& d, const yaml::Node& n, Manifest& m) {
  d.record(n, "teampack.Manifest",
           {{"name", [&](const yaml::Node& v) { d.str(v, m.Name); }},
            {"version", [&](const yaml::Node& v) { d.str(v, m.Version); }},
            {"description", [&](const yaml::Node& v) { d.str(v, m.Description); }},
            {"namespaces", [&](const yaml::Node& v) { d.strList(v, m.Namespaces); }},
            {"roles", [&](const yaml::Node& v) {
               d.list(v, "[]teampack.Role", [&](const yaml::Node& item) {
                 Role role;
                 d.record(item, "teampack.Role",
                          {{"id", [&](const yaml::Node& x) { d.str(x, role.ID); }},
                           {"description", [&](const yaml::Node& x) { d.str(x, role.Description); }},
                           {"resources", [&](const yaml::Node& x) { decodeResources(d, x, role.Resources); }}});
                 m.Roles.push_back(std::move(role));
               });
             }}});
}

void decodeHook(Decoder& d, const yaml::Node& n, HookDecl& h) {
  d.record(n, "teampack.HookDecl",
           {{"id", [&](const yaml::Node& v) { d.str(v, h.ID); }},
            {"event", [&](const yaml::Node& v) { d.str(v, h.Event); }},
            {"matcher", [&](const yaml::Node& v) { d.str(v, h.Matcher); }},
            {"command", [&](const yaml::Node& v) { d.str(v, h.Command); }},
            {"args", [&](const yaml::Node& v) { d.strList(v, h.Args); }},
            {"timeout", [&](const yaml::Node& v) { d.i64(v, h.Timeout); }}});
}

void decodeMCP(Decoder& d, const yaml::Node& n, MCPDecl& m) {
  d.record(n, "teampack.MCPDecl",
           {{"name", [&](const yaml::Node& v) { d.str(v, m.Name); }},
            {"command", [&](const yaml::Node& v) { d.str(v, m.Command); }},
            {"args", [&](const yaml::Node& v) { d.strList(v, m.Args); }},
            {"env", [&](const yaml::Node& v) { d.strMap(v, m.Env); }},
            {"url", [&](const yaml::Node& v) { d.str(v, m.URL); }},
            {"headers", [&](const yaml::Node& v) { d.strMap(v, m.Headers); }}});
}

using SlotFields = std::vector<std::pair<std::string, yaml::NodePtr>>;

// A list file: a top-level list, or a mapping whose only key is list_key.
template <class T>
Result<std::vector<T>> decodeList(std::string_view path, std::string_view bytes, std::string_view list_key,
                                  std::string_view type, const std::function<void(Decoder&, const yaml::Node&, T&)>& item) {
  if (auto e = needText(path, bytes)) return Fail(*e);
  auto top = detail::readFirst(bytes, false);
  if (!top) return Fail(yamlErr(path, top.error()));
  std::vector<T> out;
  if (!*top || isNull(**top)) return out;
  const yaml::Node& n = **top;
  Decoder d(true);
  auto readList = [&](const yaml::Node& seq, std::vector<T>& into) {
    d.list(seq, Sprintf("[]%s", type), [&](const yaml::Node& x) {
      T v{};
      item(d, x, v);
      into.push_back(std::move(v));
    });
  };
  if (n.kind == yaml::Kind::Sequence) {
    readList(n, out);
    if (!d.ok()) return Fail(yamlErr(path, d.error()));
    return out;
  }
  if (n.kind != yaml::Kind::Mapping) return Fail(Errorf("%w: %s 顶层必须是列表", ErrBadFormat(), path));
  std::vector<std::pair<std::string, std::vector<T>>> lists;
  for (size_t i = 0; i + 1 < n.children.size(); i += 2) {
    std::string key;
    d.str(*n.children[i], key);
    lists.emplace_back(key, std::vector<T>{});
    readList(*n.children[i + 1], lists.back().second);
  }
  if (!d.ok()) return Fail(yamlErr(path, d.error()));
  for (auto& [key, list] : lists) {
    if (key != list_key) {
      return Fail(Errorf("%w: %s 顶层只允许列表或 %q 键,出现了 %q", ErrBadFormat(), path, list_key, key));
    }
    out = std::move(list);
  }
  return out;
}

const std::set<std::string, std::less<>>& ignoredTopLevel() {
  static const std::set<std::string, std::less<>> names = {"README.md", "README",         "LICENSE",
                                                           "LICENSE.md", ".gitignore", ".gitattributes"};
  return names;
}

struct RuleSplit {
  std::string body;
  std::vector<std::string> paths;
  std::string problem;
};

RuleSplit splitRuleFrontmatter(std::string_view text) {
  RuleSplit whole{std::string(text), {}, ""};
  std::string_view t = text;
  if (HasPrefix(t, "\xEF\xBB\xBF")) t.remove_prefix(3);
  size_t pos;
  if (HasPrefix(t, "---\n")) {
    pos = 4;
  } else if (HasPrefix(t, "---\r\n")) {
    pos = 5;
  } else {
    return whole;
  }
  std::string gathered;
  bool closed = false;
  size_t after = t.size();
  while (pos < t.size()) {
    size_t nl = t.find('\n', pos);
    const size_t end = nl == std::string_view::npos ? t.size() : nl;
    std::string_view line = t.substr(pos, end - pos);
    const size_t next = nl == std::string_view::npos ? t.size() : nl + 1;
    if (TrimRight(line, "\r") == "---") {
      closed = true;
      after = next;
      break;
    }
    gathered.append(line);
    gathered.push_back('\n');
    pos = next;
  }
  if (!closed) {
    whole.problem = "前置字段没有结束行 ---,已按正文原样处理";
    return whole;
  }
  auto top = detail::readFirst(gathered, false);
  if (!top) {
    whole.problem = "前置字段不是合法 YAML,已按正文原样处理";
    return whole;
  }
  RuleSplit out{std::string(t.substr(after)), {}, ""};
  if (!*top) return out;
  const yaml::Node& n = **top;
  if (isNull(n)) return out;
  if (n.kind != yaml::Kind::Mapping) {
    // A document that is no mapping cannot be read into the record.
    whole.problem = "前置字段不是合法 YAML,已按正文原样处理";
    return whole;
  }
  yaml::NodePtr paths;
  for (size_t i = 0; i + 1 < n.children.size(); i += 2) {
    if (n.children[i]->kind == yaml::Kind::Scalar && n.children[i]->value == "paths") paths = n.children[i + 1];
  }
  if (!paths || isNull(*paths)) return out;
  if (paths->kind == yaml::Kind::Scalar) {
    std::string_view v = TrimSpace(paths->value);
    if (!v.empty()) out.paths.emplace_back(v);
    return out;
  }
  if (paths->kind == yaml::Kind::Sequence) {
    for (const auto& item : paths->children) {
      if (item->kind != yaml::Kind::Scalar || isNull(*item)) continue;
      std::string_view v = TrimSpace(item->value);
      if (!v.empty()) out.paths.emplace_back(v);
    }
    return out;
  }
  whole.problem = "前置字段 paths 类型不对,已按正文原样处理";
  return whole;
}

struct MDEntry {
  std::string ns;
  std::string name;
  std::string_view bytes;
};

// Rules or agents: root files and files one namespace deep.
Result<std::vector<MDEntry>> collectMD(const FileMap& files, const std::vector<std::string>& paths,
                                        std::string_view kind, std::vector<std::string>& warnings) {
  std::vector<MDEntry> out;
  for (const auto& path : paths) {
    auto segs = segments(path);
    if (segs[0] != kind) continue;
    std::string ns, fname;
    if (segs.size() == 2) {
      fname = segs[1];
    } else if (segs.size() == 3) {
      ns = segs[1];
      fname = segs[2];
    } else {
      warnings.push_back(Sprintf("忽略 %s 下过深的项 %q", kind, path));
      continue;
    }
    if (!HasSuffix(fname, ".md") || fname == ".md") {
      warnings.push_back(Sprintf("忽略 %s 下不是 *.md 的项 %q", kind, path));
      continue;
    }
    std::string_view bytes = view(files.at(path));
    if (auto e = needText(path, bytes)) return Fail(*e);
    out.push_back(MDEntry{ns, fname.substr(0, fname.size() - 3), bytes});
  }
  std::stable_sort(out.begin(), out.end(), [](const MDEntry& a, const MDEntry& b) {
    if (a.ns != b.ns) return a.ns < b.ns;
    return a.name < b.name;
  });
  return out;
}

Result<std::map<std::string, std::string>> decodeEnvVars(std::string_view path, std::string_view bytes) {
  if (auto e = needText(path, bytes)) return Fail(*e);
  auto top = detail::readFirst(bytes, true);
  if (!top) return Fail(yamlErr(path, top.error()));
  std::map<std::string, std::string> vars;
  if (!*top) return vars;
  const yaml::Node& n = **top;
  if (n.kind != yaml::Kind::Mapping) return Fail(Errorf("%w: %s 必须是 NAME: 值 的映射", ErrBadFormat(), path));
  for (size_t i = 0; i + 1 < n.children.size(); i += 2) {
    const yaml::Node& k = *n.children[i];
    const yaml::Node& v = *n.children[i + 1];
    if (k.kind != yaml::Kind::Scalar) return Fail(Errorf("%w: %s 的键必须是文本", ErrBadFormat(), path));
    if (v.kind != yaml::Kind::Scalar) {
      return Fail(Errorf("%w: %s 里 %q 的值必须是标量", ErrBadFormat(), path, k.value));
    }
    if (vars.contains(k.value)) return Fail(Errorf("%w: %s 里 %q 重复", ErrBadFormat(), path, k.value));
    vars[k.value] = v.tag == "!!null" ? std::string() : v.value;
  }
  return vars;
}

Result<std::vector<SecretDecl>> decodeSecrets(std::string_view path, std::string_view bytes) {
  auto items = decodeList<SlotFields>(path, bytes, "secrets", "map[string]yaml.Node",
                                      [](Decoder& d, const yaml::Node& n, SlotFields& f) {
                                        d.nodeMap(n, "map[string]yaml.Node", f);
                                      });
  if (!items) return Fail(items.error());
  std::vector<SecretDecl> out;
  int n = 0;
  for (const auto& fields : *items) {
    ++n;
    std::set<std::string> extra;
    for (const auto& [k, v] : fields) {
      if (k != "key" && k != "description" && k != "url") extra.insert(k);
    }
    if (!extra.empty()) {
      std::vector<std::string> names(extra.begin(), extra.end());
      return Fail(Errorf("%w: %s 第 %d 项含字段 %s(声明槽只允许 key/description/url)", ErrSecretSlot(), path, n,
                         Join(names, ",")));
    }
    SecretDecl s;
    for (const char* want : {"key", "description", "url"}) {
      for (const auto& [k, v] : fields) {
        if (k != want) continue;
        if (v->kind != yaml::Kind::Scalar) {
          return Fail(Errorf("%w: %s 第 %d 项的 %s 必须是文本", ErrBadFormat(), path, n, k));
        }
        std::string& slot = k == "key" ? s.Key : k == "description" ? s.Description : s.URL;
        slot = v->value;
      }
    }
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace

std::optional<Error> checkPackPath(std::string_view path) {
  if (path.empty() || path[0] == '/') return Errorf("%w: %q", ErrUnsafePath(), path);
  for (auto seg : segments(path)) {
    if (!IsSafeSegment(seg)) return Errorf("%w: %q", ErrUnsafePath(), path);
  }
  return std::nullopt;
}

std::optional<Error> needText(std::string_view path, std::string_view bytes) {
  if (!ValidUTF8(bytes) || bytes.find('\0') != std::string_view::npos) {
    return Errorf("%w: %s 不是合法的 UTF-8 文本", ErrBadFormat(), path);
  }
  return std::nullopt;
}

std::string sumFiles(const std::map<std::string, Bytes>& files) {
  Sha256Hasher h;
  for (const auto& [path, bytes] : files) {
    std::string_view b = view(bytes);
    h.Update(path);
    h.Update(std::string_view("\0", 1));
    h.Update(std::to_string(b.size()));
    h.Update(std::string_view("\0", 1));
    h.Update(b);
  }
  return hex(h.Finish());
}

std::string sumBytes(std::string_view bytes) { return hex(Sha256(bytes)); }

std::string squashEvent(std::string_view name) {
  std::string out;
  for (char c : lowerUnicode(name)) {
    if (c != ' ' && c != '-' && c != '_') out.push_back(c);
  }
  return out;
}

std::optional<std::string> NormalizeHookEvent(std::string_view name) {
  const std::string s = squashEvent(name);
  if (s.empty()) return std::nullopt;
  for (const auto& ev : HookEvents()) {
    if (squashEvent(ev) == s) return ev;
  }
  return std::nullopt;
}

namespace {

Result<std::vector<std::string>> checkFiles(const FileMap& files, int max_files, int64_t max_file,
                                            int64_t max_total) {
  if (files.size() > static_cast<size_t>(max_files)) {
    return Fail(Errorf("%w(%d > %d)", ErrTooManyFiles(), files.size(), max_files));
  }
  std::vector<std::string> paths;
  std::map<std::string, std::string> lowered;
  int64_t total = 0;
  for (const auto& [path, bytes] : files) {
    if (auto e = checkPackPath(path)) return Fail(*e);
    const int64_t size = static_cast<int64_t>(view(bytes).size());
    if (size > max_file) return Fail(Errorf("%w: %q(%d > %d 字节)", ErrFileTooLarge(), path, size, max_file));
    total += size;
    if (total > max_total) return Fail(Errorf("%w(> %d 字节)", ErrPackTooLarge(), max_total));
    auto [it, fresh] = lowered.try_emplace(lowerUnicode(path), path);
    if (!fresh) return Fail(Errorf("%w: %q 与 %q 仅大小写不同", ErrUnsafePath(), path, it->second));
    paths.push_back(path);
  }
  return paths;  // the map's order is byte-wise already
}

Result<std::vector<SkillDir>> parseSkills(const FileMap& files, const std::vector<std::string>& paths,
                                          const Manifest& m, std::vector<std::string>& warnings) {
  std::set<std::string, std::less<>> declared(m.Namespaces.begin(), m.Namespaces.end());
  std::set<std::string, std::less<>> root_marker, ns_marker;
  for (const auto& path : paths) {
    auto segs = segments(path);
    if (segs[0] != "skills") continue;
    if (segs.size() == 3 && segs[2] == "SKILL.md") root_marker.emplace(segs[1]);
    if (segs.size() == 4 && segs[3] == "SKILL.md") ns_marker.emplace(segs[1]);
  }
  std::map<std::pair<std::string, std::string>, SkillDir> skills;  // (namespace, name); root first
  for (const auto& path : paths) {
    auto segs = segments(path);
    if (segs[0] != "skills") continue;
    if (segs.size() <= 2) {
      warnings.push_back(Sprintf("忽略 skills 下的散落文件 %q", path));
      continue;
    }
    const std::string x(segs[1]);
    const bool ns_folder = declared.contains(x) || (!root_marker.contains(x) && ns_marker.contains(x));
    std::string ns, name, rel;
    if (ns_folder) {
      if (segs.size() == 3) return Fail(Errorf("%w: %q 命名空间目录下不能直接放文件", ErrBadFormat(), path));
      ns = x;
      name = segs[2];
      rel = joinFrom(segs, 3);
    } else {
      name = x;
      rel = joinFrom(segs, 2);
    }
    SkillDir& s = skills[{ns, name}];
    s.Name = name;
    s.Namespace = ns;
    s.Files[rel] = files.at(path);
  }
  std::vector<SkillDir> out;
  for (auto& [key, s] : skills) {
    s.Hash = sumFiles(s.Files);
    out.push_back(std::move(s));
  }
  return out;
}

// Declaration files of one kind: the root one, then each namespace's.
template <class T>
Result<std::vector<T>> parseDecls(const FileMap& files, const std::vector<std::string>& paths, std::string_view top,
                                  std::string_view file, std::string_view list_key, std::string_view type,
                                  const std::function<void(Decoder&, const yaml::Node&, T&)>& item,
                                  const std::function<void(const std::string&)>& other) {
  std::vector<std::pair<std::string, std::string>> decls;  // namespace, path
  for (const auto& path : paths) {
    auto segs = segments(path);
    if (segs[0] != top) continue;
    if (segs.size() == 2 && segs[1] == file) {
      decls.insert(decls.begin(), {"", path});
    } else if (segs.size() == 3 && segs[2] == file) {
      decls.emplace_back(std::string(segs[1]), path);
    } else {
      other(path);
    }
  }
  std::stable_sort(decls.begin(), decls.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<T> out;
  for (const auto& [ns, path] : decls) {
    auto list = decodeList<T>(path, view(files.at(path)), list_key, type, item);
    if (!list) return Fail(list.error());
    for (auto& v : *list) {
      v.Namespace = ns;
      out.push_back(std::move(v));
    }
  }
  return out;
}


Result<void> parseMarkdownKinds(const FileMap& files, const std::vector<std::string>& paths, Pack& p,
                                std::vector<std::string>& warnings) {
  auto rules = collectMD(files, paths, "rules", warnings);
  if (!rules) return Fail(rules.error());
  for (const auto& e : *rules) {
    RuleSplit split = splitRuleFrontmatter(e.bytes);
    if (!split.problem.empty()) warnings.push_back(Sprintf("规则 %s: %s", e.name, split.problem));
    p.Rules.push_back(RuleFile{e.name, e.ns, std::move(split.body), std::move(split.paths), sumBytes(e.bytes)});
  }
  auto agents = collectMD(files, paths, "agents", warnings);
  if (!agents) return Fail(agents.error());
  for (const auto& e : *agents) p.Agents.push_back(AgentFile{e.name, e.ns, std::string(e.bytes), sumBytes(e.bytes)});
  return {};
}

Result<void> parseDocs(const FileMap& files, const std::vector<std::string>& paths, Pack& p,
                       std::vector<std::string>& warnings) {
  for (const auto& path : paths) {
    auto segs = segments(path);
    if (segs[0] != "docs") continue;
    if (segs.size() == 2 && HasSuffix(segs[1], ".md")) {
      std::string_view bytes = view(files.at(path));
      if (auto e = needText(path, bytes)) return Fail(*e);
      p.Docs.push_back(DocFile{std::string(segs[1].substr(0, segs[1].size() - 3)), std::string(bytes)});
    } else {
      warnings.push_back(Sprintf("忽略 docs 下不是 *.md 的项 %q", path));
    }
  }
  return {};
}

Result<void> parseHooks(const FileMap& files, const std::vector<std::string>& paths, Pack& p) {
  auto hooks = parseDecls<HookDecl>(files, paths, "hooks", "hooks.yaml", "hooks", "teampack.HookDecl", decodeHook,
                                    [&](const std::string& path) {
                                      // A top-level file named hooks is neither a script nor a declaration.
                                      if (path.find('/') != std::string::npos) p.HookScripts[path.substr(6)] = files.at(path);
                                    });
  if (!hooks) return Fail(hooks.error());
  for (auto& h : *hooks) {
    if (auto ev = NormalizeHookEvent(h.Event)) h.Event = *ev;
  }
  p.Hooks = std::move(*hooks);
  return {};
}

Result<void> parseMCP(const FileMap& files, const std::vector<std::string>& paths, Pack& p,
                      std::vector<std::string>& warnings) {
  auto mcp = parseDecls<MCPDecl>(files, paths, "mcp", "mcp.yaml", "servers", "teampack.MCPDecl", decodeMCP,
                                 [&](const std::string& path) {
                                   warnings.push_back(Sprintf("忽略 mcp 下的未知项 %q", path));
                                 });
  if (!mcp) return Fail(mcp.error());
  p.MCP = std::move(*mcp);
  return {};
}

Result<void> parseEnv(const FileMap& files, const std::vector<std::string>& paths, Pack& p,
                      std::vector<std::string>& warnings) {
  for (const auto& path : paths) {
    auto segs = segments(path);
    if (segs[0] == "env" && path != "env/env.yaml" && path != "env/secrets.yaml") {
      warnings.push_back(Sprintf("忽略 env 下的未知项 %q", path));
    }
  }
  if (auto it = files.find("env/env.yaml"); it != files.end()) {
    auto vars = decodeEnvVars(it->first, view(it->second));
    if (!vars) return Fail(vars.error());
    p.Env.Vars = std::move(*vars);
  }
  if (auto it = files.find("env/secrets.yaml"); it != files.end()) {
    auto secrets = decodeSecrets(it->first, view(it->second));
    if (!secrets) return Fail(secrets.error());
    p.Env.Secrets = std::move(*secrets);
  }
  return {};
}

}  // namespace

Result<ParseResult> Parse(const FileMap& files, int max_files, int64_t max_file_bytes, int64_t max_total_bytes) {
  if (max_files < 1) max_files = kDefaultMaxFiles;
  if (max_file_bytes < 1) max_file_bytes = kDefaultMaxFileBytes;
  if (max_total_bytes < 1) max_total_bytes = kDefaultMaxTotalBytes;
  auto checked = checkFiles(files, max_files, max_file_bytes, max_total_bytes);
  if (!checked) return Fail(checked.error());
  const std::vector<std::string>& paths = *checked;

  auto manifest_it = files.find("teampack.yaml");
  if (manifest_it == files.end()) return Fail(ErrNoManifest());
  ParseResult res;
  Pack& p = res.pack;
  std::vector<std::string>& warnings = res.warnings;
  if (auto r = decodeYAML("teampack.yaml", view(manifest_it->second), false,
                          [&](Decoder& d, const yaml::Node& n) { decodeManifest(d, n, p.Manifest); });
      !r) {
    return Fail(r.error());
  }
  p.ContentHash = sumFiles(files);

  // Top-level placing; each kind's own pass below walks its paths.
  std::set<std::string, std::less<>> foreign;
  static const std::set<std::string, std::less<>> kinds = {"skills", "rules", "agents", "docs",
                                                           "hooks",  "mcp",   "env"};
  for (const auto& path : paths) {
    auto segs = segments(path);
    const std::string_view first = segs[0];
    if (kinds.contains(first) || first == "culture.md" || first == "teampack.yaml") continue;
    if (segs.size() == 1 && ignoredTopLevel().contains(first)) continue;
    foreign.emplace(first);
  }
  for (const auto& f : foreign) warnings.push_back(Sprintf("忽略未知的顶层项 %q", f));

  if (auto it = files.find("culture.md"); it != files.end()) {
    if (auto e = needText("culture.md", view(it->second))) return Fail(*e);
    p.Culture = std::string(view(it->second));
  }

  auto skills = parseSkills(files, paths, p.Manifest, warnings);
  if (!skills) return Fail(skills.error());
  p.Skills = std::move(*skills);

  if (auto r = parseMarkdownKinds(files, paths, p, warnings); !r) return Fail(r.error());
  if (auto r = parseDocs(files, paths, p, warnings); !r) return Fail(r.error());
  if (auto r = parseHooks(files, paths, p); !r) return Fail(r.error());
  if (auto r = parseMCP(files, paths, p, warnings); !r) return Fail(r.error());
  if (auto r = parseEnv(files, paths, p, warnings); !r) return Fail(r.error());

  std::sort(warnings.begin(), warnings.end());
  return res;
}

}  // namespace deck::teampack
