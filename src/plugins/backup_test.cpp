#include "plugins/backup.h"

#include <sys/stat.h>

#include <filesystem>
#include <future>

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "hookbridge/settings_path.h"
#include "plugins/testfiles.h"

namespace deck::plugins {
namespace {

namespace fs = std::filesystem;
using testing::Put;
using testing::Slurp;

const Time kNow = Time::FromCivil({2026, 1, 20, 12, 0, 0, 0});

uint32_t modeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class PluginBackups : public ::testing::Test {
 protected:
  std::string root() const { return tmp.path() + "/plugins-backup"; }
  testutil::TempDir tmp;
  FakeClock clock{kNow};
};

TEST_F(PluginBackups, BeginWritesCopiesAndManifest) {
  const std::string a = Put(tmp.path(), "a.json", "{\n  \"x\": 1\n}\n");
  const std::string b = tmp.path() + "/missing.json";
  auto s = beginBackup(root(), "enable", "demo@m @ user", {b, a}, kNow);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_TRUE(validBackupID(s->manifest.ID));
  EXPECT_TRUE(s->manifest.ID.starts_with("20260120T120000-"));
  EXPECT_EQ(namesIn(s->dir), (std::vector<std::string>{"file-1.json", "manifest.json"}));
  EXPECT_EQ(Slurp(s->dir + "/file-1.json"), Slurp(a));
  EXPECT_EQ(modeOf(s->dir + "/file-1.json"), 0600u);
  EXPECT_EQ(modeOf(s->dir + "/manifest.json"), 0600u);
  EXPECT_EQ(Slurp(s->dir + "/manifest.json"), "{\n  \"id\": \"" + s->manifest.ID +
                                                  "\",\n  \"createdAt\": \"2026-01-20T12:00:00Z\",\n  \"op\": \"enable\",\n"
                                                  "  \"label\": \"demo@m @ user\",\n  \"files\": [\n    {\n"
                                                  "      \"path\": \"" + b + "\",\n      \"existed\": false\n    },\n"
                                                  "    {\n      \"path\": \"" + a + "\",\n      \"existed\": true,\n"
                                                  "      \"stored\": \"file-1.json\",\n      \"beforeSha256\": \"" +
                                                  Sha256Hex(Slurp(a)) + "\"\n    }\n  ]\n}");

  auto none = beginBackup("", "enable", "x", {a}, kNow);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "没有可用的备份目录");
}

TEST_F(PluginBackups, FinalizeKeepsOnlyChanges) {
  const std::string a = Put(tmp.path(), "a.json", "{}");
  const std::string absent = tmp.path() + "/absent.json";

  auto empty = beginBackup(root(), "enable", "x", {}, kNow);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(Contains(Slurp(empty->dir + "/manifest.json"), "\"files\": null"));
  EXPECT_EQ(empty->finalize(), (std::pair<std::string, std::optional<Error>>{"", std::nullopt}));
  EXPECT_FALSE(fs::exists(empty->dir));

  auto same = beginBackup(root(), "enable", "x", {a, absent}, kNow);
  ASSERT_TRUE(same);
  auto [sameID, sameErr] = same->finalize();
  EXPECT_EQ(sameID, "");
  EXPECT_FALSE(sameErr);
  EXPECT_FALSE(fs::exists(same->dir));

  auto created = beginBackup(root(), "enable", "x", {a, absent}, kNow);
  ASSERT_TRUE(created);
  Put(tmp.path(), "absent.json", "{\"new\": true}");
  auto [id, err] = created->finalize();
  EXPECT_EQ(id, created->manifest.ID);
  EXPECT_FALSE(err);
  const std::string manifest = Slurp(created->dir + "/manifest.json");
  EXPECT_TRUE(Contains(manifest, "\"afterSha256\": \"" + Sha256Hex("{\"new\": true}") + "\"")) << manifest;
  EXPECT_EQ(created->manifest.Files[1].Existed, false);
  EXPECT_EQ(created->manifest.Files[1].Stored, "");

  // Restoring deletes what the action created.
  auto r = Restore(root(), id, &clock);
  EXPECT_EQ(r.Code, "ok") << r.Message;
  EXPECT_FALSE(fs::exists(absent));
  EXPECT_EQ(Slurp(a), "{}");
}

TEST_F(PluginBackups, Pruning) {
  fs::create_directories(root());
  auto make = [&](const std::string& name) { fs::create_directories(root() + "/" + name); };
  make("20260106T120000-00000000");  // 14 days and 0 s before kNow: kept
  make("20260106T115959-00000001");  // 14 days and 1 s: goes
  make("20261301T000000-00000002");  // no real time: only counted
  make("notes");
  make("20260105T142233-0F3A9C1E");  // upper case: not ours
  Put(root(), "20260101T000000-00000003", "a file, not a backup");
  for (int i = 0; i < 35; ++i) make(Sprintf("20260119T00%02d00-aaaaaaaa", i));
  pruneBackups(root(), kNow);
  auto left = namesIn(root());
  EXPECT_EQ(left.size(), 3u + 29u) << Join(left, " ");
  EXPECT_TRUE(fs::exists(root() + "/notes"));
  EXPECT_TRUE(fs::exists(root() + "/20260105T142233-0F3A9C1E"));
  EXPECT_TRUE(fs::exists(root() + "/20260101T000000-00000003"));
  // The oldest by name went first: the two dated early and the first few of the young ones.
  EXPECT_FALSE(fs::exists(root() + "/20260106T115959-00000001"));
  EXPECT_FALSE(fs::exists(root() + "/20260106T120000-00000000"));
  EXPECT_FALSE(fs::exists(root() + "/20260119T000600-aaaaaaaa"));
  EXPECT_TRUE(fs::exists(root() + "/20260119T000700-aaaaaaaa"));
  EXPECT_TRUE(fs::exists(root() + "/20261301T000000-00000002"));  // sorts last

  // With a new one the root holds 30.
  auto s = beginBackup(root(), "enable", "x", {}, kNow);
  ASSERT_TRUE(s);
  size_t ours = 0;
  for (const auto& n : namesIn(root())) ours += validBackupID(n) && fs::is_directory(root() + "/" + n);
  EXPECT_EQ(ours, 30u);

  auto upper = Restore(root(), "20260105T142233-0F3A9C1E");
  EXPECT_EQ(upper.Code, "invalid");
  EXPECT_EQ(upper.Message, "备份编号不合法");
  EXPECT_EQ(upper.Op, "restore");
  EXPECT_EQ(upper.Method, "settings");
}

TEST_F(PluginBackups, AgeLimitAlone) {
  fs::create_directories(root() + "/20260106T120000-00000000");
  fs::create_directories(root() + "/20260106T115959-00000001");
  pruneBackups(root(), kNow);
  EXPECT_EQ(namesIn(root()), (std::vector<std::string>{"20260106T120000-00000000"}));
}

TEST_F(PluginBackups, RestoreOnceThenAlreadyOrConflict) {
  const std::string path = Put(tmp.path(), "settings.json", "{\n  \"a\": 1\n}\n");
  ::chmod(path.c_str(), 0640);
  auto take = [&](const std::string& after) {
    auto s = beginBackup(root(), "disable", "x @ user", {path}, kNow);
    EXPECT_TRUE(s);
    Put(tmp.path(), "settings.json", after);
    return s->finalize().first;
  };
  const std::string id = take("{\n  \"a\": 2\n}\n");
  ASSERT_FALSE(id.empty());
  auto ok = Restore(root(), id, &clock);
  EXPECT_TRUE(ok.Success);
  EXPECT_EQ(ok.Code, "ok");
  EXPECT_EQ(ok.Message, "已还原到改动前");
  EXPECT_EQ(Slurp(path), "{\n  \"a\": 1\n}\n");
  EXPECT_EQ(modeOf(path), 0640u);
  EXPECT_EQ(namesIn(root() + "/" + id), (std::vector<std::string>{"manifest.json"}));
  EXPECT_TRUE(Contains(Slurp(root() + "/" + id + "/manifest.json"), "\"restoredAt\": \"2026-01-20T12:00:00Z\""));
  auto again = Restore(root(), id, &clock);
  EXPECT_FALSE(again.Success);
  EXPECT_EQ(again.Code, "already");
  EXPECT_EQ(again.Message, "这次改动已经还原过了");

  const std::string edited = take("{\n  \"a\": 3\n}\n");
  Put(tmp.path(), "settings.json", "{\n  \"a\": 4\n}\n");
  auto conflict = Restore(root(), edited, &clock);
  EXPECT_EQ(conflict.Code, "conflict");
  EXPECT_EQ(conflict.NextStep, "open-file");
  EXPECT_EQ(conflict.Message, "设置文件在那之后又被改过,为了不覆盖后来的修改,没有自动还原");
  EXPECT_EQ(conflict.Stderr, path);
  EXPECT_EQ(Slurp(path), "{\n  \"a\": 4\n}\n");

  EXPECT_EQ(Restore(root(), "20260120T120000-00000000").Code, "not-found");
  fs::create_directories(root() + "/20260120T120000-00000001");
  Put(root(), "20260120T120000-00000001/manifest.json", R"({"files": "nope"})");
  auto broken = Restore(root(), "20260120T120000-00000001");
  EXPECT_EQ(broken.Code, "failed");
  EXPECT_EQ(broken.Message, "备份清单已损坏");
}

TEST_F(PluginBackups, DeletedFileComesBackAs0644) {
  const std::string path = Put(tmp.path(), "s.json", "{}");
  ::chmod(path.c_str(), 0600);
  auto s = beginBackup(root(), "enable", "x", {path}, kNow);
  ASSERT_TRUE(s);
  fs::remove(path);
  const std::string id = s->finalize().first;
  ASSERT_FALSE(id.empty());
  EXPECT_TRUE(s->manifest.Files[0].AfterGone);
  auto r = Restore(root(), id, &clock);
  EXPECT_EQ(r.Code, "ok") << r.Message;
  EXPECT_EQ(Slurp(path), "{}");
  EXPECT_EQ(modeOf(path), 0644u);
}

TEST_F(PluginBackups, MissingSecondCopyStopsHalfway) {
  const std::string first = Put(tmp.path(), "one.json", "1");
  const std::string second = Put(tmp.path(), "two.json", "2");
  auto s = beginBackup(root(), "enable", "x", {first, second}, kNow);
  ASSERT_TRUE(s);
  Put(tmp.path(), "one.json", "1 changed");
  const std::string id = s->finalize().first;
  fs::remove(s->dir + "/file-1.json");
  auto r = Restore(root(), id, &clock);
  EXPECT_EQ(r.Code, "failed");
  EXPECT_EQ(r.Message, "备份副本丢失:" + second);
  EXPECT_EQ(r.NextStep, "");
  EXPECT_EQ(Slurp(first), "1");  // already written back
  auto later = Restore(root(), id, &clock);
  EXPECT_EQ(later.Code, "conflict");
  EXPECT_EQ(later.Stderr, first);
}

TEST_F(PluginBackups, RestoreThroughALink) {
  const std::string target = Put(tmp.path(), "real/settings.json", "{\"v\": 1}");
  const std::string link = tmp.path() + "/settings.json";
  fs::create_symlink(target, link);
  auto s = beginBackup(root(), "enable", "x", {link}, kNow);
  ASSERT_TRUE(s);
  Put(tmp.path(), "real/settings.json", "{\"v\": 2}");
  const std::string id = s->finalize().first;
  ASSERT_EQ(Restore(root(), id, &clock).Code, "ok");
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(Slurp(target), "{\"v\": 1}");
}

// Another writer of the agent's settings (the hook studio, say) holds the
// settings lock for its read-modify-write: the restore waits for it and then
// sees its edit, instead of writing the old bytes over it.
TEST_F(PluginBackups, RestoreWaitsForOtherSettingsWriters) {
  const std::string path = Put(tmp.path(), "settings.json", "{\"a\": 1}");
  auto s = beginBackup(root(), "disable", "x @ user", {path}, kNow);
  ASSERT_TRUE(s);
  Put(tmp.path(), "settings.json", "{\"a\": 2}");
  const std::string id = s->finalize().first;
  ASSERT_FALSE(id.empty());

  std::unique_lock other(hookbridge::claudeSettingsMu());
  auto restore = std::async(std::launch::async, [&] { return Restore(root(), id, &clock); });
  EXPECT_EQ(restore.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout)
      << "the restore went ahead while another writer held the settings";
  Put(tmp.path(), "settings.json", "{\"a\": 2, \"hooks\": {}}");
  other.unlock();
  const OpResult r = restore.get();
  EXPECT_EQ(r.Code, "conflict") << r.Message;
  EXPECT_EQ(Slurp(path), "{\"a\": 2, \"hooks\": {}}");
}

}  // namespace
}  // namespace deck::plugins
