#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "app/localstack/register.h"
#include "app/tools/install_runs.h"
#include "base/testutil.h"
#include "localstack/errors.h"

namespace deck::app {
namespace {

// Swaps the process's builder for one test.
class builderSwap {
 public:
  explicit builderSwap(LocalStackBuilder b) : old_(localStackBuilder()) { localStackBuilder() = std::move(b); }
  ~builderSwap() { localStackBuilder() = old_; }

 private:
  LocalStackBuilder old_;
};

localstack::localStackEnv locked(bool on) {
  localstack::localStackEnv env = defaultLocalStack(nullptr);
  env.Locked = [on] { return on; };
  return env;
}

TEST(LocalStackMethods, UnknownRuntimeAndGate) {
  builderSwap swap([](App*) { return locked(false); });
  auto plan = LocalStackInstallPlan("lmstudio");
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error().message(), "ls-input: unknown runtime");
  plan = LocalStackInstallPlan("ollama");
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_EQ(plan->Plan.IDs(), std::vector<std::string>{"manual"});
  const nlohmann::ordered_json j = *plan;
  EXPECT_EQ(j["manualUrl"], "https://ollama.com/download/linux");
  EXPECT_EQ(j["manualHint"]["en"], "Open the official download page and install by hand");
  EXPECT_EQ(j["tool"], "ollama");

  builderSwap lock([](App*) { return locked(true); });
  plan = LocalStackInstallPlan("ollama");
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error().message(), "ls-locked: this feature is not available in this app mode");
  // The gate comes before the lookup.
  EXPECT_EQ(LocalStackStartRuntime("lmstudio").error().message(),
            "ls-locked: this feature is not available in this app mode");
}

TEST(LocalStackMethods, StartUsesTheEnvironmentsSpawnerAndDetector) {
  int spawns = 0;
  bool up = false;
  builderSwap swap([&](App*) {
    localstack::localStackEnv env = locked(false);
    env.Runtimes = [] {
      auto rows = modelcatalog::LocalRuntimes();
      rows[0].ExeName = "sh";  // found on PATH
      return rows;
    };
    env.Detect = [&](const Context&) {
      localmodel::Report r;
      r.ollama.running = up;
      return r;
    };
    env.Spawn = [&](const std::string& program, const std::vector<std::string>& args) -> Result<void> {
      ++spawns;
      EXPECT_NE(program.find("/sh"), std::string::npos);
      EXPECT_EQ(args, std::vector<std::string>{"serve"});
      up = true;
      return {};
    };
    return env;
  });
  ASSERT_TRUE(LocalStackStartRuntime("ollama"));
  EXPECT_EQ(spawns, 1);
  ASSERT_TRUE(LocalStackStartRuntime("ollama"));
  EXPECT_EQ(spawns, 1);  // already answering
}

TEST(LocalStackMethods, WrappedBuilderAnswersForTheEngineOnly) {
  wrapInstallPlanBuilderForLocalStack();
  wrapInstallPlanBuilderForLocalStack();  // once only
  builderSwap swap([](App*) { return locked(false); });
  installplan::Builder b = installPlanBuilder()(nullptr);
  auto p = b(Context(), installplan::Request{"ollama", "winget", {"native"}});
  ASSERT_TRUE(p) << p.error().message();
  ASSERT_TRUE(*p);
  EXPECT_EQ((*p)->Plan.Tool, "ollama");
  EXPECT_EQ((*p)->Plan.IDs(), std::vector<std::string>{"manual"});
  // Every other tool goes on to the installer manager, which the test has not built.
  auto other = b(Context(), installplan::Request{"claude", {}, {}});
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), "installer is not initialised");

  builderSwap lock([](App*) { return locked(true); });
  p = b(Context(), installplan::Request{"ollama", {}, {}});
  ASSERT_FALSE(p);
  EXPECT_EQ(localstack::CodeOf(p.error()), "ls-locked");
  auto started = InstallPlanStart("ollama");
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(), "ls-locked: this feature is not available in this app mode");
}

// An environment whose audit hooks write down what they saw.
struct auditLog {
  std::vector<std::string> audits, outcomes;
  void attach(localstack::localStackEnv& env) {
    env.Audit = [this](std::string_view cap, std::string_view op, std::string_view target,
                       const nlohmann::ordered_json&) -> Result<void> {
      audits.push_back(std::string(cap) + " " + std::string(op) + " " + std::string(target));
      return {};
    };
    env.Outcome = [this](std::string_view op, std::string_view target, const nlohmann::ordered_json& detail,
                         const std::optional<Error>& err) {
      outcomes.push_back(std::string(op) + " " + std::string(target) + " " + detail.dump() + " " +
                         (err ? err->message() : "ok"));
    };
  }
};

TEST(LocalStackSteps, GateComesBeforeAnyAuditAndCancelsStillRun) {
  auditLog log;
  builderSwap swap([&](App*) {
    auto env = locked(true);
    log.attach(env);
    return env;
  });
  const std::string want = "ls-locked: this feature is not available in this app mode";
  EXPECT_EQ(LocalStackImportApply("qwen3-1.7b-q8", "", false).error().message(), want);
  EXPECT_EQ(LocalStackImportUndo("qwen3-1.7b-q8").error().message(), want);
  EXPECT_EQ(LocalStackImportPreview("qwen3-1.7b-q8", "").error().message(), want);
  EXPECT_EQ(LocalStackPickWeights("qwen3-1.7b-q8").error().message(), want);
  EXPECT_EQ(LocalStackVerify("qwen3-1.7b-q8").error().message(), want);
  EXPECT_TRUE(LocalStackImportCancel());
  EXPECT_TRUE(LocalStackVerifyCancel());
  EXPECT_TRUE(log.audits.empty());
  EXPECT_TRUE(log.outcomes.empty());
}

TEST(LocalStackSteps, ApplyOutcomeOnEveryWayOutAndOneAtATime) {
  auditLog log;
  testutil::TempDir tmp;
  builderSwap swap([&](App*) {
    auto env = locked(false);
    log.attach(env);
    env.Home = [&] { return Result<std::string>(tmp.path()); };
    env.Store = [&] { return localstack::NewStore(tmp.path() + "/data/localstack"); };
    return env;
  });
  // No weights file: the apply fails, and the outcome is still written.
  auto r = LocalStackImportApply("qwen3-1.7b-q8", "", false);
  EXPECT_EQ(r.error().message(), "ls-file: the model file is missing");
  EXPECT_EQ(log.audits, std::vector<std::string>{"option.write localstack.import deck-qwen3-1.7b"});
  EXPECT_EQ(log.outcomes, std::vector<std::string>{"localstack.import deck-qwen3-1.7b {\"model\":\"deck-qwen3-1.7b\"} "
                                                   "ls-file: the model file is missing"});
  // Another import holds the slot.
  ASSERT_FALSE(localstack::importSlot::take([] {}));
  EXPECT_EQ(LocalStackImportApply("qwen3-1.7b-q8", "", false).error().message(), "ls-busy: an import is already running");
  localstack::importSlot::release();
  EXPECT_EQ(log.outcomes.size(), 2u);
}

TEST(LocalStackSteps, OverlappingSelfTestsNewestWins) {
  testutil::TempDir tmp;
  std::mutex mu;
  std::condition_variable cv;
  int entered = 0;
  builderSwap swap([&](App*) {
    auto env = locked(false);
    env.Store = [&] { return localstack::NewStore(tmp.path() + "/localstack"); };
    env.Verify = [&](const Context& ctx, const std::string&, const std::string&) {
      std::unique_lock lock(mu);
      const int me = ++entered;
      cv.notify_all();
      if (me == 1) {
        // The first waits until the second has stopped it.
        cv.wait_for(lock, std::chrono::seconds(60), [&] { return ctx.Done(); });
      }
      return localstack::VerifyResult{true, "ok", "hi", 1, ""};
    };
    return env;
  });
  Result<localstack::VerifyResult> first = Fail(Error("not run"));
  std::thread t([&] { first = LocalStackVerify("qwen3-1.7b-q8"); });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return entered == 1; }));
  }
  auto second = LocalStackVerify("qwen3-1.7b-q8");
  {
    std::lock_guard lock(mu);
    cv.notify_all();
  }
  t.join();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), "ls-cancelled: the self-test was stopped");
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->Reply, "hi");
  auto store = localstack::NewStore(tmp.path() + "/localstack");
  EXPECT_TRUE(store->IsVerified("deck-qwen3-1.7b"));
}

TEST(LocalStackSteps, PickChecksAndRemembersOnlyAGoodOutsideFile) {
  testutil::TempDir tmp;
  const std::string outside = tmp.path() + "/elsewhere/Tiny.GGUF";
  const std::string inside = tmp.path() + "/Models/ollama/Tiny.GGUF";
  for (const auto& p : {outside, inside}) {
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    std::ofstream(p) << "abc";
  }
  std::vector<std::string> answers;
  localstack::PickOptions asked;
  builderSwap swap([&](App*) {
    auto env = locked(false);
    env.Home = [&] { return Result<std::string>(tmp.path()); };
    env.Store = [&] { return localstack::NewStore(tmp.path() + "/data/localstack"); };
    env.Models = [] {
      modelcatalog::LocalModelSpec m;
      m.ID = "tiny";
      m.Tag = "deck-tiny";
      m.FileName = "Tiny.GGUF";
      m.SizeBytes = 3;
      m.SHA256 = "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD";
      return std::vector<modelcatalog::LocalModelSpec>{m};
    };
    env.PickFile = [&](const Context&, const localstack::PickOptions& o) -> Result<std::string> {
      asked = o;
      if (answers.empty()) return Fail(Error("no window"));
      std::string a = answers.front();
      answers.erase(answers.begin());
      return a;
    };
    return env;
  });
  auto store = localstack::NewStore(tmp.path() + "/data/localstack");

  answers = {inside};
  auto r = LocalStackPickWeights("tiny");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->SizeOK && r->ShaChecked && r->ShaOK);
  EXPECT_EQ(asked.Title, "Choose the model file");
  ASSERT_EQ(asked.Filters.size(), 1u);
  EXPECT_EQ(asked.Filters[0], (std::pair<std::string, std::string>{"Model file (*.gguf)", "*.gguf"}));
  EXPECT_EQ(store->WeightsSource("tiny"), "") << "the download folder is found anyway";

  answers = {outside};
  r = LocalStackPickWeights("tiny");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Error, "");
  EXPECT_EQ(store->WeightsSource("tiny"), outside);

  answers = {""};
  r = LocalStackPickWeights("tiny");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->Cancelled);

  // No answer at all: the dialog could not open.
  r = LocalStackPickWeights("tiny");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "ls-input: the file dialog could not open");
}

TEST(LocalStackConnectMethods, GateNotReadyAndOutcomes) {
  std::vector<std::string> audited, outcomes;
  testutil::TempDir tmp;
  builderSwap swap([&](App*) {
    localstack::localStackEnv env = locked(false);
    env.Home = [&]() -> Result<std::string> { return tmp.path(); };
    env.Store = [&] { return localstack::NewStore(tmp.path() + "/ls"); };
    env.Detect = [](const Context&) { return localmodel::Report{}; };
    env.Relay = [] { return std::shared_ptr<localstack::RelayAPI>(); };
    env.Audit = [&](std::string_view cap, std::string_view op, std::string_view target, const nlohmann::ordered_json&) {
      audited.push_back(std::string(cap) + " " + std::string(op) + " " + std::string(target));
      return Result<void>{};
    };
    env.Outcome = [&](std::string_view op, std::string_view target, const nlohmann::ordered_json&,
                      const std::optional<Error>& err) {
      outcomes.push_back(std::string(op) + " " + std::string(target) + " " + (err ? err->message() : "ok"));
    };
    return env;
  });
  const std::string not_ready = "ls-connect: the gateway channel list is not ready yet";
  EXPECT_EQ(LocalStackConnectPreview("qwen3-1.7b-q8").error().message(), not_ready);
  EXPECT_EQ(LocalStackConnectApply("qwen3-1.7b-q8").error().message(), not_ready);
  EXPECT_EQ(LocalStackConnectRestore("lsb-20270115T080000-0a1b2c3d").error().message(), not_ready);
  EXPECT_EQ(LocalStackConnectPreview("nope").error().message(), "ls-input: unknown model");
  EXPECT_TRUE(audited.empty());
  EXPECT_TRUE(outcomes.empty());
  // Without a channel store the status is still answered, just not connected.
  auto st = LocalStackStatus("qwen3-1.7b-q8");
  ASSERT_TRUE(st);
  EXPECT_FALSE(st->Locked);
  EXPECT_FALSE(st->Connected);
  EXPECT_EQ(st->ToolModelName, "deck-qwen3-1.7b");

  builderSwap lock([](App*) { return locked(true); });
  const std::string gated = "ls-locked: this feature is not available in this app mode";
  EXPECT_EQ(LocalStackConnectApply("qwen3-1.7b-q8").error().message(), gated);
  EXPECT_EQ(LocalStackConnectRestore("../x").error().message(), gated);
  EXPECT_TRUE(LocalStackStatus("qwen3-1.7b-q8")->Locked);
}

}  // namespace
}  // namespace deck::app
