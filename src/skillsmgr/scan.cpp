#include "skillsmgr/scan.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>

#include "base/fmt.h"
#include "base/strings.h"
#include "skillsmgr/internal.h"

namespace deck::skillsmgr {

namespace {

constexpr int64_t kReadCap = 262144;
constexpr int kMaxFiles = 4000;
constexpr int kMaxDepthSeparators = 8;
constexpr int64_t kMaxSkillBytes = 20971520;
constexpr size_t kMaxNameRunes = 64;
constexpr size_t kMaxDescriptionRunes = 1024;

constexpr std::string_view kParseFailed = "frontmatter 解析失败:";
constexpr std::string_view kParseFix = "检查开头的 --- … --- 块是不是合法 YAML";

void addIssue(Item& item, std::string code, std::string_view severity, std::string message, std::string fix = "") {
  item.Issues.push_back(Issue{std::move(code), std::string(severity), std::move(message), std::move(fix)});
}

// At most one of: missing, empty, unparsable.
void checkCommonFile(Item& item, bool exists, int64_t size, const std::optional<deck::Error>& parse_err) {
  if (!exists) {
    addIssue(item, "file-missing", "error", "定义文件缺失", "补上定义文件,或者把这个目录移到回收站");
    item.Broken = true;
  } else if (size == 0) {
    addIssue(item, "file-empty", "error", "定义文件是空的", "补全内容,或者把它移到回收站");
    item.Broken = true;
  } else if (parse_err) {
    addIssue(item, "frontmatter-invalid", "error", std::string(kParseFailed) + parse_err->message(),
             std::string(kParseFix));
  }
}

void checkSkillFrontmatter(Item& item, const std::string& folder) {
  const std::string name = stringField(item.Frontmatter, "name");
  if (!name.empty()) {
    if (RuneCount(name) > kMaxNameRunes) {
      addIssue(item, "name-too-long", "error", "name 超过 64 个字符", "缩短 name,保持和目录名一致");
    }
    if (!isKebabCase(name)) {
      addIssue(item, "name-not-kebab-case", "error", "name 必须是小写字母、数字和连字符(kebab-case)",
               "把 name 改成全小写、用连字符分隔的形式");
    }
    if (name != folder) {
      addIssue(item, "name-dir-mismatch", "error", "name 与所在目录名不一致(" + name + " ≠ " + folder + ")",
               "把 name 改成 " + folder + ",或者把目录改名成 " + name);
    }
  } else {
    addIssue(item, "name-missing", "error", "frontmatter 里没有 name 字段",
             "在 SKILL.md 的 frontmatter 里加上 name: " + folder);
  }
  const std::string description = stringField(item.Frontmatter, "description");
  if (!description.empty()) {
    if (RuneCount(description) > kMaxDescriptionRunes) {
      addIssue(item, "description-too-long", "error", "description 超过 1024 个字符", "精简描述,只保留做什么和何时用");
    }
  } else {
    addIssue(item, "description-missing", "error", "frontmatter 里没有 description 字段",
             "加上一句话描述:这个技能做什么、什么时候该用它");
  }
}

void checkAgentFrontmatter(Item& item) {
  if (stringField(item.Frontmatter, "name").empty()) {
    addIssue(item, "name-missing", "error", "frontmatter 里没有 name 字段", "加上 name 字段,给这个代理起一个标识符");
  }
  if (stringField(item.Frontmatter, "description").empty()) {
    addIssue(item, "description-missing", "warn", "frontmatter 里没有 description,工具可能无法自动判断何时调用它",
             "加上一句话描述:这个代理用来做什么");
  }
}

size_t separators(std::string_view rel) { return std::count(rel.begin(), rel.end(), '/'); }

struct Walked {
  int64_t bytes = 0;
  std::vector<std::string> files;
  bool partial = false;
  int count = 0;
};

// Returns false once the file limit stops the walk.
bool walkSkillTree(const std::string& root, const std::string& rel, Walked& w) {
  auto entries = ListDir(rel.empty() ? root : JoinPath(root, rel));
  if (!entries) return true;
  for (const DirEntry& e : *entries) {
    const std::string child = rel.empty() ? e.name : rel + "/" + e.name;
    if (e.is_dir && !e.is_symlink) {
      if (separators(child) >= kMaxDepthSeparators) continue;
      if (!walkSkillTree(root, child, w)) return false;
      continue;
    }
    if (++w.count > kMaxFiles) {
      w.partial = true;
      return false;
    }
    w.bytes += e.size;
    if (child != "SKILL.md") w.files.push_back(child);
  }
  return true;
}

struct ToolPass {
  const ToolSpec& tool;
  const std::vector<std::string>& projects;
  std::vector<Item>& out;
};

Item baseItem(const ToolSpec& tool, std::string_view kind, std::string_view scope, const std::string& project,
              const std::string& id_path) {
  Item item;
  item.ID = idFor({tool.ToolID, std::string(scope), std::string(kind), id_path});
  item.Kind = std::string(kind);
  item.ToolID = tool.ToolID;
  item.ToolName = tool.DisplayName;
  item.Scope = std::string(scope);
  item.ProjectDir = project;
  return item;
}

Item buildSkillItem(const std::string& folder, const std::string& folder_name, std::string_view scope,
                    const std::string& project, const ToolSpec& tool) {
  Item item = baseItem(tool, kKindSkill, scope, project, folder);
  item.Format = "md";
  item.Name = folder_name;
  item.Dir = folder;
  item.Path = JoinPath(folder, "SKILL.md");
  auto st = Stat(item.Path);
  if (!st) {
    checkCommonFile(item, false, 0, std::nullopt);
    return item;
  }
  item.ModifiedAt = st->mtime;
  auto content = readCapped(item.Path, st->size);
  if (!content) {
    checkCommonFile(item, true, st->size, std::nullopt);
    return item;
  }
  if (st->size == 0) {
    checkCommonFile(item, true, 0, std::nullopt);
    return item;
  }
  Frontmatter fm = parseMarkdownFrontmatter(*content);
  checkCommonFile(item, true, st->size, fm.err);
  if (!fm.err) {
    item.Frontmatter = std::move(fm.map);
    const std::string name = stringField(item.Frontmatter, "name");
    if (!name.empty()) item.Name = name;
    item.Description = stringField(item.Frontmatter, "description");
    checkSkillFrontmatter(item, folder_name);
  }
  Walked w;
  walkSkillTree(folder, "", w);
  std::sort(w.files.begin(), w.files.end());
  item.Bytes = w.bytes;
  item.Files = std::move(w.files);
  if (w.partial) addIssue(item, "scan-partial", "info", "这个技能文件夹文件数量很多,体积统计可能不完整");
  if (item.Bytes > kMaxSkillBytes) {
    addIssue(item, "too-large", "warn", "技能文件夹体积偏大,可能拖慢加载", "把大文件挪到按需下载的脚本里,或者拆分成多个技能");
  }
  return item;
}

void scanSkillsDir(const std::string& root, std::string_view scope, const std::string& project, ToolPass& pass) {
  auto entries = ListDir(root);
  if (!entries) return;
  for (const DirEntry& e : *entries) {
    if (!e.is_dir && !e.is_symlink) continue;
    const std::string candidate = JoinPath(root, e.name);
    if (!resolveWithinRoot(root, candidate)) continue;
    if (e.is_symlink) {
      auto st = Stat(candidate);
      if (!st || !st->IsDir()) continue;
    }
    pass.out.push_back(buildSkillItem(candidate, e.name, scope, project, pass.tool));
  }
}

void scanToolSkills(ToolPass& pass) {
  if (auto dir = expandUserDir(pass.tool.UserSkillsDir)) scanSkillsDir(*dir, kScopeUser, "", pass);
  for (const auto& project : pass.projects) {
    if (auto dir = resolveProjectDir(project, pass.tool.ProjectSkillsDir)) {
      scanSkillsDir(*dir, kScopeProject, project, pass);
    }
  }
}

std::string extensionOf(std::string_view path) {
  const auto dot = path.find_last_of('.');
  const auto sep = path.find_last_of("/\\");
  if (dot == std::string_view::npos || (sep != std::string_view::npos && dot < sep)) return "";
  return std::string(path.substr(dot));
}

Item buildDefItem(const std::string& file, std::string_view kind, const std::string& format, std::string_view scope,
                  const std::string& project, const ToolSpec& tool) {
  Item item = baseItem(tool, kind, scope, project, file);
  item.Format = format;
  item.Path = file;
  item.Dir = ParentDir(file);
  const std::string base = file.substr(file.find_last_of('/') + 1);
  const std::string stem = base.substr(0, base.size() - extensionOf(base).size());
  item.Name = stem;
  auto st = Stat(file);
  if (!st) {
    checkCommonFile(item, false, 0, std::nullopt);
    return item;
  }
  item.ModifiedAt = st->mtime;
  item.Bytes = st->size;
  auto content = readCapped(file, st->size);
  if (!content) {
    checkCommonFile(item, true, st->size, std::nullopt);
    return item;
  }
  if (format == "toml") {
    auto doc = parseTOMLFile(*content);
    checkCommonFile(item, true, st->size, doc ? std::nullopt : std::optional<deck::Error>(doc.error()));
    if (!doc) return item;
    item.Frontmatter = std::move(*doc);
    const std::string name = stringField(item.Frontmatter, "name");
    if (!name.empty()) item.Name = name;
    item.Description = stringField(item.Frontmatter, "description");
    if (item.Description.empty()) item.Description = stringField(item.Frontmatter, "prompt");
    return item;
  }
  if (st->size == 0) {
    checkCommonFile(item, true, 0, std::nullopt);
    return item;
  }
  Frontmatter fm = parseMarkdownFrontmatter(*content);
  if (fm.err) addIssue(item, "frontmatter-invalid", "warn", std::string(kParseFailed) + fm.err->message());
  item.Frontmatter = std::move(fm.map);
  const std::string name = stringField(item.Frontmatter, "name");
  if (!name.empty()) item.Name = name;
  item.Description = stringField(item.Frontmatter, "description");
  if (item.Description.empty()) item.Description = firstLine(fm.body);
  if (kind == kKindAgent) checkAgentFrontmatter(item);
  return item;
}

struct DefsWalk {
  std::string root;
  std::string_view kind;
  std::string format;
  std::string_view scope;
  std::string project;
  int count = 0;
};

// Returns false once the file limit stops the walk.
bool walkDefs(DefsWalk& w, const std::string& rel, ToolPass& pass) {
  auto entries = ListDir(rel.empty() ? w.root : JoinPath(w.root, rel));
  if (!entries) return true;
  const std::string want = "." + w.format;
  for (const DirEntry& e : *entries) {
    const std::string child = rel.empty() ? e.name : rel + "/" + e.name;
    const std::string path = JoinPath(w.root, child);
    if (e.is_dir && !e.is_symlink) {
      if (separators(child) >= kMaxDepthSeparators || !resolveWithinRoot(w.root, path)) continue;
      if (!walkDefs(w, child, pass)) return false;
      continue;
    }
    if (!EqualFold(extensionOf(e.name), want)) continue;
    if (++w.count > kMaxFiles) return false;
    pass.out.push_back(buildDefItem(path, w.kind, w.format, w.scope, w.project, pass.tool));
  }
  return true;
}

void scanDefsDir(const std::string& root, std::string_view kind, const std::string& format, std::string_view scope,
                 const std::string& project, ToolPass& pass) {
  DefsWalk w{root, kind, format, scope, project};
  walkDefs(w, "", pass);
}

void scanToolDefs(ToolPass& pass, std::string_view kind, const std::string& user_dir, const std::string& project_dir,
                  const std::string& format) {
  if (user_dir.empty() && project_dir.empty()) return;
  if (auto dir = expandUserDir(user_dir)) scanDefsDir(*dir, kind, format, kScopeUser, "", pass);
  for (const auto& project : pass.projects) {
    if (auto dir = resolveProjectDir(project, project_dir)) scanDefsDir(*dir, kind, format, kScopeProject, project, pass);
  }
}

std::vector<std::string> cleanProjectDirs(const std::vector<std::string>& dirs) {
  std::vector<std::string> out;
  for (const auto& raw : dirs) {
    const std::string_view d = TrimSpace(raw);
    if (d.empty() || !d.starts_with('/')) continue;
    std::string clean = CleanPath(d);
    if (std::find(out.begin(), out.end(), clean) != out.end()) continue;
    auto st = Stat(clean);
    if (!st || !st->IsDir()) continue;
    out.push_back(std::move(clean));
  }
  return out;
}

void flagDuplicates(std::vector<Item>& items) {
  std::map<std::string, bool> seen;
  for (Item& item : items) {
    const std::string name = stringField(item.Frontmatter, "name");
    if (name.empty()) continue;
    const std::string key = item.ToolID + "|" + item.Scope + "|" + item.Kind + "|" + name;
    if (seen.emplace(key, true).second) continue;
    addIssue(item, "duplicate-name", "warn", "同一工具同一作用域下已经有一个同名的 " + item.Kind, "改名,或者删掉其中一份");
  }
}

}  // namespace

Result<std::string> readCapped(const std::string& path, int64_t size) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(ErrnoError("open " + path, errno));
  std::string out;
  const size_t want = static_cast<size_t>(std::clamp<int64_t>(size, 0, kReadCap));
  out.resize(want);
  size_t got = 0;
  while (got < want) {
    const ssize_t n = ::read(fd, out.data() + got, want - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return Fail(ErrnoError("read " + path, err));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  out.resize(got);
  return out;
}

bool Item::HasProblem() const {
  return std::any_of(Issues.begin(), Issues.end(),
                     [](const Issue& i) { return i.Severity == "error" || i.Severity == "warn"; });
}

Result<Report> Scan(const Context& ctx, const std::vector<std::string>& project_dirs, const Options& opts) {
  Report report;
  report.ScannedAt = opts.Now ? opts.Now() : deck::Now();
  const std::vector<std::string> projects = cleanProjectDirs(project_dirs);
  for (const ToolSpec& tool : Catalog()) {
    if (auto err = ctx.Err()) return Fail(*err);
    ToolPass pass{tool, projects, report.Items};
    scanToolSkills(pass);
    scanToolDefs(pass, kKindAgent, tool.UserAgentsDir, tool.ProjectAgentsDir, "md");
    scanToolDefs(pass, kKindCommand, tool.UserCommandsDir, tool.ProjectCommandsDir, tool.CommandFormat);
  }
  flagDuplicates(report.Items);
  std::stable_sort(report.Items.begin(), report.Items.end(), [](const Item& a, const Item& b) {
    if (a.ToolID != b.ToolID) return a.ToolID < b.ToolID;
    if (a.Kind != b.Kind) return a.Kind < b.Kind;
    return a.Name < b.Name;
  });
  return report;
}

void to_json(nlohmann::ordered_json& j, const Issue& v) {
  j = nlohmann::ordered_json::object();
  j["code"] = v.Code;
  j["severity"] = v.Severity;
  j["message"] = v.Message;
  if (!v.Fix.empty()) j["fix"] = v.Fix;
}

void to_json(nlohmann::ordered_json& j, const Item& v) {
  j = nlohmann::ordered_json::object();
  j["id"] = v.ID;
  j["kind"] = v.Kind;
  j["toolId"] = v.ToolID;
  j["toolName"] = v.ToolName;
  j["scope"] = v.Scope;
  if (!v.ProjectDir.empty()) j["projectDir"] = v.ProjectDir;
  j["name"] = v.Name;
  j["description"] = v.Description;
  j["path"] = v.Path;
  j["dir"] = v.Dir;
  j["format"] = v.Format;
  if (v.Frontmatter && !v.Frontmatter->empty()) j["frontmatter"] = *v.Frontmatter;
  if (!v.Files.empty()) j["files"] = v.Files;
  j["bytes"] = v.Bytes;
  j["modifiedAt"] = FormatRFC3339Nano(v.ModifiedAt);
  if (!v.Issues.empty()) j["issues"] = v.Issues;
  j["broken"] = v.Broken;
  if (!v.Provenance.empty()) j["provenance"] = v.Provenance;
  if (!v.ProvenanceLabel.empty()) j["provenanceLabel"] = v.ProvenanceLabel;
}

void to_json(nlohmann::ordered_json& j, const Report& v) {
  j = nlohmann::ordered_json::object();
  j["scannedAt"] = FormatRFC3339Nano(v.ScannedAt);
  j["items"] = v.Items.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(v.Items);
  if (!v.Errors.empty()) j["errors"] = v.Errors;
}

// Reports only travel to the page.
void from_json(const nlohmann::ordered_json&, Report&) {}

}  // namespace deck::skillsmgr
