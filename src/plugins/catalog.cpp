#include "plugins/catalog.h"

#include <algorithm>

#include <re2/re2.h>

#include "base/files.h"
#include "base/strings.h"
#include "base/url.h"
#include "orderedjson/orderedjson.h"

namespace deck::plugins {

namespace oj = orderedjson;

namespace {

Error catalogError(std::string code, std::string msg, std::string detail) {
  return Error::Typed(catalogErr{std::move(code), std::move(msg), std::move(detail)});
}

// A member's raw value, or null when it is absent.
std::string_view rawOf(const rawMap& m, std::string_view key) {
  auto it = m.find(key);
  return it == m.end() ? std::string_view("null") : std::string_view(it->second);
}

std::vector<std::string> splitSlashes(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= s.size()) {
    size_t end = s.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = s.size();
    out.emplace_back(s.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

bool hasDotDot(std::string_view s) {
  for (const auto& piece : splitSlashes(s)) {
    if (piece == "..") return true;
  }
  return false;
}

const RE2& sshGitPattern() {
  static const RE2 re("^[A-Za-z0-9._-]+@[A-Za-z0-9.-]+:[A-Za-z0-9._/~-]+(?:#[A-Za-z0-9._/-]+)?$");
  return re;
}

const RE2& githubShorthandPattern() {
  static const RE2 re("^[A-Za-z0-9](?:[A-Za-z0-9-]{0,38})/[A-Za-z0-9._-]+(?:[#@][A-Za-z0-9._/-]+)?$");
  return re;
}

const RE2& drivePattern() {
  static const RE2 re("^[A-Za-z]:[\\\\/]");
  return re;
}

Result<classifiedSource> refuse(std::string_view message) { return Fail(Error(std::string(message))); }

// What every catalogue entry has: its name (else no entry), id, description,
// version and source summary.
std::optional<CatalogEntry> baseEntry(const rawMap& obj, std::string_view marketplace, std::string_view pluginRoot) {
  CatalogEntry e;
  e.Name = field(obj, "name");
  if (e.Name.empty()) return std::nullopt;
  e.ID = e.Name + "@" + std::string(marketplace);
  e.Description = field(obj, "description");
  e.Version = field(obj, "version");
  std::tie(e.SourceType, e.Source) = summarizePluginSource(rawOf(obj, "source"), pluginRoot);
  return e;
}

}  // namespace

std::vector<std::string> catalogCandidates(std::string_view location, const MarketplaceSource& src) {
  std::vector<std::string> out;
  if (location.empty()) return out;
  if (isFile(location)) {
    out.emplace_back(location);
    return out;
  }
  if ((src.Type == "github" || src.Type == "git") && !src.Path.empty()) {
    const std::string p = JoinPath(location, src.Path);
    if (within(location, p)) out.push_back(p);
  }
  out.push_back(JoinPath(JoinPath(location, ".claude-plugin"), "marketplace.json"));
  out.push_back(JoinPath(location, "marketplace.json"));
  return out;
}

std::string marketRootFor(std::string_view catalogPath) {
  const std::string dir = ParentDir(catalogPath);
  const size_t slash = dir.rfind('/');
  const std::string_view last = slash == std::string::npos ? std::string_view(dir) : std::string_view(dir).substr(slash + 1);
  return last == ".claude-plugin" ? ParentDir(dir) : dir;
}

std::pair<std::string, std::string> summarizePluginSource(std::string_view raw, std::string_view pluginRoot) {
  if (auto s = decodeString(raw)) {
    if (s->empty()) return {"unknown", ""};
    std::string summary = *s;
    if (!s->starts_with("./") && *s != "." && s->find('/') == std::string::npos && !pluginRoot.empty()) {
      std::string_view root = pluginRoot;
      if (root.ends_with('/')) root.remove_suffix(1);
      summary = std::string(root) + "/" + *s;
    }
    return {"relative", summary};
  }
  auto obj = rawObject(raw);
  if (!obj) return {"unknown", ""};
  const std::string kind = field(obj, "source");
  if (kind.empty()) return {"unknown", ""};
  std::string summary;
  if (kind == "npm") {
    summary = field(obj, "package");
    if (auto v = field(obj, "version"); !v.empty()) summary += "@" + v;
  } else if (kind == "url" || kind == "archive") {
    summary = field(obj, "url");
  } else if (kind == "github") {
    summary = field(obj, "repo");
    if (auto ref = field(obj, "ref"); !ref.empty()) summary += "#" + ref;
  } else if (kind == "command") {
    summary = field(obj, "command");
  } else if (kind == "git-subdir") {
    summary = field(obj, "url") + "//" + field(obj, "path");
  }
  return {kind, summary};
}

std::optional<std::string> relativePluginDir(std::string_view marketRoot, std::string_view source) {
  if (hasDotDot(source)) return std::nullopt;
  std::string s(source);
  std::replace(s.begin(), s.end(), '\\', '/');
  const std::string dir = JoinPath(marketRoot, s);
  if (!within(marketRoot, dir) || !isDir(dir)) return std::nullopt;
  return dir;
}

Manifest scanManifestOnly(std::string_view dir) {
  Manifest m;
  auto data = readFileLimited(JoinPath(JoinPath(dir, ".claude-plugin"), "plugin.json"));
  if (!data) return m;
  auto doc = parseObjectDocument(*data);
  if (!doc) return m;
  m.Found = true;
  m.Version = field(*doc, "version");
  m.Description = field(*doc, "description");
  return m;
}

Result<catalogInfo> readCatalog(std::string_view name, std::string_view location, const MarketplaceSource& src) {
  std::string path;
  for (const auto& c : catalogCandidates(location, src)) {
    if (isFile(c)) {
      path = c;
      break;
    }
  }
  if (path.empty()) {
    if (location.empty()) return Fail(catalogError("not-downloaded", "还没有下载到本机", ""));
    if (!Stat(location)) {
      return Fail(catalogError("missing-copy", "本机副本不存在:" + std::string(location), std::string(location)));
    }
    return Fail(catalogError("no-manifest", "本机副本里没有找到市场清单", ""));
  }
  auto data = readFileLimited(path);
  if (!data) return Fail(data.error());
  auto doc = parseObjectDocument(*data);
  if (!doc) {
    const std::string text = doc.error().message();
    return Fail(catalogError("bad-json", "市场清单不是合法 JSON:" + text, text));
  }
  catalogInfo info;
  info.path = path;
  const auto metadata = rawObject(rawOf(*doc, "metadata"));
  info.description = field(*doc, "description");
  if (info.description.empty()) info.description = field(metadata, "description");
  info.owner = field(rawObject(rawOf(*doc, "owner")), "name");
  const std::string pluginRoot = field(metadata, "pluginRoot");
  const std::string root = marketRootFor(path);

  auto list = rawArray(rawOf(*doc, "plugins"));
  if (!list) return info;
  for (const auto& item : *list) {
    auto obj = rawObject(item);
    if (!obj) continue;
    auto base = baseEntry(*obj, name, pluginRoot);
    if (!base) continue;
    CatalogEntry& e = *base;
    e.DisplayName = field(obj, "displayName");
    e.Category = field(obj, "category");
    e.Homepage = field(obj, "homepage");
    if (const auto* v = member(obj, "tags")) e.Tags = rawStrings(*v);
    if (const auto* v = member(obj, "keywords")) e.Keywords = rawStrings(*v);
    if (const auto* v = member(obj, "defaultEnabled")) e.DefaultEnabled = decodeBool(*v);
    if (const auto* v = member(obj, "author")) {
      if (auto a = rawObject(*v)) {
        e.Author = field(a, "name");
      } else {
        e.Author = decodeString(*v).value_or(std::string());
      }
    }
    if (e.SourceType == "relative") {
      // The summary is where the entry resolves, the catalogue's plugin root included.
      if (auto dir = relativePluginDir(root, e.Source)) {
        const Manifest m = scanManifestOnly(*dir);
        if (!m.Version.empty()) e.Version = m.Version;
        if (e.Description.empty()) e.Description = m.Description;
      }
    }
    info.entries.push_back(std::move(*base));
  }
  return info;
}

catalogInfo inlineCatalog(std::string_view name, const MarketplaceSource& src) {
  catalogInfo info;
  info.owner = src.inlineOwner;
  for (const auto& item : src.inlinePlugins) {
    auto obj = rawObject(item);
    if (!obj) continue;
    if (auto e = baseEntry(*obj, name, "")) info.entries.push_back(std::move(*e));
  }
  return info;
}

bool isPathLike(std::string_view t) {
  for (std::string_view p : {"./", "../", ".\\", "..\\", "/", "~/", "~\\"}) {
    if (t.starts_with(p)) return true;
  }
  return RE2::PartialMatch(t, drivePattern());
}

Result<classifiedSource> classifyLocal(std::string_view t) {
  std::string path(t);
  if (t.starts_with("~/") || t.starts_with("~\\")) {
    auto home = HomeDir();
    if (!home || home->empty()) return refuse("无法确定用户主目录");
    path = JoinPath(*home, t.substr(2));
  }
  // An absolute path here is one from the root; relative ones would depend
  // on the folder the agent happens to run in.
  if (!path.starts_with('/')) return refuse("本地目录请填完整路径,或用「选择目录」挑一个");
  path = CleanPath(path);
  auto st = Stat(path);
  if (!st) return refuse("这个本地路径不存在");
  if (st->IsDir()) {
    if (isFile(JoinPath(JoinPath(path, ".claude-plugin"), "marketplace.json"))) return classifiedSource{"directory", path};
    return refuse("这个目录里没有市场清单(应在 .claude-plugin/marketplace.json)");
  }
  const size_t dot = path.rfind('.');
  const size_t slash = path.rfind('/');
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash) &&
      ToLowerASCII(std::string_view(path).substr(dot)) == ".json") {
    return classifiedSource{"file", path};
  }
  return refuse("本地来源必须是目录或 .json 文件");
}

Result<classifiedSource> ClassifySource(std::string_view text) {
  const std::string t(TrimSpace(text));
  if (t.empty()) return refuse("来源不能为空");
  if (t.size() > 1024) return refuse("来源太长");
  if (t.find_first_of("&|<>^%!\"`\r\n\t") != std::string::npos) {
    return refuse("来源里含有不允许的字符(& | < > ^ % ! 引号或换行)");
  }
  const std::string lower = ToLowerASCII(t);
  if (lower.starts_with("http://") || lower.starts_with("https://")) {
    if (t.find(' ') != std::string::npos) return refuse("网址里不能有空格");
    auto u = ParseURL(std::string_view(t).substr(0, t.find('#')));
    if (!u || u->host.empty()) return refuse("网址格式不对");
    const std::string path = ToLowerASCII(u->path);
    const std::string host = ToLowerASCII(u->Hostname());
    if (path.ends_with(".git") || path.find("/_git/") != std::string::npos || host == "github.com" ||
        host == "gitlab.com") {
      return classifiedSource{"git", t};
    }
    return classifiedSource{"url", t};
  }
  if (isPathLike(t)) return classifyLocal(t);
  // The agent hands a git address on to git and ssh: a user or host that
  // begins with "-" would be read there as an option, not an address.
  if (RE2::FullMatch(t, sshGitPattern()) && !t.starts_with('-') && t.find("@-") == std::string::npos) {
    return classifiedSource{"git", t};
  }
  if (RE2::FullMatch(t, githubShorthandPattern())) return classifiedSource{"github", t};
  return refuse("无法识别的来源:请填 GitHub 的 owner/repo、Git 仓库地址、marketplace.json 网址或本地目录");
}

}  // namespace deck::plugins
