/*
 * Checks the settings rules, the recovery of damaged files, the order each strategy gives, and the
 * bounds of the in-memory tables. File tests run in a temporary folder and write raw text to the
 * settings path before loading it. Strategy tests mostly go through orderAvailable, with Head and
 * IDs reducing the result to channel names. Times are passed in as offsets from one fixed moment,
 * so expiry and the hour window are tested without waiting.
 */
#include "relay/strategy.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/testutil.h"

namespace deck::relay {
namespace {

using namespace std::chrono_literals;

// Sets the name without checking it, so a test can also pass an empty strategy straight to the
// ordering code.
RoutingSettings With(std::string strategy) {
  RoutingSettings s = DefaultRoutingSettings();
  s.Strategy = std::move(strategy);
  return s;
}

// All latencies are 0, so under any strategy that compares them the channels tie and keep the
// listed order.
std::vector<ChannelRef> Chans(std::initializer_list<const char*> ids) {
  std::vector<ChannelRef> out;
  for (const char* id : ids) out.push_back(ChannelRef{id, 0});
  return out;
}

// Needs at least one channel, since front() on an empty list is undefined. With record set, each
// call moves the strategy state on by one pick.
std::string Head(strategyState& st, const std::vector<ChannelRef>& chans, bool record, const Time& now,
                 const RoutingSettings& s) {
  return st.orderAvailable(chans, record, now, s).front().ID;
}

std::vector<std::string> IDs(const std::vector<ChannelRef>& chans) {
  std::vector<std::string> out;
  for (const auto& c : chans) out.push_back(c.ID);
  return out;
}

// Falls on a whole minute (30000000 since 1970), so adding 59 or 60 minutes lands exactly on a
// bucket boundary.
const Time kNow = Time::FromUnix(1800000000);

// ---- settings ----

TEST(RoutingSettingsTest, Normalize) {
  // Empty settings are valid input: both blank fields are filled with their defaults.
  RoutingSettings s;
  auto n = s.Normalize();
  ASSERT_TRUE(n);
  EXPECT_EQ(n->Strategy, "latency");
  EXPECT_EQ(n->Stickiness, "auto");

  struct Case {
    std::function<void(RoutingSettings&)> edit;
    std::string want;
  };
  // Lives outside the case list because one lambda captures it by reference. It has 257 entries,
  // one over the limit.
  std::map<std::string, int64_t, std::less<>> many;
  for (int i = 0; i < 257; ++i) many["c" + std::to_string(i)] = 5;
  // Each case breaks one rule on otherwise empty settings and compares the whole message, so a
  // change to a limit or a wording shows up here. "Latency" proves that case counts; 0 and 1001
  // sit just outside the weight range, and 129 bytes just over the ID limit.
  const std::vector<Case> cases = {
      {[](RoutingSettings& s) { s.Strategy = "Latency"; },
       "不认识的路由模式 \"Latency\"：请从 latency / order / rotate / weight / usage 中选一个"},
      {[](RoutingSettings& s) { s.Stickiness = "always"; },
       "不认识的会话粘滞档位 \"always\"：请从 auto / session / off 中选一个"},
      {[&](RoutingSettings& s) { s.Weights = many; }, "路由设置条目过多（最多 256 条）：请删减不用的渠道后重试"},
      {[](RoutingSettings& s) { s.Order = std::vector<std::string>(257, "x"); },
       "路由设置条目过多（最多 256 条）：请删减不用的渠道后重试"},
      {[](RoutingSettings& s) { s.Weights = {{"relay-a", 0}}; },
       "渠道 \"relay-a\" 的权重 0 超出范围：请填 1 到 1000 之间的整数"},
      {[](RoutingSettings& s) { s.Weights = {{"relay-b", 1001}}; },
       "渠道 \"relay-b\" 的权重 1001 超出范围：请填 1 到 1000 之间的整数"},
      {[](RoutingSettings& s) { s.Weights = {{"", 5}}; }, "权重表里有无效的渠道 ID：请刷新渠道列表后重新设置"},
      {[](RoutingSettings& s) { s.Weights = {{std::string(129, 'x'), 5}}; },
       "权重表里有无效的渠道 ID：请刷新渠道列表后重新设置"},
      {[](RoutingSettings& s) { s.Order = {"a", ""}; }, "顺序表里有无效的渠道 ID：请刷新渠道列表后重新排序"},
  };
  for (const auto& c : cases) {
    RoutingSettings bad;
    c.edit(bad);
    auto r = bad.Normalize();
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().message(), c.want);
  }

  RoutingSettings ok;
  ok.Strategy = "weight";
  ok.Weights = {{"a", 1}, {"b", 1000}};
  // Fills the order to exactly 256 entries using two names, so the entry added next exceeds the
  // limit by count alone.
  for (int i = 0; i < 256; ++i) ok.Order.push_back(i % 2 ? "b" : "a");
  ok.Order.push_back("a");  // 257 entries before duplicates are dropped are too many
  EXPECT_FALSE(ok.Normalize());
  ok.Order = {"b", "a", "b", "c", "a"};
  ok.Recovery = SettingsRecovery{"note", "x"};
  auto good = ok.Normalize();
  ASSERT_TRUE(good);
  // Also shows that the order may name a channel without a weight: "c" is kept.
  EXPECT_EQ(good->Order, (std::vector<std::string>{"b", "a", "c"}));
  EXPECT_FALSE(good->Recovery) << "normalised settings never carry a note";
}

// These settings skip Normalize, which would refuse 5000 and 0, to show that weightOf gives a
// usable weight on its own.
TEST(RoutingSettingsTest, WeightOf) {
  RoutingSettings s;
  s.Weights = {{"a", 5}, {"big", 5000}, {"zero", 0}};
  EXPECT_EQ(s.weightOf("a"), 5);
  EXPECT_EQ(s.weightOf("big"), 1000);
  EXPECT_EQ(s.weightOf("zero"), 100);
  EXPECT_EQ(s.weightOf("missing"), 100);
}

// GoogleTest builds a new fixture for each test, so every test starts with its own folder and no
// settings file.
class SettingsFileTest : public ::testing::Test {
 protected:
  testutil::TempDir dir;
  // Spelled out instead of using the constant, so that changing the file name, which would orphan
  // saved settings, fails these tests.
  std::string path() const { return dir.path() + "/relay-routing.json"; }
  // The stream is a temporary, closed at the end of the statement, so the text is fully written
  // before the test loads it.
  void WriteRaw(const std::string& text) {
    std::ofstream(path(), std::ios::binary) << text;
  }
  // Returns names in the order ListDir gives them; the test that compares a whole list needs that
  // order to be ascending.
  std::vector<std::string> BadCopies() const {
    std::vector<std::string> out;
    auto entries = ListDir(dir.path());
    if (!entries) return out;
    for (const auto& e : *entries) {
      if (e.name.starts_with("relay-routing.json.bad-")) out.push_back(e.name);
    }
    return out;
  }
};

TEST_F(SettingsFileTest, SavedTextAndLoadBack) {
  RoutingSettings s;
  s.Strategy = "weight";
  s.Weights = {{"zeta", 3}, {"alpha", 7}};
  s.Order = {"zeta"};
  s.Stickiness = "session";
  auto n = s.Normalize();
  ASSERT_TRUE(n);
  ASSERT_TRUE(saveRoutingSettings(dir.path(), *n));
  // Fixes the exact bytes: weights sorted by ID although "zeta" was given first, no final newline,
  // and no hostedChannel because it is true.
  EXPECT_EQ(*ReadFile(path()),
            "{\n"
            "  \"strategy\": \"weight\",\n"
            "  \"weights\": {\n"
            "    \"alpha\": 7,\n"
            "    \"zeta\": 3\n"
            "  },\n"
            "  \"order\": [\n"
            "    \"zeta\"\n"
            "  ],\n"
            "  \"stickiness\": \"session\"\n"
            "}");
  EXPECT_EQ(Stat(path())->mode & 0777, 0600u);
  const RoutingSettings back = loadRoutingSettings(dir.path());
  // Equality covers Recovery too, so this also proves that the load left no note.
  EXPECT_EQ(back, *n);

  // Saves over the existing file; empty weights and order leave no keys behind.
  ASSERT_TRUE(saveRoutingSettings(dir.path(), *RoutingSettings{}.Normalize()));
  EXPECT_EQ(*ReadFile(path()), "{\n  \"strategy\": \"latency\",\n  \"stickiness\": \"auto\"\n}");
}

TEST_F(SettingsFileTest, MissingFileGivesDefaultsWithoutNote) {
  const RoutingSettings s = loadRoutingSettings(dir.path());
  EXPECT_EQ(s, DefaultRoutingSettings());
  EXPECT_FALSE(s.Recovery);
}

// One text covers three tolerances: keys that differ in case, an unknown key, and a null that
// counts as absent. The file must also stay in place.
TEST_F(SettingsFileTest, LooseReadingOfAValidFile) {
  WriteRaw(R"({"Strategy":"rotate","unknown":[1,2],"weights":null,"STICKINESS":"off"})");
  const RoutingSettings s = loadRoutingSettings(dir.path());
  EXPECT_FALSE(s.Recovery);
  EXPECT_EQ(s.Strategy, "rotate");
  EXPECT_EQ(s.Stickiness, "off");
  EXPECT_TRUE(BadCopies().empty());
}

// Acts out four starts, each finding a new damaged file. The fourth copy exceeds the three kept,
// so the first must be gone.
TEST_F(SettingsFileTest, DamagedFileOnFourStartsKeepsThreeCopies) {
  int ms = 0;
  settingsFileOps ops;
  // Moves one second on at each call, so every copy gets its own stamp and the names sort in the
  // order of the starts.
  ops.now = [&] { return Time::FromUnixMilli(1800000000000 + 1000 * (ms++)); };
  std::vector<std::string> names;
  for (int start = 0; start < 4; ++start) {
    // The object is never closed, so parsing fails. The number at the end tells the four copies
    // apart when the last one is read back.
    WriteRaw("{\"strategy\": \"weight\", " + std::to_string(start));
    const RoutingSettings s = loadRoutingSettings(dir.path(), ops);
    EXPECT_EQ(s.Strategy, "latency");
    ASSERT_TRUE(s.Recovery);
    names.push_back(s.Recovery->Backup);
    EXPECT_TRUE(s.Recovery->Backup.starts_with("relay-routing.json.bad-")) << s.Recovery->Backup;
    EXPECT_EQ(s.Recovery->Message, "路由设置文件已损坏（内容不是有效的设置），已暂时使用出厂设置。原文件保留为 " +
                                       s.Recovery->Backup +
                                       "（在 Deck 数据目录里），可手动查看；重新设置并保存后本提示消失。");
    EXPECT_FALSE(Exists(path())) << "the damaged file is moved aside";
  }
  const auto left = BadCopies();
  ASSERT_EQ(left.size(), 3u);
  EXPECT_EQ(left, (std::vector<std::string>{names[1], names[2], names[3]})) << "the oldest copy went";
  EXPECT_EQ(*ReadFile(dir.path() + "/" + names[3]), "{\"strategy\": \"weight\", 3");
}

TEST_F(SettingsFileTest, BackupNameStampAndNoOverwriteWithinOneMillisecond) {
  // The stamp uses local time, so the zone is fixed to make the expected name hold on every
  // machine.
  testutil::ScopedTZ tz("UTC");
  settingsFileOps ops;
  ops.now = [] { return Time::FromUnixMilli(1800000000123); };
  WriteRaw("nope");
  const RoutingSettings a = loadRoutingSettings(dir.path(), ops);
  EXPECT_EQ(a.Recovery->Backup, "relay-routing.json.bad-20270115-080000.123");
  WriteRaw("second");
  const RoutingSettings b = loadRoutingSettings(dir.path(), ops);
  // The clock stands still, so the second copy finds its name taken and must get another. Reading
  // both back shows that neither replaced the other.
  EXPECT_NE(b.Recovery->Backup, a.Recovery->Backup);
  EXPECT_EQ(*ReadFile(dir.path() + "/" + a.Recovery->Backup), "nope");
  EXPECT_EQ(*ReadFile(dir.path() + "/" + b.Recovery->Backup), "second");
}

// This text is well-formed and has the right types, so it gets past RoutingSettingsFromJSON and
// fails in Normalize, whose message must appear as the reason.
TEST_F(SettingsFileTest, RefusedStrategyIsSetAsideWithTheReason) {
  WriteRaw(R"({"strategy":"fastest"})");
  const RoutingSettings s = loadRoutingSettings(dir.path());
  EXPECT_EQ(s.Strategy, "latency");
  ASSERT_TRUE(s.Recovery);
  EXPECT_NE(s.Recovery->Message.find("路由设置文件已损坏（不认识的路由模式 \"fastest\"：请从 latency / order / rotate / "
                                     "weight / usage 中选一个）"),
            std::string::npos)
      << s.Recovery->Message;
  EXPECT_EQ(BadCopies().size(), 1u);
}

TEST_F(SettingsFileTest, WrongTypesAreDamage) {
  // A fractional weight, two wrong field types, an array at the top, empty text, two values in a
  // row, and a byte order mark before the object. All must fail while reading the text, before
  // Normalize, hence the shared reason.
  for (const char* text : {R"({"weights":{"a":1.5}})", R"({"strategy":5})", R"({"order":"a"})", "[]", "",
                           "{} {}", "\xEF\xBB\xBF{}"}) {
    WriteRaw(text);
    const RoutingSettings s = loadRoutingSettings(dir.path());
    ASSERT_TRUE(s.Recovery) << text;
    EXPECT_NE(s.Recovery->Message.find("内容不是有效的设置"), std::string::npos) << text;
  }
}

TEST_F(SettingsFileTest, UnreadableFileIsLeftInPlace) {
  // A folder at the file's path makes the read fail with something other than "not found". Unlike
  // removed permissions, this also works when the tests run as root.
  ASSERT_EQ(::mkdir(path().c_str(), 0755), 0);
  const RoutingSettings s = loadRoutingSettings(dir.path());
  EXPECT_EQ(s.Strategy, "latency");
  ASSERT_TRUE(s.Recovery);
  EXPECT_TRUE(s.Recovery->Message.starts_with("路由设置文件读取失败（")) << s.Recovery->Message;
  EXPECT_NE(s.Recovery->Message.find("请检查 " + path() + " 的权限"), std::string::npos);
  EXPECT_TRUE(s.Recovery->Backup.empty());
  EXPECT_TRUE(Stat(path())->IsDir());
  EXPECT_TRUE(BadCopies().empty());
}

TEST_F(SettingsFileTest, FailedRenameIsExplained) {
  WriteRaw("x");
  // Called directly with a data folder that doesn't exist, so rename has no place to put the copy
  // and fails while the source is readable.
  const RoutingSettings s = recoverBadSettings(dir.path() + "/missing-folder", path(), "坏了");
  ASSERT_TRUE(s.Recovery);
  EXPECT_TRUE(s.Recovery->Message.starts_with("路由设置文件已损坏（坏了），且无法改名留底（rename ")) << s.Recovery->Message;
  EXPECT_TRUE(s.Recovery->Message.ends_with("请先手动备份 " + path() + "，再重新设置；下一次保存会覆盖它。"));
  EXPECT_TRUE(s.Recovery->Backup.empty());
}

TEST_F(SettingsFileTest, SaveFailureNamesTheFolder) {
  // An ordinary file stands where the data folder should be, so nothing can be created below it.
  const std::string blocked = dir.path() + "/file";
  std::ofstream(blocked) << "x";
  auto r = saveRoutingSettings(blocked, DefaultRoutingSettings());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("保存路由设置失败（无法写入 " + blocked + "）")) << r.error().message();
}

TEST(RoutingSettingsJSON, FrontEndFormCarriesTheNote) {
  RoutingSettings s = DefaultRoutingSettings();
  // The empty Backup must leave no "backup" key, even in the form that carries the note.
  s.Recovery = SettingsRecovery{"m", ""};
  EXPECT_EQ(ToJSON(s, true).dump(), R"({"strategy":"latency","stickiness":"auto","recovery":{"message":"m"}})");
  EXPECT_EQ(ToJSON(s, false).dump(), R"({"strategy":"latency","stickiness":"auto"})");
}

// ---- strategies ----

TEST(StrategyTest, WeightedSequenceAndPreviews) {
  strategyState st;
  RoutingSettings s = With("weight");
  s.Weights = {{"A", 5}, {"B", 1}, {"C", 1}};
  const auto chans = Chans({"A", "B", "C"});
  std::string heads;
  for (int i = 0; i < 7; ++i) {
    // A preview shows what the next recorded pick gives and changes nothing.
    const std::string preview = Head(st, chans, false, kNow, s);
    // Asking twice proves that a preview doesn't advance the counters, not merely that it matches
    // the next pick.
    EXPECT_EQ(Head(st, chans, false, kNow, s), preview);
    const std::string head = Head(st, chans, true, kNow, s);
    EXPECT_EQ(head, preview) << "pick " << i;
    heads += head;
  }
  // Weights of 5, 1 and 1 repeat every seven picks. Before the third, the counters are -4, 2, 2;
  // adding the weights gives 1, 3, 3, and B beats C by position.
  EXPECT_EQ(heads, "AABACAA");
  // The rest follow by weight, heaviest first.
  s.Weights = {{"A", 1}, {"B", 1}, {"C", 9}};
  strategyState fresh;
  EXPECT_EQ(IDs(fresh.orderAvailable(chans, true, kNow, s)), (std::vector<std::string>{"C", "A", "B"}));
  // The recorded pick left C at -2 and the others at 1. This preview raises them to 7, 2 and 2, so
  // C leads again.
  EXPECT_EQ(IDs(fresh.weighted(chans, false, s)), (std::vector<std::string>{"C", "A", "B"}));
}

TEST(StrategyTest, ConcurrentWeightedPicksKeepExactShares) {
  strategyState st;
  RoutingSettings s = With("weight");
  s.Weights = {{"A", 5}, {"B", 1}, {"C", 1}};
  const auto chans = Chans({"A", "B", "C"});
  // One map per worker, so the threads share only the strategy state and the test needs no lock of
  // its own.
  std::map<std::string, int> heads[4];
  {
    // The jthreads join when this block ends, so the totals below are added up after all picks are
    // done.
    std::vector<std::jthread> workers;
    for (int w = 0; w < 4; ++w) {
      workers.emplace_back([&, w] {
        for (int i = 0; i < 700; ++i) {
          ++heads[w][Head(st, chans, true, kNow, s)];
          (void)st.orderAvailable(chans, false, kNow, s);  // previews alongside
        }
      });
    }
  }
  std::map<std::string, int> total;
  for (const auto& h : heads) {
    for (const auto& [id, n] : h) total[id] += n;
  }
  // 2,800 picks are 400 full rounds of seven: no update may be lost.
  EXPECT_EQ(total, (std::map<std::string, int>{{"A", 2000}, {"B", 400}, {"C", 400}}));
}

// Neither channel has a weight, so both count as 100. x wins the first tie and drops to -100; next
// they stand at 0 and 200, and y leads.
TEST(StrategyTest, EqualWeightsAlternate) {
  strategyState st;
  const auto chans = Chans({"x", "y"});
  std::string heads;
  for (int i = 0; i < 4; ++i) heads += Head(st, chans, true, kNow, With("weight"));
  EXPECT_EQ(heads, "xyxy");
}

TEST(StrategyTest, WeightedCountersArePrunedToTheChannelsInUse) {
  strategyState st;
  for (int i = 0; i < 40; ++i) {
    (void)st.orderAvailable(Chans({"a", "b"}), true, kNow, With("weight"));
    // Each round brings in an ID that is never seen again, which would leave over 40 counters
    // without pruning.
    std::vector<ChannelRef> one{{"gone-" + std::to_string(i), 0}, {"a", 0}};
    (void)st.orderAvailable(one, true, kNow, With("weight"));
  }
  // Pruning runs before the current channels are added, so the map may pass its limit of 24 by the
  // one new ID.
  EXPECT_LE(st.WeightCounters(), 4 * 2 + 16 + 1u);
}

TEST(StrategyTest, RotateKeepsCountingAcrossSizes) {
  strategyState st;
  const auto three = Chans({"a", "b", "c"});
  std::string heads;
  for (int i = 0; i < 4; ++i) heads += Head(st, three, true, kNow, With("rotate"));
  EXPECT_EQ(heads, "abca");
  // The cursor is now 4; with two channels the head is 4 mod 2.
  EXPECT_EQ(Head(st, Chans({"x", "y"}), false, kNow, With("rotate")), "x");
  // The same cursor read with three channels: 4 mod 3 is 1, so the list starts at b and wraps
  // round.
  EXPECT_EQ(IDs(st.orderAvailable(three, false, kNow, With("rotate"))), (std::vector<std::string>{"b", "c", "a"}));
  // One channel: nothing recorded.
  (void)st.orderAvailable(Chans({"solo"}), true, kNow, With("rotate"));
  // Had the single channel moved the cursor to 5, the head would now be c.
  EXPECT_EQ(Head(st, three, false, kNow, With("rotate")), "b");
}

TEST(StrategyTest, UsageFavoursQuietChannels) {
  strategyState st;
  const auto chans = Chans({"busy", "quiet"});
  st.AddUsage("busy", 500, kNow);
  EXPECT_EQ(Head(st, chans, true, kNow, With("usage")), "quiet");
  // That pick counted for "quiet"; with equal tokens the fewer picks go first.
  st.AddUsage("quiet", 500, kNow);
  // Tokens are equal at 500, so the picks decide: 0 for "busy" against 1 for "quiet".
  EXPECT_EQ(Head(st, chans, false, kNow, With("usage")), "busy");
  EXPECT_EQ(st.RecentUsage("quiet", kNow), (std::pair<int64_t, int64_t>{500, 1}));
  // An hour later the counts have dropped out.
  EXPECT_EQ(st.RecentUsage("busy", kNow + 59min), (std::pair<int64_t, int64_t>{500, 0}));
  // The window holds 60 minutes including the current one, so a count is still there after 59
  // minutes and gone after 60.
  EXPECT_EQ(st.RecentUsage("busy", kNow + 60min), (std::pair<int64_t, int64_t>{0, 0}));
  // With one channel a recorded pick still counts.
  (void)st.orderAvailable(Chans({"solo"}), true, kNow, With("usage"));
  EXPECT_EQ(st.RecentUsage("solo", kNow).second, 1);
  // A preview counts nothing.
  (void)st.orderAvailable(Chans({"solo"}), false, kNow, With("usage"));
  EXPECT_EQ(st.RecentUsage("solo", kNow).second, 1);
}

TEST(StrategyTest, UsageRingReusesBucketsAndStaysBounded) {
  usageTracker u;
  u.add("a", 10, 1, kNow);
  u.add("a", 5, 0, kNow + 60min);  // same bucket, a new minute: reset first
  EXPECT_EQ(u.recent("a", kNow + 60min), (std::pair<int64_t, int64_t>{5, 0}));
  u.add("a", 1, 0, kNow + 61min);
  // Minutes 60 and 61 both lie in the window, giving 5 + 1; the first 10 tokens were cleared when
  // their bucket was reused.
  EXPECT_EQ(u.recent("a", kNow + 61min), (std::pair<int64_t, int64_t>{6, 0}));
  EXPECT_EQ(u.recent("a", kNow), (std::pair<int64_t, int64_t>{0, 0})) << "minutes after now are not counted";
  // Together with "a" this makes 301 IDs for 256 rings, so each new one past the limit must push
  // another out.
  for (int i = 0; i < 300; ++i) u.add("c" + std::to_string(i), 1, 0, kNow);
  EXPECT_EQ(u.rings(), usageTracker::kMaxRings);
}

TEST(StrategyTest, LatencyAndOrder) {
  strategyState st;
  std::vector<ChannelRef> chans{{"slow", 900}, {"new", 0}, {"fast", 100}, {"fast2", 100}};
  // An empty strategy orders like "latency". The unmeasured channel leads, and the two at 100 ms
  // keep their given order.
  EXPECT_EQ(IDs(st.orderAvailable(chans, true, kNow, With(""))),
            (std::vector<std::string>{"new", "fast", "fast2", "slow"}));
  EXPECT_EQ(IDs(st.orderAvailable(chans, true, kNow, With("latency"))),
            (std::vector<std::string>{"new", "fast", "fast2", "slow"}));

  RoutingSettings s = With("order");
  s.Order = {"fast2", "slow"};
  // "new" and "fast" are not in the list, so both rank behind it and keep their given order;
  // latency plays no part.
  EXPECT_EQ(IDs(st.orderAvailable(chans, true, kNow, s)), (std::vector<std::string>{"fast2", "slow", "new", "fast"}));
}

// Any record with ID and LatencyMs can be ordered, the channel record included.
struct FakeEndpoint {
  std::string ID;
  // Not among the fields the strategies read, so finding it in the result shows that whole records
  // are returned.
  std::string Name;
  int64_t LatencyMs = 0;
};

TEST(StrategyTest, OrdersWholeRecords) {
  strategyState st;
  std::vector<FakeEndpoint> eps{{"a", "A", 50}, {"b", "B", 10}};
  const auto out = st.orderAvailable(eps, true, kNow, With("latency"));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].Name, "B");
  // "usage" is the one strategy that goes past the early return with no channels, so it must not
  // try to count a pick.
  EXPECT_TRUE(st.orderAvailable(std::vector<FakeEndpoint>{}, true, kNow, With("usage")).empty());
}

// ---- round table and signatures ----

TEST(RoundTableTest, EntriesLiveTwentySeconds) {
  roundTable rt;
  rt.put("k1", "sig1", kNow);
  // Exactly 20 s is still inside the limit; the entry expires only after that.
  EXPECT_EQ(rt.get("k1", kNow + 20s), std::optional<std::string>("sig1"));
  rt.put("k2", "", kNow + 21s);
  EXPECT_EQ(rt.Len(), 1u) << "the first entry went with the second put";
  EXPECT_EQ(rt.get("k1", kNow + 21s), std::nullopt);
  EXPECT_EQ(rt.get("k2", kNow + 21s), std::optional<std::string>("")) << "an empty signature is a held no-rule";
  EXPECT_EQ(rt.get("k2", kNow + 42s), std::nullopt);
  EXPECT_EQ(rt.Len(), 0u) << "an expired get removes the entry";

  // An empty key is ignored by both put and get, so rounds without a key can't share an entry.
  rt.put("", "x", kNow);
  EXPECT_EQ(rt.Len(), 0u);
  EXPECT_EQ(rt.get("", kNow), std::nullopt);
}

TEST(RoundTableTest, RewriteRefreshesAndBoundHolds) {
  roundTable rt;
  // All entries have the same time, so the size limit alone pushes out k0, the first one written.
  for (int i = 0; i < 513; ++i) rt.put("k" + std::to_string(i), "s", kNow);
  EXPECT_EQ(rt.Len(), 512u);
  EXPECT_EQ(rt.get("k0", kNow), std::nullopt);
  // Rewriting k1 moves it to the front, which leaves k2 as the oldest. Adding k600 then makes 513
  // entries, and k2 goes instead of k1.
  rt.put("k1", "new", kNow + 10s);
  rt.put("k600", "s", kNow + 10s);
  EXPECT_EQ(rt.get("k1", kNow + 10s), std::optional<std::string>("new"));
  EXPECT_EQ(rt.get("k2", kNow + 10s), std::nullopt);
}

TEST(RuleSigTest, AnyChangeChangesTheSignature) {
  Rule r;
  r.Name = "a";
  r.PreferEndpointID = "relay-a";
  const std::string sig = ruleSig(r);
  EXPECT_EQ(sig.size(), 16u);
  EXPECT_EQ(sig.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The same rule must give the same signature each time, or a stored one could never be matched
  // again.
  EXPECT_EQ(ruleSig(r), sig);
  Rule renamed = r;
  renamed.Name = "b";
  EXPECT_NE(ruleSig(renamed), sig);
  Rule tooled = r;
  // Setting this to false must differ from leaving it alone, so the rule's JSON has to tell the
  // two apart.
  tooled.HasTools = false;
  EXPECT_NE(ruleSig(tooled), sig);
}

}  // namespace
}  // namespace deck::relay
