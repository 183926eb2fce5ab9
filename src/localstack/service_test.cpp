#include "localstack/service.h"

#include <gtest/gtest.h>

#include "base/testutil.h"
#include "localstack/errors.h"

namespace deck::localstack {
namespace {

TEST(Errors, TextIsCodeAndMessageWithTheCauseOnlyUnwrapped) {
  const deck::Error cause("dial tcp 127.0.0.1:11434: connection refused");
  const deck::Error e = WrapErr(CodeNotRunning, "the engine is not running", cause);
  EXPECT_EQ(e.message(), "ls-not-running: the engine is not running");
  EXPECT_TRUE(e.Is(cause));
  ASSERT_EQ(e.Unwrap().size(), 1u);
  EXPECT_TRUE(e.Unwrap()[0] == cause);
  EXPECT_EQ(CodeOf(e), "ls-not-running");

  const deck::Error f = Errf(CodeFile, "the model file is %d bytes, expected %d (download unfinished?)", 5, 9);
  EXPECT_EQ(f.message(), "ls-file: the model file is 5 bytes, expected 9 (download unfinished?)");
  EXPECT_TRUE(f.Unwrap().empty());
  ASSERT_NE(AsError(f), nullptr);
  EXPECT_EQ(AsError(f)->Message, "the model file is 5 bytes, expected 9 (download unfinished?)");
  // Carried further along, the code is still found.
  EXPECT_EQ(CodeOf(Wrap(f, "import")), "ls-file");
  EXPECT_EQ(CodeOf(deck::Error("plain")), "");
}

localStackEnv catalogueEnv(bool locked = false) {
  localStackEnv env;
  env.Models = [] { return modelcatalog::LocalModels(); };
  env.Runtimes = [] { return modelcatalog::LocalRuntimes(); };
  env.Locked = [locked] { return locked; };
  return env;
}

TEST(Service, GateAndModelChoice) {
  EXPECT_FALSE(gate(catalogueEnv()));
  auto g = gate(catalogueEnv(true));
  ASSERT_TRUE(g);
  EXPECT_EQ(g->message(), "ls-locked: this feature is not available in this app mode");

  const auto env = catalogueEnv();
  Recommendation none;
  EXPECT_EQ(resolveModel(env, "  ", none).error().message(),
            "ls-input: no model is advised for this PC; choose one");
  EXPECT_EQ(resolveModel(env, "qwen3-70b", none).error().message(), "ls-input: unknown model");
  EXPECT_EQ(resolveModel(env, " qwen3-4b-q4km", none).error().message(), "ls-input: unknown model");
  EXPECT_EQ(resolveModel(env, "qwen3-4b-q4km", none).value().Tag, "deck-qwen3-4b");
  Recommendation rec;
  rec.Model = Choice{modelcatalog::LocalModels()[2], {}};
  EXPECT_EQ(resolveModel(env, "", rec).value().ID, "qwen3-8b-q4km");

  EXPECT_EQ(pickRuntime(env, none).ID, "ollama");
  rec.Runtime.ID = "other";
  EXPECT_EQ(pickRuntime(env, rec).ID, "other");
  localStackEnv empty;
  EXPECT_EQ(pickRuntime(empty, none).ID, "");
  EXPECT_EQ(findRuntime(env, "ollama")->ExeName, "ollama");
  EXPECT_FALSE(findRuntime(env, "lmstudio"));
}

TEST(Service, RunningFlagFollowsTheDetector) {
  localStackEnv env;
  EXPECT_FALSE(runtimeRunning(Context(), "ollama", env));
  env.Detect = [](const Context&) {
    localmodel::Report r;
    r.ollama.running = true;
    return r;
  };
  EXPECT_TRUE(runtimeRunning(Context(), "ollama", env));
  EXPECT_FALSE(runtimeRunning(Context(), "lmstudio", env));
  EXPECT_FALSE(runtimeRunning(Context(), "other", env));
}

TEST(Service, NoopsFillOnlyWhatIsUnset) {
  localStackEnv env;
  int audited = 0;
  env.Audit = [&](std::string_view, std::string_view, std::string_view, const nlohmann::ordered_json&) {
    ++audited;
    return Result<void>(Fail(deck::Error("denied")));
  };
  fillNoops(env);
  EXPECT_FALSE(env.Audit("option.write", "op", "t", nullptr));
  EXPECT_EQ(audited, 1);
  ASSERT_TRUE(env.Outcome);
  env.Outcome("op", "t", nullptr, std::nullopt);
  localStackEnv bare;
  fillNoops(bare);
  EXPECT_TRUE(bare.Audit("option.write", "op", "t", nullptr));
}

TEST(Service, RecycleOneTreatsAGonePathAsDone) {
  testutil::TempDir tmp;
  EXPECT_TRUE(recycleOne(Context(), tmp.path() + "/never-there.gguf"));
}

}  // namespace
}  // namespace deck::localstack
