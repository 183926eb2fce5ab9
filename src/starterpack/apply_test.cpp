#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/strings.h"
#include "base/testutil.h"
#include "configapply/applier.h"
#include "configapply/revert.h"
#include "starterpack/manager.h"

namespace deck::starterpack {
namespace {

namespace cfa = configapply;
namespace fs = std::filesystem;

// The official skills' fetch fails, so they become retryable skipped items.
class refusingFetcher : public SkillFetcher {
 public:
  Result<FetchResult> Fetch(const Context&, const std::string&, const std::vector<std::string>&) const override {
    return Fail(Error("connection refused"));
  }
};

std::string slurp(const std::string& path) {
  auto t = ReadFile(path);
  return t ? *t : std::string("<missing>");
}

void put(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

uint32_t modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

struct Fixture {
  testutil::TempDir tmp{"deck-pack-apply"};
  testutil::ScopedEnv noClaudeDir{"CLAUDE_CONFIG_DIR", std::nullopt};
  std::shared_ptr<Manager> m;
  const std::string userSettings = R"j({"permissions":{"deny":["Bash(rm -rf /)"]}})j"
                                   "\n";

  Fixture() {
    put(settings(), userSettings);
    auto store = cfa::NewStoreAt(journal());
    auto mgr = NewManager(std::make_shared<cfa::Applier>(*store), records(), env());
    m = *mgr;
  }
  std::string home() const { return tmp.path() + "/home"; }
  std::string settings() const { return home() + "/.claude/settings.json"; }
  std::string rules() const { return home() + "/.claude/CLAUDE.md"; }
  std::string global() const { return home() + "/.claude.json"; }
  std::string records() const { return tmp.path() + "/data/starterpack"; }
  std::string journal() const { return tmp.path() + "/data/configapply"; }
  Env env() const {
    Env e;
    e.Home = home();
    e.ToolConfigPath = [s = settings()](const std::string&) -> Result<std::string> { return s; };
    e.Installed = [](const std::string& t) { return t == "claude"; };
    e.Node = [] { return NodeRuntime{true, ""}; };
    e.GuardCommand = [] { return Result<GuardCmd>(GuardCmd{"/x/kavra-deck", {"--bashguard"}}); };
    e.Fetcher = std::make_shared<refusingFetcher>();
    return e;
  }
  std::string preview(const std::string& lang = "en") {
    auto v = m->Preview(Context(), "web-frontend", {"claude", lang});
    EXPECT_TRUE(v) << v.error().message();
    EXPECT_FALSE(v->Token.empty());
    return v->Token;
  }
  // Everything a failed apply must leave as it was.
  void expectUntouched() const {
    EXPECT_EQ(slurp(settings()), userSettings);
    EXPECT_FALSE(Exists(rules()));
    EXPECT_FALSE(Exists(global()));
    EXPECT_TRUE(m->Records("en").empty());
  }
};

TEST(Apply, WritesThePackAndARestoreRecord) {
  Fixture f;
  const std::string token = f.preview();
  ApplyOutcome o = f.m->Apply(token);
  ASSERT_TRUE(o.Success) << o.Title << " " << o.RawError;
  EXPECT_EQ(o.Title, "Pack applied; you can restore it any time");
  EXPECT_EQ(o.PackID, "web-frontend");
  ASSERT_EQ(o.RecordID.size(), std::string("sp-20260101-000000-abcdef01").size()) << o.RecordID;
  EXPECT_TRUE(o.RecordID.starts_with("sp-"));
  EXPECT_EQ(o.RecordID.find_first_not_of("0123456789abcdef", 19), std::string::npos) << o.RecordID;
  EXPECT_EQ(o.RecordID[11], '-');
  for (const auto& p : {f.settings(), f.rules(), f.global()}) {
    EXPECT_NE(std::find(o.Files.begin(), o.Files.end(), p), o.Files.end()) << p;
  }
  EXPECT_NE(slurp(f.rules()).find("web-frontend"), std::string::npos);

  const std::string recPath = f.records() + "/" + o.RecordID + ".json";
  EXPECT_EQ(modeOf(recPath), 0600u);
  auto j = nlohmann::json::parse(slurp(recPath));
  EXPECT_EQ(j["status"], "applied");
  EXPECT_EQ(j["tool"], "claude");
  EXPECT_EQ(j["packTitle"]["en"], "Web front-end starter");
  EXPECT_EQ(j["skipped"], nlohmann::json::array({"Frontend design"}));
  const std::string at = j["appliedAt"];
  ASSERT_EQ(at.size(), 24u) << at;
  EXPECT_TRUE(at.ends_with(".000Z") || (at[19] == '.' && at[23] == 'Z')) << at;

  auto cards = f.m->Catalog("en");
  EXPECT_TRUE(cards[0].Applied);
  EXPECT_EQ(cards[0].AppliedID, o.RecordID);
  EXPECT_TRUE(cards[0].Incomplete);
  EXPECT_EQ(cards[0].MissingCount, 1);
  EXPECT_EQ(cards[0].Missing, std::vector<std::string>{"Frontend design"});

  auto views = f.m->Records("zh");
  ASSERT_EQ(views.size(), 1u);
  EXPECT_TRUE(views[0].Restorable);
  EXPECT_EQ(views[0].FileCount, 3);
  EXPECT_EQ(views[0].PackTitle, PackByID("web-frontend")->Title.ZH);

  ApplyOutcome again = f.m->Apply(token);
  EXPECT_TRUE(again.Stale);
  EXPECT_EQ(again.Title, "预览已过期，请重新预览 / Preview expired, please preview again");
}

// Each refusal before or during the write, and what it leaves behind.
TEST(Apply, RefusalsWriteNothing) {
  struct Case {
    const char* name;
    std::function<void(Fixture&)> after_preview;
    std::string title;
    bool stale;
  };
  const std::vector<Case> cases = {
      {"expired", [](Fixture& f) { f.m->now = [] { return Now() + std::chrono::seconds(901); }; },
       "预览已过期，请重新预览 / Preview expired, please preview again", true},
      {"unreadable", [](Fixture& f) { fs::create_directories(f.rules()); }, "Cannot read a file to be changed", false},
      {"created since", [](Fixture& f) { put(f.global(), "{}\n"); },
       "A file changed after the preview; please preview again", true},
      {"edited since", [](Fixture& f) { put(f.settings(), "{}\n"); },
       "A file changed after the preview; please preview again", true},
      {"deleted since", [](Fixture& f) { fs::remove(f.settings()); },
       "A file changed after the preview; please preview again", true},
      {"backup failed",
       [](Fixture& f) {
         f.m->BeforeApply = [](const std::string& tool, const std::vector<std::string>& paths) -> std::optional<Error> {
           EXPECT_EQ(tool, "claude");
           EXPECT_EQ(paths.size(), 3u);
           return Error("no snapshot store");
         };
       },
       "Could not back up your current settings first; cancelled, nothing was changed", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    const std::string token = f.preview();
    c.after_preview(f);
    const std::string seeded = slurp(f.settings());
    ApplyOutcome o = f.m->Apply(token);
    EXPECT_FALSE(o.Success);
    EXPECT_EQ(o.Title, c.title);
    EXPECT_EQ(o.Stale, c.stale);
    EXPECT_EQ(slurp(f.settings()), seeded) << "nothing written";
    EXPECT_FALSE(Exists(f.rules()) && !fs::is_directory(f.rules()));
    EXPECT_TRUE(f.m->Records("en").empty());
    if (std::string(c.name) == "edited since") {
      EXPECT_EQ(o.Reason, "Nothing was written. " + f.settings() +
                              " changed after the preview (the assistant may be running).");
    }
    if (std::string(c.name) == "backup failed") {
      EXPECT_EQ(o.RawError, "no snapshot store");
    }
    EXPECT_FALSE(f.m->parked(token)) << "one attempt per token";
  }
}

TEST(Apply, ChineseOutcomeFollowsThePreview) {
  Fixture f;
  const std::string token = f.preview("zh-CN");
  put(f.settings(), "{}\n");
  ApplyOutcome o = f.m->Apply(token);
  EXPECT_EQ(o.Title, "预览之后文件被改动了，请重新预览");
  EXPECT_EQ(o.Reason, "没有写入任何内容。" + f.settings() + " 在预览之后发生了变化（可能是助手正在运行）。");
}

TEST(Apply, AFailedWriteIsRolledBack) {
  Fixture f;
  const std::string token = f.preview();
  auto saved = cfa::PackageHooks().commit;
  cfa::PackageHooks().commit = [](const cfa::Store&, cfa::Transaction*, bool) -> Result<void> {
    return Fail(Error("disk full"));
  };
  ApplyOutcome o = f.m->Apply(token);
  cfa::PackageHooks().commit = saved;
  EXPECT_FALSE(o.Success);
  EXPECT_EQ(o.Title, "Apply failed and was rolled back; your files are unchanged");
  EXPECT_FALSE(o.Reason.empty());
  EXPECT_NE(o.RawError.find("disk full"), std::string::npos) << o.RawError;
  f.expectUntouched();
}

TEST(Apply, ARecordThatCannotBeSavedUndoesTheChange) {
  Fixture f;
  const std::string token = f.preview();
  f.m->writeRecord = [](const std::string&, const std::string&, uint32_t) -> Result<void> {
    return Fail(Error("records folder is read-only"));
  };
  ApplyOutcome o = f.m->Apply(token);
  EXPECT_FALSE(o.Success);
  EXPECT_EQ(o.Title, "Could not save a restore point; the change was undone");
  EXPECT_EQ(o.RawError, "records folder is read-only");
  EXPECT_EQ(o.Reason, "");
  f.expectUntouched();
}

TEST(Apply, WithoutARevertSpecTheChangeStaysApplied) {
  Fixture f;
  const std::string token = f.preview();
  // The journal goes missing too, so the change cannot be undone.
  f.m->writeRecord = [&f](const std::string&, const std::string&, uint32_t) -> Result<void> {
    fs::remove_all(f.journal());
    return Fail(Error("records folder is read-only"));
  };
  ApplyOutcome o = f.m->Apply(token);
  EXPECT_FALSE(o.Success);
  EXPECT_EQ(o.Title, "Applied, but the restore point could not be saved");
  EXPECT_EQ(o.RawError, "records folder is read-only");
  EXPECT_TRUE(Exists(f.rules())) << "the change stays applied";
}

TEST(Restore, RefusesToOverwriteEditsUnlessForcedAndKeepsCopies) {
  Fixture f;
  ApplyOutcome o = f.m->Apply(f.preview());
  ASSERT_TRUE(o.Success) << o.RawError;
  const std::string applied_settings = slurp(f.settings());
  put(f.rules(), "my own notes\n");

  RestoreOutcome r = f.m->Restore(o.RecordID, "en", false);
  EXPECT_FALSE(r.Success);
  EXPECT_TRUE(r.NeedsForce);
  EXPECT_EQ(r.Title, "Some files were edited after the pack was applied; restoring would overwrite those edits");
  ASSERT_FALSE(r.Conflicts.empty());
  EXPECT_EQ(r.Conflicts[0].Path, f.rules());
  EXPECT_TRUE(r.NewerPacks.empty());
  EXPECT_EQ(slurp(f.rules()), "my own notes\n");
  EXPECT_EQ(slurp(f.settings()), applied_settings) << "nothing changed";
  EXPECT_TRUE(f.m->Records("en")[0].Restorable);

  r = f.m->Restore(o.RecordID, "en", true);
  ASSERT_TRUE(r.Success) << r.Title << " " << r.RawError;
  EXPECT_EQ(r.Title, "Restored to how it was before");
  EXPECT_TRUE(r.KeptCopy);
  EXPECT_EQ(slurp(f.settings()), f.userSettings);
  EXPECT_FALSE(Exists(f.rules()));
  EXPECT_FALSE(Exists(f.global()));
  EXPECT_TRUE(r.KeptPath.starts_with(f.records() + "/kept/" + o.RecordID + "-")) << r.KeptPath;
  EXPECT_EQ(modeOf(r.KeptPath), 0700u);
  EXPECT_EQ(slurp(r.KeptPath + "/1-CLAUDE.md.bak"), "my own notes\n");
  EXPECT_EQ(modeOf(r.KeptPath + "/1-CLAUDE.md.bak"), 0600u);
  EXPECT_EQ(slurp(r.KeptPath + "/README.txt"), "1-CLAUDE.md.bak  <-  " + f.rules() + "\n");

  auto views = f.m->Records("en");
  ASSERT_EQ(views.size(), 1u);
  EXPECT_EQ(views[0].Status, "restored");
  EXPECT_FALSE(views[0].Restorable);
  EXPECT_FALSE(views[0].RestoredAt.empty());
  EXPECT_FALSE(f.m->Catalog("en")[0].Applied);
  auto rec = f.m->loadRecord(o.RecordID);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->KeptPath, r.KeptPath);

  RestoreOutcome twice = f.m->Restore(o.RecordID, "zh", false);
  EXPECT_TRUE(twice.Success);
  EXPECT_EQ(twice.Title, "这个场景包已经还原过了");
}

TEST(Restore, UneditedAndDeletedFiles) {
  {
    Fixture f;
    ApplyOutcome o = f.m->Apply(f.preview());
    ASSERT_TRUE(o.Success);
    RestoreOutcome r = f.m->Restore(o.RecordID, "en", false);
    ASSERT_TRUE(r.Success) << r.Title << " " << r.RawError;
    EXPECT_FALSE(r.KeptCopy);
    EXPECT_EQ(r.KeptPath, "");
    EXPECT_EQ(slurp(f.settings()), f.userSettings);
    EXPECT_GE(r.Restored + r.Removed, 3);
  }
  {
    Fixture f;
    ApplyOutcome o = f.m->Apply(f.preview());
    ASSERT_TRUE(o.Success);
    fs::remove(f.rules());
    RestoreOutcome r = f.m->Restore(o.RecordID, "en", true);
    ASSERT_TRUE(r.Success) << r.Title << " " << r.RawError;
    EXPECT_EQ(r.KeptPath, "") << "nothing to copy";
    EXPECT_FALSE(Exists(f.records() + "/kept") && !fs::is_empty(f.records() + "/kept"));
    EXPECT_EQ(slurp(f.settings()), f.userSettings);
  }
}

TEST(Restore, UnknownAndUnsafeIds) {
  Fixture f;
  for (const char* id : {"sp-nope", "../sp-x", "sp-../../etc", "sp-a/b", "sp-a\\b", "x-1"}) {
    RestoreOutcome r = f.m->Restore(id, "en", false);
    EXPECT_FALSE(r.Success) << id;
    EXPECT_EQ(r.Title, "Restore point not found") << id;
  }
  EXPECT_EQ(f.m->loadRecord("sp-a/../b").error().message(), "invalid record id");
  EXPECT_EQ(f.m->loadRecord("notsp").error().message(), "invalid record id");
  EXPECT_EQ(f.m->Restore("x", "zh", false).Title, "找不到这个还原点");
}

void writeRecord(const std::string& dir, const std::string& id, const std::string& at, const std::string& status,
                 const std::vector<std::string>& paths) {
  Record r;
  r.ID = id;
  r.PackID = "web-frontend";
  r.PackTitle = PackByID("web-frontend")->Title;
  r.AppliedAt = at;
  r.Status = status;
  for (const auto& p : paths) {
    cfa::RevertFile file;
    file.Path = p;
    r.Spec.Files.push_back(file);
  }
  put(dir + "/" + id + ".json", EncodeRecord(r));
}

TEST(Records, NewestFirstWithTiesByID) {
  Fixture f;
  writeRecord(f.records(), "sp-1-a", "2026-01-01T00:00:00.000Z", "applied", {});
  writeRecord(f.records(), "sp-1-c", "2026-01-02T00:00:00.000Z", "restored", {});
  writeRecord(f.records(), "sp-1-b", "2026-01-01T00:00:00.000Z", "applied", {});
  put(f.records() + "/sp-broken.json", "{");
  put(f.records() + "/notes.json", "{}");
  std::vector<std::string> ids;
  for (const auto& v : f.m->Records("en")) ids.push_back(v.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"sp-1-c", "sp-1-b", "sp-1-a"}));
  EXPECT_EQ(f.m->Catalog("en")[0].AppliedID, "sp-1-b") << "the newest applied record";
}

TEST(Restore, NewerOverlappingNamesLaterApplications) {
  Fixture f;
  const std::string a = "/h/.claude/settings.json", b = "/h/.claude/CLAUDE.md";
  writeRecord(f.records(), "sp-20260101-000000-00000001", "2026-01-01T00:00:00.000Z", "applied", {a});
  writeRecord(f.records(), "sp-20260102-000000-00000002", "2026-01-02T00:00:00.000Z", "applied", {b, a});
  writeRecord(f.records(), "sp-20260103-000000-00000003", "2026-01-03T00:00:00.000Z", "applied", {a});
  writeRecord(f.records(), "sp-20260104-000000-00000004", "2026-01-04T00:00:00.000Z", "restored", {a});
  writeRecord(f.records(), "sp-20260105-000000-00000005", "2026-01-05T00:00:00.000Z", "applied", {"/other"});
  writeRecord(f.records(), "sp-20251231-000000-00000000", "2025-12-31T00:00:00.000Z", "applied", {a});
  auto first = f.m->loadRecord("sp-20260101-000000-00000001");
  ASSERT_TRUE(first);
  const std::string title = PackByID("web-frontend")->Title.EN;
  EXPECT_EQ(f.m->newerOverlapping(*first, "en"), (std::vector<std::string>{title, title}));
  EXPECT_EQ(f.m->newerOverlapping(*first, "zh")[0], PackByID("web-frontend")->Title.ZH);
}

TEST(Restore, NeedsForceNamesTheNewerPacks) {
  Fixture f;
  ApplyOutcome o = f.m->Apply(f.preview());
  ASSERT_TRUE(o.Success);
  put(f.rules(), "edited\n");
  auto rec = f.m->loadRecord(o.RecordID);
  writeRecord(f.records(), "sp-99991231-000000-ffffffff", "9999-12-31T00:00:00.000Z", "applied", {f.rules()});
  RestoreOutcome r = f.m->Restore(o.RecordID, "en", false);
  EXPECT_TRUE(r.NeedsForce);
  const std::string title = PackByID("web-frontend")->Title.EN;
  EXPECT_EQ(r.NewerPacks, std::vector<std::string>{title});
  EXPECT_EQ(r.Reason, "Applied later: " + title + ". Restoring those first usually resolves this.");
  r = f.m->Restore(o.RecordID, "zh", false);
  EXPECT_EQ(r.Reason, "之后又应用了：" + PackByID("web-frontend")->Title.ZH + "。先还原它们通常就能解决。");
}

TEST(Restore, ACopyThatCannotBeSavedStopsTheRestore) {
  Fixture f;
  ApplyOutcome o = f.m->Apply(f.preview());
  ASSERT_TRUE(o.Success);
  put(f.rules(), "edited\n");
  put(f.records() + "/kept", "a file where the folder should be");
  RestoreOutcome r = f.m->Restore(o.RecordID, "en", true);
  EXPECT_FALSE(r.Success);
  EXPECT_EQ(r.Title, "Could not save a copy of your edits first; cancelled, nothing was changed");
  EXPECT_FALSE(r.RawError.empty());
  EXPECT_EQ(slurp(f.rules()), "edited\n");
  EXPECT_NE(slurp(f.settings()), f.userSettings) << "still applied";
}

}  // namespace
}  // namespace deck::starterpack
