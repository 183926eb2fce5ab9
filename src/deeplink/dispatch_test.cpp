#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "base/encoding.h"
#include "deeplink/dispatch.h"
#include "deeplink/team_link.h"
#include "provider/preset.h"

namespace deck::deeplink {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A window that records what reaches it and lets the test play the page.
struct FakeWindow {
  std::vector<std::string> log;  // "show" or "emit <event> <data>"
  std::vector<std::pair<std::string, std::function<void(const Json&)>>> listeners;

  windowUI ui(bool with_on = true) {
    windowUI w;
    w.show = [this] { log.push_back("show"); };
    w.emit = [this](const std::string& event, const Json& data) { log.push_back("emit " + event + " " + data.dump()); };
    if (with_on) {
      w.on = [this](const std::string& event, std::function<void(const Json&)> fn) {
        listeners.emplace_back(event, std::move(fn));
        return [] {};
      };
    }
    return w;
  }
  void pageSays(const std::string& event) {
    for (auto& [name, fn] : listeners) {
      if (name == event) fn(nullptr);
    }
  }
};

struct FakeClock {
  SystemClock::time_point t = SystemClock::time_point{} + 1000h;
  NowFn fn() {
    return [this] { return t; };
  }
};

Json Import(std::string raw) {
  return Json{{"type", "mcp"}, {"data", Json{{"command", "npx"}}}, {"raw", std::move(raw)}};
}

std::string ImportLine(const std::string& raw) { return "emit deeplink:import " + Import(raw).dump(); }

class Dispatch : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(provider::InitPresets()); }
  void SetUp() override { Drain(); }
  void TearDown() override {
    Drain();
    SetHookPing(nullptr);
    SetToolValidator(nullptr);
  }
  static void Drain() {
    (void)PendingValidImport().Take();
    (void)PendingImportError().Take();
    (void)TakePendingDeeplinkOpen();
  }
};

TEST_F(Dispatch, EarlyImportIsSentAtOnceAndReplayedOnce) {
  FakeClock clock;
  importReplay replay(clock.t, clock.fn());
  FakeWindow win;
  clock.t += 10s;
  replay.deliver(win.ui(), Import("deck://import?a"));
  EXPECT_THAT(win.log, ElementsAre(ImportLine("deck://import?a")));
  ASSERT_EQ(win.listeners.size(), 1u);
  EXPECT_EQ(win.listeners[0].first, "frontend:ready");

  win.pageSays("frontend:ready");
  EXPECT_THAT(win.log, ElementsAre(ImportLine("deck://import?a"), "show", ImportLine("deck://import?a")));
  auto taken = PendingValidImport().Take();
  ASSERT_TRUE(taken);
  EXPECT_EQ(*taken, (Notice{{"type", "mcp"}, {"raw", "deck://import?a"}, {"data", R"({"command":"npx"})"}}));
  EXPECT_FALSE(PendingValidImport().Take());

  // A reloaded page finds nothing; later imports are sent once and kept nowhere.
  win.pageSays("frontend:ready");
  replay.deliver(win.ui(), Import("deck://import?b"));
  win.pageSays("frontend:ready");
  EXPECT_EQ(win.log.size(), 4u);
  EXPECT_FALSE(PendingValidImport().Take());
  EXPECT_EQ(win.listeners.size(), 1u);
}

TEST_F(Dispatch, OnlyTheLastEarlyImportIsReplayed) {
  FakeClock clock;
  importReplay replay(clock.t, clock.fn());
  FakeWindow win;
  replay.deliver(win.ui(), Import("deck://import?1"));
  replay.deliver(win.ui(), Import("deck://import?2"));
  win.pageSays("frontend:ready");
  EXPECT_THAT(win.log, ElementsAre(ImportLine("deck://import?1"), ImportLine("deck://import?2"), "show",
                                   ImportLine("deck://import?2")));
  EXPECT_EQ(PendingValidImport().Take()->at("raw"), "deck://import?2");
}

TEST_F(Dispatch, LateImportIsNotKept) {
  FakeClock clock;
  importReplay replay(clock.t, clock.fn());
  FakeWindow win;
  clock.t += 90s;
  replay.deliver(win.ui(), Import("deck://import?late"));
  win.pageSays("frontend:ready");
  EXPECT_THAT(win.log, ElementsAre(ImportLine("deck://import?late")));
  EXPECT_FALSE(PendingValidImport().Take());
}

TEST_F(Dispatch, ReadyBeforeTheFirstImportIsNotSeen) {
  FakeClock clock;
  importReplay replay(clock.t, clock.fn());
  FakeWindow win;
  win.pageSays("frontend:ready");  // nobody listens yet
  replay.deliver(win.ui(), Import("deck://import?x"));
  EXPECT_TRUE(PendingValidImport().Take());
  // The next page load, within 30 minutes, gets it again.
  clock.t += 29min;
  win.pageSays("frontend:ready");
  EXPECT_THAT(win.log, ElementsAre(ImportLine("deck://import?x"), "show", ImportLine("deck://import?x")));
}

TEST_F(Dispatch, StaleKeptImportIsDropped) {
  FakeClock clock;
  importReplay replay(clock.t, clock.fn());
  FakeWindow win;
  replay.deliver(win.ui(), Import("deck://import?old"));
  clock.t += 31min;
  win.pageSays("frontend:ready");
  EXPECT_THAT(win.log, ElementsAre(ImportLine("deck://import?old")));
}

TEST_F(Dispatch, NoWindowToListenToMeansNoReplay) {
  FakeClock clock;
  importReplay replay(clock.t, clock.fn());
  FakeWindow win;
  replay.deliver(win.ui(false), Import("deck://import?x"));
  EXPECT_TRUE(win.listeners.empty());
  EXPECT_THAT(win.log, ElementsAre(ImportLine("deck://import?x")));
  EXPECT_TRUE(PendingValidImport().Take());
}

TEST_F(Dispatch, PendingNoticeIsTakenOnceWithinItsTTL) {
  FakeClock clock;
  PendingNotice slot(30min, clock.fn());
  slot.Put({});
  EXPECT_FALSE(slot.Take());
  slot.Put({{"a", "1"}});
  slot.Put({{"b", "2"}});
  clock.t += 30min;
  EXPECT_EQ(*slot.Take(), (Notice{{"b", "2"}}));
  EXPECT_FALSE(slot.Take());
  slot.Put({{"c", "3"}});
  clock.t += 31min;
  EXPECT_FALSE(slot.Take());
  EXPECT_FALSE(slot.Take());

  PendingNotice forever(0s, clock.fn());
  forever.Put({{"d", "4"}});
  clock.t += 10000h;
  EXPECT_TRUE(forever.Take());
}

TEST_F(Dispatch, ImportErrorNotices) {
  const std::string missing_name = RawURLEncoding.Encode(R"({"baseUrl":"https://door.example.com","key":"k"})");
  auto notice = [](const std::string& link) -> std::optional<Notice> {
    auto p = Parse(link);
    if (p) return std::nullopt;
    return ImportErrorNotice(link, &p.error());
  };
  const std::string name_reason =
      "队伍链接无效:缺少队伍名。请向队长重新要一个加入链接,或打开加入页手动复制地址和 key";
  const std::string team_damaged =
      "队伍链接无效:链接内容不完整或已损坏。请向队长重新要一个加入链接,或打开加入页手动复制地址和 key";

  EXPECT_EQ(notice("deck://import?type=team&data=" + missing_name), (Notice{{"type", "team"}, {"reason", name_reason}}));
  EXPECT_EQ(notice("deck://import?type=team&data=!!"), (Notice{{"type", "team"}, {"reason", team_damaged}}));
  EXPECT_EQ(notice("deck://import/team?data=!!"), (Notice{{"type", "team"}, {"reason", team_damaged}}));
  EXPECT_EQ(notice("deck://import/team/?data=" + missing_name)->at("reason"), name_reason);
  EXPECT_EQ(notice("deck://import?type=%74eam&data=!!")->at("type"), "team");
  EXPECT_EQ(notice("deck://import?type=+Team+&data=!!")->at("type"), "team");
  EXPECT_EQ(notice("deck://import?type=team&data=" + RawURLEncoding.Encode("[]"))->at("reason"), team_damaged);
  EXPECT_EQ(notice("deck://import?type=provider&data=e30"),
            (Notice{{"type", "provider"},
                    {"reason", "供应商链接无效:缺少供应商名称(name)或预设(preset)。请向发链接的人要一个新链接,或在「渠道」页手动添加"}}));
  EXPECT_EQ(notice("deck://import?type=provider")->at("reason"),
            "供应商链接无效:链接内容不完整或已损坏。请向发链接的人要一个新链接,或在「渠道」页手动添加");
  EXPECT_FALSE(notice("deck://import?type=mcp&data=!!"));
  EXPECT_FALSE(notice("deck://share?type=team&data=!!"));
  EXPECT_FALSE(notice("deck://import?type=%zz&data=!!"));
  EXPECT_FALSE(ImportErrorNotice("deck://import?type=team", nullptr));

  // A validation message over 200 characters is not shown as it is.
  Error long_err = teamErr(std::string(190, 'x'));
  EXPECT_EQ(teamInvalidReason(long_err), team_damaged);
}

TEST_F(Dispatch, PlainMessagesAndOpenPayload) {
  EXPECT_EQ(plainInvalidMessage(Error("deeplink:  cwd 为空 ")), "cwd 为空");
  EXPECT_EQ(plainInvalidMessage(Error("other: x")), "other: x");
  EXPECT_THAT(OpenEventPayload(nullptr), IsEmpty());
  OpenRequest req;
  req.Action = "assist";
  EXPECT_EQ(OpenEventPayload(&req), (Notice{{"action", "assist"}, {"page", ""}, {"tab", ""}, {"tool", ""}, {"cwd", ""},
                                            {"thread", ""}}));
}

TEST_F(Dispatch, StashAndEncodeImportData) {
  Json bytes = Json::binary({'{', '}'});
  struct Case {
    Json data;
    std::string want;
  };
  const Case cases[] = {
      {nullptr, "{}"}, {"", "{}"}, {"text", "text"}, {Json::object(), "{}"}, {Json{{"a", "<b>"}}, R"({"a":"\u003cb\u003e"})"},
      {Json::array({1, 2}), "[1,2]"}, {bytes, "{}"},
  };
  for (const auto& c : cases) EXPECT_EQ(encodeImportData(&c.data), c.want) << c.data.dump();
  EXPECT_EQ(encodeImportData(nullptr), "{}");

  StashValidImport(Json::object());
  StashValidImport(Json{{"type", ""}});
  StashValidImport(Json{{"type", 3}});
  EXPECT_FALSE(PendingValidImport().Take());
  StashValidImport(Json{{"type", "skill"}, {"raw", 5}});
  EXPECT_EQ(*PendingValidImport().Take(), (Notice{{"type", "skill"}, {"raw", ""}, {"data", "{}"}}));
}

TEST_F(Dispatch, HookPing) {
  pingHook();  // nothing registered: nothing happens
  int pings = 0;
  SetHookPing([&] { ++pings; });
  pingHook();
  pingHook();
  EXPECT_EQ(pings, 2);
  SetHookPing(nullptr);
  pingHook();
  EXPECT_EQ(pings, 2);
}

TEST_F(Dispatch, OpenStashHoldsOneKind) {
  OpenRequest req;
  req.Action = "page";
  req.Page = "usage";
  stashPendingDeeplinkOpen(&req);
  stashPendingDeeplinkError("deeplink: cwd 为空");
  EXPECT_EQ(TakePendingDeeplinkOpen(), (Notice{{"error", "deeplink: cwd 为空"}}));
  EXPECT_THAT(TakePendingDeeplinkOpen(), IsEmpty());
  stashPendingDeeplinkError("deeplink: x");
  stashPendingDeeplinkOpen(&req);
  stashPendingDeeplinkOpen(nullptr);
  stashPendingDeeplinkError("");
  EXPECT_EQ(TakePendingDeeplinkOpen().at("page"), "usage");
  EXPECT_THAT(TakePendingDeeplinkOpen(), IsEmpty());
}

class Handlers : public Dispatch {
 protected:
  FakeClock clock;
  importReplay replay{clock.t, clock.fn()};
  FakeWindow win;
  std::vector<DownloadRequest> downloads;
  LinkHandlers handlers() {
    LinkHandlers h;
    h.ui = win.ui();
    h.replay = &replay;
    h.onDownload = [this](const DownloadRequest& r) { downloads.push_back(r); };
    return h;
  }
  void dispatch(const std::string& link) {
    LinkHandlers h = handlers();
    DispatchRaw(
        link, [&](const Payload& p) { h.linkHandler(p); },
        [&](std::string_view raw, const Error& err) { h.invalidLinkHandler(raw, err); });
  }
};

TEST_F(Handlers, RunningInstanceLinks) {
  int pings = 0;
  SetHookPing([&] { ++pings; });
  SetToolValidator([](std::string_view t) { return t == "codex"; });

  dispatch("deck://hook");
  EXPECT_EQ(pings, 1);
  EXPECT_THAT(win.log, IsEmpty());

  dispatch("deck://show");
  EXPECT_THAT(win.log, ElementsAre("show"));

  win.log.clear();
  dispatch("deck://open?action=page&page=usage&tab=today");
  EXPECT_THAT(win.log, ElementsAre("show", R"(emit deeplink:open {"action":"page","cwd":"","page":"usage","tab":"today","thread":"","tool":""})"));

  win.log.clear();
  dispatch("deck://download?url=https://dl.example.com/a");
  EXPECT_THAT(win.log, ElementsAre("show"));
  ASSERT_EQ(downloads.size(), 1u);
  EXPECT_THAT(downloads[0].URLs, ElementsAre("https://dl.example.com/a"));

  win.log.clear();
  dispatch("deck://import?type=prompt&data=" + RawURLEncoding.Encode(R"({"text":"hi"})"));
  ASSERT_EQ(win.log.size(), 2u);
  EXPECT_EQ(win.log[0], "show");
  EXPECT_EQ(Json::parse(win.log[1].substr(std::string("emit deeplink:import ").size())),
            (Json{{"type", "prompt"},
                  {"data", {{"text", "hi"}}},
                  {"raw", "deck://import?type=prompt&data=" + RawURLEncoding.Encode(R"({"text":"hi"})")}}));
}

TEST_F(Handlers, RunningInstanceFailures) {
  dispatch("deck://download?url=file:///x");
  EXPECT_THAT(win.log, ElementsAre("show", R"x(emit deeplink:download {"count":0,"ok":false,"code":"invalid","message":"下载中心只接受 http / https / ftp / magnet 开头的链接(收到 \"file\")"})x"));

  win.log.clear();
  dispatch("deck://import?type=team&data=!!");
  ASSERT_EQ(win.log.size(), 2u);
  EXPECT_EQ(win.log[0], "show");
  EXPECT_TRUE(win.log[1].starts_with(R"(emit deeplink:import-error {"reason":"队伍链接无效:链接内容不完整或已损坏。)"))
      << win.log[1];

  win.log.clear();
  dispatch("deck://open?action=page&page=Nowhere\nxxxxxxxxxxxxxxxxxxxxxxxxx");
  EXPECT_THAT(win.log, ElementsAre("show", R"(emit deeplink:open-error {"reason":"deeplink: open 参数 \"page\" 含非法字符","raw":"deck://open?action=page&page=Now"})"));

  win.log.clear();
  dispatch("deck://import?type=mcp&data=!!");
  dispatch("deck://show?x");
  EXPECT_THAT(win.log, IsEmpty());
}

TEST_F(Handlers, ColdStartLinks) {
  testing::internal::CaptureStdout();
  handlers().coldStart("deck://open?action=page&page=relay");
  EXPECT_THAT(win.log, ElementsAre("show"));
  EXPECT_EQ(TakePendingDeeplinkOpen().at("page"), "relay");

  handlers().coldStart("DECK://OPEN?action=page&page=Relay");
  EXPECT_EQ(TakePendingDeeplinkOpen(), (Notice{{"error", "deeplink: 未知页面 \"Relay\""}}));

  win.log.clear();
  handlers().coldStart("deck://import?type=team&data=!!");
  EXPECT_THAT(win.log, ElementsAre("show"));
  EXPECT_EQ(PendingImportError().Take()->at("type"), "team");

  win.log.clear();
  handlers().coldStart("deck://download?url=https://dl.example.com/a");
  handlers().coldStart("deck://download?foo=1");
  EXPECT_THAT(win.log, ElementsAre("show", "show"));
  EXPECT_TRUE(downloads.empty());

  int pings = 0;
  SetHookPing([&] { ++pings; });
  win.log.clear();
  handlers().coldStart("deck://hook");
  handlers().coldStart("deck://import?type=mcp&data=!!");
  EXPECT_EQ(pings, 1);
  EXPECT_THAT(win.log, IsEmpty());

  // A valid import goes through the replay: sent now, kept, and in the valid-import slot.
  handlers().coldStart("deck://import?type=mcp&data=e30");
  EXPECT_THAT(win.log, ElementsAre("show", R"(emit deeplink:import {"type":"mcp","data":{},"raw":"deck://import?type=mcp&data=e30"})"));
  EXPECT_EQ(PendingValidImport().Take()->at("data"), "{}");
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[deeplink] emitted deeplink:import event: type=mcp"), std::string::npos) << out;
}

}  // namespace
}  // namespace deck::deeplink
