#include "hookbridge/install.h"

#include <algorithm>
#include <optional>
#include <set>

#include "base/files.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "hooksmgr/hooksmgr.h"

namespace deck::hookbridge {

namespace {

constexpr std::string_view kHookArg = "--hook";
constexpr std::string_view kPostToolUseMatcher = "Edit|Write|Bash|PowerShell";
constexpr int64_t kHandlerTimeout = 5;
// With the running program unknown, only handlers of a program so named count
// as ours, so other programs' "--hook" handlers are never taken out.
constexpr std::string_view kProgramName = "kavra-deck";

std::string matcherFor(std::string_view event) {
  return event == "PostToolUse" ? std::string(kPostToolUseMatcher) : std::string();
}

bool supported(std::string_view event) {
  const auto& all = SupportedEvents();
  return std::ranges::find(all, event) != all.end();
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void appendUTF8(std::string& out, uint32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// Go's strconv.Unquote for double-quoted and back-quoted strings.
std::optional<std::string> unquote(std::string_view s) {
  if (s.size() < 2 || s.front() != s.back()) return std::nullopt;
  const char q = s.front();
  std::string_view body = s.substr(1, s.size() - 2);
  if (q == '`') {
    if (body.find('`') != std::string_view::npos) return std::nullopt;
    std::string out;
    for (char c : body) {
      if (c != '\r') out += c;
    }
    return out;
  }
  if (q != '"') return std::nullopt;
  std::string out;
  for (size_t i = 0; i < body.size();) {
    const char c = body[i];
    if (c == '"' || c == '\n') return std::nullopt;
    if (c != '\\') {
      out += c;
      ++i;
      continue;
    }
    if (++i >= body.size()) return std::nullopt;
    const char e = body[i++];
    switch (e) {
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'v': out += '\v'; break;
      case '\\': out += '\\'; break;
      case '"': out += '"'; break;
      case 'x':
      case 'u':
      case 'U': {
        const size_t n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
        if (i + n > body.size()) return std::nullopt;
        uint32_t v = 0;
        for (size_t k = 0; k < n; ++k) {
          const int h = hexValue(body[i + k]);
          if (h < 0) return std::nullopt;
          v = v * 16 + static_cast<uint32_t>(h);
        }
        i += n;
        if (e == 'x') {
          out += static_cast<char>(v);
        } else {
          if (v > 0x10FFFF || (v >= 0xD800 && v < 0xE000)) return std::nullopt;
          appendUTF8(out, v);
        }
        break;
      }
      default: {
        if (e < '0' || e > '7' || i + 2 > body.size()) return std::nullopt;
        uint32_t v = static_cast<uint32_t>(e - '0');
        for (size_t k = 0; k < 2; ++k) {
          const char d = body[i + k];
          if (d < '0' || d > '7') return std::nullopt;
          v = v * 8 + static_cast<uint32_t>(d - '0');
        }
        if (v > 255) return std::nullopt;
        i += 2;
        out += static_cast<char>(v);
      }
    }
  }
  return out;
}

std::string_view baseName(std::string_view p) {
  const size_t cut = p.find_last_of("/\\");
  return cut == std::string_view::npos ? p : p.substr(cut + 1);
}

// The executable a listed handler names when it is one of ours.
std::optional<std::string> ourHookExe(const hooksmgr::Entry& e, const std::string& exePath) {
  std::string exe;
  if (!e.Args.empty()) {
    if (e.Args.size() != 1 || e.Args[0] != kHookArg || TrimSpace(e.Command).empty()) return std::nullopt;
    exe = e.Command;
  } else {
    exe = parseLegacyHookCommand(e.Command);
    if (exe.empty()) return std::nullopt;
  }
  const std::string_view want = exePath.empty() ? kProgramName : std::string_view(exePath);
  if (!sameBaseName(exe, want)) return std::nullopt;
  return exe;
}

Result<void> uninstallOurs(const std::string& settingsPath, const std::string& exePath) {
  auto entries = hooksmgr::List(settingsPath);
  if (!entries) return Fail(entries.error());
  std::set<std::string> done;
  for (const auto& e : *entries) {
    if (!ourHookExe(e, exePath)) continue;
    const std::string key = e.Event + "\x1f" + e.Matcher + "\x1f" + e.Command + "\x1f" + Join(e.Args, " ");
    if (!done.insert(key).second) continue;
    auto r = hooksmgr::Remove(settingsPath, e.Event, e.Matcher, e.Command, e.Args);
    if (!r && !r.error().Is(hooksmgr::ErrManagedHook())) return r;
  }
  return {};
}

}  // namespace

const std::vector<std::string>& SupportedEvents() {
  static const std::vector<std::string> events = {"SessionStart", "UserPromptSubmit", "PostToolUse", "Stop",
                                                  "SubagentStop", "Notification",     "StopFailure", "PreCompact",
                                                  "SessionEnd",   "PreToolUse"};
  return events;
}

Result<std::vector<std::string>> normalizeEvents(const std::vector<std::string>& events) {
  if (events.empty()) {
    const auto& all = SupportedEvents();
    return std::vector<std::string>(all.begin(), all.end() - 1);
  }
  std::set<std::string> names;
  for (const auto& raw : events) {
    const std::string name(TrimSpace(raw));
    if (name.empty()) continue;
    if (!supported(name)) return Fail(Errorf("hookbridge: 未知事件 %q", name));
    names.insert(name);
  }
  if (names.empty()) return Fail(Error("hookbridge: 请至少选择一个事件"));
  return std::vector<std::string>(names.begin(), names.end());
}

Result<std::vector<PreviewEntry>> Preview(const std::vector<std::string>& events, const std::string& exePath) {
  if (TrimSpace(exePath).empty()) return Fail(Error("hookbridge: exePath 不能为空"));
  auto chosen = normalizeEvents(events);
  if (!chosen) return Fail(chosen.error());
  std::vector<PreviewEntry> out;
  for (const auto& ev : *chosen) {
    out.push_back(PreviewEntry{ev, matcherFor(ev), exePath, {std::string(kHookArg)}, true, kHandlerTimeout});
  }
  return out;
}

Result<Status> CurrentStatus(const std::string& settingsPath, const std::string& exePath) {
  Status st;
  st.SettingsPath = settingsPath;
  st.CurrentExePath = exePath;
  st.HasSnapshot = !settingsPath.empty() && Exists(hooksmgr::BackupPath(settingsPath));
  auto entries = hooksmgr::List(settingsPath);
  if (!entries) return Fail(entries.error());
  std::set<std::string> events;
  std::string path;
  for (const auto& e : *entries) {
    auto exe = ourHookExe(e, exePath);
    if (!exe || !supported(e.Event)) continue;
    events.insert(e.Event);
    path = *exe;
  }
  if (events.empty()) return st;
  st.Installed = true;
  st.Events.assign(events.begin(), events.end());
  st.ExePath = path;
  st.Stale = !path.empty() && !exePath.empty() && !samePathFor("linux", path, exePath);
  return st;
}

Result<void> Install(const std::string& settingsPath, const std::vector<std::string>& events,
                     const std::string& exePath) {
  if (TrimSpace(exePath).empty()) return Fail(Error("hookbridge: exePath 不能为空"));
  auto chosen = normalizeEvents(events);
  if (!chosen) return Fail(chosen.error());
  if (auto s = hooksmgr::Snapshot(settingsPath); !s) return s;
  // Old handlers first, so a moved program or another event set leaves
  // exactly one handler per chosen event.
  if (auto r = uninstallOurs(settingsPath, exePath); !r) return r;
  for (const auto& ev : *chosen) {
    auto r = hooksmgr::Add(settingsPath, ev, matcherFor(ev), exePath, {std::string(kHookArg)}, true, kHandlerTimeout);
    if (!r) return Fail(Errorf("hookbridge: 写入事件 %q 失败: %w", ev, r.error()));
  }
  return {};
}

Result<void> Uninstall(const std::string& settingsPath, const std::string& exePath) {
  if (auto s = hooksmgr::Snapshot(settingsPath); !s) return s;
  return uninstallOurs(settingsPath, exePath);
}

std::string parseLegacyHookCommand(std::string_view command) {
  constexpr std::string_view suffix = " --hook";
  if (!HasSuffix(command, suffix)) return {};
  auto quoted = unquote(TrimSpace(command.substr(0, command.size() - suffix.size())));
  return quoted ? *quoted : std::string();
}

bool sameBaseName(std::string_view a, std::string_view b) { return EqualFold(baseName(a), baseName(b)); }

bool samePathFor(std::string_view goos, std::string_view a, std::string_view b) {
  if (goos == "windows") {
    const std::string ca = CleanPath(ReplaceAll(a, "\\", "/"));
    const std::string cb = CleanPath(ReplaceAll(b, "\\", "/"));
    return EqualFold(ca, cb);
  }
  return CleanPath(a) == CleanPath(b);
}

}  // namespace deck::hookbridge
