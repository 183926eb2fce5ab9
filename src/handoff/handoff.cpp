#include "handoff/handoff.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "conversation/index.h"
#include "distill/tempfile.h"

namespace deck::handoff {

namespace {

std::string trimmed(std::string_view s) { return std::string(TrimSpace(s)); }

std::string joinLines(const std::vector<std::string>& lines, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to; ++i) {
    if (i > from) out += '\n';
    out += lines[i];
  }
  return out;
}

bool isFence(std::string_view line) { return TrimSpace(line).starts_with("```"); }

distill::Excerpt excerptOf(const distill::Session& s, std::vector<conversation::Event> events) {
  std::vector<distill::Session> one{distill::Session{s.Meta, std::move(events)}};
  return distill::Build(s.Meta.Cwd, one, kBudget, kPromptClip, kReplyClip);
}

}  // namespace

nlohmann::ordered_json BriefToJSON(const Brief& b) {
  return {{"sourceTool", b.SourceTool}, {"sessionId", b.SessionID},
          {"cwd", b.Cwd},               {"markdown", b.Markdown},
          {"costUsd", b.CostUSD},       {"chars", b.Chars},
          {"truncated", b.Truncated},   {"createdAt", FormatRFC3339(b.CreatedAt)},
          {"filePath", b.FilePath}};
}

bool isTextEvent(const conversation::Event& e) {
  if (e.IsSidechain) return false;
  std::string_view t = TrimSpace(e.Content);
  if (t.empty()) return false;
  if (e.Type == conversation::EventType::kAssistant) return true;
  // The same test the excerpt makes: a tool's output is not the user talking.
  return e.Type == conversation::EventType::kUser && !distill::isNoise(t) && conversation::userPrompt(e);
}

distill::Excerpt BuildExcerpt(const distill::Session& s) {
  distill::Excerpt first = excerptOf(s, s.Events);
  if (!first.Truncated) return first;
  const auto& ev = s.Events;
  size_t head = 0;
  int seen = 0;
  for (size_t i = 0; i < ev.size(); ++i) {
    if (isTextEvent(ev[i]) && ++seen == 4) {
      head = i + 1;
      break;
    }
  }
  if (seen < 4) return first;
  auto withTail = [&](size_t from) {
    std::vector<conversation::Event> events(ev.begin(), ev.begin() + static_cast<std::ptrdiff_t>(head));
    events.insert(events.end(), ev.begin() + static_cast<std::ptrdiff_t>(from), ev.end());
    return excerptOf(s, std::move(events));
  };
  size_t lo = head, hi = ev.size();
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if (withTail(mid).Truncated) lo = mid + 1;
    else hi = mid;
  }
  distill::Excerpt e = withTail(lo);
  if (!e.Truncated && !e.Sources.empty()) {
    e.Truncated = true;
    return e;
  }
  return first;
}

std::string UserMessage(const distill::Excerpt& ex) {
  std::string m = Sprintf("工作目录:%s\n", ex.Cwd);
  if (!ex.Sources.empty()) m += Sprintf("来源工具:%s\n", ex.Sources.front().Tool);
  m += "下面是这次会话的摘录(只含用户提问与助手回答,工具调用已省略)";
  if (ex.Truncated) m += ",会话较长,中间部分已省略,保留了开头与最近的对话";
  m += "。请按系统提示写接力简报,只输出简报本身。\n\n";
  m += ex.Text;
  return m;
}

Result<Brief> Run(const Context& ctx, const Request& req) {
  distill::Excerpt ex = BuildExcerpt(req.Session);
  Brief b;
  b.SourceTool = req.Session.Meta.Tool;
  b.SessionID = req.Session.Meta.SessionID;
  b.Cwd = req.Session.Meta.Cwd;
  b.Chars = ex.Chars;
  b.Truncated = ex.Truncated;
  b.CreatedAt = Now();
  if (ex.Sources.empty() || TrimSpace(ex.Text).empty()) {
    return Fail(Error("这次会话里没有可接力的对话内容(只有工具调用或系统注入)"));
  }
  distill::OneShotOptions o = req.Options;
  if (o.BudgetUSD <= 0) o.BudgetUSD = kBudgetUSD;
  if (o.Timeout <= std::chrono::nanoseconds(0)) o.Timeout = kTimeout;
  auto r = distill::runOneShot(ctx, SystemPrompt(), UserMessage(ex), o);
  if (!r) return Fail(r.error());
  b.CostUSD = r->CostUSD;
  // An error beside a reply (the budget ran out, say) may have cut it short.
  if (!r->Warning.empty()) b.Truncated = true;
  b.Markdown = Parse(r->Reply);
  if (b.Markdown.empty()) return Fail(Error("助手没有返回可用的接力简报,请重试"));
  return b;
}

bool isHeadingOrLead(std::string_view line) {
  std::string_view t = TrimSpace(line);
  return t.starts_with("## ") || t.starts_with("# ") || t.starts_with(">");
}

bool hasChatterPrefix(std::string_view line) {
  static constexpr std::array<std::string_view, 11> kPrefixes = {
      "希望", "如需", "如果需要", "如果你需要", "如有", "以上就是", "以上是", "祝", "需要我", "随时", "有任何"};
  std::string_view t = TrimSpace(line);
  return std::any_of(kPrefixes.begin(), kPrefixes.end(), [&](std::string_view p) { return t.starts_with(p); });
}

bool hasOpenFence(const std::vector<std::string>& lines) {
  return std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return isFence(l); }) % 2 == 1;
}

namespace {

// Drops rule lines, a stray closing fence and a closing remark from the end,
// until none is left. False when nothing remains.
bool trimBlankTail(std::vector<std::string>& lines) {
  for (;;) {
    while (!lines.empty() && TrimSpace(lines.back()).empty()) lines.pop_back();
    if (lines.empty()) return false;
    const std::string last = trimmed(lines.back());
    if (last == "---" || last == "***") {
      lines.pop_back();
      continue;
    }
    if (TrimSpace(lines.back()) == "```") {
      std::vector<std::string> before(lines.begin(), lines.end() - 1);
      if (!hasOpenFence(before)) {
        lines.pop_back();
        continue;
      }
    }
    size_t p = lines.size() - 1;
    while (p > 0 && !TrimSpace(lines[p - 1]).empty()) --p;
    if (p > 0 && !isHeadingOrLead(lines[p]) && hasChatterPrefix(lines[p])) {
      lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(p), lines.end());
      continue;
    }
    return true;
  }
}

}  // namespace

std::string Parse(std::string_view reply) {
  std::string s = ReplaceAll(reply, "\r\n", "\n");
  std::string_view t = TrimSpace(s);
  if (t.empty()) return "";
  std::vector<std::string> lines = Split(t, "\n");
  std::ptrdiff_t fence = -1, heading = -1;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (fence < 0 && isFence(lines[i])) fence = static_cast<std::ptrdiff_t>(i);
    if (heading < 0 && isHeadingOrLead(lines[i])) heading = static_cast<std::ptrdiff_t>(i);
  }
  std::vector<std::string> kept = lines;
  if (fence >= 0 && (heading < 0 || fence < heading)) {
    std::vector<std::string> after(lines.begin() + fence + 1, lines.end());
    std::ptrdiff_t close = -1;
    for (size_t j = 0; j < after.size(); ++j)
      if (TrimSpace(after[j]) == "```") close = static_cast<std::ptrdiff_t>(j);
    if (close >= 0) after.resize(static_cast<size_t>(close));
    kept = std::move(after);
  }
  auto first = std::find_if(kept.begin(), kept.end(), [](const std::string& l) { return isHeadingOrLead(l); });
  if (first == kept.end()) {
    std::string text = trimmed(joinLines(kept, 0, kept.size()));
    if (text.empty()) return "";
    return std::string(kLeadLine) + "\n\n" + text;
  }
  kept.erase(kept.begin(), first);
  if (!trimBlankTail(kept)) return "";
  const std::string top = trimmed(kept.front());
  if (top.starts_with(">") && Contains(top, "接力")) {
    std::string rest = trimmed(joinLines(kept, 1, kept.size()));
    if (rest.empty()) return std::string(kLeadLine);
    return std::string(kLeadLine) + "\n\n" + rest;
  }
  return std::string(kLeadLine) + "\n\n" + trimmed(joinLines(kept, 0, kept.size()));
}

std::string safeName(std::string_view id) {
  std::string out;
  for (char c : id) {
    if (out.size() >= 64) break;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_') {
      out += c;
    }
  }
  return out.empty() ? "session" : out;
}

std::string FileName(const Brief& b) { return Sprintf("%s-%s.md", safeName(b.SessionID), StampLocal(b.CreatedAt)); }

Result<void> Save(const std::string& folder, Brief& b) {
  if (TrimSpace(b.Markdown).empty()) return Fail(Error("简报为空"));
  if (auto r = MkdirAll(folder, 0755); !r) return Fail(Errorf("创建简报目录失败:%w", r.error()));
  const std::string final_path = JoinPath(folder, FileName(b));
  if (auto r = distill::replaceViaTemp(folder, ".handoff-", ".tmp", b.Markdown, final_path); !r) {
    return Fail(Errorf("写入简报失败:%w", r.error()));
  }
  b.FilePath = final_path;
  (void)Prune(folder, kKeepBriefs);
  return {};
}

Result<void> Prune(const std::string& folder, int keep) {
  auto list = ListDir(folder);
  if (!list) return Fail(list.error());
  struct item {
    std::string name;
    int64_t mod;
  };
  std::vector<item> items;
  for (const auto& d : *list) {
    if (d.is_dir || !d.name.ends_with(".md")) continue;
    auto st = Lstat(JoinPath(folder, d.name));
    if (!st || st->IsDir()) continue;
    items.push_back({d.name, st->mtime.UnixNano()});
  }
  if (static_cast<int>(items.size()) <= keep) return {};
  std::sort(items.begin(), items.end(), [](const item& a, const item& b) {
    if (a.mod != b.mod) return a.mod > b.mod;
    return a.name > b.name;
  });
  std::optional<Error> first;
  for (size_t i = static_cast<size_t>(std::max(keep, 0)); i < items.size(); ++i) {
    const std::string p = JoinPath(folder, items[i].name);
    if (::unlink(p.c_str()) != 0 && !first) first = ErrnoError("remove " + p, errno);
  }
  if (first) return Fail(*first);
  return {};
}

namespace {

bool canonicalUUID(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

}  // namespace

int ForgetTranscript(std::string_view session_id, const std::vector<std::string>& roots) {
  const std::string id = ToLower(session_id);
  if (!canonicalUUID(id)) return 0;
  int removed = 0;
  for (const auto& root : roots) {
    if (root.empty()) continue;
    auto projects = ListDir(root);
    if (!projects) continue;
    for (const auto& p : *projects) {
      if (!p.is_dir) continue;
      const std::string dir = JoinPath(root, p.name);
      const std::string file = JoinPath(dir, id + ".jsonl");
      struct stat st {};
      if (::lstat(file.c_str(), &st) != 0) continue;
      if (::unlink(file.c_str()) == 0) ++removed;
      std::error_code ec;
      std::filesystem::remove_all(JoinPath(dir, id), ec);
      ::rmdir(dir.c_str());  // only when empty
    }
  }
  return removed;
}

}  // namespace deck::handoff
