#include "app/memory/memory_prefs.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "atomicfile/atomicfile.h"
#include "base/files.h"
#include "base/strings.h"
#include "base/testutil.h"

namespace deck::app {
namespace {

using testutil::TempDir;

class Prefs : public ::testing::Test {
 protected:
  TempDir tmp_{"memory-prefs"};
  std::string path_ = tmp_.path() + "/memory-prefs.json";
  FakeClock clock_{Time::FromUnix(1800000000)};
  memoryPrefsStore store_{[this] { return path_; }, &clock_};
};

TEST_F(Prefs, NoFileGivesTheDefaultsAndWritesNothing) {
  auto p = store_.Load();
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, MemoryPrefs{});
  EXPECT_TRUE(p->ManagedSidecar);
  EXPECT_TRUE(p->ExcludedProjects.empty());
  EXPECT_FALSE(Exists(path_));
}

TEST_F(Prefs, FilesReadWithTheDefaultsUnderThem) {
  struct Case {
    const char* text;
    MemoryPrefs want;
  };
  MemoryPrefs off;
  off.ManagedSidecar = false;
  MemoryPrefs some;
  some.ExcludedProjects = {"/w/a"};
  some.AutoStart = true;
  const Case cases[] = {
      {"{}", MemoryPrefs{}},
      {R"({"managed_sidecar": false})", off},
      {R"({"excluded_projects": [" /w/a ", "/w/a", ""], "auto_start": true, "consented_at": null})", some},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(atomicfile::WriteFile(path_, c.text, 0600));
    auto p = store_.Load();
    ASSERT_TRUE(p) << c.text << ": " << p.error().message();
    EXPECT_EQ(*p, c.want) << c.text;
  }
}

TEST_F(Prefs, UpdateWritesTwoSpaceJSONWithoutAFinalNewline) {
  auto p = store_.Update([](MemoryPrefs& m) {
    m.AutoStart = true;
    m.ExcludedProjects = {"  /w/x  "};
  });
  ASSERT_TRUE(p);
  EXPECT_EQ(p->ExcludedProjects, std::vector<std::string>{"/w/x"});
  EXPECT_EQ(*ReadFile(path_), R"({
  "excluded_projects": [
    "/w/x"
  ],
  "include_assist_threads": false,
  "consented_at": "",
  "auto_start": true,
  "sync_gemini": false,
  "sync_codex": false,
  "managed_sidecar": true
})");
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto none = store_.Update([](MemoryPrefs& m) { m.ExcludedProjects.clear(); });
  ASSERT_TRUE(none);
  EXPECT_TRUE(Contains(*ReadFile(path_), "\"excluded_projects\": []")) << "an empty list, never null";

  auto refused = store_.Update([](MemoryPrefs& m) { m.ConsentedAt = "2026-01-02"; });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "同意时间必须是 RFC 3339 格式");
  EXPECT_FALSE(Contains(*ReadFile(path_), "2026-01-02")) << "nothing is written";
}

TEST(NormalizeMemoryPrefs, Rules) {
  auto with = [](std::vector<std::string> ex, std::string consent = "") {
    MemoryPrefs p;
    p.ExcludedProjects = std::move(ex);
    p.ConsentedAt = std::move(consent);
    return normalizeMemoryPrefs(p);
  };
  std::vector<std::string> many;
  for (int i = 0; i < 201; ++i) many.push_back("/p/" + std::to_string(i));
  std::vector<std::string> limit(many.begin(), many.begin() + 200);
  struct Case {
    const char* name;
    Result<MemoryPrefs> got;
    std::string error;
  };
  const Case cases[] = {
      {"201 entries", with(many), "排除名单最多 200 项"},
      {"200 entries", with(limit), ""},
      {"513 bytes", with({std::string(513, 'a')}), "排除名单里的一项超过 512 个字符"},
      {"512 bytes", with({std::string(512, 'a')}), ""},
      {"UTC time", with({}, "2026-01-02T03:04:05Z"), ""},
      {"offset and fraction", with({}, " 2026-01-02T03:04:05.25+08:00 "), ""},
      {"a date only", with({}, "2026-01-02"), "同意时间必须是 RFC 3339 格式"},
      {"no seconds", with({}, "2026-01-02T03:04Z"), "同意时间必须是 RFC 3339 格式"},
  };
  for (const auto& c : cases) {
    if (c.error.empty()) {
      EXPECT_TRUE(c.got) << c.name << ": " << c.got.error().message();
    } else {
      ASSERT_FALSE(c.got) << c.name;
      EXPECT_EQ(c.got.error().message(), c.error) << c.name;
    }
  }
  auto dedup = with({"/w/a", " /w/a", "", "  ", "/w/b"});
  EXPECT_EQ(dedup->ExcludedProjects, (std::vector<std::string>{"/w/a", "/w/b"}));
}

TEST_F(Prefs, ADamagedFileBlocksUntilItIsReset) {
  const std::string damaged = "{\"auto_start\": tru";
  ASSERT_TRUE(atomicfile::WriteFile(path_, damaged, 0600));
  auto p = store_.Load();
  ASSERT_FALSE(p);
  const std::string msg = p.error().message();
  EXPECT_TRUE(HasPrefix(msg, "prefs_unreadable: 偏好文件 " + path_ + " 不是合法的 JSON(")) << msg;
  auto copies = atomicfile::CorruptBackups(path_);
  ASSERT_TRUE(copies);
  ASSERT_EQ(copies->size(), 1u);
  EXPECT_TRUE(HasSuffix(msg, "。损坏的内容已另存为 " + copies->front())) << msg;
  const memoryError* me = p.error().As<memoryError>();
  ASSERT_NE(me, nullptr);
  EXPECT_EQ(me->code, "prefs_unreadable");

  auto u = store_.Update([](MemoryPrefs& m) { m.AutoStart = true; });
  ASSERT_FALSE(u);
  EXPECT_TRUE(HasPrefix(u.error().message(), "prefs_unreadable: "));
  EXPECT_EQ(*ReadFile(path_), damaged) << "the damaged file itself is never replaced";
  EXPECT_EQ(atomicfile::CorruptBackups(path_)->size(), 1u) << "the same damage is kept aside once";

  ASSERT_TRUE(atomicfile::WriteFile(path_, R"({"excluded_projects": [")" + std::string(600, 'x') + R"("]})", 0600));
  auto invalid = store_.Load();
  ASSERT_FALSE(invalid);
  EXPECT_TRUE(Contains(invalid.error().message(), "里的内容没有通过校验(排除名单里的一项超过 512 个字符)"))
      << invalid.error().message();

  ASSERT_TRUE(std::filesystem::remove(path_));
  auto missing = store_.Load();
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Contains(missing.error().message(), "不存在，但同目录还留着它的损坏备份")) << missing.error().message();

  auto reset = store_.resetDamaged();
  ASSERT_TRUE(reset);
  EXPECT_TRUE(*reset);
  EXPECT_TRUE(atomicfile::CorruptBackups(path_)->empty());
  ASSERT_TRUE(store_.Load());
  auto again = store_.resetDamaged();
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again) << "nothing left to reset";
}

TEST(ProjectNames, DisplayNameAndOrder) {
  struct Case {
    std::string key, want;
  };
  const Case cases[] = {
      {"/w/app", "app"}, {"/w/app/", "app"}, {"app", "app"}, {"/", "/"}, {"   ", "   "}, {"c:\\w\\x", "c:\\w\\x"},
  };
  for (const auto& c : cases) EXPECT_EQ(projectDisplayName(c.key), c.want) << c.key;
  std::vector<MemoryProject> ps = {{"/b/App", "App"}, {"/a/app", "app"}, {"/z/Beta", "Beta"}, {"/y/alpha", "alpha"}};
  sortProjects(ps);
  std::vector<std::string> keys;
  for (const auto& p : ps) keys.push_back(p.Key);
  EXPECT_EQ(keys, (std::vector<std::string>{"/y/alpha", "/a/app", "/b/App", "/z/Beta"}));
}

}  // namespace
}  // namespace deck::app
