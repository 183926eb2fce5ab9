/*
 * Checks that a plan leaves the registry complete, that the whole-file planner picks its kind of
 * change from the disk and the parameters, and that plans and results keep their JSON form. The
 * registry tests use a stub planner that hands back a prepared plan, so a field that was empty in
 * that plan and is set in the answer was filled by the registry. The planner tests call the
 * planner directly on real files in a temporary folder, so they see its output before the registry
 * adds anything.
 */
#include "configapply/plan.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/testutil.h"

namespace deck::configapply {
namespace {

using ::testing::UnorderedElementsAre;

class FixedPlanner : public Planner {
 public:
  // Without a plan argument the stub yields a null plan and no error, the case the registry has to
  // turn into an error itself.
  explicit FixedPlanner(std::string intent, std::shared_ptr<ChangePlan> plan = nullptr)
      : intent_(std::move(intent)), plan_(std::move(plan)) {}
  std::string Describe(const Params&) const override { return "described"; }
  std::string Intent() const override { return intent_; }
  Result<std::shared_ptr<ChangePlan>> Plan(const Params&) const override { return plan_; }

 private:
  std::string intent_;
  std::shared_ptr<ChangePlan> plan_;
};

TEST(RegistryTest, RegisterRefusesBadAndDuplicatePlanners) {
  Registry reg;
  EXPECT_EQ(reg.Register(nullptr).error().message(), "nil planner");
  EXPECT_EQ(reg.Register(std::make_shared<FixedPlanner>("")).error().message(), "planner has empty intent");
  auto first = std::make_shared<ChangePlan>();
  first->Description = "first";
  ASSERT_TRUE(reg.Register(std::make_shared<FixedPlanner>("x", first)));
  // The refused duplicate carries a null plan, so reading "first" from the next call proves that
  // the earlier planner was not replaced.
  EXPECT_EQ(reg.Register(std::make_shared<FixedPlanner>("x")).error().message(), "intent already registered: x");
  EXPECT_EQ(reg.Plan("x", Json::object())->Description, "first");
  ASSERT_TRUE(reg.Register(std::make_shared<FixedPlanner>("y")));
  EXPECT_THAT(reg.Intents(), UnorderedElementsAre("x", "y"));
}

TEST(RegistryTest, PlanFillsOnlyWhatThePlannerLeftEmpty) {
  Registry reg;
  auto blank = std::make_shared<ChangePlan>();
  // Mode 0 asks for the default while 0600 has to survive. The first pair differs in its middle
  // line only and has no final newline.
  blank->Changes = {{"/a", "update", "a\nb\nc", "a\nx\nc", 0, "", ""}, {"/b", "delete", "gone\n", "", 0600, "", ""}};
  auto set = std::make_shared<ChangePlan>();
  set->ID = "mine";
  set->CreatedAt = "2026-01-01T00:00:00Z";
  set->Intent = "other";
  set->Description = "kept";
  ASSERT_TRUE(reg.Register(std::make_shared<FixedPlanner>("blank", blank)));
  ASSERT_TRUE(reg.Register(std::make_shared<FixedPlanner>("set", set)));
  ASSERT_TRUE(reg.Register(std::make_shared<FixedPlanner>("nil")));

  auto p = reg.Plan("blank", Json::object());
  ASSERT_TRUE(p);
  // The fixed 4 at the start of the third group is the version digit of a random UUID.
  EXPECT_TRUE(std::regex_match(p->ID, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}")));
  EXPECT_TRUE(ParseRFC3339(p->CreatedAt));
  EXPECT_EQ(p->Intent, "blank");
  EXPECT_EQ(p->Description, "described");
  EXPECT_EQ(p->Changes[0].Mode, 0644u);
  EXPECT_EQ(p->Changes[0].DiffSummary, "+1 -1");
  // A replaced line counts once on each side. Every diff line ends in a newline, even the one for
  // "c", which had none in the input.
  EXPECT_EQ(p->Changes[0].UnifiedDiff, " a\n-b\n+x\n c\n");
  EXPECT_EQ(p->Changes[1].Mode, 0600u);
  EXPECT_EQ(p->Changes[1].DiffSummary, "+0 -1");
  // A delete gets its line counts but no unified diff. The text "gone\n" counts as one line, so
  // its final newline does not start a second.
  EXPECT_EQ(p->Changes[1].UnifiedDiff, "");

  auto q = reg.Plan("set", Json::object());
  EXPECT_EQ(q->ID, "mine");
  EXPECT_EQ(q->CreatedAt, "2026-01-01T00:00:00Z");
  // The planner is looked up under "set", yet the plan's own intent "other" is kept: the
  // registered name only fills a gap.
  EXPECT_EQ(q->Intent, "other");
  EXPECT_EQ(q->Description, "kept");

  EXPECT_EQ(reg.Plan("nil", Json::object()).error().message(), "planner returned nil plan for intent: nil");
  EXPECT_EQ(reg.Plan("nope", Json::object()).error().message(), "no planner for intent: nope");
}

class SaveSingleFileTest : public ::testing::Test {
 protected:
  std::string Path(std::string_view n) { return JoinPath(dir_.path(), n); }
  testutil::TempDir dir_{"configapply-plan"};
};

TEST_F(SaveSingleFileTest, KindFollowsContentAndCurrentText) {
  std::string full = Path("full"), empty = Path("empty");
  std::ofstream(full) << "old";
  std::ofstream(empty) << "";
  // An existing but empty file counts like a missing one, so new text gives "create". Empty
  // content against "old" gives "delete", and so does 42, because a value that is not text reads
  // as "". With nothing on either side the kind is still "create".
  struct Case {
    std::string path;
    Json content;
    std::string kind;
  } cases[] = {
      {full, "new", "update"}, {Path("missing"), "new", "create"}, {empty, "new", "create"},
      {full, "", "delete"},    {Path("missing"), nullptr, "create"}, {full, 42, "delete"},
  };
  SaveSingleFilePlanner planner;
  planner.IntentName = "save-single-file";
  for (const auto& c : cases) {
    Json params = {{"path", c.path}};
    // A null in the table means that the key is left out altogether, which is a different input
    // from a key holding JSON null.
    if (!c.content.is_null()) params["content"] = c.content;
    auto plan = planner.Plan(params);
    ASSERT_TRUE(plan) << plan.error().what();
    ASSERT_EQ((*plan)->Changes.size(), 1u);
    const auto& ch = (*plan)->Changes[0];
    EXPECT_EQ(ch.Kind, c.kind) << c.path << " " << c.content.dump();
    EXPECT_EQ(ch.Before, c.path == full ? "old" : "");
    EXPECT_EQ(ch.Mode, 0644u);
    // The id is the registry's job and stays empty here, whereas the mode is already set by the
    // planner.
    EXPECT_TRUE((*plan)->ID.empty());
  }
}

TEST_F(SaveSingleFileTest, ErrorsAndDescriptions) {
  SaveSingleFilePlanner planner;
  planner.IntentName = "save";
  EXPECT_EQ(planner.Plan(Json::object()).error().message(), "missing 'path' param");
  EXPECT_EQ(planner.Plan(Json{{"path", 7}}).error().message(), "missing 'path' param");
  // A folder exists but cannot be read as a file, so the error must come through and not be taken
  // for a missing file.
  auto unreadable = planner.Plan(Json{{"path", dir_.path()}});
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().message().rfind("read before: ", 0), 0u);
  EXPECT_EQ(planner.Describe(Json::object()), "save: <nil>");
  EXPECT_EQ(planner.Describe(Json{{"path", "/x"}}), "save: /x");
  planner.DescribeFn = [](const Params&) { return std::string("custom"); };
  planner.SideEffects = [](const Params&) { return std::vector<std::string>{"restart the tool"}; };
  EXPECT_EQ(planner.Describe(Json::object()), "custom");
  EXPECT_EQ((*planner.Plan(Json{{"path", Path("n")}, {"content", "x"}}))->SideEffects,
            std::vector<std::string>{"restart the tool"});
}

TEST(PlanJSONTest, RoundTripsAndLeavesOutEmptyFields) {
  ChangePlan plan;
  plan.ID = "p";
  plan.Intent = "i";
  plan.Changes = {{"/a", "delete", "x", "", 0644, "+0 -1", ""}};
  Json j = plan;
  // Mode 420 is 0644 in decimal. The empty description and createdAt stay in the output, while the
  // empty after, unifiedDiff and sideEffects are dropped.
  EXPECT_EQ(j.dump(),
            R"({"id":"p","intent":"i","description":"","createdAt":"","changes":[{"path":"/a","kind":"delete","before":"x","mode":420,"diffSummary":"+0 -1"}]})");
  ChangePlan back = j.get<ChangePlan>();
  EXPECT_EQ(back.Changes[0].Before, "x");
  EXPECT_EQ(back.Changes[0].Mode, 0644u);
  // Go-like decoding: null and absent fields stay empty, keys match ignoring case.
  ChangePlan loose = Json::parse(R"({"ID":"q","changes":[{"Path":"/b","kind":"create","after":null}],"sideEffects":null})")
                         .get<ChangePlan>();
  EXPECT_EQ(loose.ID, "q");
  EXPECT_EQ(loose.Changes[0].Path, "/b");
  // The mode is unsigned, so a negative number has to throw and not wrap round to a huge value.
  EXPECT_THROW(Json::parse(R"({"changes":[{"mode":-1}]})").get<ChangePlan>(), std::exception);

  ApplyResult r;
  r.PlanID = "p";
  r.Phase = "pending";
  EXPECT_EQ(Json(r).dump(), R"({"planID":"p","success":false,"phase":"pending","startedAt":"","rollbackDone":false})");
}

}  // namespace
}  // namespace deck::configapply
