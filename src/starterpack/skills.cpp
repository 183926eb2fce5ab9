// The skill step of the builder: official skills fetched from their
// repository, checked, and planned as new files in the tool's skills folder.
#include <algorithm>

#include "base/files.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "starterpack/builder_internal.h"
#include "starterpack/gitfetch.h"

namespace deck::starterpack {

namespace {

std::string skillFetchKey(const OfficialSkill& s) { return s.Ref.empty() ? s.Repo : s.Repo + "@" + s.Ref; }

// The last element of the skill's sub-folder: trailing "/" ignored, "" gives ".", slashes only "/".
std::string lastElement(std::string_view subdir) {
  if (subdir.empty()) return ".";
  std::string_view s = TrimRight(subdir, "/");
  if (s.empty()) return "/";
  const size_t slash = s.rfind('/');
  return std::string(slash == std::string_view::npos ? s : s.substr(slash + 1));
}

struct group {
  std::string repo;
  std::string ref;
  std::vector<const OfficialSkill*> skills;
  std::vector<std::string> targets;
};

}  // namespace

std::optional<std::string> cleanSkillRel(std::string_view path) {
  if (path.empty() || path.find('\\') != std::string_view::npos || path.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  const std::string clean = CleanPath(path);
  if (clean == "." || clean == ".." || HasPrefix(clean, "../") || HasPrefix(clean, "/") ||
      clean.find(':') != std::string::npos) {
    return std::nullopt;
  }
  return clean;
}

Result<FetchResult> fetchSkills(const Context& ctx, const SkillFetcher& fetcher, const std::string& repo,
                                const std::string& ref, const std::vector<std::string>& subdirs) {
  if (ref.empty()) return fetcher.Fetch(ctx, repo, subdirs);
  const auto* at = dynamic_cast<const SkillFetcherAt*>(&fetcher);
  if (!at) return Fail(Errorf("skill source %s is pinned to %s but this fetcher cannot pin a commit", repo, ref));
  return at->FetchAt(ctx, repo, ref, subdirs);
}

void builder::skipSkills(const std::string& reason, const std::vector<std::string>& ids, bool retry) {
  for (const auto& id : ids) {
    if (const OfficialSkill* s = OfficialSkillByID(id)) {
      add({std::string(kKindSkill), s->ID, s->Title.Pick(lang), std::string(kStatusSkip), reason, retry, s->Source, {}});
    }
  }
}

void builder::addSkillFiles(const std::string& target, const FileMap& files, const OfficialSkill& entry) {
  PlanItem item{std::string(kKindSkill), entry.ID, entry.Title.Pick(lang), std::string(kStatusSkip), "", false,
                entry.Source, {target}};
  auto refuse = [&](std::string reason) {
    item.Reason = std::move(reason);
    add(std::move(item));
  };
  if (!files.contains("SKILL.md")) {
    return refuse(t("官方来源里没找到这个技能（缺少 SKILL.md）。", "The official source does not contain this skill (no SKILL.md)."));
  }
  if (files.size() > static_cast<size_t>(kMaxSkillFiles)) {
    return refuse(t("这个技能的文件数量异常，已拒绝。", "This skill has an abnormal number of files; refused."));
  }
  int64_t total = 0;
  for (const auto& [rel, data] : files) {
    auto clean = cleanSkillRel(rel);
    if (!clean || *clean != rel) {
      return refuse(t("技能里有不安全的文件路径，已拒绝。", "The skill contains an unsafe file path; refused."));
    }
    if (static_cast<int64_t>(data.size()) > kMaxSkillFileBytes) {
      return refuse(t("技能里有异常大的文件，已拒绝。", "The skill contains an abnormally large file; refused."));
    }
    total += static_cast<int64_t>(data.size());
  }
  if (total > kMaxFetchBytes) return refuse(t("这个技能体积异常，已拒绝。", "This skill is abnormally large; refused."));
  for (const auto& [rel, data] : files) addChange({JoinPath(target, rel), "create", "", data, 0644u, "", ""});
  item.Status = kStatusAdd;
  item.Reason = Sprintf(t("%d 个文件，来自官方来源。", "%d files from the official source."), files.size());
  add(std::move(item));
}

Result<void> builder::skills(const Context& ctx) {
  if (pack.Skills.empty()) return {};
  auto root = skillsDir(*env.Home, tool);
  if (!root) {
    skipSkills(t("这个工具暂不支持技能，已跳过。", "This tool does not support skills; skipped."), pack.Skills, false);
    return {};
  }
  std::vector<group> groups;
  for (const auto& id : pack.Skills) {
    const OfficialSkill* s = OfficialSkillByID(id);
    if (!s) continue;
    const std::string target = JoinPath(*root, lastElement(s->Subdir));
    PlanItem item{std::string(kKindSkill), s->ID, s->Title.Pick(lang), "", "", false, s->Source, {target}};
    if (Lstat(target)) {
      item.Status = kStatusKeep;
      item.Reason = t("已有同名技能，保留你的。", "A skill with this name already exists; yours is kept.");
      add(std::move(item));
      continue;
    }
    if (!RepoAllowed(s->Repo)) {
      item.Status = kStatusSkip;
      item.Reason = t("不在官方来源名单里，已拒绝。", "Not on the official-source list; refused.");
      add(std::move(item));
      continue;
    }
    const std::string key = skillFetchKey(*s);
    auto g = std::find_if(groups.begin(), groups.end(),
                          [&](const group& x) { return skillFetchKey(*x.skills.front()) == key; });
    if (g == groups.end()) {
      groups.push_back({s->Repo, s->Ref, {}, {}});
      g = groups.end() - 1;
    }
    g->skills.push_back(s);
    g->targets.push_back(target);
  }
  for (const auto& g : groups) {
    std::vector<std::string> ids, subdirs;
    for (const OfficialSkill* s : g.skills) {
      ids.push_back(s->ID);
      subdirs.push_back(s->Subdir);
    }
    if (!env.Fetcher) {
      skipSkills(t("暂时没法下载官方技能。", "Official skills cannot be downloaded right now."), ids, true);
      continue;
    }
    auto got = fetchSkills(ctx, *env.Fetcher, g.repo, g.ref, subdirs);
    if (auto e = ctx.Err()) return Fail(*e);
    if (!got) {
      const std::string why = t("没能从官方来源取到技能：", "Could not fetch the skills from the official source: ") +
                              got.error().message() +
                              t("。检查网络后重新预览即可补上。", ". Check your network and preview again.");
      skipSkills(why, ids, true);
      plan.Warnings.push_back(why);
      continue;
    }
    static const FileMap kNone;
    for (size_t i = 0; i < g.skills.size(); ++i) {
      auto it = got->find(g.skills[i]->Subdir);
      addSkillFiles(g.targets[i], it == got->end() ? kNone : it->second, *g.skills[i]);
    }
  }
  return {};
}

}  // namespace deck::starterpack
