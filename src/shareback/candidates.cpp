#include <algorithm>
#include <functional>
#include <set>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "shareback/shareback.h"
#include "teampack/names.h"
#include "toolreg/assets.h"
#include "toolreg/catalog.h"

namespace deck::shareback {

using OJ = nlohmann::ordered_json;

namespace {

void putList(OJ& j, const char* key, const std::vector<std::string>& v) {
  if (!v.empty()) j[key] = v;
}

std::string text(const OJ& j, const char* key) {
  auto it = j.find(key);
  return it == j.end() || !it->is_string() ? std::string() : it->get<std::string>();
}

struct walkStats {
  int files = 0;
  int64_t bytes = 0;
  std::optional<Time> newest;

  void add(const FileInfo& fi) {
    ++files;
    bytes += fi.size;
    if (!newest || fi.mtime > *newest) newest = fi.mtime;
  }
  std::string modified() const { return newest ? FormatRFC3339(newest->UTC()) : std::string(); }
};

// Every regular file below dir, nested ".git" folders skipped, unreadable
// entries ignored.
void statTree(const std::string& dir, walkStats& st) {
  auto list = ListDir(dir);
  if (!list) return;
  for (const auto& e : *list) {
    const std::string p = JoinPath(dir, e.name);
    if (e.is_symlink) continue;
    if (e.is_dir) {
      if (e.name != ".git") statTree(p, st);
      continue;
    }
    auto fi = Lstat(p);
    if (fi && fi->IsRegular()) st.add(*fi);
  }
}

bool isMarkdownName(std::string_view name) {
  return name.size() > 3 && ToLowerASCII(name.substr(name.size() - 3)) == ".md";
}

std::optional<Candidate> skillCandidate(const std::string& folder, const DirEntry& e) {
  if (!e.is_dir || e.is_symlink || HasPrefix(e.name, ".") || !teampack::IsSafeSegment(e.name)) return std::nullopt;
  const std::string dir = JoinPath(folder, e.name);
  auto main = Lstat(JoinPath(dir, "SKILL.md"));
  if (!main || !main->IsRegular()) return std::nullopt;
  walkStats st;
  statTree(dir, st);
  Candidate c;
  c.Kind = "skill";
  c.Name = e.name;
  c.Path = dir;
  c.Files = st.files;
  c.Bytes = st.bytes;
  c.ModifiedAt = st.modified();
  return c;
}

std::optional<Candidate> agentCandidate(const std::string& folder, const DirEntry& e) {
  if (e.is_dir || e.is_symlink || HasPrefix(e.name, ".") || !isMarkdownName(e.name)) return std::nullopt;
  const std::string name = e.name.substr(0, e.name.size() - 3);
  if (!teampack::IsSafeSegment(name)) return std::nullopt;
  const std::string path = JoinPath(folder, e.name);
  auto fi = Lstat(path);
  if (!fi || !fi->IsRegular()) return std::nullopt;
  Candidate c;
  c.Kind = "agent";
  c.Name = name;
  c.Path = path;
  c.Files = 1;
  c.Bytes = fi->size;
  c.ModifiedAt = FormatRFC3339(fi->mtime.UTC());
  return c;
}

}  // namespace

std::string pathKey(std::string_view path) { return ToLower(CleanPath(ReplaceAll(path, "\\", "/"))); }

void to_json(OJ& j, const Candidate& c) {
  j = OJ{{"id", c.ID}, {"kind", c.Kind}, {"name", c.Name}, {"tool", c.Tool},
         {"path", c.Path}, {"files", c.Files}, {"bytes", c.Bytes}};
  if (!c.ModifiedAt.empty()) j["modifiedAt"] = c.ModifiedAt;
}

void to_json(OJ& j, const PreviewFile& f) {
  j = OJ{{"path", f.Path}, {"bytes", f.Bytes}};
  putList(j, "redactions", f.Redactions);
  putList(j, "risks", f.Risks);
}

void to_json(OJ& j, const PreviewView& v) {
  j = OJ{{"token", v.Token}, {"branch", v.Branch}, {"files", OJ::array()}};
  for (const auto& f : v.Files) j["files"].push_back(f);
  putList(j, "blocked", v.Blocked);
  j["totalBytes"] = v.TotalBytes;
}

void to_json(OJ& j, const PushResult& r) {
  j = OJ{{"branch", r.Branch}, {"commit", r.Commit}};
  if (!r.CompareURL.empty()) j["compareUrl"] = r.CompareURL;
  j["hint"] = r.Hint;
}

void to_json(OJ& j, const Draft& d) {
  j = OJ{{"repo", d.Repo}, {"ref", d.Ref}, {"namespace", d.Namespace}, {"items", d.Items}};
  if (!d.Message.empty()) j["message"] = d.Message;
}

void from_json(const OJ& j, Draft& d) {
  d.Repo = text(j, "repo");
  d.Ref = text(j, "ref");
  d.Namespace = text(j, "namespace");
  d.Message = text(j, "message");
  d.Items.clear();
  if (auto it = j.find("items"); it != j.end() && it->is_array()) {
    for (const auto& v : *it) {
      if (v.is_string()) d.Items.push_back(v.get<std::string>());
    }
  }
}

Result<std::vector<Candidate>> Candidates(const std::string& home, const std::vector<std::string>& installed,
                                          const std::vector<teampack::deliver::Entry>& ledger,
                                          const std::vector<bundle::ImportRecord>& imports) {
  std::set<std::string> tools;
  for (const auto& id : installed) {
    std::string c = toolreg::CanonicalToolID(id);
    if (!c.empty()) tools.insert(std::move(c));
  }
  std::set<std::string> delivered;
  for (const auto& e : ledger) {
    if (!e.Path.empty()) delivered.insert(pathKey(e.Path));
  }
  std::set<std::string> imported;
  for (const auto& rec : imports) {
    for (const auto& it : rec.Items) {
      if (it.Type != "skill") continue;
      imported.insert(ToLower(it.LocalID.empty() ? bundle::SkillDirName(it.Name) : it.LocalID));
    }
  }
  auto isDelivered = [&](const Candidate& c) {
    const std::string key = pathKey(c.Path);
    if (delivered.contains(key)) return true;
    if (c.Kind != "skill") return false;
    auto it = delivered.lower_bound(key + "/");
    return it != delivered.end() && HasPrefix(*it, key + "/");
  };
  const EnvLookup env = [](std::string_view name) { return Getenv(name); };
  std::set<std::string> scanned;
  std::vector<Candidate> out;
  for (const auto& tool : tools) {
    for (const auto& [assetKind, kind] : {std::pair{"skills", "skill"}, std::pair{"agents", "agent"}}) {
      auto row = toolreg::LookupAsset(tool, assetKind, "user", true);
      if (!row) continue;
      auto folder = toolreg::ResolveAssetPath(*row, home, "", env);
      if (!folder) continue;
      if (!scanned.insert(std::string(kind) + "\n" + pathKey(*folder)).second) continue;
      auto list = ListDir(*folder);
      if (!list) {
        if (list.error().Is(ErrNotExist())) continue;
        return Fail(Errorf("读取 %s 失败: %w。请检查该目录的访问权限后重试", *folder, list.error()));
      }
      for (const auto& e : *list) {
        auto c = std::string_view(kind) == "skill" ? skillCandidate(*folder, e) : agentCandidate(*folder, e);
        if (!c) continue;
        c->Tool = tool;
        c->ID = c->Kind + ":" + tool + ":" + c->Name;
        if (isDelivered(*c)) continue;
        if (c->Kind == "skill" && imported.contains(ToLower(c->Name))) continue;
        out.push_back(std::move(*c));
      }
    }
  }
  std::sort(out.begin(), out.end(), [](const Candidate& a, const Candidate& b) {
    return std::tie(a.Kind, a.Tool, a.Name) < std::tie(b.Kind, b.Tool, b.Name);
  });
  return out;
}

Result<std::vector<fileSource>> collectSources(const Candidate& c, const std::string& ns) {
  if (!teampack::IsSafeSegment(c.Name)) return Fail(Errorf("名称 %q 不是合法的目录名,不能分享", c.Name));
  const std::string mid = ns.empty() ? std::string() : ns + "/";
  if (c.Kind == "agent") {
    auto fi = Lstat(c.Path);
    if (!fi) return Fail(Errorf("%s 已不存在,请重新扫描后再选", c.Path));
    fileSource f;
    f.dest = "agents/" + mid + c.Name + ".md";
    if (!fi->IsRegular()) {
      f.problem = Sprintf("%s 不是普通文件(符号链接或特殊文件),不能分享", f.dest);
    } else {
      f.src = c.Path;
      f.size = fi->size;
      f.main = true;
    }
    return std::vector<fileSource>{f};
  }
  if (c.Kind != "skill") return Fail(Errorf("暂不支持分享 %q 这一类内容", c.Kind));
  auto top = Lstat(c.Path);
  if (!top || !top->IsDir()) return Fail(Errorf("%s 已不存在,请重新扫描后再选", c.Path));
  const std::string base = "skills/" + mid + c.Name + "/";
  std::vector<fileSource> out;
  std::optional<Error> failure;
  bool stop = false;
  std::function<void(const std::string&, const std::string&)> walk = [&](const std::string& dir,
                                                                         const std::string& rel) {
    auto list = ListDir(dir);
    if (!list) {
      failure = list.error();
      return;
    }
    for (const auto& e : *list) {
      if (failure || stop) return;
      const std::string p = JoinPath(dir, e.name);
      const std::string r = rel.empty() ? e.name : rel + "/" + e.name;
      if (e.is_dir && !e.is_symlink) {
        if (e.name != ".git") walk(p, r);
        continue;
      }
      fileSource f;
      f.dest = base + r;
      auto fi = Lstat(p);
      if (!fi) {
        failure = fi.error();
        return;
      }
      const auto segs = Split(r, "/");
      if (!fi->IsRegular()) {
        f.problem = Sprintf("%s 是符号链接或特殊文件,不能分享。请删掉它再重试", f.dest);
      } else if (!std::all_of(segs.begin(), segs.end(), [](const std::string& s) { return teampack::IsSafeSegment(s); })) {
        f.problem = Sprintf("%s 的路径含不安全的名称,不能分享。请改名后重试", f.dest);
      } else {
        f.src = p;
        f.size = fi->size;
        f.main = r == "SKILL.md";
      }
      out.push_back(std::move(f));
      if (out.size() > static_cast<size_t>(kMaxFiles)) stop = true;
    }
  };
  walk(c.Path, "");
  if (failure) return Fail(Errorf("读取技能 %s 失败: %w。请检查目录权限后重试", c.Name, *failure));
  return out;
}

}  // namespace deck::shareback
