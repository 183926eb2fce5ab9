// Plans, apply, backups and revert on real files in a temporary folder, with
// the studio's clock moved by hand.
#include "hookstudio/apply.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/files.h"
#include "base/testutil.h"
#include "hookstudio/load.h"

namespace deck::hookstudio {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void Write(const std::string& path, std::string_view text, fs::perms mode = fs::perms(0644)) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  fs::permissions(path, mode);
}

std::string Read(const std::string& path) {
  auto r = ReadFile(path);
  return r ? *r : "<missing>";
}

uint32_t Mode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

Handler Cmd(std::string c) {
  Handler h;
  h.Type = "command";
  h.Command = std::move(c);
  return h;
}

class ApplyTest : public ::testing::Test {
 protected:
  testutil::TempDir tmp;
  testutil::ScopedTZ tz{"UTC"};
  Studio st;
  Time clock = Time::FromUnixMilli(1'800'000'000'123);
  std::string file;

  void SetUp() override {
    st.Env = MachineEnv(tmp.path() + "/bin/kavra-deck", tmp.path());
    st.Env.LookPath = [](std::string_view) -> Result<std::string> { return Fail("not found"); };
    st.UserSettingsPath = file = tmp.path() + "/user/settings.json";
    st.ManagedSettingsPath = tmp.path() + "/managed.json";
    st.PluginsRoot = "-";
    st.BackupDir = tmp.path() + "/data/hooks-backup";
    st.Now = [this] { return clock; };
    Write(st.Env.ExePath, "");
  }
  Change Add(std::string command, std::string event = "Stop") {
    return {.Kind = "add-handler", .Scope = "user", .Event = std::move(event), .Handler = Cmd(std::move(command))};
  }
  PlanResult MustPlan(const Change& c) {
    auto r = st.Plan(c);
    EXPECT_TRUE(r.Success) << r.Code << " " << r.Message;
    return r;
  }
  ApplyResult PlanAndApply(const Change& c) {
    auto p = MustPlan(c);
    if (!p.Plan) return {};
    clock += 1ms;
    return st.Apply(p.Plan->ID);
  }
};

TEST_F(ApplyTest, PlanOfAMissingFileAndApplyCreatesIt) {
  auto r = MustPlan(Add("echo hi"));
  ASSERT_TRUE(r.Plan);
  const Plan& p = *r.Plan;
  EXPECT_FALSE(p.FileExists);
  EXPECT_EQ(p.BeforeHash, "");
  EXPECT_EQ(p.ID.size(), 16u);
  EXPECT_EQ(p.Removed, 0);
  EXPECT_EQ(p.Added, static_cast<int>(p.Diff.size()));
  for (const auto& d : p.Diff) EXPECT_EQ(d.Op, "+");
  EXPECT_EQ(p.AfterHash, hashBytes(p.after));
  auto a = st.Apply(p.ID);
  ASSERT_TRUE(a.Success) << a.Code << " " << a.Message;
  EXPECT_EQ(a.File, file);
  EXPECT_EQ(a.Summary, "在 Stop 下新增一条 command hook");
  EXPECT_EQ(Read(file), p.after);
  EXPECT_EQ(Mode(file), 0644u);
  EXPECT_EQ(st.Apply(p.ID).Code, "plan-missing");
  // The backup records that no file existed and what the change left.
  auto list = st.Backups();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  const Backup& b = list->front();
  EXPECT_EQ(b.ID, "20270115-080000-123-user");
  EXPECT_FALSE(b.OriginalExisted);
  EXPECT_EQ(b.AppliedHash, p.AfterHash);
  EXPECT_TRUE(b.TargetExists);
  EXPECT_FALSE(b.Drifted);
  EXPECT_FALSE(fs::exists(st.BackupDir + "/" + b.ID + "/original.json"));
  EXPECT_EQ(Mode(st.BackupDir + "/" + b.ID + "/manifest.json"), 0600u);
}

TEST_F(ApplyTest, PlanFailures) {
  Write(file, "{\"a\":1}\n", fs::perms(0600));
  const std::string hash = hashBytes("{\"a\":1}\n");
  Change stale = Add("x");
  stale.ExpectedHash = "0000";
  EXPECT_EQ(st.Plan(stale).Code, "stale");
  stale.ExpectedHash = hash;
  EXPECT_TRUE(st.Plan(stale).Success);
  Change noop{.Kind = "set-matcher", .Scope = "user", .Event = "PreToolUse", .Matcher = "Bash"};
  // Already in the layout the splice writes, so nothing would change.
  Write(file, "{\n  \"hooks\": {\n    \"PreToolUse\": [\n      {\n        \"matcher\": \"Bash\",\n"
              "        \"hooks\": []\n      }\n    ]\n  }\n}\n");
  auto r = st.Plan(noop);
  EXPECT_EQ(r.Code, "no-change");
  EXPECT_EQ(r.Message, "这次修改不会改变文件内容");
  EXPECT_FALSE(r.Plan);
  EXPECT_EQ(st.Plan({.Kind = "add-handler", .Scope = "managed", .Event = "Stop"}).Code, "readonly-scope");
  EXPECT_EQ(st.Plan({.Kind = "add-handler", .Scope = "user", .RecipeID = "nope"}).Code, "unknown-recipe");
  fs::remove(file);
  stale.ExpectedHash = hash;
  EXPECT_EQ(st.Plan(stale).Code, "stale") << "an expected hash against a deleted file";
  EXPECT_EQ(ToJson(st.Plan(stale)).dump(),
            R"({"success":false,"code":"stale","message":"这份设置文件在你打开之后被别的程序改过了","fix":"刷新后再改一次"})");
}

TEST_F(ApplyTest, StoreKeepsSixteenPlans) {
  std::vector<std::string> ids;
  for (int i = 0; i < 17; ++i) ids.push_back(MustPlan(Add("echo " + std::to_string(i))).Plan->ID);
  EXPECT_EQ(st.order.size(), 16u);
  EXPECT_EQ(st.Apply(ids[0]).Code, "plan-missing");
  EXPECT_TRUE(st.Apply(ids[16]).Success);
  // Every other plan was made against the missing file: now stale, and gone.
  EXPECT_EQ(st.Apply(ids[1]).Code, "stale");
  EXPECT_EQ(st.Apply(ids[1]).Code, "plan-missing");
}

TEST_F(ApplyTest, ThirtyMinutesStillApplyOneSecondMoreExpires) {
  auto a = MustPlan(Add("a")).Plan->ID;
  auto b = MustPlan(Add("b", "SessionEnd")).Plan->ID;
  clock += 30min;
  auto ra = st.Apply(a);
  EXPECT_TRUE(ra.Success) << ra.Code;
  clock += 1s;
  auto rb = st.Apply(b);
  EXPECT_EQ(rb.Code, "plan-expired");
  EXPECT_EQ(rb.Message, "预览已超过 30 分钟,内容可能过时");
  EXPECT_EQ(st.Apply(b).Code, "plan-missing");
}

TEST_F(ApplyTest, OutsideEditBetweenPlanAndApplyIsStaleAndWritesNothing) {
  Write(file, "{}\n", fs::perms(0600));
  auto id = MustPlan(Add("a")).Plan->ID;
  Write(file, "{\"other\":true}\n", fs::perms(0600));
  auto r = st.Apply(id);
  EXPECT_EQ(r.Code, "stale");
  EXPECT_EQ(Read(file), "{\"other\":true}\n");
  auto list = st.Backups();
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
}

TEST_F(ApplyTest, ApplyKeepsModeAndOtherBytes) {
  const std::string before = "\xEF\xBB\xBF{\r\n\t\"//\": \"keep  me\",\r\n\t\"env\": {\"A\":  \"1\"}\r\n}";
  Write(file, before, fs::perms(0600));
  auto r = PlanAndApply(Add("echo hi"));
  ASSERT_TRUE(r.Success) << r.Code;
  const std::string after = Read(file);
  EXPECT_EQ(Mode(file), 0600u);
  const std::string head = "\xEF\xBB\xBF{\r\n\t\"//\": \"keep  me\",\r\n\t\"env\": {\"A\":  \"1\"},\r\n\t\"hooks\": {\r\n";
  EXPECT_TRUE(after.starts_with(head)) << after;
  EXPECT_TRUE(after.ends_with("\r\n\t}\r\n}")) << after;
  // The backup holds the exact old bytes, and reverting brings them back.
  clock += 1s;
  auto revert = st.Revert(r.BackupID, false);
  ASSERT_TRUE(revert.Success) << revert.Code << revert.Message;
  EXPECT_EQ(Read(file), before);
  EXPECT_EQ(Mode(file), 0600u);
  EXPECT_EQ(st.Revert(r.BackupID, false).Code, "already-reverted");
  auto list = st.Backups();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ(list->front().ID, revert.BackupID);
  EXPECT_EQ(list->front().Kind, "revert");
  EXPECT_EQ(list->front().SummaryEn, "State before reverting \"Add a command hook under Stop\"");
  EXPECT_EQ(list->front().Summary, "还原「在 Stop 下新增一条 command hook」之前的状态");
  EXPECT_TRUE(list->back().Reverted);
  EXPECT_FALSE(list->back().Drifted);
  // Reverting the revert puts the change back.
  ASSERT_TRUE(st.Revert(revert.BackupID, false).Success);
  EXPECT_EQ(Read(file), after);
}

TEST_F(ApplyTest, RevertRefusesAfterAnOutsideEditUnlessForced) {
  Write(file, "{}", fs::perms(0600));
  auto r = PlanAndApply(Add("x"));
  ASSERT_TRUE(r.Success);
  Write(file, "{\"edited\":1}", fs::perms(0600));
  auto list = st.Backups();
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->front().Drifted);
  auto refused = st.Revert(r.BackupID, false);
  EXPECT_EQ(refused.Code, "drifted");
  EXPECT_EQ(Read(file), "{\"edited\":1}");
  auto forced = st.Revert(r.BackupID, true);
  ASSERT_TRUE(forced.Success) << forced.Code;
  EXPECT_EQ(Read(file), "{}");
  EXPECT_EQ(Read(st.BackupDir + "/" + forced.BackupID + "/original.json"), "{\"edited\":1}");
}

TEST_F(ApplyTest, RevertOfACreatingChangeMovesTheFileAway) {
  auto r = PlanAndApply(Add("x"));
  ASSERT_TRUE(r.Success);
  const std::string made = Read(file);
  clock += 1s;
  auto rv = st.Revert(r.BackupID, false);
  ASSERT_TRUE(rv.Success) << rv.Code;
  EXPECT_FALSE(fs::exists(file));
  const std::string removed = st.BackupDir + "/" + rv.BackupID + "/removed.json";
  EXPECT_EQ(Read(removed), made);
  EXPECT_EQ(Mode(removed), 0600u);
  auto list = st.Backups();
  ASSERT_TRUE(list);
  EXPECT_EQ(list->front().AppliedHash, "absent");
  EXPECT_FALSE(list->front().Drifted);
  ASSERT_TRUE(st.Revert(rv.BackupID, false).Success);
  EXPECT_EQ(Read(file), made);
}

TEST_F(ApplyTest, RevertCodes) {
  for (std::string_view id : {"..", "a/b", "a\\b", ""}) EXPECT_EQ(st.Revert(id, false).Code, "backup-invalid") << id;
  EXPECT_EQ(st.Revert("20270101-000000-000-user", false).Code, "backup-missing");
  for (std::string_view bad : {"{", "[]", R"({"reverted":"yes"})", R"({"createdAt":"yesterday"})"}) {
    Write(st.BackupDir + "/bad/manifest.json", bad);
    EXPECT_EQ(st.Revert("bad", false).Code, "backup-corrupt") << bad;
  }
  // A backup whose apply never confirmed the write.
  Write(file, "{}");
  auto b = writeBackup(st, {.Scope = "user", .Target = file, .Exists = true, .Bytes = "{}", .Kind = "add-handler"});
  ASSERT_TRUE(b);
  EXPECT_EQ(st.Revert(b->ID, false).Code, "incomplete");
  // The list skips the unreadable folder and plain files.
  Write(st.BackupDir + "/stray.txt", "x");
  auto list = st.Backups();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(list->front().ID, b->ID);
  fs::remove(st.BackupDir + "/" + b->ID + "/original.json");
  EXPECT_EQ(st.Revert(b->ID, true).Code, "backup-file-missing");
}

TEST_F(ApplyTest, BackupNamesAndPruning) {
  Write(file, "{}");
  auto a = writeBackup(st, {.Scope = "user", .Target = file, .Exists = true, .Bytes = "{}"});
  auto b = writeBackup(st, {.Scope = "user", .Target = file, .Exists = true, .Bytes = "{}"});
  ASSERT_TRUE(a && b);
  EXPECT_EQ(b->ID, a->ID + "-2");
  EXPECT_EQ(Mode(st.BackupDir + "/" + a->ID + "/original.json"), 0600u);
  fs::remove_all(st.BackupDir);
  std::vector<std::string> ids;
  for (int i = 0; i < 21; ++i) {
    auto r = PlanAndApply(Add("echo " + std::to_string(i)));
    ASSERT_TRUE(r.Success) << i << " " << r.Code;
    ids.push_back(r.BackupID);
  }
  auto list = st.Backups();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 20u);
  EXPECT_EQ(list->front().ID, ids.back());
  EXPECT_EQ(list->back().ID, ids[1]);
  EXPECT_FALSE(fs::exists(st.BackupDir + "/" + ids[0]));
  // Only the newest still matches the file.
  EXPECT_FALSE(list->front().Drifted);
  EXPECT_TRUE(list->back().Drifted);
  st.BackupDir.clear();
  auto none = writeBackup(st, {.Scope = "user"});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "backup dir not configured");
}

TEST_F(ApplyTest, BackupListShowsADeletedTargetAsDrifted) {
  auto r = PlanAndApply(Add("x"));
  ASSERT_TRUE(r.Success);
  fs::remove(file);
  auto list = st.Backups();
  ASSERT_TRUE(list);
  EXPECT_FALSE(list->front().TargetExists);
  EXPECT_TRUE(list->front().Drifted);
}

TEST_F(ApplyTest, PreviewIssuesAreForTheChangedScopeAndEventOnly) {
  // Both Stop handlers run a script that is not there; only the user's Stop is reported.
  Write(file, R"({"hooks":{"SessionEnd":[{"hooks":[{"type":"command","command":"/nope/a.sh"}]}]}})");
  auto r = MustPlan(Add("/nope/b.sh"));
  ASSERT_TRUE(r.Plan);
  ASSERT_FALSE(r.Plan->Issues.empty());
  for (const auto& i : r.Plan->Issues) {
    EXPECT_EQ(i.Scope, "user");
    EXPECT_EQ(i.Event, "Stop");
    EXPECT_NE(i.Code, "duplicate-cross-scope");
  }
}

TEST_F(ApplyTest, ALinkedSettingsFileStaysALink) {
  const std::string real = tmp.path() + "/dotfiles/settings.json";
  Write(real, "{}\n", fs::perms(0600));
  fs::create_directories(fs::path(file).parent_path());
  fs::create_symlink(real, file);
  auto r = PlanAndApply(Add("x"));
  ASSERT_TRUE(r.Success) << r.Code << " " << r.Message;
  EXPECT_TRUE(fs::is_symlink(file));
  EXPECT_NE(Read(real).find("\"x\""), std::string::npos);
  EXPECT_EQ(Mode(real), 0600u);
  clock += 1s;
  auto rv = st.Revert(r.BackupID, false);
  ASSERT_TRUE(rv.Success) << rv.Code;
  EXPECT_TRUE(fs::is_symlink(file));
  EXPECT_EQ(Read(real), "{}\n");
}

TEST_F(ApplyTest, TwoAppliesAtOnceRunOneAfterTheOther) {
  Write(file, "{}\n");
  // Both plans are made against the same bytes: whichever runs second must
  // see the first one's write.
  for (int round = 0; round < 10; ++round) {
    auto a = MustPlan(Add("a" + std::to_string(round))).Plan->ID;
    auto b = MustPlan(Add("b" + std::to_string(round))).Plan->ID;
    ApplyResult ra, rb;
    std::thread t1([&] { ra = st.Apply(a); });
    std::thread t2([&] { rb = st.Apply(b); });
    t1.join();
    t2.join();
    EXPECT_NE(ra.Success, rb.Success) << ra.Code << " " << rb.Code;
    EXPECT_EQ(ra.Success ? rb.Code : ra.Code, "stale");
  }
}

TEST_F(ApplyTest, Recipes) {
  Change notify{.Scope = "user", .RecipeID = "notify-on-stop"};
  EXPECT_EQ(st.Plan(notify).Code, "bridge-missing");
  const std::string bridge = "{\"type\":\"command\",\"command\":\"" + st.Env.ExePath + "\",\"args\":[\"--hook\"]}";
  Write(file, R"({"hooks":{"Notification":[{"hooks":[)" + bridge + "]}]}}");
  auto ok = st.Plan(notify);
  ASSERT_TRUE(ok.Success) << ok.Code << ok.Message;
  EXPECT_EQ(ok.Plan->Kind, "add-handler");
  EXPECT_EQ(ok.Plan->RecipeID, "notify-on-stop");
  EXPECT_NE(ok.Plan->after.find("--hook"), std::string::npos);
  Write(file, R"({"hooks":{"Stop":[{"hooks":[)" + bridge + "]}]}}");
  auto present = st.Plan(notify);
  EXPECT_EQ(present.Code, "already-present");
  EXPECT_EQ(present.Params.at("event"), "Stop");

  Change log{.Scope = "user", .RecipeID = "subagent-log"};
  auto missing = st.Plan(log);
  EXPECT_EQ(missing.Code, "missing-tools");
  EXPECT_EQ(missing.Params.at("tools"), "jq");
  log.IgnoreMissing = true;
  auto anyway = st.Plan(log);
  ASSERT_TRUE(anyway.Success) << anyway.Code;
  ASSERT_EQ(anyway.Plan->MissingTools.size(), 1u);
  EXPECT_EQ(anyway.Plan->MissingTools[0].Req.ID, "jq");
  EXPECT_TRUE(ToJson(anyway).at("plan").contains("missingTools"));

  // A handler given with the recipe is planned as it is; the recipe is not looked up.
  Change given = Add("echo mine", "SubagentStop");
  given.RecipeID = "not-a-recipe";
  auto mine = st.Plan(given);
  ASSERT_TRUE(mine.Success) << mine.Code;
  EXPECT_EQ(mine.Plan->RecipeID, "not-a-recipe");
  EXPECT_NE(mine.Plan->after.find("echo mine"), std::string::npos);
}

}  // namespace
}  // namespace deck::hookstudio
