/*
 * Condenses sessions into one text within a limit counted in code points. Build sorts the sessions
 * by start time, gathers the clipped prompts and replies of each, and appends a header and those
 * lines while they fit. isNoise and conversation::userPrompt decide which user lines count, and a
 * session with none is left out. The first piece that does not fit ends the whole excerpt and sets
 * Truncated. The JSON functions then turn the result into objects.
 */
#include "distill/excerpt.h"

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

#include "base/fmt.h"
#include "base/strings.h"

namespace deck::distill {

namespace {

constexpr std::array<std::string_view, 7> kNoisePrefixes = {
    "<command-name>",   "<local-command",       "<system-reminder>",         "<bash-input>",
    "<bash-stdout",     "<user-memory-input>", "Caveat: The messages below",
};

std::string two(int v) { return Sprintf("%02d", v); }

std::string header(int number, const Source& s) {
  const CivilTime a = s.StartedAt.Local().Civil();
  std::string stamp = two(a.month) + "-" + two(a.day) + " " + two(a.hour) + ":" + two(a.minute);
  // The end shows hours and minutes only, with no date, even when the session ran past midnight.
  if (!s.EndedAt.IsZero()) {
    const CivilTime b = s.EndedAt.Local().Civil();
    stamp += " \u2192 " + two(b.hour) + ":" + two(b.minute);
  }
  return Sprintf("\n### 会话 %d · %s · %s\n", number, s.Tool, stamp);
}

int runes(std::string_view s) { return static_cast<int>(RuneCount(s)); }

}  // namespace

bool isNoise(std::string_view trimmed) {
  return std::any_of(kNoisePrefixes.begin(), kNoisePrefixes.end(),
                     [&](std::string_view p) { return trimmed.starts_with(p); });
}

std::string clip(std::string_view text, int n) {
  std::string_view t = TrimSpace(text);
  if (runes(t) <= n) return std::string(t);
  size_t pos = 0;
  // The text has more than n code points at this point, so the loop cannot run off the end. For
  // "abcd" and 3, pos stops at 3 and the result is "abc…", one code point longer than n.
  for (int i = 0; i < n; ++i) pos += DecodeRune(t, pos).size;
  return std::string(t.substr(0, pos)) + "\u2026";
}

Excerpt Build(std::string_view cwd, std::vector<Session>& sessions, int budget, int prompt_clip, int reply_clip) {
  if (budget <= 0) budget = kDefaultBudget;
  if (prompt_clip <= 0) prompt_clip = kDefaultPromptClip;
  if (reply_clip <= 0) reply_clip = kDefaultReplyClip;
  std::stable_sort(sessions.begin(), sessions.end(),
                   [](const Session& a, const Session& b) { return a.Meta.StartedAt < b.Meta.StartedAt; });

  Excerpt out;
  out.Cwd = std::string(cwd);
  std::string text;
  int count = 0;
  for (const auto& s : sessions) {
    Source src{s.Meta.Tool, s.Meta.SessionID, s.Meta.Path, s.Meta.StartedAt, s.Meta.EndedAt, 0, 0};
    std::vector<std::string> lines;
    for (const auto& e : s.Events) {
      if (e.IsSidechain) continue;
      if (e.Type == conversation::EventType::kUser) {
        std::string_view t = TrimSpace(e.Content);
        // Tool results come back as user lines too (file contents, command
        // output); only what the user typed goes to the model.
        if (t.empty() || isNoise(t) || !conversation::userPrompt(e)) continue;
        ++src.Prompts;
        lines.push_back("[用户] " + clip(t, prompt_clip));
      } else if (e.Type == conversation::EventType::kAssistant) {
        std::string_view t = TrimSpace(e.Content);
        if (t.empty()) continue;
        ++src.Replies;
        lines.push_back("[助手] " + clip(t, reply_clip));
      }
    }
    if (src.Prompts == 0) continue;
    // Numbering follows the sources listed so far, so skipped sessions leave no gaps.
    const std::string head = header(static_cast<int>(out.Sources.size()) + 1, src);
    if (count + runes(head) > budget) {
      out.Truncated = true;
      break;
    }
    text += head;
    count += runes(head);
    for (const auto& l : lines) {
      // The extra one is the line feed added below.
      const int n = runes(l) + 1;
      if (count + n > budget) {
        out.Truncated = true;
        break;
      }
      text += l;
      text += '\n';
      count += n;
    }
    // Listed before the break, so a session that fitted only in part still appears, with counts
    // that cover its dropped lines too.
    out.Sources.push_back(std::move(src));
    if (out.Truncated) break;
  }
  out.Text = std::string(TrimSpace(text));
  // Counted again after trimming, which removes the first header's leading line feed and the last
  // line's ending, so Chars is a little below count.
  out.Chars = runes(out.Text);
  return out;
}

nlohmann::ordered_json SourceToJSON(const Source& s) {
  return {{"tool", s.Tool},
          {"sessionId", s.SessionID},
          {"path", s.Path},
          {"startedAt", FormatRFC3339(s.StartedAt)},
          {"endedAt", FormatRFC3339(s.EndedAt)},
          {"prompts", s.Prompts},
          {"replies", s.Replies}};
}

nlohmann::ordered_json ExcerptToJSON(const Excerpt& e) {
  auto sources = nlohmann::ordered_json::array();
  for (const auto& s : e.Sources) sources.push_back(SourceToJSON(s));
  return {{"cwd", e.Cwd}, {"sources", std::move(sources)}, {"text", e.Text}, {"chars", e.Chars},
          {"truncated", e.Truncated}};
}

}  // namespace deck::distill
