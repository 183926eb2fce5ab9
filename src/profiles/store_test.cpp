#include "profiles/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "base/testutil.h"
#include "profiles/manager.h"
#include "secretbox/secretbox.h"

namespace deck::profiles {
namespace {

std::string Hex16(int n) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016x", n);
  return buf;
}

class ProfilesStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    env_.emplace(SetEnvLookupForTest(EnvFromMap({{"HOME", tmp_.path() + "/home"},
                                                 {"XDG_DATA_HOME", tmp_.path() + "/home/data"},
                                                 {"XDG_CONFIG_HOME", tmp_.path() + "/home/config"}})));
    root_ = tmp_.path() + "/profiles";
  }

  Manager NewManager(Deps deps = {}) {
    if (!deps.Now) deps.Now = [this] { return clock_; };
    return Manager(root_, std::move(deps));
  }

  static void WriteText(const std::string& path, const std::string& text) {
    ASSERT_TRUE(MkdirAll(ParentDir(path)));
    std::ofstream(path) << text;
  }

  testutil::TempDir tmp_{"profiles-store"};
  std::optional<EnvLookupRestore> env_;
  std::string root_;
  // 2026-03-01T10:00:00.120+08:00
  Time clock_ = Time::FromUnix(1772330400, 120000000).WithOffset(8 * 3600);
};

TEST_F(ProfilesStoreTest, SavedFileIsIndentedUTCWithoutFinalNewlineAndListed) {
  Manager m = NewManager();
  Profile in;
  in.Name = "  工作  ";
  in.Mapping = {{"claude_code", " ch-1 "}, {"claude-code", "ch-1"}, {"codex", "  "}};
  in.Models = {{"claude-code", "m1"}};
  auto saved = m.Save(in);
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_EQ(saved->ID.size(), 24u);
  EXPECT_TRUE(ValidProfileID(saved->ID));
  EXPECT_EQ(saved->Name, "工作");
  EXPECT_EQ(saved->Mapping, (ToolRelayMapping{{"claude", "ch-1"}}));
  EXPECT_EQ(saved->Models, (std::map<std::string, std::string>{{"claude", "m1"}}));

  auto text = ReadFile(root_ + "/" + saved->ID + ".json");
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "{\n  \"id\": \"" + saved->ID +
                       "\",\n  \"name\": \"工作\",\n  \"mapping\": {\n    \"claude\": \"ch-1\"\n  },\n"
                       "  \"models\": {\n    \"claude\": \"m1\"\n  },\n"
                       "  \"createdAt\": \"2026-03-01T02:00:00.12Z\",\n  \"updatedAt\": \"2026-03-01T02:00:00.12Z\"\n}");
  auto st = Stat(root_ + "/" + saved->ID + ".json");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->mode & 0777, 0600u);

  // A second save keeps createdAt (whatever the caller sends) and moves updatedAt.
  clock_ = clock_ + std::chrono::seconds(5);
  Profile again = *saved;
  again.CreatedAt = Time::FromUnix(0);
  again.Mapping = {};
  auto second = m.Save(again);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->CreatedAt, saved->CreatedAt);
  EXPECT_EQ(FormatRFC3339Nano(second->UpdatedAt), "2026-03-01T02:00:05.12Z");
  auto reread = ReadFile(root_ + "/" + saved->ID + ".json");
  ASSERT_TRUE(reread);
  EXPECT_NE(reread->find("\"mapping\": {}"), std::string::npos) << *reread;

  auto list = m.List();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].ID, saved->ID);
}

TEST_F(ProfilesStoreTest, SaveRefusals) {
  Manager m = NewManager({.RelayExists = [](std::string_view ch) { return ch == "live"; }});
  const std::string eighty = [] {
    std::string s;
    for (int i = 0; i < 80; ++i) s += "档";
    return s;
  }();
  struct Case {
    std::string name;
    Profile p;
    std::string want;  // "" accepts
  };
  const std::vector<Case> cases = {
      {"80 code points", {.Name = eighty}, ""},
      {"81 code points", {.Name = eighty + "案"}, "档案名称太长(最多 80 个字),请缩短后重试"},
      {"blank name", {.Name = " \t "}, "档案名称不能为空,请先给档案起个名字"},
      {"vanished channels",
       {.Name = "x", .Mapping = {{"codex", "gone"}, {"claude_code", "old"}, {"gemini", "live"}}},
       "档案里为 claude、codex 选的渠道已不存在,请到渠道页确认后重新选择渠道再保存"},
      {"upper-case id", {.ID = "ABCDEF0123456789", .Name = "x"}, "档案 ID 不合法: \"ABCDEF0123456789\",请刷新列表后重试"},
      {"id without a file", {.ID = "0123456789abcdef", .Name = "x"}, "档案不存在,可能已被删除,请刷新列表"},
  };
  for (const auto& c : cases) {
    auto r = m.Save(c.p);
    if (c.want.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), c.want) << c.name;
    }
  }
  auto gone = m.Save({.ID = "0123456789abcdef", .Name = "x"});
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Is(ErrNotFound()));
}

TEST_F(ProfilesStoreTest, ListSkipsStrangersAndSortsByUpdatedThenID) {
  Store s(root_);
  auto empty = s.List();
  ASSERT_TRUE(empty) << "a missing folder lists as empty";
  EXPECT_TRUE(empty->empty());

  const Time t1 = Time::FromUnix(100), t2 = Time::FromUnix(200);
  ASSERT_TRUE(s.Put({.ID = "bbbbbbbbbbbbbbbb", .Name = "b", .UpdatedAt = t1}));
  ASSERT_TRUE(s.Put({.ID = "aaaaaaaaaaaaaaaa", .Name = "a", .UpdatedAt = t2}));
  ASSERT_TRUE(s.Put({.ID = "cccccccccccccccc", .Name = "c", .UpdatedAt = t1}));
  // Copied under another name: left out of the list, still readable by its file name.
  auto copy = ReadFile(root_ + "/aaaaaaaaaaaaaaaa.json");
  ASSERT_TRUE(copy);
  WriteText(root_ + "/dddddddddddddddd.json", *copy);
  WriteText(root_ + "/eeeeeeeeeeeeeeee.json", "{broken");
  WriteText(root_ + "/short.json", *copy);
  ASSERT_TRUE(MkdirAll(root_ + "/ffffffffffffffff.json"));

  auto list = s.List();
  ASSERT_TRUE(list);
  std::vector<std::string> ids;
  for (const auto& p : *list) ids.push_back(p.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"bbbbbbbbbbbbbbbb", "cccccccccccccccc", "aaaaaaaaaaaaaaaa"}));
  auto stranger = s.Get("dddddddddddddddd");
  ASSERT_TRUE(stranger);
  EXPECT_EQ(stranger->ID, "aaaaaaaaaaaaaaaa");
  auto broken = s.Get("eeeeeeeeeeeeeeee");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(HasPrefix(broken.error().message(), "档案文件已损坏,请删除该档案后重新保存: "));

  auto del = s.Delete("bbbbbbbbbbbbbbbb");
  EXPECT_TRUE(del);
  auto again = s.Delete("bbbbbbbbbbbbbbbb");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "档案不存在,可能已被删除,请刷新列表");
}

TEST_F(ProfilesStoreTest, LimitOfTwoHundredHoldsUnderConcurrentSaves) {
  Store s(root_);
  for (int i = 0; i < 199; ++i) {
    WriteText(root_ + "/" + Hex16(i + 1) + ".json", Json(Profile{.ID = Hex16(i + 1), .Name = "p"}).dump());
  }
  std::atomic<int> ok{0};
  std::vector<std::string> errors(2);
  std::vector<std::jthread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] {
      auto r = s.Put({.ID = Hex16(1000 + i), .Name = "new"});
      if (r) {
        ++ok;
      } else {
        errors[i] = r.error().message();
      }
    });
  }
  threads.clear();
  EXPECT_EQ(ok.load(), 1);
  EXPECT_EQ(errors[0] + errors[1], "档案已达 200 个上限,请先删除不用的档案");
  // Rewriting one of the 200 is never refused.
  EXPECT_TRUE(s.Put({.ID = Hex16(7), .Name = "renamed"}));
}

TEST_F(ProfilesStoreTest, LedgerIsSealedCompactAndPrivate) {
  Store s(root_);
  auto none = s.StateTools();
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  ASSERT_TRUE(s.LoadState("claude").value() == std::nullopt);

  ToolState st{.Tool = "claude",
               .ProfileID = "0123456789abcdef01234567",
               .FilePath = "/x/settings.json",
               .TxID = "tx-1",
               .AppliedAt = Time::FromUnix(1772330400, 5000),
               .SpecJSON = R"({"files":[]})"};
  ASSERT_TRUE(s.SaveState(st));
  const std::string path = root_ + "/state/claude.json";
  auto raw = ReadFile(path);
  ASSERT_TRUE(raw);
  EXPECT_TRUE(HasPrefix(*raw, "sbx1:"));
  EXPECT_FALSE(HasSuffix(*raw, "\n"));
  auto opened = secretbox::Open(*raw);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, R"({"tool":"claude","profileId":"0123456789abcdef01234567","filePath":"/x/settings.json",)"
                     R"("txId":"tx-1","appliedAt":"2026-03-01T02:00:00.000005Z","spec":")" +
                         StdEncoding.Encode(st.SpecJSON) + "\"}");
  EXPECT_EQ(Stat(root_ + "/state")->mode & 0777, 0700u);
  EXPECT_EQ(Stat(path)->mode & 0777, 0600u);

  auto back = s.LoadState("claude");
  ASSERT_TRUE(back && *back);
  EXPECT_EQ((*back)->SpecJSON, st.SpecJSON);
  EXPECT_EQ((*back)->AppliedAt, st.AppliedAt);

  auto bad = s.SaveState({.Tool = "Claude"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "工具 ID 不合法: \"Claude\"");
  EXPECT_TRUE(s.DeleteState("codex")) << "a missing ledger is no error";
  EXPECT_TRUE(s.DeleteState("claude"));
  EXPECT_FALSE(Exists(path));
}

TEST_F(ProfilesStoreTest, StateViewsShowUnreadableLedgersAndKeys) {
  Manager m = NewManager();
  auto p = m.Save({.Name = "家里"});
  ASSERT_TRUE(p);
  configapply::RevertSpec spec;
  configapply::RevertFile f;
  f.Path = "/h/.claude/settings.json";
  for (const auto& [key, written] : std::vector<std::pair<std::string, std::string>>{
           {"B", "\"1\""}, {"A", "\"2\""}, {"B", "\"3\""}}) {
    configapply::KeyPatch patch;
    patch.Path = {"env", key};
    patch.Written = written;
    f.Patches.push_back(patch);
  }
  spec.Files = {f};
  ASSERT_TRUE(m.store().SaveState({.Tool = "claude",
                                   .ProfileID = p->ID,
                                   .FilePath = f.Path,
                                   .SpecJSON = Json(spec).dump()}));
  ASSERT_TRUE(m.store().SaveState({.Tool = "quarn", .ProfileID = "ffffffffffffffff", .SpecJSON = "not json"}));
  WriteText(root_ + "/state/gemini.json", R"({"tool":"gemini","profileId":"x"})");
  WriteText(root_ + "/state/Codex.json", "sbx1:AAAA");

  auto tools = m.store().StateTools();
  ASSERT_TRUE(tools);
  EXPECT_EQ(*tools, (std::vector<std::string>{"claude", "gemini", "quarn"}));
  auto plain = m.store().LoadState("gemini");
  ASSERT_FALSE(plain);
  EXPECT_TRUE(HasPrefix(plain.error().message(),
                        "账本无法解开(文件损坏或换过系统用户),请在档案页「丢弃账本」后重新切换: "));

  auto views = m.StateViews();
  ASSERT_TRUE(views);
  ASSERT_EQ(views->size(), 3u);
  const Json rows = *views;
  EXPECT_EQ(rows[0]["profileName"], "家里");
  EXPECT_EQ(rows[0]["keys"], Json::array({"env.A", "env.B"}));
  EXPECT_EQ(rows[1].dump(),
            R"({"tool":"gemini","profileId":"","filePath":"","appliedAt":"0001-01-01T00:00:00Z","keys":[]})");
  EXPECT_FALSE(rows[2].contains("profileName")) << "its profile does not exist";
  EXPECT_EQ(rows[2]["profileId"], "ffffffffffffffff");
  EXPECT_EQ(rows[2]["keys"], Json::array());

  ASSERT_TRUE(m.DiscardState("claude_code"));
  EXPECT_FALSE(Exists(root_ + "/state/claude.json"));
  auto bad = decodeSpec({.SpecJSON = "not json"});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(HasPrefix(bad.error().message(), "账本里的还原记录已损坏,请在档案页「丢弃账本」: "));
}

}  // namespace
}  // namespace deck::profiles
