/*
 * Checks toast wording and text cleaning by comparing exact strings, mostly in tables of input and
 * expected output. The Render tests install no provider and so expect the Chinese labels, while
 * the summary test switches to English for its own scope. That switch is process-wide, so it has
 * to be undone before another test renders a toast.
 */
#include "notify/desktop/texts.h"

#include <gtest/gtest.h>

namespace deck::notify::desktop {
namespace {

// The destructor installs an empty provider, which brings the Chinese default back however the
// test ends. It does not restore a provider that was set before.
struct EnglishScope {
  EnglishScope() { SetDefaultLabels([] { return EnglishLabels(); }); }
  ~EnglishScope() { SetDefaultLabels(nullptr); }
};

// Sets just the fields Render reads; the others keep their defaults.
Event Ev(std::string kind, std::string severity, std::string project, std::string title, std::string body) {
  Event e;
  e.Kind = std::move(kind);
  e.Severity = std::move(severity);
  e.Project = std::move(project);
  e.Title = std::move(title);
  e.Body = std::move(body);
  return e;
}

TEST(Render, Table) {
  // The fifth case has an event title that contains the toast title, so only the body is left. The
  // unknown kind gets the default title and no page. The 40-letter project comes out as 31 letters
  // and an ellipsis, which fills the 32-rune name limit.
  struct Case {
    Event e;
    std::string title, body, page, tab;
  } cases[] = {
      {Ev("session_done", "success", "kavra", "build green", "see **report** at C:\\Users\\me\\out\\report.txt now"),
       "任务完成,等你处理 · kavra", "build green\nsee report at …\\report.txt now", "live", ""},
      {Ev("tool_stuck", "warning", "", "", "x"), "工具可能卡住了", "x", "live", ""},
      {Ev("tool_stuck", "error", "", "", "x"), "工具卡住了", "x", "live", ""},
      {Ev("routine_done", "error", "", "", "x"), "例程运行失败", "x", "workspace", "automation"},
      {Ev("session_done", "success", "", "任务完成,等你处理 (repo)", "only body"), "任务完成,等你处理", "only body",
       "live", ""},
      {Ev("test", "info", "", "", ""), "Deck 桌面通知测试",
       "看到这条,说明系统通知已接通。点一下会回到 Deck 的通知设置。", "settings", "notify"},
      {Ev("test", "info", "", "mine", ""), "Deck 桌面通知测试", "mine", "settings", "notify"},
      {Ev("mystery", "info", "", "", "b"), "Deck 提醒", "b", "", ""},
      {Ev("quota_low", "warning", std::string(40, 'p'), "", "b"), "渠道余额不足 · " + std::string(31, 'p') + "…", "b",
       "gateway", "relay"},
  };
  for (const auto& c : cases) {
    RenderedToast t = Render(c.e);
    EXPECT_EQ(t.Title, c.title) << c.e.Kind;
    EXPECT_EQ(t.Body, c.body) << c.e.Kind;
    EXPECT_EQ(t.Page, c.page) << c.e.Kind;
    EXPECT_EQ(t.Tab, c.tab) << c.e.Kind;
    EXPECT_EQ(t.Category, "deck-open");
  }
}

TEST(Render, LongBodyIsCutTo180Characters) {
  std::string body;
  // The character takes three bytes in UTF-8, so a limit counted in bytes would stop after about
  // 60 of them and fail here.
  for (int i = 0; i < 200; ++i) body += "字";
  RenderedToast t = Render(Ev("session_done", "success", "", "", body));
  std::string want;
  for (int i = 0; i < 179; ++i) want += "字";
  EXPECT_EQ(t.Body, want + "…");
}

TEST(RenderSummary, EnglishQuotaLow) {
  EnglishScope en;
  // The count stays at 3 throughout: two names add the suffix, three names do not, and no names
  // select the stock sentence.
  struct Case {
    std::vector<std::string> names;
    std::string body;
  } cases[] = {
      {{"a", "b"}, "a, b and more"},
      {{"a", "b", "c"}, "a, b, c"},
      {{}, "3 more of the same kind arrived within 10s \u2014 open to review."},
  };
  for (const auto& c : cases) {
    RenderedToast t = RenderSummary("quota_low", 3, c.names);
    EXPECT_EQ(t.Title, "Channel balance is low \u00b7 3 more");
    EXPECT_EQ(t.Body, c.body);
    EXPECT_EQ(t.Page, "gateway");
    EXPECT_EQ(t.Tab, "relay");
  }
}

TEST(CleanText, Table) {
  // The control-character input is split into adjacent literals because a hex escape would
  // otherwise swallow the following "c" or "d" as another digit. The URL case shows that slashes
  // inside an address are not taken for a path.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"see https://example.com/a/b/c ok", "see https://example.com/a/b/c ok"},
      {"open /home/u/proj/main.go now", "open …\\main.go now"},
      {"(/var/log/x.log)", "(…\\x.log)"},
      {"drive C:\\ only", "drive … only"},
      {"dir /srv/data/ end", "dir …\\data end"},
      {"share \\\\srv\\share\\f.txt", "share …\\f.txt"},
      {"a\rb\x01""c\x7f""d", "abcd"},
      {"one\n\n\n\ntwo", "one\ntwo"},
      {"a\t\t b    c", "a b c"},
      {"```go\ncode\n```", "code"},
      {"__under__ `tick`", "under tick"},
      {"  lead\n  trail  ", "lead\ntrail"},
      {"token Bearer abcdefghijklmnopqrstuvwxyz012345", ""},
  };
  for (const auto& c : cases) {
    // An empty want beside a non-empty input is a marker, not the expected output: it selects the
    // check that the credential is absent.
    if (c.want.empty() && !c.in.empty()) {
      // A redacted credential: the secret is gone, whatever the placeholder.
      EXPECT_EQ(cleanText(c.in).find("abcdefghijklmnopqrstuvwxyz012345"), std::string::npos);
      continue;
    }
    EXPECT_EQ(cleanText(c.in), c.want) << c.in;
  }
}

TEST(LastSegment, Table) {
  // Inputs that are only a root, a drive or a server and share have no last element, so they give
  // the bare ellipsis without a backslash.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "…"}, {".", "…"}, {"C:", "…"}, {"C:\\", "…"}, {"///", "…"},
      {"/a/b/", "…\\b"}, {"C:\\x\\y.txt", "…\\y.txt"}, {"\\\\srv\\share", "…"},
  };
  for (const auto& c : cases) EXPECT_EQ(lastSegment(c.in), c.want) << c.in;
}

TEST(LabelsFor, Languages) {
  // The button text differs between the two label sets, so it is enough to tell which one was
  // chosen.
  for (std::string zh : {"zh", "ZH-CN", "  zh-TW  "}) EXPECT_EQ(LabelsFor(zh).OpenButton, "打开 Deck") << zh;
  for (std::string en : {"en", "ja", ""}) EXPECT_EQ(LabelsFor(en).OpenButton, "Open Deck") << en;
}

TEST(SummaryName, ProjectElseTitleOnOneLine) {
  EXPECT_EQ(summaryName(Ev("k", "", "proj", "t", "")), "proj");
  // The newline becomes a space, so a name stays on one line when several are joined in a summary.
  EXPECT_EQ(summaryName(Ev("k", "", "", "line one\nline two", "")), "line one line two");
  EXPECT_EQ(summaryName(Ev("k", "", "", "", "")), "");
}

}  // namespace
}  // namespace deck::notify::desktop
