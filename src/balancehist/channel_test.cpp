/*
 * Checks the limits a channel record must meet and how the settings store keeps memory and disk in
 * step. The store tests open a store on a path in a temporary folder, or on an empty path for
 * memory only, change it through its public calls, and compare the records, the file's bytes or
 * the error text. Damaged, unreadable and unwritable files are made on purpose to pin down what is
 * renamed, refused or rolled back.
 */
#include "balancehist/channel.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "base/files.h"
#include "base/testutil.h"

namespace deck::balancehist {
namespace {

// The 0.7 s fraction is there on purpose: stamps are expected back as 2026-01-01T00:00:00Z, so a
// store that kept fractions would fail.
const Time kNow = Time::FromUnix(1767225600, 700000000);

// A failed read becomes a marker text, so a comparison with the wanted content fails readably
// instead of reading an empty result.
std::string slurp(const std::string& path) {
  auto got = ReadFile(path);
  return got ? *got : "<missing>";
}

// Replaces existing content. The temporary stream closes at the end of the statement, so the data
// is written before the next call reads it.
void spit(const std::string& path, const std::string& data) { std::ofstream(path) << data; }

ChannelConfig cfg(std::string id) {
  ChannelConfig c;
  c.ChannelID = std::move(id);
  return c;
}

TEST(Validate, LimitsOfARecord) {
  std::string wide;
  // The character takes three bytes in UTF-8, so this is 512 characters but 1536 bytes: the path
  // limit must count characters, not bytes.
  for (int i = 0; i < 512; ++i) wide += "额";
  struct C {
    std::string name;
    ChannelConfig c;
    std::string want;  // empty: accepted
  };
  // Starts from a record with a valid id, so only the field that `fn` changes can cause a refusal.
  auto with = [](auto fn) {
    ChannelConfig c = cfg("relay:a");
    fn(c);
    return c;
  };
  // Limits are tried on both sides, such as 2048 and 2049 bytes for the URL. NaN has its own cases
  // because it compares false with both bounds, so a plain "below 0 or above the maximum" test
  // would let it through.
  const std::vector<C> cases = {
      {"url 2048", with([](auto& c) { c.URL = std::string(2048, 'u'); }), ""},
      {"url 2049", with([](auto& c) { c.URL = std::string(2049, 'u'); }), "余额查询地址过长:请检查是否粘贴错了"},
      {"path 512 wide", with([&](auto& c) { c.Path = wide; }), ""},
      {"path 513 wide", with([&](auto& c) { c.Path = wide + "额"; }), "取值表达式过长(超过 512 个字符):请精简后重试"},
      {"low 1e9", with([](auto& c) { c.LowBelow = 1e9; }), ""},
      {"low negative", with([](auto& c) { c.LowBelow = -0.01; }), "余额下限必须是 0 或正数:填 0 表示不提醒"},
      {"low too big", with([](auto& c) { c.LowBelow = 1e9 + 1; }), "余额下限必须是 0 或正数:填 0 表示不提醒"},
      {"low NaN", with([](auto& c) { c.LowBelow = NAN; }), "余额下限必须是 0 或正数:填 0 表示不提醒"},
      {"runway 365", with([](auto& c) { c.RunwayDays = 365; }), ""},
      {"runway 365.5", with([](auto& c) { c.RunwayDays = 365.5; }), "预计剩余天数必须在 0 到 365 之间:填 0 表示不提醒"},
      {"runway NaN", with([](auto& c) { c.RunwayDays = NAN; }), "预计剩余天数必须在 0 到 365 之间:填 0 表示不提醒"},
      {"empty id", cfg(""), "渠道 ID 为空:请重新选择渠道后重试"},
      {"long id", cfg(std::string(129, 'x')), "渠道 ID 过长:请重新选择渠道后重试"},
      {"128-byte id", cfg(std::string(128, 'x')), ""},
      {"bar in id", cfg("relay:a|b"), "渠道 ID 含有非法字符:请重新选择渠道后重试"},
  };
  for (const auto& c : cases) {
    auto got = Validate(c.c);
    if (c.want.empty()) {
      EXPECT_TRUE(got) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), c.want) << c.name;
    }
  }
}

TEST(ConfigStore, WritesCompactSortedFileAt0600) {
  testutil::TempDir dir;
  std::string path = dir.path() + "/balance-channels.json";
  auto store = OpenConfig(path);
  EXPECT_EQ(store->LoadErr(), "");
  ChannelConfig b = cfg("relay:b");
  // The spaces around the URL and the path must be gone from the file.
  b.URL = "  https://relay.test/api/usage/token  ";
  b.Path = " data.total ";
  b.Watch = true;
  b.LowBelow = 5;
  b.RunwayDays = 3;
  ASSERT_TRUE(store->PutKeepPlanAlert(b, kNow));
  // Saved second but expected first in the file, which shows that records are ordered by id and
  // not by time of saving.
  ASSERT_TRUE(store->PutKeepPlanAlert(cfg("custom:a"), kNow));
  // Empty texts, zero thresholds and a plan alert that is off are left out, while `watch` is
  // written even when false.
  EXPECT_EQ(slurp(path),
            R"({"version":1,"channels":[{"channelId":"custom:a","watch":false,"updatedAt":"2026-01-01T00:00:00Z"},)"
            R"({"channelId":"relay:b","url":"https://relay.test/api/usage/token","path":"data.total","watch":true,)"
            R"("lowBelow":5,"runwayDays":3,"updatedAt":"2026-01-01T00:00:00Z"}]})");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits, leaving owner read and write only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto again = OpenConfig(path);
  auto [got, ok] = again->Get("relay:b");
  ASSERT_TRUE(ok);
  EXPECT_EQ(got.URL, "https://relay.test/api/usage/token");
  EXPECT_EQ(got.UpdatedAt, Time::FromUnix(1767225600));
  EXPECT_EQ(again->All().size(), 2u);
}

TEST(ConfigStore, PlanAlertToggleIsKeptApartFromSaves) {
  testutil::TempDir dir;
  std::string path = dir.path() + "/balance-channels.json";
  auto store = OpenConfig(path);
  // Turning the alert off for an unknown channel succeeds without creating a record.
  ASSERT_TRUE(store->SetPlanAlert("relay:x", false, kNow));
  EXPECT_FALSE(std::filesystem::exists(path));  // nothing to turn off, nothing written
  ChannelConfig c = cfg("relay:x");
  // The toggle in the passed record must be ignored: a new record starts with it off.
  c.PlanAlert = true;
  ASSERT_TRUE(store->PutKeepPlanAlert(c, kNow));
  EXPECT_FALSE(store->Get("relay:x").first.PlanAlert);

  // Turning the alert on for an unknown channel creates a record with everything else at its
  // default.
  ASSERT_TRUE(store->SetPlanAlert("relay:y", true, kNow));
  auto [y, ok] = store->Get("relay:y");
  ASSERT_TRUE(ok);
  EXPECT_TRUE(y.PlanAlert);
  EXPECT_FALSE(y.Watch);
  EXPECT_EQ(y.LowBelow, 0);
  ChannelConfig y2 = cfg("relay:y");
  y2.Watch = true;
  // `y2` carries the toggle as off, yet the stored "on" has to survive the save.
  ASSERT_TRUE(store->PutKeepPlanAlert(y2, kNow));
  EXPECT_TRUE(store->Get("relay:y").first.PlanAlert);
  EXPECT_TRUE(store->Get("relay:y").first.Watch);
  EXPECT_FALSE(store->SetPlanAlert("bad|id", true, kNow));
}

TEST(ConfigStore, HoldsAtMost256Records) {
  auto store = OpenConfig("");  // memory only
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(store->PutKeepPlanAlert(cfg("relay:" + std::to_string(i)), kNow));
  auto refused = store->PutKeepPlanAlert(cfg("relay:new"), kNow);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "最多为 256 个渠道配置余额查询:请先清除不再使用的渠道配置");
  EXPECT_FALSE(store->SetPlanAlert("relay:new", true, kNow));
  // The limit counts records, so changing an existing one still works when the store is full.
  ChannelConfig update = cfg("relay:7");
  update.Watch = true;
  EXPECT_TRUE(store->PutKeepPlanAlert(update, kNow));
}

TEST(ConfigStore, DamagedFilesAreSetAside) {
  const std::string want =
      "余额配置文件无法解析,已改名为 balance-channels.json.corrupt 保留,请重新填写各渠道的查询设置";
  // Three kinds of damage: JSON that is cut off, a version other than 1, and a field of the wrong
  // type.
  for (std::string bad : {std::string("{\"version\":1,"), std::string(R"({"version":2,"channels":[]})"),
                          std::string(R"({"channels":[{"channelId":5}]})")}) {
    SCOPED_TRACE(bad);
    testutil::TempDir dir;
    std::string path = dir.path() + "/balance-channels.json";
    // An earlier set-aside copy is already there and must give way to the newer one.
    spit(path + ".corrupt", "older copy");
    spit(path, bad);
    auto store = OpenConfig(path);
    EXPECT_EQ(store->LoadErr(), want);
    EXPECT_TRUE(store->All().empty());
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ(slurp(path + ".corrupt"), bad);
  }
}

TEST(ConfigStore, InvalidRecordsInAGoodFileAreDropped) {
  testutil::TempDir dir;
  std::string path = dir.path() + "/balance-channels.json";
  // The negative threshold and the empty id each cost only their own record. The second `relay:b`
  // replaces the first as a whole, so the earlier `watch` is not merged in.
  spit(path, R"({"channels":[{"channelId":"relay:a","lowBelow":-1},{"channelId":"relay:b","watch":true},)"
             R"({"channelId":"","watch":true},{"channelId":"relay:b","runwayDays":2}]})");
  auto store = OpenConfig(path);
  EXPECT_EQ(store->LoadErr(), "");
  auto all = store->All();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].ChannelID, "relay:b");
  EXPECT_EQ(all[0].RunwayDays, 2);  // the later record with the same id wins
  EXPECT_FALSE(all[0].Watch);
}

TEST(ConfigStore, UnreadableFileIsNeverReplaced) {
  testutil::TempDir dir;
  std::string path = dir.path() + "/balance-channels.json";
  // A link to itself exists but cannot be read, even by root.
  ASSERT_EQ(::symlink(path.c_str(), path.c_str()), 0);
  auto store = OpenConfig(path);
  std::string err = store->LoadErr();
  // The middle of the message is the system's error text, so only its two ends are compared.
  EXPECT_TRUE(err.starts_with("读取余额配置失败:")) << err;
  EXPECT_TRUE(err.ends_with("。检查数据目录权限后重启可恢复"));
  auto refused = store->PutKeepPlanAlert(cfg("relay:a"), kNow);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), err);
  EXPECT_FALSE(store->Get("relay:a").second);
  EXPECT_FALSE(store->SetPlanAlert("relay:a", true, kNow));
  // The link is still in place, so neither opening nor the refused saves renamed or replaced it.
  EXPECT_TRUE(std::filesystem::is_symlink(path));
  EXPECT_EQ(store->LoadErr(), err);
}

TEST(ConfigStore, FailedWritesLeaveMemoryAsItWas) {
  testutil::TempDir dir;
  std::string blocker = dir.path() + "/sub";
  // The `sub` folder does not exist yet; the first save has to create it.
  auto store = OpenConfig(blocker + "/balance-channels.json");
  ASSERT_TRUE(store->PutKeepPlanAlert(cfg("relay:a"), kNow));
  // The folder turns into a file: every later write fails.
  std::filesystem::remove_all(blocker);
  spit(blocker, "x");
  ChannelConfig changed = cfg("relay:a");
  changed.Watch = true;
  // The four calls run in this order before the loop body starts. Each changes memory only if its
  // write succeeds, so `relay:a` must outlive even the failed delete.
  for (auto failed : {store->PutKeepPlanAlert(changed, kNow), store->PutKeepPlanAlert(cfg("relay:b"), kNow),
                      store->SetPlanAlert("relay:a", true, kNow), store->Delete("relay:a")}) {
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().message().starts_with("保存余额配置失败:")) << failed.error().message();
    EXPECT_TRUE(failed.error().message().ends_with("。请检查数据目录是否可写、磁盘是否已满"));
  }
  auto [a, ok] = store->Get("relay:a");
  ASSERT_TRUE(ok);
  EXPECT_FALSE(a.Watch);
  EXPECT_FALSE(a.PlanAlert);
  EXPECT_FALSE(store->Get("relay:b").second);
  // An empty keep set would remove `relay:a`, but the failed write must leave it stored.
  EXPECT_FALSE(store->Prune({}));
  EXPECT_EQ(store->All().size(), 1u);
}

TEST(ConfigStore, DeleteAndPrune) {
  testutil::TempDir dir;
  std::string path = dir.path() + "/balance-channels.json";
  auto store = OpenConfig(path);
  for (std::string id : {"relay:a", "relay:b", "custom:c"}) ASSERT_TRUE(store->PutKeepPlanAlert(cfg(id), kNow));
  std::string before = slurp(path);
  ::unlink(path.c_str());
  // The file was unlinked first, so a needless write would show up as a new file. An id in the
  // keep set with no record, `relay:z`, does no harm.
  auto none = store->Prune({"relay:a", "relay:b", "custom:c", "relay:z"});
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0);
  EXPECT_FALSE(std::filesystem::exists(path));  // nothing removed, nothing written
  auto two = store->Prune({"relay:b"});
  ASSERT_TRUE(two);
  EXPECT_EQ(*two, 2);
  EXPECT_EQ(store->All().size(), 1u);
  ASSERT_TRUE(store->Delete("relay:missing"));
  ASSERT_TRUE(store->Delete("relay:b"));
  // Deleting the last record writes an empty list and does not remove the file.
  EXPECT_EQ(slurp(path), R"({"version":1,"channels":[]})");
  EXPECT_NE(before, slurp(path));
}

}  // namespace
}  // namespace deck::balancehist
