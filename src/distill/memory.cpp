#include "distill/memory.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/strings.h"

namespace deck::distill {

using OJson = nlohmann::ordered_json;

nlohmann::ordered_json CandidateToJSON(const Candidate& c) {
  OJson j = {{"id", c.ID}, {"kind", c.Kind}, {"text", c.Text}};
  if (!c.Evidence.empty()) j["evidence"] = c.Evidence;
  j["selected"] = c.Selected;
  return j;
}

Candidate CandidateFromJSON(const nlohmann::ordered_json& j) {
  Candidate c;
  if (!j.is_object()) return c;
  auto str = [&](const char* k) { return j.contains(k) && j[k].is_string() ? j[k].get<std::string>() : std::string(); };
  c.ID = str("id");
  c.Kind = str("kind");
  c.Text = str("text");
  c.Evidence = str("evidence");
  c.Selected = j.contains("selected") && j["selected"].is_boolean() && j["selected"].get<bool>();
  return c;
}

nlohmann::ordered_json ResultToJSON(const Result& r) {
  OJson cs = OJson::array();
  for (const auto& c : r.Candidates) cs.push_back(CandidateToJSON(c));
  OJson j = {{"candidates", std::move(cs)}, {"costUsd", r.CostUSD}};
  if (!r.Model.empty()) j["model"] = r.Model;
  OJson src = OJson::array();
  for (const auto& s : r.Sources) src.push_back(SourceToJSON(s));
  j["sources"] = std::move(src);
  j["chars"] = r.Chars;
  j["truncated"] = r.Truncated;
  if (!r.RawReply.empty()) j["rawReply"] = r.RawReply;
  return j;
}

nlohmann::ordered_json KindCountsToJSON(const KindCounts& k) {
  return {{"decision", k.decision}, {"convention", k.convention}, {"lesson", k.lesson}, {"todo", k.todo},
          {"fact", k.fact}};
}

const std::string& MemorySystemPrompt() {
  static const std::string text = Join(
      std::vector<std::string>{
          "你在为一个软件项目整理「项目记忆」:把最近几次对话里值得长期记住、以后每次开工都该知道的东西提炼出来。",
          "",
          "只提炼这四类,其他一律不要:",
          "- decision(决策):做了什么选择、为什么(例:用 SQLite 而不是 JSON 文件存例程,因为要按时间查询)。",
          "- convention(约定):用户明确要求以后都要遵守的规则(例:前端只用 Bun,禁 npm)。",
          "- lesson(教训):踩过的坑和修法(例:Windows 下 t.TempDir 与 SQLite WAL 有竞态,测试前先 Close)。",
          "- todo(待办):用户明确说\"以后再做 / 先放着\"的事。",
          "",
          "不要写:一次性的任务细节、从代码里一眼能看出来的事实、任何密钥/令牌/密码、对话里的客套。",
          "每条一句话,不超过 120 个字,用简体中文,写成以后读的人不需要上下文也能懂的样子。",
          "evidence 填一句摘录里能佐证的原话或概括(不超过 60 字)。",
          "最多 12 条;如果没有值得长期记住的内容,输出空数组 []。",
          "",
          "不要调用任何工具,不要读文件,只根据下面的摘录作答。",
          "只输出一个 JSON 数组,不要任何前后文字、不要 Markdown 代码块:",
          R"([{"kind":"decision","text":"…","evidence":"…"}])",
      },
      "\n");
  return text;
}

std::string UserMessage(const Excerpt& e) {
  std::string m = Sprintf("项目目录:%s\n", e.Cwd);
  m += Sprintf("下面是 %d 次会话的摘录(只含用户提问与助手回答,工具调用已省略)", static_cast<int>(e.Sources.size()));
  if (e.Truncated) m += ",篇幅原因有截断";
  m += "。请按系统提示提炼项目记忆,只输出 JSON 数组。\n\n";
  m += e.Text;
  return m;
}

std::pair<Result, std::optional<Error>> Run(const Context& ctx, const Excerpt& e, const OneShotOptions& opts) {
  Result r;
  r.Sources = e.Sources;
  r.Chars = e.Chars;
  r.Truncated = e.Truncated;
  if (e.Sources.empty() || TrimSpace(e.Text).empty()) return {r, Error("这段时间没有可提炼的会话")};
  OneShotResult partial;
  auto out = runOneShot(ctx, MemorySystemPrompt(), UserMessage(e), opts, &partial);
  r.CostUSD = partial.CostUSD;
  r.Model = partial.Model;
  if (!out) return {r, out.error()};
  auto cs = ParseCandidates(out->Reply);
  if (!cs) r.RawReply = clip(out->Reply, 4000);
  else r.Candidates = std::move(*cs);
  return {r, std::nullopt};
}

std::optional<std::string> extractArray(std::string_view text) {
  const size_t start = text.find('[');
  if (start == std::string_view::npos) return std::nullopt;
  int depth = 0;
  bool in_string = false, escaped = false;
  for (size_t i = start; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '[') ++depth;
    else if (c == ']' && --depth == 0) return std::string(text.substr(start, i - start + 1));
  }
  return std::nullopt;
}

namespace {

struct item {
  std::string kind, text, evidence;
};

// One array element as {kind, text, evidence}, member names in any case.
std::optional<item> decodeItem(const nlohmann::json& v) {
  item it;
  if (v.is_null()) return it;
  if (!v.is_object()) return std::nullopt;
  for (auto m = v.begin(); m != v.end(); ++m) {
    const std::string key = ToLowerASCII(m.key());
    std::string* field = key == "kind" ? &it.kind : key == "text" ? &it.text : key == "evidence" ? &it.evidence : nullptr;
    if (field == nullptr || m->is_null()) continue;
    if (!m->is_string()) return std::nullopt;
    *field = m->get<std::string>();
  }
  return it;
}

}  // namespace

deck::Result<std::vector<Candidate>> ParseCandidates(std::string_view reply) {
  auto array = extractArray(reply);
  if (!array) return Fail(Error("distill: reply contains no JSON array"));
  nlohmann::json list;
  try {
    list = nlohmann::json::parse(*array);
  } catch (const std::exception& ex) {
    return Fail(Error(ex.what()));
  }
  std::vector<Candidate> out;
  std::vector<std::string> seen;
  for (const auto& v : list) {
    auto it = decodeItem(v);
    if (!it) continue;
    std::string text(TrimSpace(it->text));
    if (text.empty()) continue;
    if (RuneCount(text) > 200) text = clip(text, 200);
    const std::string norm = normalizeText(text);
    if (std::find(seen.begin(), seen.end(), norm) != seen.end()) continue;
    seen.push_back(norm);
    Candidate c;
    c.Kind = NormalizeKind(it->kind);
    c.Text = text;
    c.ID = candidateID(c.Kind, c.Text);
    c.Evidence = std::string(TrimSpace(it->evidence));
    c.Selected = true;
    out.push_back(std::move(c));
    if (out.size() == 20) break;
  }
  return out;
}

std::string NormalizeKind(std::string_view kind) {
  const std::string k = ToLower(TrimSpace(kind));
  if (k == "decision" || k == "决策") return "decision";
  if (k == "convention" || k == "rule" || k == "convention/rule" || k == "约定") return "convention";
  if (k == "lesson" || k == "pitfall" || k == "教训") return "lesson";
  if (k == "todo" || k == "待办") return "todo";
  return "fact";
}

std::string normalizeText(std::string_view text) {
  std::string s = ToLower(Join(Fields(text), " "));
  return std::string(TrimRight(s, "。.!?;,，；！？ "));
}

std::string candidateID(std::string_view kind, std::string_view text) {
  std::string data(kind);
  data.push_back('\0');
  data += normalizeText(text);
  return Sha1Hex(data).substr(0, 12);
}

deck::Result<std::string> ProjectFile(std::string_view folder, std::string_view target) {
  if (TrimSpace(folder).empty()) return Fail(Error("项目目录为空"));
  std::string name;
  if (target == "quarn") name = "QUARN.md";
  else if (target == "claude") name = "CLAUDE.md";
  else if (target == "codex") name = "AGENTS.md";
  else if (target == "gemini") name = "GEMINI.md";
  else return Fail(Errorf("unknown instruction target %q", target));
  return JoinPath(CleanPath(TrimSpace(folder)), name);
}

KindCounts CountKinds(const std::vector<Candidate>& cs) {
  KindCounts k;
  for (const auto& c : cs) {
    const std::string kind = NormalizeKind(c.Kind);
    if (kind == "decision") ++k.decision;
    else if (kind == "convention") ++k.convention;
    else if (kind == "lesson") ++k.lesson;
    else if (kind == "todo") ++k.todo;
    else ++k.fact;
  }
  return k;
}

std::string SummaryLine(const std::vector<Candidate>& cs) {
  const KindCounts k = CountKinds(cs);
  return Sprintf("提炼出 %d 条候选(决策 %d·约定 %d·教训 %d·待办 %d·事实 %d)", static_cast<int>(cs.size()), k.decision,
                 k.convention, k.lesson, k.todo, k.fact);
}

std::vector<std::string> PreviewTexts(const std::vector<Candidate>& cs, int n) {
  std::vector<std::string> out;
  for (const auto& c : cs) {
    if (static_cast<int>(out.size()) >= n) break;
    std::string t(TrimSpace(c.Text));
    if (!t.empty()) out.push_back(std::move(t));
  }
  return out;
}

}  // namespace deck::distill
