#include "starterpack/catalog.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "base/fmt.h"
#include "base/strings.h"
#include "toolreg/catalog.h"

namespace deck::starterpack {

extern const std::string_view kOfficialJSON;

namespace {

using Json = nlohmann::json;

constexpr std::string_view kRulesWebZH = R"(# 网页前端新手助手守则

你在帮助一位刚开始学做网页的人。请做到：

1. 动手之前，先用一两句大白话说明你要做什么；每次只改一小步，一次只做一件事。
2. 在关键代码行加简短的中文注释；结束时用不超过三句话总结：改了什么、怎么看到效果。
3. 优先使用浏览器自带的能力（HTML、CSS、JavaScript）；要引入框架之前先解释为什么，并按它的官方文档来做。
4. 不要运行会删除文件、修改系统设置或下载并执行脚本的命令；确实需要时，先解释清楚，等我确认。
5. 永远不要读取或打印 .env 文件、密钥或令牌。
6. 遇到报错时，先用大白话解释报错的意思，再给出最小的修复办法。)";

constexpr std::string_view kRulesWebEN = R"(# Web front-end starter rules

You are helping someone new to web development. Please:

1. Before doing anything, say in one or two plain sentences what you will do; make small changes, one thing at a time.
2. Add short comments on the key lines, and close with a summary of at most three sentences: what changed and how to see it.
3. Prefer what browsers already provide (HTML, CSS, JavaScript); before introducing a framework, explain why, and follow its official documentation.
4. Do not run commands that delete files, change system settings or download and run scripts; if one is really needed, explain it and wait for my confirmation.
5. Never read or print .env files, keys or tokens.
6. When something fails, first explain the error message in plain words, then give the smallest fix.)";

constexpr std::string_view kRulesWritingZH = R"(# 写作办公助手守则

你在帮我写材料、做文档。请做到：

1. 语气自然、克制；动笔之前先问清读者、目的和篇幅；默认用简体中文写作。
2. 修改时保留原意，把重要改动按「原文、改后、原因」列出来；不要自作主张删掉整段。
3. 数字、人名、日期和法规拿不准时要标出来；绝不编造出处。
4. 生成文档、表格或幻灯片之前，先给我看大纲。
5. 说明会读取哪些文件、会生成哪些文件；不要覆盖原件，用新文件名另存。
6. 永远不要读取或打印密码、身份证号或银行卡号。)";

constexpr std::string_view kRulesWritingEN = R"(# Writing & office rules

You are helping me write and prepare documents. Please:

1. Keep a natural, restrained tone; before drafting, ask about the audience, purpose and length; write in the language I use.
2. Keep the meaning when editing and list important changes as before, after and why; never delete whole paragraphs on your own.
3. Flag any uncertainty in figures, names, dates and regulations; never invent sources.
4. Show me an outline before producing a document, spreadsheet or slide deck.
5. Say which files you will read and which you will produce; never overwrite the originals, save under a new name.
6. Never read or print passwords, ID numbers or card numbers.)";

constexpr std::string_view kRulesStudentZH = R"(# 学生作业助手守则

目标：帮我学会，而不是替我写作业。请做到：

1. 先问我卡在哪里，用提问和提示引导我；在给出完整答案之前，先让我自己试一次。
2. 由浅入深地讲解，多用生活中的例子，最后给我一两道练习题。
3. 引用、数据和公式要给出来源或推导过程；不确定时直说；绝不编造参考文献。
4. 可以帮我列提纲、改别扭的句子、找逻辑漏洞，但不要替我写完整篇作文或报告；提醒我查看学校关于 AI 的规定。
5. 不要运行会删除文件或修改系统设置的命令。
6. 永远不要读取或打印密码或其他隐私信息。)";

constexpr std::string_view kRulesStudentEN = R"(# Student homework rules

Goal: help me learn, not do my homework for me. Please:

1. Ask where I am stuck and guide me with questions and hints; let me try once myself before giving a full answer.
2. Explain from simple to deep with everyday examples, and end with one or two practice questions.
3. Give the source or the derivation for citations, data and formulas; say so when you are unsure; never invent references.
4. Help with outlines, awkward sentences and gaps in logic, but do not write the whole essay or report for me; remind me to check my school's AI policy.
5. Do not run commands that delete files or change system settings.
6. Never read or print passwords or other private data.)";

struct officialData {
  std::set<std::string, std::less<>> repos;
  std::vector<OfficialSkill> skills;
  std::vector<OfficialMCP> mcps;
};

std::string str(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  return it->get<std::string>();
}

Text text(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  return Text{str(*it, "zh"), str(*it, "en")};
}

std::string trimSlashes(std::string_view s) { return std::string(TrimRight(s, "/")); }

[[noreturn]] void badData(const std::string& why) {
  std::fprintf(stderr, "%s\n", Sprintf("starterpack: bad data/official.json: %v", why).c_str());
  std::abort();
}

officialData load() {
  officialData d;
  try {
    Json doc = Json::parse(kOfficialJSON);
    if (!doc.is_object()) badData("not a JSON object");
    // Tests and offline machines serve the skills repository themselves.
    std::string override_repo;
    // Read straight from the process: this runs while the library loads.
    if (const char* v = std::getenv("KAVRA_SKILLS_REPO_URL"); v && !TrimSpace(v).empty()) override_repo = TrimSpace(v);
    for (const Json& r : doc.at("repos")) {
      d.repos.insert(trimSlashes(override_repo.empty() ? r.get<std::string>() : override_repo));
    }
    (void)doc.at("hosts").get<std::vector<std::string>>();
    (void)doc.at("npmScopes").get<std::map<std::string, std::string>>();
    for (const Json& s : doc.at("skills")) {
      OfficialSkill k{str(s, "id"), text(s, "title"), text(s, "desc"), str(s, "repo"), str(s, "subdir"),
                      str(s, "ref"), str(s, "source")};
      if (!override_repo.empty()) k.Repo = override_repo;
      d.skills.push_back(std::move(k));
    }
    for (const Json& m : doc.at("mcps")) {
      d.mcps.push_back(OfficialMCP{str(m, "id"), str(m, "name"), text(m, "title"), text(m, "desc"),
                                   str(m, "publisher"), str(m, "package"), str(m, "source")});
    }
  } catch (const std::exception& e) {
    badData(e.what());
  }
  return d;
}

const officialData& official() {
  static const officialData d = load();
  return d;
}

std::vector<StarterPack> makePacks() {
  std::vector<StarterPack> packs = {
      {"web-frontend",
       {"网页前端新手", "Web front-end starter"},
       {"想做个网页、改个页面样式：让助手讲得明白、改得小步、不乱动系统。",
        "Build or tweak a web page with an assistant that explains, changes in small steps and stays out of your "
        "system."},
       {"刚开始学做网页的人", "People new to building web pages"},
       {},
       {std::string(kRulesWebZH), std::string(kRulesWebEN)},
       {"frontend-design"},
       {"context7"},
       true,
       {}},
      {"writing-office",
       {"写作办公", "Writing & office"},
       {"写文章、做报告、整理表格和文档：先对齐大纲，不乱改原文，不编造出处。",
        "Articles, reports, spreadsheets and documents: outline first, no rewrites without notice, no invented "
        "sources."},
       {"日常写材料、做文档的人", "Anyone who writes documents day to day"},
       {},
       {std::string(kRulesWritingZH), std::string(kRulesWritingEN)},
       {"doc-coauthoring", "docx", "xlsx"},
       {"memory"},
       true,
       {}},
      {"student-homework",
       {"学生作业", "Student homework"},
       {"帮你学会而不是替你交作业：先引导、再讲解、给练习，不编造参考文献。",
        "Helps you learn rather than hand in work for you: guide first, explain, practise, never invent references."},
       {"学生与自学者", "Students and self-learners"},
       {},
       {std::string(kRulesStudentZH), std::string(kRulesStudentEN)},
       {"pdf", "doc-coauthoring"},
       {"sequential-thinking"},
       true,
       {}},
  };
  const std::vector<std::string> tools = toolreg::PackToolIDs();
  for (auto& p : packs) {
    p.Tools = tools;
    p.Preset = secretsOverlay();
  }
  return packs;
}

// The catalogue document is checked when the library loads, so a bad build
// stops at start-up rather than at the first preview.
[[maybe_unused]] const bool kLoadedAtStart = (official(), true);

}  // namespace

json::Value secretsOverlay() {
  json::Value deny = json::Value::Array();
  deny.Push(json::Value::String("Read(./.env)"));
  deny.Push(json::Value::String("Read(./.env.*)"));
  json::Value perms = json::Value::Object();
  perms.Set("deny", std::move(deny));
  json::Value out = json::Value::Object();
  out.Set("permissions", std::move(perms));
  return out;
}

const std::vector<StarterPack>& Packs() {
  static const std::vector<StarterPack> packs = makePacks();
  return packs;
}

const StarterPack* PackByID(std::string_view id) {
  for (const auto& p : Packs()) {
    if (p.ID == id) return &p;
  }
  return nullptr;
}

const std::vector<OfficialSkill>& OfficialSkills() { return official().skills; }
const std::vector<OfficialMCP>& OfficialMCPs() { return official().mcps; }

const OfficialSkill* OfficialSkillByID(std::string_view id) {
  for (const auto& s : official().skills) {
    if (s.ID == id) return &s;
  }
  return nullptr;
}

const OfficialMCP* OfficialMCPByID(std::string_view id) {
  for (const auto& m : official().mcps) {
    if (m.ID == id) return &m;
  }
  return nullptr;
}

bool RepoAllowed(std::string_view repo) { return official().repos.contains(trimSlashes(repo)); }

}  // namespace deck::starterpack
