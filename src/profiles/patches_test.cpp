#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/strings.h"
#include "base/testutil.h"
#include "cfgedit/jsonedit.h"
#include "configapply/applier.h"
#include "configapply/revert.h"
#include "profiles/manager.h"

namespace deck::profiles {
namespace {

namespace cfa = configapply;

// Writes plans straight to disk and keeps their transactions in memory; the
// revert is the configuration engine's own.
class FakeApplier final : public Applier {
 public:
  cfa::ApplyResult Apply(const cfa::ChangePlan& plan) override {
    cfa::ApplyResult r;
    r.PlanID = plan.ID;
    cfa::Transaction tx;
    tx.ID = "tx-" + std::to_string(++applies);
    tx.State = std::string(cfa::kStateApplied);
    for (const auto& c : plan.Changes) {
      auto cur = ReadFile(c.Path);
      tx.PreExisted[c.Path] = cur.has_value();
      tx.PreContents[c.Path] = cur ? *cur : "";
      if (cur) tx.PreModes[c.Path] = Stat(c.Path)->mode & 0777;
      if (!MkdirAll(ParentDir(c.Path)) || !cfa::WriteAtomic(c.Path, c.After, c.Mode == 0 ? 0644 : c.Mode)) return r;
      tx.PostHashes[c.Path] = cfa::HashContent(c.After);
    }
    txs[tx.ID] = tx;
    r.TxID = tx.ID;
    r.Success = true;
    return r;
  }
  cfa::RevertResult Revert(const cfa::RevertSpec& spec, bool force) override {
    return cfa::Revert(spec.Files, spec.CreatedDirs, force);
  }
  Result<cfa::Transaction> Transaction(std::string_view id) override {
    auto it = txs.find(std::string(id));
    if (it == txs.end()) return Fail("no such transaction");
    return it->second;
  }

  int applies = 0;
  std::map<std::string, cfa::Transaction> txs;
};

cfa::KeyPatch Patch(std::vector<std::string> path, int created) {
  cfa::KeyPatch p;
  p.Path = std::move(path);
  p.CreatedParents = created;
  return p;
}

const std::string kBase = "http://127.0.0.1:19090";

std::vector<keyTarget> Claude(const std::string& model) {
  std::vector<keyTarget> t = {{{"env", "ANTHROPIC_BASE_URL"}, kBase}, {{"env", "ANTHROPIC_AUTH_TOKEN"}, "sk-deck-a"}};
  if (!model.empty()) t.push_back({{"env", "ANTHROPIC_MODEL"}, model});
  return t;
}

class ProfilesPatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    applier_ = std::make_shared<FakeApplier>();
    mgr_.emplace(tmp_.path() + "/profiles", Deps{.Applier = applier_});
    file_ = tmp_.path() + "/home/.claude/settings.json";
  }

  void Write(const std::string& text) {
    ASSERT_TRUE(MkdirAll(ParentDir(file_)));
    std::ofstream(file_, std::ios::binary) << text;
  }
  std::string Text() { return ReadFile(file_).value_or("<missing>"); }

  // One activation as the profile switch makes it: plan, edit, apply, record.
  // Gives the plan; spec_ becomes the ledger's new spec when something was written.
  JSONPlan Activate(const std::vector<keyTarget>& targets) {
    const std::string before = ReadFile(file_).value_or("");
    const cfa::RevertFile* prev = nullptr;
    for (const auto& f : spec_.Files) {
      if (samePath(f.Path, file_)) prev = &f;
    }
    JSONPlan plan = planPatches(before, targets, indexPatches(prev));
    if (plan.empty()) return plan;
    std::vector<cfgedit::KV> sets;
    for (const auto& s : plan.sets) sets.push_back({s.path, cfgedit::Encodable(s.value)});
    auto after = cfgedit::PatchJSON(before, sets);
    EXPECT_TRUE(after) << after.error().message();
    auto unwound = unwindKeys(*after, plan.unwinds);
    EXPECT_TRUE(unwound) << unwound.error().message();
    std::vector<std::string> dirs;
    for (std::string d = ParentDir(file_); !Exists(d); d = ParentDir(d)) dirs.insert(dirs.begin(), d);
    cfa::ChangePlan cp;
    cp.ID = "plan";
    cfa::FileChange change;
    change.Path = file_;
    change.Kind = Exists(file_) ? "update" : "create";
    change.Before = before;
    change.After = *unwound;
    change.Mode = 0600;
    cp.Changes = {change};
    auto r = applier_->Apply(cp);
    EXPECT_TRUE(r.Success);
    auto spec = mgr_->buildSpec(r.TxID, file_, dirs, prev, plan.patches, spec_, before);
    EXPECT_TRUE(spec) << spec.error().message();
    spec_ = *spec;
    return plan;
  }

  cfa::RevertResult Restore() { return applier_->Revert(spec_, false); }

  const cfa::KeyPatch* PatchOf(const std::string& key) {
    for (const auto& p : spec_.Files.at(0).Patches) {
      if (dotted(p.Path) == key) return &p;
    }
    return nullptr;
  }

  testutil::TempDir tmp_{"profiles-patch"};
  std::shared_ptr<FakeApplier> applier_;
  std::optional<Manager> mgr_;
  std::string file_;
  cfa::RevertSpec spec_;
};

const std::string kWithEnv = "{\n  \"env\": {\n    \"OTHER\": \"1\"\n  }\n}\n";

TEST_F(ProfilesPatchTest, FirstActivationUnderExistingEnvAddsKeysWithoutPriors) {
  Write(kWithEnv);
  JSONPlan plan = Activate(Claude("m-a"));
  EXPECT_EQ(plan.keys, (std::vector<std::string>{"env.ANTHROPIC_AUTH_TOKEN", "env.ANTHROPIC_BASE_URL",
                                                 "env.ANTHROPIC_MODEL"}));
  EXPECT_EQ(Text(),
            "{\n  \"env\": {\n    \"OTHER\": \"1\",\n    \"ANTHROPIC_BASE_URL\": \"http://127.0.0.1:19090\",\n"
            "    \"ANTHROPIC_AUTH_TOKEN\": \"sk-deck-a\",\n    \"ANTHROPIC_MODEL\": \"m-a\"\n  }\n}\n");
  ASSERT_EQ(spec_.Files.size(), 1u);
  const auto& f = spec_.Files[0];
  EXPECT_TRUE(f.KeepEdited);
  EXPECT_EQ(f.Pre, kWithEnv);
  ASSERT_EQ(f.Patches.size(), 3u);
  for (const auto& p : f.Patches) {
    EXPECT_FALSE(p.HadPrior) << dotted(p.Path);
    EXPECT_EQ(p.CreatedParents, 0) << dotted(p.Path);
  }
  EXPECT_EQ(PatchOf("env.ANTHROPIC_MODEL")->Written, "\"m-a\"");

  // The user edits the unrelated variable; restore takes back only our keys.
  const std::string edited = ReplaceAll(Text(), "\"OTHER\": \"1\"", "\"OTHER\": \"2\"");
  Write(edited);
  auto r = Restore();
  ASSERT_TRUE(r.Success) << r.RawError;
  EXPECT_EQ(cfgedit::GetJSONString(Text(), {"env", "OTHER"}), "2");
  EXPECT_FALSE(cfgedit::GetJSON(Text(), {"env", "ANTHROPIC_BASE_URL"}));
  EXPECT_FALSE(cfgedit::GetJSON(Text(), {"env", "ANTHROPIC_MODEL"}));
}

TEST_F(ProfilesPatchTest, EnvCreatedByActivationGoesWhenItsLastKeyGoes) {
  const std::string before = "{\n  \"theme\": \"dark\"\n}\n";
  Write(before);
  Activate(Claude("m-a"));
  for (const auto& p : spec_.Files.at(0).Patches) EXPECT_EQ(p.CreatedParents, 1) << dotted(p.Path);

  // A profile without a model unwinds the model key and keeps env for the others.
  JSONPlan b = Activate(Claude(""));
  EXPECT_EQ(b.keys, std::vector<std::string>{"env.ANTHROPIC_MODEL"});
  EXPECT_FALSE(cfgedit::GetJSON(Text(), {"env", "ANTHROPIC_MODEL"}));
  EXPECT_EQ(cfgedit::GetJSONString(Text(), {"env", "ANTHROPIC_AUTH_TOKEN"}), "sk-deck-a");
  EXPECT_EQ(spec_.Files.at(0).Pre, before) << "the untouched file still leads back to its first state";

  // Untouched since: restored whole, byte for byte.
  auto whole = Restore();
  ASSERT_TRUE(whole.Success) << whole.RawError;
  EXPECT_EQ(Text(), before);

  // Edited since: key by key, and the env object the activation made disappears.
  spec_ = {};
  Activate(Claude("m-a"));
  Write(ReplaceAll(Text(), "dark", "light"));
  auto keys = Restore();
  ASSERT_TRUE(keys.Success) << keys.RawError;
  EXPECT_FALSE(cfgedit::GetJSON(Text(), {"env"})) << Text();
  EXPECT_EQ(cfgedit::GetJSONString(Text(), {"theme"}), "light");
}

TEST_F(ProfilesPatchTest, KeyAddedUnderAnEarlierActivationsObjectSharesItsCreation) {
  Write("{\"t\": 1}");
  Activate({{{"env", "ANTHROPIC_BASE_URL"}, kBase}});
  Activate(Claude("m-b"));
  for (const auto& p : spec_.Files.at(0).Patches) EXPECT_EQ(p.CreatedParents, 1) << dotted(p.Path);
  Write(ReplaceAll(Text(), "\"t\": 1", "\"t\": 2"));
  auto r = Restore();
  ASSERT_TRUE(r.Success) << r.RawError;
  // Whichever key goes last takes the env object the first activation made.
  EXPECT_FALSE(cfgedit::GetJSON(Text(), {"env"})) << Text();
  EXPECT_EQ(cfgedit::GetJSON(Text(), {"t"}), "2");
}

TEST_F(ProfilesPatchTest, ProfileAThenBUntouchedCarriesTheUsersModel) {
  const std::string before = "{\n  \"env\": {\n    \"ANTHROPIC_MODEL\": \"m-user\"\n  }\n}\n";
  Write(before);
  Activate(Claude("m-a"));
  JSONPlan b = Activate(Claude("m-b"));
  EXPECT_EQ(b.keys, std::vector<std::string>{"env.ANTHROPIC_MODEL"});
  const auto* model = PatchOf("env.ANTHROPIC_MODEL");
  ASSERT_NE(model, nullptr);
  EXPECT_EQ(model->Written, "\"m-b\"");
  EXPECT_TRUE(model->HadPrior);
  EXPECT_EQ(model->Prior, "\"m-user\"");
  EXPECT_EQ(spec_.Files.at(0).Pre, before);
  EXPECT_NE(spec_.Files.at(0).PostSHA, kEditedSinceFirstApply);
  EXPECT_EQ(applier_->applies, 2);
  EXPECT_TRUE(Activate(Claude("m-b")).empty()) << "the same profile again changes nothing";

  auto r = Restore();
  ASSERT_TRUE(r.Success) << r.RawError;
  EXPECT_EQ(Text(), before);
}

TEST_F(ProfilesPatchTest, UserEditBetweenProfilesBecomesThePrior) {
  Write(kWithEnv);
  Activate(Claude("m-a"));
  Write(ReplaceAll(Text(), "m-a", "m-mine"));
  Activate(Claude("m-b"));
  const auto* model = PatchOf("env.ANTHROPIC_MODEL");
  ASSERT_NE(model, nullptr);
  EXPECT_EQ(model->Prior, "\"m-mine\"");
  EXPECT_EQ(spec_.Files.at(0).PostSHA, kEditedSinceFirstApply);
  EXPECT_NE(spec_.Files.at(0).Pre, kWithEnv) << "the text before B, not before A";

  auto r = Restore();
  ASSERT_TRUE(r.Success) << r.RawError;
  EXPECT_TRUE(r.Kept.empty());
  EXPECT_EQ(cfgedit::GetJSONString(Text(), {"env", "ANTHROPIC_MODEL"}), "m-mine");
  EXPECT_EQ(cfgedit::GetJSONString(Text(), {"env", "OTHER"}), "1");
  EXPECT_FALSE(cfgedit::GetJSON(Text(), {"env", "ANTHROPIC_AUTH_TOKEN"}));
}

TEST_F(ProfilesPatchTest, UnwindOnlyWhatStillHoldsOurValue) {
  struct Case {
    std::string name;
    std::string edit_to;  // "" leaves A's model in place
    std::optional<std::string> want_model;
    std::vector<std::string> want_keys;
  };
  const std::vector<Case> cases = {
      {"ours: back to the value before A", "", "m-user", {"env.ANTHROPIC_MODEL"}},
      {"the user's: stays", "m-mine", "m-mine", {}},
  };
  for (const auto& c : cases) {
    spec_ = {};
    Write("{\"env\": {\"ANTHROPIC_MODEL\": \"m-user\"}}");
    Activate(Claude("m-a"));
    if (!c.edit_to.empty()) Write(ReplaceAll(Text(), "m-a", c.edit_to));
    JSONPlan b = Activate(Claude(""));
    EXPECT_EQ(b.keys, c.want_keys) << c.name;
    EXPECT_EQ(cfgedit::GetJSONString(Text(), {"env", "ANTHROPIC_MODEL"}), c.want_model) << c.name;
    for (const auto& p : b.patches) EXPECT_NE(dotted(p.Path), "env.ANTHROPIC_MODEL") << c.name << ": B does not own it";
  }
}

TEST_F(ProfilesPatchTest, NumbersAreNotStringsAndValuesAlreadyThereAreLeftAlone) {
  const std::string before = "{\"env\": {\"PORT\": 5, \"ANTHROPIC_AUTH_TOKEN\": \"sk-deck-a\"}}";
  Write(before);
  JSONPlan plan = Activate({{{"env", "PORT"}, "5"}, {{"env", "ANTHROPIC_AUTH_TOKEN"}, "sk-deck-a"}});
  EXPECT_EQ(plan.keys, std::vector<std::string>{"env.PORT"});
  EXPECT_EQ(cfgedit::GetJSON(Text(), {"env", "PORT"}), "\"5\"");
  const auto* port = PatchOf("env.PORT");
  ASSERT_NE(port, nullptr);
  EXPECT_TRUE(port->HadPrior);
  EXPECT_EQ(port->Prior, "5");
  EXPECT_EQ(PatchOf("env.ANTHROPIC_AUTH_TOKEN"), nullptr) << "the user's own value gets no patch";

  Write(ReplaceAll(Text(), "{\"env\"", "{\"x\": 1, \"env\""));
  auto r = Restore();
  ASSERT_TRUE(r.Success) << r.RawError;
  EXPECT_EQ(cfgedit::GetJSON(Text(), {"env", "PORT"}), "5");
  EXPECT_EQ(cfgedit::GetJSONString(Text(), {"env", "ANTHROPIC_AUTH_TOKEN"}), "sk-deck-a");
}

TEST(ProfilesPatchHelpers, DamagedPriorStopsTheUnwind) {
  cfa::KeyPatch bad = Patch({"env", "ANTHROPIC_MODEL"}, 0);
  bad.Written = "\"m\"";
  bad.Prior = "{oops";
  bad.HadPrior = true;
  auto r = unwindKeys("{\"env\": {\"ANTHROPIC_MODEL\": \"m\"}}", {bad});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("账本里 env.ANTHROPIC_MODEL 的原值已损坏,请在档案页「丢弃账本」: "))
      << r.error().message();
}

TEST(ProfilesPatchHelpers, SmallPieces) {
  EXPECT_EQ(compactJSON("{ \"a\" : [1, 2] ,\n \"s\": \" x \\\" y \" }"), "{\"a\":[1,2],\"s\":\" x \\\" y \"}");
  EXPECT_EQ(compactJSON("{nope "), "{nope ");
  EXPECT_FALSE(jsonEqual("1.0", "1"));
  EXPECT_TRUE(jsonEqual("{\"a\":1,\"b\":[true]}", "{ \"b\": [true], \"a\": 1 }"));
  EXPECT_FALSE(jsonEqual("\"5\"", "5"));
  EXPECT_FALSE(jsonEqual("{", "{"));

  EXPECT_EQ(missingParents("{}", {"a"}), 0);
  EXPECT_EQ(missingParents("{}", {"a", "b", "c"}), 2);
  EXPECT_EQ(missingParents("{\"a\": {}}", {"a", "b", "c"}), 0);

  auto unified = unifyCreatedParents({Patch({"env", "B"}, 0), Patch({"env", "A"}, 1), Patch({"top"}, 3)});
  ASSERT_EQ(unified.size(), 3u);
  EXPECT_EQ(dotted(unified[0].Path), "env.A");
  EXPECT_EQ(unified[1].CreatedParents, 1) << "env.B lands under the object env.A created";
  EXPECT_EQ(unified[2].CreatedParents, 0) << "a one-segment key has no parent";

  auto env = planDotEnvPatches("A=1\nB=old\n", {{{"B"}, "new"}, {{"A"}, "1"}, {{"x", "y"}, "z"}, {{"C"}, "c"}});
  EXPECT_EQ(env.keys, (std::vector<std::string>{"B", "C"}));
  EXPECT_EQ(env.sets.size(), 2u);
  EXPECT_EQ(env.sets.at("B"), "new");
}

}  // namespace
}  // namespace deck::profiles
