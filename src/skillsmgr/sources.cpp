#include "skillsmgr/sources.h"

#include "base/files.h"
#include "base/strings.h"
#include "skillsmgr/internal.h"
#include "skillsmgr/skillsmgr.h"

#ifndef DECK_SKILLS_REPO_URL
#define DECK_SKILLS_REPO_URL "https://github.com/anthropics/skills.git"
#endif
#ifndef DECK_SKILLS_REPO_WEB
#define DECK_SKILLS_REPO_WEB "https://github.com/anthropics/skills"
#endif

namespace deck::skillsmgr {

namespace {

struct Row {
  std::string_view id, subdir, title, description;
};

constexpr Row kRows[] = {
    {"anthropic-skill-frontend-design", "skills/frontend-design", "网页界面设计", "定配色、字体和布局，避免模板感。"},
    {"anthropic-skill-doc-coauthoring", "skills/doc-coauthoring", "文档协作写作", "先定大纲、再逐段打磨写文档。"},
    {"anthropic-skill-docx", "skills/docx", "Word 文档", "创建与编辑 Word 文档。"},
    {"anthropic-skill-xlsx", "skills/xlsx", "Excel", "创建电子表格、生成带图表的报告。"},
    {"anthropic-skill-pdf", "skills/pdf", "PDF", "生成、填表、合并 PDF 文档。"},
};

std::string repoURL() {
  if (auto v = Getenv("KAVRA_SKILLS_REPO_URL"); v && !TrimSpace(*v).empty()) return std::string(TrimSpace(*v));
  return DECK_SKILLS_REPO_URL;
}

}  // namespace

std::vector<Source> Sources() {
  const std::string repo = repoURL();
  std::vector<Source> out;
  for (const Row& r : kRows) {
    out.push_back(Source{std::string(r.id), repo, std::string(r.subdir), std::string(r.title),
                         std::string(r.description), std::string(DECK_SKILLS_REPO_WEB) + "/tree/main/" +
                                                         std::string(r.subdir)});
  }
  return out;
}

std::optional<Source> LookupSource(std::string_view id) {
  for (auto& s : Sources()) {
    if (s.ID == id) return s;
  }
  return std::nullopt;
}

deck::Error ErrUnknownSource(std::string_view id) {
  return newErr(kErrNotFound, "没有这个内置源: " + std::string(id));
}

void to_json(nlohmann::ordered_json& j, const Source& v) {
  j = nlohmann::ordered_json{{"id", v.ID},       {"repo", v.Repo},
                             {"subdir", v.Subdir}, {"title", v.Title},
                             {"description", v.Description}, {"sourceUrl", v.SourceURL}};
}

void from_json(const nlohmann::ordered_json& j, Source& v) {
  v.ID = jsonText(j, "id");
  v.Repo = jsonText(j, "repo");
  v.Subdir = jsonText(j, "subdir");
  v.Title = jsonText(j, "title");
  v.Description = jsonText(j, "description");
  v.SourceURL = jsonText(j, "sourceUrl");
}

}  // namespace deck::skillsmgr
