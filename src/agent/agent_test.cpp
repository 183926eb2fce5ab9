/*
 * Tests the agent profile store against a real database in a temporary folder, along with the
 * helpers for tool types, budgets, permissions and JSON that need no database. The store tests
 * share a fixture that opens a new database per test and gives the store a fake clock, so
 * timestamps are exact and move only when a test advances them. Where the scanner could hide what
 * was written, a test reads the raw column instead of the profile. Refusals are checked by their
 * full message, which also fixes the order of the checks.
 */
#include "agent/agent.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "base/testutil.h"

namespace deck::agent {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using OJ = nlohmann::ordered_json;

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = db::Open(dir_.path() + "/data");
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs with a null store.
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    db_ = *opened;
    store_ = std::make_unique<Store>(db_, clock_);
  }

  // Exactly the three fields Create insists on; tests change one thing from here, so a refusal can
  // be traced to that change.
  CreateParams Minimal(std::string name = "helper") {
    CreateParams p;
    p.Name = std::move(name);
    p.Type = "claude";
    p.ModelID = "claude-sonnet-4";
    return p;
  }

  // Reads past scanProfile, which turns NULL into empty text, and marks NULL so that the two can
  // be told apart. The column name is joined into the SQL because a placeholder can stand only for
  // a value.
  std::string Column(const std::string& id, const std::string& col) {
    auto row = db_->Conn().QueryRow("SELECT " + col + " FROM agents WHERE id = ?", id);
    EXPECT_TRUE(row.has_value());
    if (!row) return "";
    return row->IsNull(0) ? "<NULL>" : row->Text(0);
  }

  // Members are destroyed in reverse order, so the store goes first, then the database, the clock
  // it points to, and last the folder with the files.
  testutil::TempDir dir_{"agent-test"};
  // This is 2025-10-09T08:53:20Z, the time the expectations below count from.
  FakeClock clock_{Time::FromUnix(1760000000)};
  std::shared_ptr<db::DB> db_;
  std::unique_ptr<Store> store_;
};

TEST(ToolTypeTest, OnlyTheEightExactNames) {
  for (auto t : kToolTypes) EXPECT_TRUE(IsValid(t)) << t;
  // Wrong case, a trailing space and the empty string all fail: nothing is trimmed or folded.
  for (const char* t : {"Claude", "CODEX", "", "claude ", "aider"}) EXPECT_FALSE(IsValid(t)) << t;
}

TEST(BudgetTest, NormalizesPeriodAndPolicy) {
  struct Case {
    // An empty want_error marks a case that must succeed.
    std::string period, policy, want_period, want_policy, want_error;
  };
  const Case cases[] = {
      {"", "", "monthly", "pause", ""},
      {"daily", "degrade", "daily", "degrade", ""},
      {"total", "soft_warn", "total", "notify_only", ""},
      {"weekly", "hard_stop", "weekly", "pause", ""},
      {"monthly", "approval", "monthly", "pause", ""},
      {"yearly", "pause", "", "", "invalid budget period: \"yearly\""},
      // The period is checked before the policy.
      {"yearly", "bogus", "", "", "invalid budget period: \"yearly\""},
      {"", "stop\n", "", "", "invalid budget policy: \"stop\\n\""},
  };
  for (const auto& c : cases) {
    auto got = NormalizeBudget(c.period, c.policy);
    if (c.want_error.empty()) {
      ASSERT_TRUE(got.has_value()) << c.period << "/" << c.policy;
      EXPECT_EQ(got->first, c.want_period);
      EXPECT_EQ(got->second, c.want_policy);
    } else {
      ASSERT_FALSE(got.has_value()) << c.period << "/" << c.policy;
      // The message quotes its value with escapes, so the newline in the last case appears as a
      // backslash and n.
      EXPECT_EQ(got.error().message(), c.want_error);
    }
  }
}

TEST(PermissionsTest, DisallowedToolsFollowWhatIsNotAllowed) {
  // Also fixes the order: shell, then files, then network.
  EXPECT_THAT((Permissions{}).DisallowedTools(),
              ElementsAre("Bash", "Edit", "MultiEdit", "Write", "NotebookEdit", "WebFetch", "WebSearch"));
  // The braces fill allowShell, allowFiles and allowNetwork in the order of declaration.
  EXPECT_THAT((Permissions{true, true, true}).DisallowedTools(), IsEmpty());
  EXPECT_THAT((Permissions{false, true, true}).DisallowedTools(), ElementsAre("Bash"));
  EXPECT_THAT((Permissions{true, true, false}).DisallowedTools(), ElementsAre("WebFetch", "WebSearch"));
}

TEST_F(StoreTest, CreateFillsDefaultsAndReadsBack) {
  auto p = store_->Create(Minimal());
  ASSERT_TRUE(p.has_value()) << p.error().message();
  // 32 hex digits and 4 hyphens.
  EXPECT_EQ(p->ID.size(), 36u);
  EXPECT_EQ(p->Icon, "🤖");
  EXPECT_EQ(p->Status, "created");
  EXPECT_EQ(p->BudgetPeriod, "monthly");
  EXPECT_EQ(p->BudgetPolicy, "pause");
  // Empty lists are stored as [], while the unset project and folders further down are stored as
  // NULL.
  EXPECT_EQ(Column(p->ID, "tags"), "[]");
  EXPECT_EQ(Column(p->ID, "mcp_servers"), "[]");
  EXPECT_EQ(Column(p->ID, "permissions"), R"({"allowShell":false,"allowFiles":false,"allowNetwork":false})");
  EXPECT_EQ(Column(p->ID, "project_id"), "<NULL>");
  EXPECT_EQ(Column(p->ID, "work_dir"), "<NULL>");
  EXPECT_EQ(Column(p->ID, "config_dir"), "<NULL>");
  EXPECT_EQ(Column(p->ID, "created_at"), "2025-10-09T08:53:20Z");
  EXPECT_EQ(p->CreatedAt, p->UpdatedAt);

  // The conversion finds the profile's to_json, so this checks the form the page receives.
  OJ j = *p;
  // The page gets an empty array, not null or a missing key.
  EXPECT_TRUE(j["tags"].is_array() && j["tags"].empty());
  EXPECT_TRUE(j["mcpServers"].is_array() && j["mcpServers"].empty());
  for (const char* absent : {"budgetLimitTokens", "budgetLimitCurrency", "projectId", "workDir", "configDir"}) {
    EXPECT_FALSE(j.contains(absent)) << absent;
  }
  EXPECT_EQ(j["createdAt"], "2025-10-09T08:53:20Z");
}

TEST_F(StoreTest, CreateKeepsEveryGivenField) {
  CreateParams c = Minimal();
  c.Icon = "🦊";
  c.Tags = {"web", "infra"};
  c.SystemPrompt = "Be brief.";
  c.MCPServers = {"github"};
  c.Permissions = {true, false, true};
  c.ProjectID = "p1";
  // The folder has to exist, or Create would refuse it.
  c.WorkDir = dir_.path();
  c.BudgetLimitTokens = 5000;
  c.BudgetLimitCurrency = 2.5;
  c.BudgetPeriod = "weekly";
  c.BudgetPolicy = "hard_stop";
  auto p = store_->Create(c);
  ASSERT_TRUE(p.has_value()) << p.error().message();
  // A separate read, so the values come from the table whatever Create returned.
  auto got = store_->Get(p->ID);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Icon, "🦊");
  EXPECT_THAT(got->Tags, ElementsAre("web", "infra"));
  EXPECT_THAT(got->MCPServers, ElementsAre("github"));
  EXPECT_TRUE(got->Permissions.allowShell);
  EXPECT_FALSE(got->Permissions.allowFiles);
  EXPECT_EQ(got->ProjectID, "p1");
  EXPECT_EQ(got->WorkDir, dir_.path());
  EXPECT_EQ(got->BudgetLimitTokens, 5000);
  EXPECT_EQ(got->BudgetLimitCurrency, 2.5);
  EXPECT_EQ(got->BudgetPeriod, "weekly");
  // Checked in the raw column because reading translates old names too: the profile would say
  // "pause" even if "hard_stop" had been stored.
  EXPECT_EQ(Column(p->ID, "budget_policy"), "pause");
}

TEST_F(StoreTest, CreateRefusals) {
  std::string file = dir_.path() + "/plain.txt";
  std::ofstream(file) << "x";
  struct Case {
    // Each edit spoils an otherwise valid set of parameters. std::function is needed as some of
    // them capture the file path.
    std::function<void(CreateParams&)> edit;
    std::string want;
  };
  const Case cases[] = {
      {[](CreateParams& c) { c.Name.clear(); }, "agent name is required"},
      // The name check comes before the tool type.
      {[](CreateParams& c) { c.Name.clear(), c.Type = "x"; }, "agent name is required"},
      {[](CreateParams& c) { c.Type = "Claude"; }, "invalid tool type: \"Claude\""},
      {[](CreateParams& c) { c.ModelID.clear(); }, "model ID is required"},
      {[](CreateParams& c) { c.BudgetPeriod = "yearly"; }, "invalid budget period: \"yearly\""},
      {[&](CreateParams& c) { c.WorkDir = file; }, "workDir \"" + file + "\" is not a directory"},
      {[&](CreateParams& c) { c.WorkDir = dir_.path() + "/gone"; },
       "workDir \"" + dir_.path() + "/gone\": stat " + dir_.path() + "/gone: no such file or directory"},
  };
  for (const auto& c : cases) {
    CreateParams p = Minimal();
    c.edit(p);
    auto got = store_->Create(p);
    // Stops at the first case that gets through, since error() needs a failed result.
    ASSERT_FALSE(got.has_value()) << c.want;
    EXPECT_EQ(got.error().message(), c.want);
  }
  // None of the refused calls may have left a row behind.
  EXPECT_EQ(store_->Count().value(), 0);
}

TEST_F(StoreTest, ListNewestFirstWithFilters) {
  CreateParams a = Minimal("a");
  a.Tags = {"web"};
  ASSERT_TRUE(store_->Create(a).has_value());
  // Puts a one second before the others; timestamps hold whole seconds, so a smaller step would
  // leave the order to the rowid.
  clock_.Advance(std::chrono::seconds(1));
  CreateParams b = Minimal("b");
  b.Type = "codex";
  b.Tags = {"webapp"};
  b.ProjectID = "p";
  ASSERT_TRUE(store_->Create(b).has_value());
  // Same second as b: still listed before it.
  CreateParams c = Minimal("c");
  c.Tags = {"web", "x"};
  ASSERT_TRUE(store_->Create(c).has_value());

  auto names = [&](std::optional<ListFilter> f) {
    std::vector<std::string> out;
    auto got = store_->List(f);
    EXPECT_TRUE(got.has_value());
    if (got) {
      for (const auto& p : *got) out.push_back(p.Name);
    }
    return out;
  };
  auto filter = [](std::optional<std::string> status, std::optional<std::string> type,
                   std::optional<std::string> project, std::optional<std::string> tag) {
    ListFilter f;
    f.Status = std::move(status);
    f.Type = std::move(type);
    f.ProjectID = std::move(project);
    f.Tag = std::move(tag);
    return f;
  };
  const auto none = std::nullopt;
  // c and b share a timestamp and are ordered by rowid; a is older by a second.
  EXPECT_THAT(names(std::nullopt), ElementsAre("c", "b", "a"));
  EXPECT_THAT(names(filter(none, "codex", none, none)), ElementsAre("b"));
  EXPECT_THAT(names(filter(none, none, "p", none)), ElementsAre("b"));
  // A tag matches whole elements only: "web" is not found inside "webapp".
  EXPECT_THAT(names(filter(none, none, none, "web")), ElementsAre("c", "a"));
  // Filters combine with AND: all three are "created", but b runs on codex and drops out.
  EXPECT_THAT(names(filter("created", "claude", none, none)), ElementsAre("c", "a"));
  // No match is an empty list, not an error.
  EXPECT_THAT(names(filter("running", none, none, none)), IsEmpty());
}

TEST_F(StoreTest, UpdateChangesOnlyGivenFields) {
  CreateParams c = Minimal();
  c.ProjectID = "p1";
  c.WorkDir = dir_.path();
  c.Tags = {"a"};
  auto p = store_->Create(c);
  ASSERT_TRUE(p.has_value());
  // Without this step updated_at would come out the same whether or not the update wrote it.
  clock_.Advance(std::chrono::minutes(1));

  UpdateParams u;
  // Present but empty, which asks to clear the project; leaving the field unset would keep "p1".
  u.ProjectID = "";
  u.WorkDir = "";
  // The explicit type makes a present, empty list, which removes the tags; an unset optional would
  // keep {"a"}.
  u.Tags = std::vector<std::string>{};
  u.BudgetPolicy = "soft_warn";
  u.BudgetLimitCurrency = 3.0;
  auto got = store_->Update(p->ID, u);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  // The profile shows an empty string for NULL and '' alike, so the raw column has to tell.
  EXPECT_EQ(Column(p->ID, "project_id"), "<NULL>");
  EXPECT_EQ(Column(p->ID, "work_dir"), "<NULL>");
  EXPECT_THAT(got->Tags, IsEmpty());
  EXPECT_EQ(got->BudgetPolicy, "notify_only");
  EXPECT_EQ(got->BudgetLimitCurrency, 3.0);
  EXPECT_EQ(got->Name, "helper");
  EXPECT_EQ(got->ModelID, "claude-sonnet-4");
  EXPECT_EQ(got->CreatedAt, p->CreatedAt);
  // One minute after creation: 08:53:20 becomes 08:54:20.
  EXPECT_EQ(FormatRFC3339(got->UpdatedAt), "2025-10-09T08:54:20Z");
  OJ j = *got;
  EXPECT_FALSE(j.contains("projectId"));

  // No field at all: nothing written, updated_at kept.
  clock_.Advance(std::chrono::minutes(1));
  auto same = store_->Update(p->ID, UpdateParams{});
  ASSERT_TRUE(same.has_value());
  // The clock has moved on by another minute, so any write would have shown as 08:55:20.
  EXPECT_EQ(same->UpdatedAt, got->UpdatedAt);
}

TEST_F(StoreTest, UpdateAndDeleteRefusals) {
  auto p = store_->Create(Minimal());
  ASSERT_TRUE(p.has_value());
  std::string file = dir_.path() + "/f";
  std::ofstream(file) << "x";

  UpdateParams name;
  name.Name = "x";
  // With a field to write, the UPDATE matches no row and the message names the id. The next call
  // has nothing to write and fails in the final read, whose message does not.
  EXPECT_EQ(store_->Update("nope", name).error().message(), "agent not found: nope");
  EXPECT_EQ(store_->Update("nope", UpdateParams{}).error().message(), "agent not found");
  UpdateParams bad_dir;
  bad_dir.WorkDir = file;
  EXPECT_EQ(store_->Update(p->ID, bad_dir).error().message(), "workDir \"" + file + "\" is not a directory");
  UpdateParams bad_period;
  bad_period.BudgetPeriod = "hourly";
  EXPECT_EQ(store_->Update(p->ID, bad_period).error().message(), "invalid budget period: \"hourly\"");
  // The refusal comes before the statement runs, so the row keeps its old period.
  EXPECT_EQ(store_->Get(p->ID)->BudgetPeriod, "monthly");

  EXPECT_EQ(store_->Delete("nope").error().message(), "agent not found: nope");
  ASSERT_TRUE(store_->Delete(p->ID).has_value());
  EXPECT_EQ(store_->Get(p->ID).error().message(), "agent not found");
}

TEST_F(StoreTest, StatusConfigDirAndCounts) {
  auto a = store_->Create(Minimal("a"));
  auto b = store_->Create(Minimal("b"));
  // Both results are dereferenced below, so a failed create has to stop the test here.
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(store_->SetStatus(a->ID, "running").has_value());
  ASSERT_TRUE(store_->SetConfigDir(b->ID, "/cfg").has_value());
  EXPECT_EQ(store_->Get(b->ID)->ConfigDir, "/cfg");
  EXPECT_EQ(store_->Count().value(), 2);
  auto by = store_->CountByStatus();
  ASSERT_TRUE(by.has_value());
  // The whole map is compared, so a status without agents must not turn up with a count of 0.
  EXPECT_EQ(*by, (std::map<std::string, int64_t>{{"created", 1}, {"running", 1}}));
}

TEST_F(StoreTest, OldRowsAndTableDefaultsRead) {
  // A row written by an earlier version: old policy name, default times, odd JSON.
  ASSERT_TRUE(db_->ExecWrite("INSERT INTO agents (id, name, tool_type, model_id, budget_policy, tags, permissions) "
                             "VALUES ('old', 'o', 'gemini', 'm', 'soft_warn', 'not json', '')")
                  .has_value());
  auto p = store_->Get("old");
  ASSERT_TRUE(p.has_value()) << p.error().message();
  // The row still holds soft_warn; the new name is put in by the read.
  EXPECT_EQ(p->BudgetPolicy, "notify_only");
  // The insert names no created_at, so the table's default applies, and the profile shows it as
  // the zero time instead of failing.
  EXPECT_TRUE(p->CreatedAt.IsZero());
  // "not json" reads as no tags, and the empty permissions text below as nothing allowed.
  EXPECT_THAT(p->Tags, IsEmpty());
  EXPECT_THAT(p->MCPServers, IsEmpty());
  EXPECT_FALSE(p->Permissions.allowShell);
}

TEST(JSONTest, DecodesParamsAsThePageSendsThem) {
  auto c = OJ::parse(R"({"name":"n","ToolType":"quarn","modelId":"m","tags":null,
                         "permissions":{"allowShell":true},"budgetLimitTokens":10})")
               .get<CreateParams>();
  // The key was sent as "ToolType" and is matched ignoring case.
  EXPECT_EQ(c.Type, "quarn");
  // null counts as absent, so the list keeps its default instead of throwing.
  EXPECT_THAT(c.Tags, IsEmpty());
  EXPECT_TRUE(c.Permissions.allowShell);
  EXPECT_EQ(c.BudgetLimitTokens, 10);
  EXPECT_FALSE(c.BudgetLimitCurrency.has_value());

  auto u = OJ::parse(R"({"tags":[],"mcpServers":null,"projectId":""})").get<UpdateParams>();
  // For an update the three forms differ: [] is present and clears the tags, null is absent and
  // keeps the servers, and "" is present and clears the project.
  ASSERT_TRUE(u.Tags.has_value());
  EXPECT_FALSE(u.MCPServers.has_value());
  EXPECT_EQ(u.ProjectID, "");
  EXPECT_FALSE(u.Name.has_value());

  // A wrong type throws instead of falling back to the default, so a malformed request does not
  // pass as one with the name left out.
  EXPECT_THROW(OJ::parse(R"({"name":5})").get<CreateParams>(), nlohmann::ordered_json::exception);
}

}  // namespace
}  // namespace deck::agent
