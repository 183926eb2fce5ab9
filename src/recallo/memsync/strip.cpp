#include "recallo/memsync/strip.h"

#include <algorithm>
#include <set>

#include "base/strings.h"
#include "convsearch/index.h"

namespace deck::recallo::memsync {

namespace {

constexpr std::string_view kInjectedTags[] = {
    "ide_selection",        "ide_opened_file",      "command-message",       "command-name",
    "command-args",         "local-command-stdout", "local-command-stderr",  "local-command-caveat",
    "task-notification",    "system-reminder",      "user-prompt-submit-hook", "user-memory-input",
    "bash-input",           "bash-stdout",          "bash-stderr",           "personal-context",
};

constexpr std::string_view kCodexPrefixes[] = {
    "<environment_context>", "<user_instructions>", "# AGENTS.md instructions for", "<user_shell_command>",
    "<turn_aborted>",
};

bool isAttrGap(char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }

// Runs of three or more line feeds become two.
std::string squeezeBlankLines(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t run = 0;
  for (char c : s) {
    if (c == '\n') {
      if (++run > 2) continue;
    } else {
      run = 0;
    }
    out.push_back(c);
  }
  return out;
}

std::string strip(std::string_view text, bool* removed) {
  *removed = false;
  if (text.find('<') == std::string_view::npos) return std::string(text);
  const std::string lower = asciiLower(text);
  std::string out;
  out.reserve(text.size());
  std::set<std::string, std::less<>> unclosed;
  size_t pos = 0;
  size_t mark = 0;
  while (true) {
    const size_t lt = lower.find('<', pos);
    if (lt == std::string::npos) break;
    auto tag = tagAt(lower, lt);
    if (!tag) {
      pos = lt + 1;
      continue;
    }
    std::optional<size_t> close;
    if (!unclosed.contains(tag->name)) {
      close = matchClose(lower, tag->name, tag->end);
      if (!close) unclosed.insert(tag->name);
    }
    if (close) {
      out.append(text.substr(mark, lt - mark));
      pos = mark = *close;
      *removed = true;
      continue;
    }
    if (lt == 0 || text[lt - 1] == '\n') {
      out.append(text.substr(mark, lt - mark));
      mark = text.size();
      *removed = true;
      break;
    }
    pos = tag->end;
  }
  if (mark < text.size()) out.append(text.substr(mark));
  return out;
}

}  // namespace

bool isInjectedTag(std::string_view name) {
  return std::ranges::find(kInjectedTags, name) != std::end(kInjectedTags);
}

bool isTagNameByte(char c) { return c == '-' || c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'); }

std::string asciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::optional<tagSpan> tagAt(std::string_view lower, size_t at) {
  if (at >= lower.size() || lower[at] != '<') return std::nullopt;
  size_t j = at + 1;
  while (j < lower.size() && isTagNameByte(lower[j])) ++j;
  std::string_view name = lower.substr(at + 1, j - at - 1);
  if (!isInjectedTag(name) || j >= lower.size()) return std::nullopt;
  if (lower[j] == '>') return tagSpan{std::string(name), j + 1};
  if (!isAttrGap(lower[j])) return std::nullopt;
  const size_t gt = lower.find('>', j);
  if (gt == std::string_view::npos) return std::nullopt;
  return tagSpan{std::string(name), gt + 1};
}

std::optional<size_t> closeAt(std::string_view lower, size_t at, std::string_view name) {
  std::string_view rest = lower.substr(std::min(at, lower.size()));
  if (!HasPrefix(rest, "</") || !HasPrefix(rest.substr(2), name)) return std::nullopt;
  size_t k = at + 2 + name.size();
  while (k < lower.size() && (lower[k] == ' ' || lower[k] == '\t')) ++k;
  if (k < lower.size() && lower[k] == '>') return k + 1;
  return std::nullopt;
}

std::optional<size_t> matchClose(std::string_view lower, std::string_view name, size_t from) {
  int depth = 1;
  size_t pos = from;
  while (true) {
    const size_t lt = lower.find('<', pos);
    if (lt == std::string_view::npos) return std::nullopt;
    if (auto end = closeAt(lower, lt, name)) {
      if (depth == 1) return end;
      --depth;
      pos = *end;
      continue;
    }
    if (auto open = tagAt(lower, lt); open && open->name == name) {
      ++depth;
      pos = open->end;
      continue;
    }
    pos = lt + 1;
  }
}

std::string stripInjectedRegions(std::string_view text) {
  bool removed = false;
  return strip(text, &removed);
}

std::string cleanUserTextWith(std::string_view text, const WholeTextTest& injected) {
  bool removed = false;
  std::string rest = strip(text, &removed);
  if (TrimSpace(rest).empty()) return "";
  if (injected && injected(rest)) return "";
  if (!removed) return std::string(text);
  return squeezeBlankLines(TrimSpace(rest));
}

std::string cleanUserText(std::string_view text) { return cleanUserTextWith(text, convsearch::IsInjected); }

bool codexInjected(std::string_view text) {
  std::string_view t = TrimSpace(text);
  for (std::string_view p : kCodexPrefixes) {
    if (HasPrefix(t, p)) return true;
  }
  return convsearch::IsInjected(t);
}

bool geminiInjected(std::string_view text) {
  return HasPrefix(TrimSpace(text), "<session_context>") || convsearch::IsInjected(text);
}

}  // namespace deck::recallo::memsync
