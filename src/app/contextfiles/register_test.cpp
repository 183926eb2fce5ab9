#include "app/contextfiles/register.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "app/configs/app_configapply.h"
#include "appconfig/settings.h"
#include "base/files.h"
#include "base/testutil.h"

namespace deck::app {
namespace {

namespace fs = std::filesystem;
using Json = bind::Json;

std::string slurp(const std::string& path) {
  auto data = ReadFile(path);
  return data ? *data : "<missing>";
}

class ContextFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetApplyInfrastructureForTest();
    ASSERT_TRUE(RegisterContextFilesBindings(table_));
    fs::create_directories(proj_);
  }
  void TearDown() override {
    if (auto path = appconfig::SettingsPath()) fs::remove(*path);
    ResetApplyInfrastructureForTest();
  }

  Json call(std::string_view method, Json args) {
    auto got = table_.Call(method, args);
    EXPECT_TRUE(got) << method << ": " << (got ? "" : got.error().message());
    return got ? *got : Json();
  }
  Json plan(const std::string& path, const std::string& content) {
    return call("BuildContextFilePlan", Json::array({path, content}));
  }
  void setMode(const std::string& mode) {
    auto s = appconfig::LoadAppSettings();
    ASSERT_TRUE(s);
    s->appMode = mode;
    ASSERT_TRUE(appconfig::SaveAppSettings(&*s));
  }

  testutil::TempDir dir_{"app-contextfiles"};
  std::string proj_ = JoinPath(dir_.path(), "proj");
  std::string file_ = JoinPath(proj_, "CLAUDE.md");
  bind::BindingTable table_;
};

TEST_F(ContextFilesTest, SaveThenUndoPutsTheOldTextBack) {
  std::ofstream(file_, std::ios::binary) << "old\r\n";
  Json p = plan(file_, "new\n");
  EXPECT_EQ(p["intent"], "save-context-file");
  EXPECT_EQ(p["description"], "保存上下文文件 " + file_);
  ASSERT_EQ(p["changes"].size(), 1u);
  EXPECT_EQ(p["changes"][0]["kind"], "update");
  EXPECT_NE(p["changes"][0]["unifiedDiff"].get<std::string>().find("+new"), std::string::npos) << p.dump();
  EXPECT_FALSE(p["id"].get<std::string>().empty());

  Json applied = call("ApplyContextFilePlan", Json::array({p}));
  ASSERT_EQ(applied["success"], true) << applied.dump();
  EXPECT_EQ(slurp(file_), "new\n");
  const std::string tx = applied["txID"];

  Json undone = call("UndoContextFileSave", Json::array({tx, false}));
  EXPECT_EQ(undone["success"], true) << undone.dump();
  EXPECT_EQ(slurp(file_), "old\r\n");
}

TEST_F(ContextFilesTest, UndoOfACreatedFileRemovesIt) {
  const std::string gem = JoinPath(proj_, ".gemini/GEMINI.md");
  Json p = plan(gem, "# g\n");
  EXPECT_EQ(p["changes"][0]["kind"], "create");
  Json applied = call("ApplyContextFilePlan", Json::array({p}));
  ASSERT_EQ(applied["success"], true) << applied.dump();
  EXPECT_EQ(slurp(gem), "# g\n");
  Json undone = call("UndoContextFileSave", Json::array({applied["txID"], false}));
  EXPECT_EQ(undone["success"], true) << undone.dump();
  EXPECT_FALSE(Exists(gem));
}

TEST_F(ContextFilesTest, AnOutsideEditAfterThePreviewIsKept) {
  std::ofstream(file_, std::ios::binary) << "v1\n";
  Json p = plan(file_, "mine\n");
  std::ofstream(file_, std::ios::binary | std::ios::trunc) << "outside\n";
  Json r = call("ApplyContextFilePlan", Json::array({p}));
  EXPECT_EQ(r["success"], false);
  EXPECT_EQ(r["phase"], "pending");
  EXPECT_EQ(r["planID"], p["id"]);
  EXPECT_EQ(r["whatHappened"], "文件在预览之后被改动过,为了不覆盖那次改动,没有写入。");
  EXPECT_EQ(slurp(file_), "outside\n");
  // Even when the outside edit already equals what the plan would write, the
  // plan is refused: it was made against another text.
  std::ofstream(file_, std::ios::binary | std::ios::trunc) << "mine\n";
  EXPECT_EQ(call("ApplyContextFilePlan", Json::array({p}))["success"], false);
  // A file that appeared after a create was planned is an outside edit too.
  const std::string quarn = JoinPath(proj_, "QUARN.md");
  Json c = plan(quarn, "q\n");
  std::ofstream(quarn, std::ios::binary) << "someone else\n";
  EXPECT_EQ(call("ApplyContextFilePlan", Json::array({c}))["success"], false);
  EXPECT_EQ(slurp(quarn), "someone else\n");
}

TEST_F(ContextFilesTest, PlanningRefusesWhatMayNotBeWritten) {
  struct Case {
    std::string path;
    size_t size;
    std::string err_start;
  };
  const std::vector<Case> cases = {
      {JoinPath(proj_, "README.md"), 1, "refusing to write "},
      {"proj/CLAUDE.md", 1, "context file path must be an absolute, clean path: "},
      {file_, 1048577, "上下文文件内容过大(1048577 字节,上限 1048576):请精简后再保存"},
  };
  for (const auto& c : cases) {
    auto r = table_.Call("BuildContextFilePlan", Json::array({c.path, std::string(c.size, 'x')}));
    ASSERT_FALSE(r) << c.path;
    EXPECT_TRUE(r.error().message().starts_with(c.err_start)) << r.error().message();
  }
  Json full = plan(file_, std::string(1048576, 'x'));
  Json applied = call("ApplyContextFilePlan", Json::array({full}));
  EXPECT_EQ(applied["success"], true) << applied["rawError"];
  EXPECT_EQ(fs::file_size(file_), 1048576u);
}

TEST_F(ContextFilesTest, ApplyRefusesAlteredPlansWithoutTouchingFiles) {
  std::ofstream(file_, std::ios::binary) << "keep\n";
  const Json base = plan(file_, "changed\n");
  struct Case {
    std::function<void(Json&)> alter;
    std::string raw_start;
  };
  const std::vector<Case> cases = {
      {[](Json& p) { p["intent"] = "save-single-file"; }, "变更计划的意图 \"save-single-file\""},
      {[](Json& p) { p["changes"].push_back(p["changes"][0]); }, "上下文文件保存的计划必须恰好包含一个文件,实际 2 个"},
      {[](Json& p) { p["changes"][0]["kind"] = "delete"; }, "上下文文件保存不允许 \"delete\" 操作"},
      {[this](Json& p) { p["changes"][0]["path"] = JoinPath(proj_, "README.md"); }, "refusing to write "},
      {[this](Json& p) { p["changes"][0]["path"] = proj_ + "/../proj/CLAUDE.md"; },
       "context file path must be an absolute, clean path"},
  };
  for (const auto& c : cases) {
    Json p = base;
    c.alter(p);
    Json r = call("ApplyContextFilePlan", Json::array({p}));
    EXPECT_EQ(r["success"], false);
    EXPECT_EQ(r["phase"], "pending");
    EXPECT_EQ(r["whatHappened"], "这份变更计划不是合法的上下文文件保存,已拒绝写入。");
    EXPECT_EQ(r["whatExpected"], "只能保存已知的上下文文件。请关闭弹层后重新点保存。");
    EXPECT_TRUE(r["rawError"].get<std::string>().starts_with(c.raw_start)) << r["rawError"];
    EXPECT_EQ(slurp(file_), "keep\n");
    EXPECT_FALSE(Exists(JoinPath(proj_, "README.md")));
  }
  // Altered past decoding: still a failed result, not an error.
  Json garbled = base;
  garbled["changes"] = "CLAUDE.md";
  Json g = call("ApplyContextFilePlan", Json::array({garbled}));
  EXPECT_EQ(g["success"], false);
  EXPECT_EQ(g["phase"], "pending");
  EXPECT_EQ(g["planID"], base["id"]);
  EXPECT_EQ(g["whatHappened"], "这份变更计划不是合法的上下文文件保存,已拒绝写入。");
  EXPECT_TRUE(g["rawError"].get<std::string>().starts_with("变更计划无法解析,已拒绝: ")) << g["rawError"];
  EXPECT_EQ(call("ApplyContextFilePlan", Json::array({"not a plan"}))["success"], false);
  EXPECT_EQ(slurp(file_), "keep\n");

  Json none = call("ApplyContextFilePlan", Json::array({nullptr}));
  EXPECT_EQ(none["success"], false);
  EXPECT_EQ(none["rawError"], "变更计划为空,请重新预览后再保存");
}

TEST_F(ContextFilesTest, UndoAfterTheRecordWasPurgedSaysSo) {
  std::ofstream(file_, std::ios::binary) << "a\n";
  Json applied = call("ApplyContextFilePlan", Json::array({plan(file_, "b\n")}));
  ASSERT_EQ(applied["success"], true);
  auto applier = SharedApplier();
  ASSERT_TRUE(applier);
  // The record as the journal's purge finds it fifteen days on.
  const std::string record = JoinPath((*applier)->store()->dir(), applied["txID"].get<std::string>() + ".json");
  ASSERT_TRUE(fs::exists(record)) << record;
  fs::last_write_time(record, fs::file_time_type::clock::now() - std::chrono::hours(24 * 15));
  auto purged = (*applier)->PurgeOldTransactions();
  ASSERT_TRUE(purged);
  EXPECT_EQ(*purged, 1);
  Json undone = call("UndoContextFileSave", Json::array({applied["txID"], true}));
  EXPECT_EQ(undone["success"], false);
  EXPECT_TRUE(undone["rawError"].get<std::string>().starts_with("找不到这次保存的记录(超过 14 天的记录会被清理): "))
      << undone["rawError"];
  EXPECT_EQ(slurp(file_), "b\n");
}

TEST_F(ContextFilesTest, UndoRefusesUnknownAndForeignRecords) {
  Json unknown = call("UndoContextFileSave", Json::array({"20990101-000000-deadbeef", false}));
  EXPECT_EQ(unknown["success"], false);
  EXPECT_TRUE(unknown["rawError"].get<std::string>().starts_with("找不到这次保存的记录(超过 14 天的记录会被清理): "))
      << unknown["rawError"];

  // Another feature's save of a file outside the known names.
  const std::string readme = JoinPath(proj_, "README.md");
  std::ofstream(readme, std::ios::binary) << "r1\n";
  auto other = BuildChangePlan("save-single-file", Json{{"path", readme}, {"content", "r2\n"}});
  ASSERT_TRUE(other) << other.error().message();
  auto applied = ApplyChangePlan(*other);
  ASSERT_TRUE(applied.Success) << applied.RawError;
  Json refused = call("UndoContextFileSave", Json::array({applied.TxID, true}));
  EXPECT_EQ(refused["success"], false);
  EXPECT_TRUE(refused["rawError"].get<std::string>().starts_with("该记录不是上下文文件保存,已拒绝撤销: refusing to write "))
      << refused["rawError"];
  EXPECT_EQ(slurp(readme), "r2\n");
}

TEST_F(ContextFilesTest, UndoAfterALaterEditNeedsForce) {
  std::ofstream(file_, std::ios::binary) << "a\n";
  Json applied = call("ApplyContextFilePlan", Json::array({plan(file_, "b\n")}));
  ASSERT_EQ(applied["success"], true);
  std::ofstream(file_, std::ios::binary | std::ios::trunc) << "c\n";
  Json kept = call("UndoContextFileSave", Json::array({applied["txID"], false}));
  EXPECT_EQ(kept["success"], false);
  ASSERT_EQ(kept["conflicts"].size(), 1u) << kept.dump();
  EXPECT_EQ(slurp(file_), "c\n");
  Json forced = call("UndoContextFileSave", Json::array({applied["txID"], true}));
  EXPECT_EQ(forced["success"], true) << forced.dump();
  EXPECT_EQ(forced["overwritten"][file_], "c\n");
  EXPECT_EQ(slurp(file_), "a\n");
}

TEST_F(ContextFilesTest, EndUserModeRefusesPlanApplyAndUndo) {
  std::ofstream(file_, std::ios::binary) << "a\n";
  Json p = plan(file_, "b\n");
  Json applied = call("ApplyContextFilePlan", Json::array({plan(file_, "b\n")}));
  ASSERT_EQ(applied["success"], true);
  setMode("enduser");

  auto built = table_.Call("BuildContextFilePlan", Json::array({file_, "c\n"}));
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().message(), kContextFileEndUser);
  Json r = call("ApplyContextFilePlan", Json::array({p}));
  EXPECT_EQ(r["success"], false);
  EXPECT_EQ(r["phase"], "pending");
  EXPECT_EQ(r["whatHappened"], "白标终端用户模式下不能编辑上下文文件。");
  EXPECT_EQ(r["whatExpected"], "上下文文件只能在个人或经销商模式下编辑。");
  EXPECT_EQ(r["rawError"], kContextFileEndUser);
  Json u = call("UndoContextFileSave", Json::array({applied["txID"], true}));
  EXPECT_EQ(u["success"], false);
  EXPECT_EQ(u["rawError"], kContextFileEndUser);
  EXPECT_EQ(slurp(file_), "b\n");

  // Other modes edit as usual.
  setMode("reseller");
  EXPECT_EQ(call("UndoContextFileSave", Json::array({applied["txID"], false}))["success"], true);
  EXPECT_EQ(slurp(file_), "a\n");
}

TEST(DocFailResultTest, FillsThePendingRecord) {
  const Error err("boom");
  auto r = docFailResult("p1", "what", "expected", &err);
  EXPECT_EQ(r.PlanID, "p1");
  EXPECT_FALSE(r.Success);
  EXPECT_EQ(r.Phase, "pending");
  EXPECT_EQ(r.WhatHappened, "what");
  EXPECT_EQ(r.WhatExpected, "expected");
  EXPECT_EQ(r.RawError, "boom");
  EXPECT_EQ(docFailResult("p2", "w", "e", nullptr).RawError, "");
  auto [registry, failed] = docPlans();
  EXPECT_FALSE(failed);
  ASSERT_TRUE(registry);
  EXPECT_EQ(registry->Intents(), std::vector<std::string>{"save-context-file"});
  EXPECT_EQ(docPlans().first, registry);
}

}  // namespace
}  // namespace deck::app
