/*
 * Turns a notice into the title, body, page and tab of a desktop toast. Render builds a toast from
 * one event, and RenderSummary builds one for a group of the same kind from a count and names of
 * the sort summaryName returns. Both take the page from kindMeta and the wording from labels(),
 * which calls the installed provider or falls back to Chinese. Render passes event text through
 * cleanText or cleanInline first and cuts last, so the size limits apply to the finished strings.
 * The label provider is the only state that changes after start-up, and a mutex guards it.
 */
#include "notify/desktop/texts.h"

#include <shared_mutex>

#include <re2/re2.h>

#include "base/fmt.h"
#include "base/strings.h"
#include "bundle/redact.h"

namespace deck::notify::desktop {
namespace {

// These limits count runes, not bytes, and include the ellipsis that a cut adds.
constexpr size_t kTitleMax = 64;
constexpr size_t kBodyMax = 180;
constexpr size_t kNameMax = 32;

// The table is built on first use and never freed, so it stays valid while other statics are
// destroyed at exit. std::less<> lets find take a string_view without building a string.
const std::map<std::string, KindMeta, std::less<>>& kindTable() {
  static const auto* table = new std::map<std::string, KindMeta, std::less<>>{
      {"tool_stuck", {"live", ""}},
      {"session_done", {"live", ""}},
      {"needs_input", {"live", ""}},
      {"api_error", {"live", ""}},
      {"distill_hint", {"gateway", ""}},
      {"budget_alert", {"gateway", "usage"}},
      {"quota_low", {"gateway", "relay"}},
      {"quota_reset", {"gateway", "relay"}},
      {"routine_done", {"workspace", "automation"}},
      {"ci_failed", {"workspace", "automation"}},
      {"test", {"settings", "notify"}},
      {"download_done", {"downloads", ""}},
      {"download_failed", {"downloads", ""}},
      {"download_approval", {"downloads", ""}},
      {"bashguard_approval", {"", ""}},
  };
  return *table;
}

struct Patterns {
  // Takes the language tag along with the backticks. If emphasis ran first it would eat the
  // backticks and leave a stray "go" behind.
  RE2 fence{"```[A-Za-z0-9_-]*"};
  RE2 emphasis{"\\*\\*|__|`"};
  RE2 hspace{"[ \\t\\r\\f\\v]+"};
  RE2 blank{"\\n{2,}"};
  RE2 winPath{"(^|[^A-Za-z0-9])((?:[A-Za-z]:[\\\\/]|\\\\\\\\)[^\\s\"'<>|]*)"};
  // Needs at least one directory, so a bare "/x" stays. The slash must follow whitespace, an
  // opening parenthesis or the start of the text, so the path part of a URL stays too.
  RE2 unixPath{"(^|[\\s(])(/(?:[^\\s/\"']+/)+[^\\s/\"']*)"};
};

const Patterns& patterns() {
  static const Patterns* p = new Patterns();
  return *p;
}

// Guards the provider slot: shared for copying it out, exclusive for replacing it.
std::shared_mutex providerMu;
LabelProvider& providerSlot() {
  static LabelProvider* slot = new LabelProvider();
  return *slot;
}

// A carriage return is dropped, not turned into a space, so "a\rb" becomes "ab". Tab and newline
// stay for cleanText to fold later.
bool dropControl(char32_t r) { return (r < 0x20 && r != '\t' && r != '\n') || (r >= 0x7f && r <= 0x9f); }

// Goes rune by rune because the bytes 0x80 to 0x9f also occur inside longer UTF-8 sequences, where
// a bytewise filter would break the character.
std::string stripControl(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto d = DecodeRune(s, i);
    if (!dropControl(d.rune)) out.append(s.substr(i, d.size));
    i += d.size;
  }
  return out;
}

// Replaces group 2 of every match by its shortened form, keeping group 1.
std::string replacePaths(const std::string& s, const RE2& re) {
  std::string out;
  re2::StringPiece in(s);
  re2::StringPiece groups[3];
  size_t pos = 0;
  while (pos <= s.size() && re.Match(in, pos, s.size(), RE2::UNANCHORED, groups, 3)) {
    // The groups point into s, so subtracting its start gives byte offsets.
    size_t start = groups[0].data() - s.data();
    size_t end = start + groups[0].size();
    out.append(s, pos, start - pos);
    out.append(groups[1].data(), groups[1].size());
    out += lastSegment(std::string_view(groups[2].data(), groups[2].size()));
    // An empty match would leave pos in place and loop forever, so one byte is copied and stepped
    // over. Neither pattern in use can match nothing.
    if (end == start) {
      if (start < s.size()) out += s[start];
      pos = start + 1;
    } else {
      pos = end;
    }
  }
  if (pos < s.size()) out.append(s, pos, std::string::npos);
  return out;
}

// The format must take a string and then an int, in that order.
std::string fill(const std::string& format, const std::string& title, int n) { return Sprintf(format, title, n); }

}  // namespace

KindMeta kindMeta(std::string_view kind) {
  auto it = kindTable().find(kind);
  return it == kindTable().end() ? KindMeta{} : it->second;
}

// Holds a title for each kind in kindTable(). A kind added there but not here is shown under
// DefaultTitle.
Labels ChineseLabels() {
  Labels l;
  l.KindTitles = {
      {"tool_stuck", "工具可能卡住了"},     {"session_done", "任务完成,等你处理"},
      {"budget_alert", "预算告警"},         {"quota_low", "渠道余额不足"},
      {"quota_reset", "额度即将重置"},       {"bashguard_approval", "有一条命令等你批准"},
      {"routine_done", "例程已完成"},       {"ci_failed", "CI 失败"},
      {"test", "Deck 桌面通知测试"},        {"needs_input", "等你处理"},
      {"api_error", "调用出错"},            {"distill_hint", "沉淀提示"},
      {"download_done", "下载完成"},        {"download_failed", "下载失败"},
      {"download_approval", "有下载等你确认"},
  };
  l.DefaultTitle = "Deck 提醒";
  l.StuckErrorTitle = "工具卡住了";
  l.RoutineFailedTitle = "例程运行失败";
  l.TestBody = "看到这条,说明系统通知已接通。点一下会回到 Deck 的通知设置。";
  l.SummaryTitle = "%s \u00b7 另有 %d 条";
  l.SummaryBody = "刚才 10 秒内又来了 %d 条同类提醒,点开查看。";
  l.NameSeparator = "\u3001";
  l.MoreSuffix = " 等";
  l.OpenButton = "打开 Deck";
  return l;
}

// Must keep the same placeholders in the same order as the Chinese set, because RenderSummary
// fills either one with the same arguments.
Labels EnglishLabels() {
  Labels l;
  l.KindTitles = {
      {"tool_stuck", "A tool may be stuck"},
      {"session_done", "Task finished, waiting for you"},
      {"budget_alert", "Budget alert"},
      {"quota_low", "Channel balance is low"},
      {"quota_reset", "Quota resets soon"},
      {"bashguard_approval", "A command needs your approval"},
      {"routine_done", "Routine finished"},
      {"ci_failed", "CI failed"},
      {"test", "Deck desktop notification test"},
      {"needs_input", "Waiting for you"},
      {"api_error", "Call failed"},
      {"distill_hint", "Distill hint"},
      {"download_done", "Download finished"},
      {"download_failed", "Download failed"},
      {"download_approval", "A download needs your OK"},
  };
  l.DefaultTitle = "Deck reminder";
  l.StuckErrorTitle = "A tool is stuck";
  l.RoutineFailedTitle = "Routine run failed";
  l.TestBody = "Desktop notifications are working. Tapping this returns to Deck's notification settings.";
  l.SummaryTitle = "%s \u00b7 %d more";
  l.SummaryBody = "%d more of the same kind arrived within 10s \u2014 open to review.";
  l.NameSeparator = ", ";
  l.MoreSuffix = " and more";
  l.OpenButton = "Open Deck";
  return l;
}

// Any other code, an empty one included, gives English, whereas labels() without a provider gives
// Chinese.
Labels LabelsFor(std::string_view lang) {
  return HasPrefix(ToLowerASCII(TrimSpace(lang)), "zh") ? ChineseLabels() : EnglishLabels();
}

void SetDefaultLabels(LabelProvider provider) {
  std::unique_lock lock(providerMu);
  providerSlot() = std::move(provider);
}

Labels labels() {
  // The provider is copied under the lock and called after its release, so a slow provider holds
  // up no one and one that calls SetDefaultLabels does not deadlock.
  LabelProvider p;
  {
    std::shared_lock lock(providerMu);
    p = providerSlot();
  }
  return p ? p() : ChineseLabels();
}

// A kind mapped to an empty title is treated like a missing one.
std::string kindLabel(const Labels& l, std::string_view kind) {
  auto it = l.KindTitles.find(std::string(kind));
  return it == l.KindTitles.end() || it->second.empty() ? l.DefaultTitle : it->second;
}

RenderedToast Render(const Event& e) {
  const KindMeta meta = kindMeta(e.Kind);
  const Labels l = labels();
  std::string base = kindLabel(l, e.Kind);
  if (e.Kind == "tool_stuck" && e.Severity == "error") base = l.StuckErrorTitle;
  if (e.Kind == "routine_done" && e.Severity == "error") base = l.RoutineFailedTitle;
  std::string title = base;
  if (std::string project = cleanInline(e.Project); !project.empty()) title += " \u00b7 " + project;
  std::vector<std::string> lines;
  // An event title that already contains the toast's base title is left out: "CI failed on main"
  // under "CI failed" adds no line. The comparison uses base, before the project was appended.
  if (std::string t = cleanText(e.Title); !t.empty() && !Contains(t, base)) lines.push_back(t);
  if (std::string b = cleanText(e.Body); !b.empty()) lines.push_back(b);
  // Looks at what survived above, so a test notice whose title was dropped as a repeat also gets
  // the stock body.
  if (e.Kind == "test" && lines.empty()) lines.push_back(l.TestBody);
  // The title can pass its limit even with a shortened project: "Task finished, waiting for you"
  // with a 32-rune project makes 30 + 3 + 32 = 65 runes and is cut to 64.
  return {truncateRunes(title, kTitleMax), truncateRunes(Join(lines, "\n"), kBodyMax), kCategoryOpen, meta.page,
          meta.tab};
}

RenderedToast RenderSummary(std::string_view kind, int count, const std::vector<std::string>& names) {
  const KindMeta meta = kindMeta(kind);
  const Labels l = labels();
  std::string title = fill(l.SummaryTitle, kindLabel(l, kind), count);
  std::string body;
  if (names.empty()) {
    body = Sprintf(l.SummaryBody, count);
  } else {
    body = Join(names, l.NameSeparator);
    // Fewer names than notices means some go unnamed: a count of 3 with "a" and "b" reads "a, b
    // and more".
    if (static_cast<int>(names.size()) < count) body += l.MoreSuffix;
  }
  return {truncateRunes(title, kTitleMax), truncateRunes(body, kBodyMax), kCategoryOpen, meta.page, meta.tab};
}

// The fallback tests the cleaned project, so one made only of spaces or control characters also
// yields the title. The result is empty when both are.
std::string summaryName(const Event& e) {
  std::string name = cleanInline(e.Project);
  return name.empty() ? cleanInline(e.Title) : name;
}

std::string cleanText(std::string_view in) {
  if (in.empty()) return "";
  const Patterns& p = patterns();
  std::string s = stripControl(in);
  RE2::GlobalReplace(&s, p.fence, "");
  RE2::GlobalReplace(&s, p.emphasis, "");
  // Runs after the backticks are gone, since unixPath does not accept one before its slash and
  // would miss a quoted path.
  s = shortenPaths(s);
  s = bundle::RedactText(s).text;
  RE2::GlobalReplace(&s, p.hspace, " ");
  std::vector<std::string> lines = Split(s, "\n");
  // Trimming comes before blank lines are folded, so a line of spaces counts as blank.
  for (auto& line : lines) line = std::string(TrimSpace(line));
  s = Join(lines, "\n");
  RE2::GlobalReplace(&s, p.blank, "\n");
  return std::string(TrimSpace(s));
}

std::string cleanInline(std::string_view s) {
  std::string t = cleanText(s);
  for (char& c : t) {
    if (c == '\n') c = ' ';
  }
  return truncateRunes(t, kNameMax);
}

// What the first pass inserts holds no forward slash, so the second pass cannot shorten it again.
std::string shortenPaths(std::string_view s) {
  std::string out = replacePaths(std::string(s), patterns().winPath);
  return replacePaths(out, patterns().unixPath);
}

std::string lastSegment(std::string_view path) {
  std::string p(TrimRight(path, "/\\"));
  for (char& c : p) {
    if (c == '\\') c = '/';
  }
  // A drive or a server-and-share prefix is no element of its own.
  if (HasPrefix(p, "//")) {
    // For "//srv/share/f.txt" these find the slashes at 5 and 11, leaving "/f.txt". With nothing
    // after the share, p becomes empty and the result is a lone ellipsis.
    size_t server = p.find('/', 2);
    size_t share = server == std::string::npos ? std::string::npos : p.find('/', server + 1);
    p = share == std::string::npos ? "" : p.substr(share);
  } else if (p.size() >= 2 && ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z')) && p[1] == ':') {
    p.erase(0, 2);
  }
  std::string elem;
  size_t slash = p.rfind('/');
  elem = slash == std::string::npos ? p : p.substr(slash + 1);
  if (elem.empty() || elem == ".") return "\u2026";
  return "\u2026\\" + elem;
}

std::string truncateRunes(std::string_view s, size_t n) {
  if (RuneCount(s) <= n) return std::string(s);
  size_t pos = 0;
  // Takes n - 1 runes to leave room for the ellipsis. Writing it as taken + 1 < n avoids the
  // unsigned wrap of n - 1 when n is 0.
  for (size_t taken = 0; taken + 1 < n && pos < s.size(); ++taken) pos += DecodeRune(s, pos).size;
  return std::string(TrimSpace(s.substr(0, pos))) + "\u2026";
}

}  // namespace deck::notify::desktop
