#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "tray/labels.h"
#include "tray/manager.h"

namespace deck::tray {
namespace {

using platform::tray::ItemID;
using platform::tray::RecordedItem;
using platform::tray::Recorder;

// Bounded wait for a condition another thread makes true.
template <class F>
bool PollUntil(F f) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!f()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

class Window final : public platform::shell::Frontend {
 public:
  std::mutex mu;
  std::vector<std::string> calls;
  void note(std::string c) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(c));
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu);
    return calls;
  }
  void WindowShow() override { note("show"); }
  void WindowHide() override { note("hide"); }
  void WindowSetTitle(const std::string&) override {}
  void Quit() override { note("quit"); }
  void BrowserOpenURL(const std::string&) override {}
  Result<std::string> OpenFileDialog(const platform::shell::OpenDialogOptions&) override { return std::string(); }
  Result<std::vector<std::string>> OpenMultipleFilesDialog(const platform::shell::OpenDialogOptions&) override {
    return std::vector<std::string>{};
  }
  Result<std::string> OpenDirectoryDialog(const platform::shell::OpenDialogOptions&) override {
    return std::string();
  }
  Result<std::string> SaveFileDialog(const platform::shell::SaveDialogOptions&) override { return std::string(); }
  Result<void> ClipboardSetText(const std::string&) override { return {}; }
  Result<std::string> ClipboardGetText() override { return std::string(); }
  Result<void> InitializeNotifications() override { return {}; }
  bool IsNotificationAvailable() override { return false; }
  Result<void> SendNotificationWithActions(const platform::shell::NotificationOptions&) override { return {}; }
  Result<void> RegisterNotificationCategory(const platform::shell::NotificationCategory&) override { return {}; }
  bool OnNotificationResponse(std::function<void(const platform::shell::NotificationResult&)>) override {
    return false;
  }
};

class Events final : public platform::shell::EventBus {
 public:
  std::mutex mu;
  std::vector<std::pair<std::string, platform::shell::Json>> got;
  void Emit(const std::string& name, const platform::shell::Json& data) override {
    std::lock_guard lock(mu);
    got.emplace_back(name, data);
  }
  std::function<void()> On(const std::string&, platform::shell::EventCallback) override {
    return [] {};
  }
  std::vector<std::pair<std::string, platform::shell::Json>> Got() {
    std::lock_guard lock(mu);
    return got;
  }
};

class Relays final : public RelayProvider {
 public:
  std::vector<RelayMenuEntry> entries;
  std::string summary;
  std::string CurrentPickSummary() override { return summary; }
  std::vector<RelayMenuEntry> ListEntries() override { return entries; }
};

// ---- labels ----

TEST(Labels, LanguageTagsPickTheSet) {
  struct Case {
    std::string tag;
    bool chinese;
  };
  for (const auto& c : std::vector<Case>{{"zh-CN", true}, {"  ZH  ", true}, {"zh", true}, {"en", false},
                                         {"", false}, {"z", false}, {"cn", false}}) {
    EXPECT_EQ(LabelsFor(c.tag).Quit, c.chinese ? "退出" : "Quit") << c.tag;
  }
}

TEST(Labels, BothSetsFillEveryFieldAndMarkersDifferInSpacing) {
  Labels empty;
  // Filling an empty record from a set must give that set back: every field is set.
  for (const Labels* set : {&ChineseLabels(), &EnglishLabels()}) {
    Labels filled = fillLabels(empty, *set);
    EXPECT_EQ(filled.Show, set->Show);
    EXPECT_EQ(filled.DlHintPending, set->DlHintPending);
    EXPECT_FALSE(set->DlHintActive.empty());
  }
  EXPECT_EQ(ChineseLabels().CircuitOpen, "(已熔断)");
  EXPECT_EQ(EnglishLabels().CircuitOpen, " (circuit open)");
  EXPECT_EQ(ChineseLabels().SwitchProvider, "快速切换线路…");
  EXPECT_EQ(EnglishLabels().DlNew, "New Download...");
}

TEST(Labels, BlankFieldsFallBackOneByOne) {
  for (std::string blank : {"", "  \t"}) {
    Labels l = ChineseLabels();
    l.QuitTip = blank;
    l.Show = " 显示 ";
    Labels f = fillLabels(l, EnglishLabels());
    EXPECT_EQ(f.QuitTip, "Exit Kavra Deck");
    EXPECT_EQ(f.Quit, "退出");
    EXPECT_EQ(f.Show, " 显示 ");  // kept untrimmed
  }
}

TEST(Labels, DefaultSourceAndManagerOverride) {
  SetDefaultLabels([] { return LabelsFor("zh"); });
  auto m = Manager::New(nullptr, nullptr);
  EXPECT_EQ(m->labels().Show, "显示主窗口");
  m->SetLabels([] {
    Labels l = EnglishLabels();
    l.Hide = "";
    return l;
  });
  EXPECT_EQ(m->labels().Show, "Show Window");
  EXPECT_EQ(m->labels().Hide, "Hide to Tray");
  SetDefaultLabels(nullptr);
  EXPECT_EQ(Manager::New(nullptr, nullptr)->labels().Show, "Show Window");
}

TEST(Labels, FormatSpeed) {
  struct Case {
    int64_t bps;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{{0, "0 B/s"},
                                         {-5, "0 B/s"},
                                         {1, "1 B/s"},
                                         {1023, "1023 B/s"},
                                         {1024, "1 KB/s"},
                                         {1048575, "1023 KB/s"},
                                         {1048576, "1.0 MB/s"},
                                         {1572864, "1.5 MB/s"}}) {
    EXPECT_EQ(FormatSpeed(c.bps), c.want) << c.bps;
  }
}

TEST(Labels, DownloadHint) {
  struct Case {
    int active, queued;
    int64_t speed;
    int pending;
    std::string want;
  };
  const Labels& en = EnglishLabels();
  for (const auto& c : std::vector<Case>{{2, 0, 2048, 3, "2 downloading · 2 KB/s · 3 waiting for approval"},
                                         {2, 5, 2048, 0, "2 downloading · 2 KB/s"},
                                         {0, 4, 0, 0, "4 queued"},
                                         {0, 4, 0, 1, "4 queued · 1 waiting for approval"},
                                         {0, 0, 0, 1, "1 waiting for approval"},
                                         {0, 0, 0, 0, "No active downloads"}}) {
    EXPECT_EQ(DownloadHint(c.active, c.queued, c.speed, c.pending, en), c.want);
  }
  EXPECT_EQ(DownloadHint(1, 0, 10, 0, ChineseLabels()), "下载 1 个 · 10 B/s");
}

TEST(Labels, DownloadEntriesOnlyWithActions) {
  EXPECT_TRUE(downloadMenuEntries(false, 1, 0, 0, 0, EnglishLabels()).empty());
  auto e = downloadMenuEntries(true, 0, 0, 0, 0, EnglishLabels());
  ASSERT_EQ(e.size(), 5u);
  std::vector<std::string> ids;
  for (const auto& x : e) ids.push_back(x.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"hint", "open", "new", "pause", "resume"}));
  EXPECT_TRUE(e[0].disabled);
  EXPECT_EQ(e[0].title, "No active downloads");
  EXPECT_FALSE(e[3].disabled);
  EXPECT_EQ(e[3].tip, "Pause every running and queued download");
}

// ---- tiers, icons, tooltip ----

TEST(Tiers, GatewayAndQuotaPickTierPrefixAndColour) {
  struct Case {
    bool running;
    double used;
    std::string prefix;
    std::vector<int> colour;
  };
  const std::vector<int> grey{149, 165, 166};
  for (const auto& c : std::vector<Case>{{false, 50, "[○]", grey},
                                         {false, 95, "[○]", grey},
                                         {true, 50, "[●]", {46, 204, 113}},
                                         {true, 50.01, "[◑]", {241, 196, 15}},
                                         {true, 80, "[◑]", {241, 196, 15}},
                                         {true, 80.5, "[⚠]", {231, 76, 60}},
                                         {true, -1, "[?]", grey}}) {
    Tier t = resolveTier(QuotaSnapshot{c.used, ""}, GatewayStatus{c.running, 19090});
    EXPECT_EQ(tierEmoji(t), c.prefix) << c.used;
    std::string_view ico = tierIcon(t);
    ASSERT_EQ(ico.size(), 1150u);
    std::vector<int> rgb{static_cast<unsigned char>(ico[64]), static_cast<unsigned char>(ico[63]),
                         static_cast<unsigned char>(ico[62])};
    EXPECT_EQ(rgb, c.colour) << c.used;
  }
}

TEST(Icons, SolidIconLayout) {
  std::string ico = encodeSolidICO(46, 204, 113);
  ASSERT_EQ(ico.size(), 1150u);
  auto u8 = [&](size_t i) { return static_cast<unsigned char>(ico[i]); };
  auto u16 = [&](size_t i) { return u8(i) | (u8(i + 1) << 8); };
  auto u32 = [&](size_t i) { return u16(i) | (u16(i + 2) << 16); };
  EXPECT_EQ((std::vector<int>{u8(62), u8(63), u8(64), u8(65)}), (std::vector<int>{113, 204, 46, 255}));
  EXPECT_EQ(u16(0), 0);
  EXPECT_EQ(u16(2), 1);
  EXPECT_EQ(u16(4), 1);
  EXPECT_EQ(u8(6), 16);
  EXPECT_EQ(u8(7), 16);
  EXPECT_EQ(u16(10), 1);
  EXPECT_EQ(u16(12), 32);
  EXPECT_EQ(u32(14), 1128);
  EXPECT_EQ(u32(18), 22);
  EXPECT_EQ(u32(22), 40);
  EXPECT_EQ(u32(26), 16);
  EXPECT_EQ(u32(30), 32);
  EXPECT_EQ(u16(36), 32);
  // The last pixel is the same colour and the mask is clear.
  EXPECT_EQ((std::vector<int>{u8(1082), u8(1083), u8(1084), u8(1085)}), (std::vector<int>{113, 204, 46, 255}));
  for (size_t i = 1086; i < 1150; ++i) ASSERT_EQ(u8(i), 0) << i;
}

std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(Tooltip, Utf16Units) {
  EXPECT_EQ(utf16Len("abc"), 3u);
  EXPECT_EQ(utf16Len("网关"), 2u);
  EXPECT_EQ(utf16Len("😀"), 2u);
  EXPECT_EQ(utf16Len("[○] Kavra"), 9u);
}

TEST(Tooltip, ComposeKeepsUnder128Units) {
  std::string hint20 = Repeat("h", 20);
  // 120 units whose cut at 103 units ends in " |".
  std::string base = Repeat("x", 101) + " | " + Repeat("y", 16);
  ASSERT_EQ(utf16Len(base), 120u);
  std::string got = composeTooltip(base, hint20);
  EXPECT_EQ(got, Repeat("x", 101) + "… | " + hint20);
  EXPECT_LE(utf16Len(got), 127u);

  // Characters beyond U+FFFF count two units and are never split.
  std::string wide = Repeat("😀", 60);
  got = composeTooltip(wide, hint20);
  EXPECT_EQ(got, Repeat("😀", 51) + "… | " + hint20);
  EXPECT_LT(utf16Len(got), 128u);

  // Short enough: joined whole; nothing to add: the base alone.
  EXPECT_EQ(composeTooltip(Repeat("b", 104), hint20), Repeat("b", 104) + " | " + hint20);
  EXPECT_EQ(composeTooltip(base, ""), base);

  // A hint of 123 units leaves no room: it stands alone.
  std::string hint123 = Repeat("h", 123);
  EXPECT_EQ(composeTooltip(base, hint123), hint123);
  // A longer hint is cut too, so the tooltip never reaches 128 units.
  std::string hint200 = Repeat("网", 200);
  got = composeTooltip(base, hint200);
  EXPECT_EQ(got, Repeat("网", 127));
}

TEST(Relay, EntryLabelsMarkTheBreakerState) {
  struct Case {
    std::string state, en, zh;
  };
  for (const auto& c : std::vector<Case>{{"open", "Alpha (circuit open)", "Alpha(已熔断)"},
                                         {"half_open", "Alpha (probing)", "Alpha(探测中)"},
                                         {"closed", "Alpha", "Alpha"},
                                         {"", "Alpha", "Alpha"}}) {
    RelayMenuEntry e{"a", "Alpha", c.state};
    EXPECT_EQ(relayEntryLabel(e, EnglishLabels()), c.en);
    EXPECT_EQ(relayEntryLabel(e, ChineseLabels()), c.zh);
  }
}

// ---- the manager over the recorder ----

struct Rig {
  std::shared_ptr<Window> window = std::make_shared<Window>();
  std::shared_ptr<Events> events = std::make_shared<Events>();
  std::atomic<bool> running{false};
  std::atomic<double> used{-1};
  std::unique_ptr<Manager> m;

  Rig() {
    m = Manager::New([this] { return QuotaSnapshot{used.load(), ""}; },
                     [this] { return GatewayStatus{running.load(), 19090}; });
    m->SetTrayFactory([] { return std::make_unique<Recorder>(nullptr, "unsupported: test", ""); });
    m->SetLabels([] { return EnglishLabels(); });
  }
  void start() {
    m->Start(platform::shell::WindowContext(window, events, nullptr));
    ASSERT_TRUE(PollUntil([&] { return m->Ready(); }));
  }
  const RecordedItem* find(const std::string& title) {
    menu = m->Tray()->Menu();
    return findIn(menu, title);
  }
  static const RecordedItem* findIn(const std::vector<RecordedItem>& items, const std::string& title) {
    for (const auto& it : items) {
      if (it.title == title) return &it;
      if (auto* c = findIn(it.children, title)) return c;
    }
    return nullptr;
  }
  std::vector<std::string> titles() {
    std::vector<std::string> out;
    for (const auto& it : m->Tray()->Menu()) out.push_back(it.separator ? "-" : it.title);
    return out;
  }
  std::vector<RecordedItem> menu;
};

TEST(Manager, MenuInOrderWithRelayEntriesAndNoDownloadBlock) {
  Rig rig;
  auto relays = std::make_shared<Relays>();
  relays->entries = {{"up-a", "Alpha", ""}, {"up-b", "Beta", "half_open"}, {"up-c", "Gamma", "open"}};
  rig.m->SetRelayProvider(relays);
  rig.m->SetLabels([] { return ChineseLabels(); });
  rig.start();
  EXPECT_EQ(rig.titles(), (std::vector<std::string>{"显示主窗口", "隐藏到托盘", "-", "快速切换线路…", "启动/停止网关",
                                                    "切换中转 →", "打开最近的会话", "-", "打开配置文件夹", "-", "退出"}));
  const RecordedItem* relay = rig.find("切换中转 →");
  ASSERT_NE(relay, nullptr);
  EXPECT_FALSE(relay->hidden);
  ASSERT_EQ(relay->children.size(), 3u);
  EXPECT_EQ(relay->children[1].title, "Beta(探测中)");
  EXPECT_EQ(relay->children[1].tooltip, "Beta");
  EXPECT_EQ(relay->children[2].title, "Gamma(已熔断)");
  EXPECT_EQ(rig.find("退出")->tooltip, "退出 Deck(后台网关、通知一并停止)");
  EXPECT_FALSE(rig.m->DownloadMenuEnabled());

  ASSERT_TRUE(rig.m->Tray()->Click(relay->children[1].id));
  auto got = rig.events->Got();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].first, "tray:apply-relay");
  EXPECT_EQ(got[0].second, "up-b");
}

TEST(Manager, ItemsTellThePageOrTheWindow) {
  Rig rig;
  rig.start();
  struct Case {
    std::string title;
    std::string event;   // empty: none
    std::string window;  // empty: none
  };
  for (const auto& c : std::vector<Case>{{"Show Window", "", "show"},
                                         {"Hide to Tray", "", "hide"},
                                         {"Switch Provider...", "tray:switch-provider", ""},
                                         {"Toggle Gateway", "tray:gateway-toggle", ""},
                                         {"Open Last Conversation", "tray:open-last-session", ""},
                                         {"Open Config Folder", "tray:open-config-dir", ""},
                                         {"Quit", "", "quit"}}) {
    size_t events_before = rig.events->Got().size();
    size_t calls_before = rig.window->Calls().size();
    const RecordedItem* it = rig.find(c.title);
    ASSERT_NE(it, nullptr) << c.title;
    ASSERT_TRUE(rig.m->Tray()->Click(it->id)) << c.title;
    auto events = rig.events->Got();
    auto calls = rig.window->Calls();
    if (c.event.empty()) {
      EXPECT_EQ(events.size(), events_before) << c.title;
    } else {
      ASSERT_EQ(events.size(), events_before + 1) << c.title;
      EXPECT_EQ(events.back().first, c.event);
      EXPECT_TRUE(events.back().second.is_null());
    }
    if (c.window.empty()) {
      EXPECT_EQ(calls.size(), calls_before) << c.title;
    } else {
      ASSERT_EQ(calls.size(), calls_before + 1) << c.title;
      EXPECT_EQ(calls.back(), c.window);
    }
  }
}

TEST(Manager, RelayItemHiddenWithoutProviderAndNoEndpointsWhenEmpty) {
  {
    Rig rig;
    rig.start();
    const RecordedItem* relay = rig.find("Switch Relay →");
    ASSERT_NE(relay, nullptr);
    EXPECT_TRUE(relay->hidden);
    EXPECT_TRUE(relay->children.empty());
  }
  Rig rig;
  rig.m->SetRelayProvider(std::make_shared<Relays>());
  rig.start();
  const RecordedItem* relay = rig.find("Switch Relay →");
  ASSERT_NE(relay, nullptr);
  EXPECT_FALSE(relay->hidden);
  ASSERT_EQ(relay->children.size(), 1u);
  EXPECT_EQ(relay->children[0].title, "(no endpoints configured)");
  EXPECT_TRUE(relay->children[0].disabled);
}

TEST(Manager, TooltipAndIconFollowTheGateway) {
  Rig rig;
  auto relays = std::make_shared<Relays>();
  relays->summary = "Relay: Alpha (12ms)";
  rig.m->SetRelayProvider(relays);
  std::atomic<bool> spend{false};
  rig.m->SetSpendProvider([&] { return spend ? std::string("≈$0.012/min 估算") : std::string(); });
  rig.start();
  ASSERT_TRUE(PollUntil([&] { return rig.m->Tray()->Tooltip() == "[○] Kavra Deck | Gateway stopped | Relay: Alpha (12ms)"; }))
      << rig.m->Tray()->Tooltip();
  EXPECT_EQ(rig.m->Tray()->IconColour(), (std::vector<int>{149, 165, 166}));

  rig.running = true;
  rig.used = 80.5;
  spend = true;
  rig.m->Refresh();
  EXPECT_EQ(rig.m->Tray()->Tooltip(), "[⚠] Kavra Deck | Gateway :19090 | Relay: Alpha (12ms) | ≈$0.012/min 估算");
  EXPECT_EQ(rig.m->Tray()->IconColour(), (std::vector<int>{231, 76, 60}));
}

TEST(Manager, DownloadBlockHintAndActions) {
  Rig rig;
  std::atomic<int> paused{0}, resumed{0};
  rig.m->SetDownloadActions({[&] { ++paused; }, [&] { ++resumed; }});
  EXPECT_TRUE(rig.m->DownloadMenuEnabled());
  rig.start();
  EXPECT_EQ(rig.titles(),
            (std::vector<std::string>{"Show Window", "Hide to Tray", "-", "Switch Provider...", "Toggle Gateway",
                                      "Switch Relay →", "Open Last Conversation", "-", "No active downloads",
                                      "Open Download Center", "New Download...", "Pause All Downloads",
                                      "Resume All Downloads", "-", "Open Config Folder", "-", "Quit"}));
  EXPECT_TRUE(rig.find("No active downloads")->disabled);

  auto retitles = [&] {
    int n = 0;
    for (const auto& c : rig.m->Tray()->Calls()) n += c.method == "SetTitle";
    return n;
  };
  DownloadSummary s{2, 0, 2048, 0};
  rig.m->UpdateDownloadSummary(s);
  rig.m->UpdateDownloadSummary(s);
  EXPECT_EQ(retitles(), 1);
  ASSERT_NE(rig.find("2 downloading · 2 KB/s"), nullptr);
  EXPECT_EQ(rig.m->Tray()->Tooltip(), "[○] Kavra Deck | Gateway stopped | 2 downloading · 2 KB/s");
  rig.m->UpdateDownloadSummary({});
  EXPECT_EQ(retitles(), 2);
  EXPECT_EQ(rig.m->Tray()->Tooltip(), "[○] Kavra Deck | Gateway stopped");

  ASSERT_TRUE(rig.m->Tray()->Click(rig.find("Pause All Downloads")->id));
  ASSERT_TRUE(rig.m->Tray()->Click(rig.find("Resume All Downloads")->id));
  EXPECT_TRUE(PollUntil([&] { return paused == 1 && resumed == 1; }));

  ASSERT_TRUE(rig.m->Tray()->Click(rig.find("New Download...")->id));
  auto got = rig.events->Got();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back().first, "tray:dl-new");
  EXPECT_EQ(rig.window->Calls().back(), "show");
}

TEST(Manager, StartOnceAndStopEndsTheLoop) {
  Rig rig;
  rig.start();
  rig.m->Start(platform::shell::WindowContext());  // ignored
  rig.m->Stop();
  bool ran = false, quit = false;
  for (const auto& c : rig.m->Tray()->Calls()) {
    ran = ran || c.method == "Run";
    quit = quit || c.method == "Quit";
  }
  EXPECT_TRUE(ran);
  EXPECT_TRUE(quit);
  // A manager never started stops at once.
  Manager::New(nullptr, nullptr)->Stop();
}

}  // namespace
}  // namespace deck::tray
