#include "localstack/status.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "atomicfile/atomicfile.h"
#include "base/files.h"
#include "base/testutil.h"
#include "localstack/connect.h"

namespace deck::localstack {
namespace {

using Json = nlohmann::ordered_json;

LocalRuntimeSpec engine() {
  LocalRuntimeSpec rt;
  rt.ID = "ollama";
  rt.DisplayName = "Ollama";
  rt.APIBase = "http://127.0.0.1:11434";
  rt.ManualURL = "https://ollama.example/download";
  rt.InstallerBytesHint = 1234;
  return rt;
}

LocalModelSpec tiny() {
  LocalModelSpec m;
  m.ID = "tiny";
  m.DisplayName = "Tiny";
  m.Tag = "deck-tiny";
  m.FileName = "tiny.gguf";
  m.URL = "https://models.example/tiny.gguf";
  m.SHA256 = "ab12";
  m.SizeBytes = 16;
  return m;
}

class memRelay final : public RelayAPI {
 public:
  Result<void> DeleteEndpoint(const std::string&) override { return {}; }
  Result<relay::ToolRelayMapping> GetToolMapping() override { return relay::ToolRelayMapping{}; }
  Result<std::vector<relay::RelayEndpoint>> ListEndpoints() override { return list; }
  Result<void> SaveEndpoint(const relay::RelayEndpoint&) override { return {}; }
  std::vector<relay::RelayEndpoint> list;
};

class memRules final : public RulesAPI {
 public:
  Result<void> LoadRulesYAML(std::string_view t) override {
    text = t;
    return {};
  }
  std::string RulesYAML() override { return text; }
  std::string text;
};

struct Facts {
  bool installed = false, running = false, weights = false, external = false, present = false, connected = false,
       verified = false;
};

class StatusFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    home_ = tmp_.path() + "/home";
    store_ = NewStore(tmp_.path() + "/ls");
    relay_ = std::make_shared<memRelay>();
    rules_ = std::make_shared<memRules>();
  }

  localStackEnv Env(const Facts& f) {
    localStackEnv env;
    env.Models = [] { return std::vector<LocalModelSpec>{tiny()}; };
    env.Runtimes = [] { return std::vector<LocalRuntimeSpec>{engine()}; };
    env.Locked = [this] { return locked_; };
    env.Detect = [f](const Context&) {
      localmodel::Report r;
      r.ollama.running = f.running;
      if (f.running) r.ollama.version = "0.12.3";
      if (f.present) r.ollama.models = {{"deck-tiny:latest", 16, ""}};
      return r;
    };
    env.Profile = [](const Context&) { return std::shared_ptr<const sysprofile::Profile>(); };
    env.GOOS = "linux";
    env.GOARCH = "amd64";
    env.Home = [this]() -> Result<std::string> { return home_; };
    env.Store = [this] { return store_; };
    env.Relay = [this]() -> std::shared_ptr<RelayAPI> { return relayGone_ ? nullptr : relay_; };
    env.Rules = [this]() -> std::shared_ptr<RulesAPI> { return rules_; };
    return env;
  }

  void Sized(const std::string& path, off_t size) {
    ASSERT_TRUE(MkdirAll(ParentDir(path), 0755));
    ASSERT_TRUE(atomicfile::WriteFile(path, "", 0644));
    ASSERT_EQ(::truncate(path.c_str(), size), 0);
  }
  std::string DefaultFile() { return home_ + "/Models/ollama/tiny.gguf"; }

  LocalStackStatusView Status(const Facts& f, const std::string& id = "tiny") {
    if (f.weights) Sized(DefaultFile(), 16);
    if (f.external) {
      Sized(tmp_.path() + "/elsewhere/tiny.gguf", 16);
      EXPECT_TRUE(store_->RecordWeightsSource("tiny", tmp_.path() + "/elsewhere/tiny.gguf"));
    }
    if (f.connected) {
      relay_->list = {plannedEndpoint(engine(), "deck-tiny")};
      rules_->text = marshalRules({plannedRule(engine(), "deck-tiny")});
    }
    if (f.verified) {
      EXPECT_TRUE(store_->RecordVerified("deck-tiny", Now()));
    }
    const bool installed = f.installed;
    return BuildStatus(Context(), Env(f), id, [installed](const LocalRuntimeSpec&) { return installed; });
  }

  static std::string Steps(const Checklist& c) {
    std::string out;
    for (const auto& s : c.Steps) {
      out += s.ID + ":" + s.State + (s.Blocker.empty() ? "" : "/" + s.Blocker) + " ";
    }
    return out + "next=" + c.Next + " done=" + std::to_string(c.Done);
  }

  testutil::TempDir tmp_;
  std::string home_;
  std::shared_ptr<Store> store_;
  std::shared_ptr<memRelay> relay_;
  std::shared_ptr<memRules> rules_;
  bool locked_ = false;
  bool relayGone_ = false;
};

TEST_F(StatusFixture, ChecklistFromLiveFacts) {
  const struct {
    std::string name;
    Facts f;
    std::string want;
  } cases[] = {
      {"nothing", {},
       "runtime:todo weights:todo import:blocked/need-runtime connect:blocked/need-model verify:blocked/need-model "
       "next=runtime done=0"},
      {"engine up, weights there", {.installed = true, .running = true, .weights = true},
       "runtime:done weights:done import:todo connect:blocked/need-model verify:blocked/need-model next=import done=2"},
      {"engine installed, not started", {.installed = true, .weights = true},
       "runtime:todo/need-started weights:done import:blocked/need-started connect:blocked/need-model "
       "verify:blocked/need-model next=runtime done=1"},
      {"connected but the engine stopped", {.installed = true, .present = true, .connected = true},
       "runtime:todo/need-started weights:done import:done connect:done verify:blocked/need-started next=runtime done=3"},
      {"everything", {true, true, true, false, true, true, true},
       "runtime:done weights:done import:done connect:done verify:done next= done=5"},
      {"a picked file elsewhere", {.installed = true, .running = true, .external = true},
       "runtime:done weights:done import:todo connect:blocked/need-model verify:blocked/need-model next=import done=2"},
      {"imported, not connected", {.installed = true, .running = true, .present = true},
       "runtime:done weights:done import:done connect:todo verify:todo next=connect done=3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    std::filesystem::remove_all(tmp_.path() + "/home");
    std::filesystem::remove_all(tmp_.path() + "/ls");
    std::filesystem::remove_all(tmp_.path() + "/elsewhere");
    SetUp();
    const auto v = Status(c.f);
    EXPECT_EQ(Steps(v.Checklist), c.want);
    EXPECT_EQ(v.Connected, c.f.connected);
    EXPECT_EQ(v.Verified, c.f.verified && c.f.present);
  }
}

TEST_F(StatusFixture, RecordFields) {
  Facts f{.installed = true, .running = true, .weights = true, .present = true, .connected = true};
  // A backup of this connection: offered while the connection stands.
  Backup b;
  b.ID = "lsb-20270115T080000-0a1b2c3d";
  b.CreatedAt = Now();
  b.ModelTag = "deck-tiny";
  b.Runtime = "ollama";
  b.Applied = true;
  ASSERT_TRUE(writeBackup(backupDir(*store_), b));
  ASSERT_TRUE(store_->update([&](State& s) { s.Backups.push_back(b.ID); }));
  const auto v = Status(f);
  Json j = v;
  EXPECT_EQ(j["locked"], false);
  EXPECT_EQ(j["runtime"].dump(), R"({"id":"ollama","displayName":"Ollama","installed":true,"running":true,)"
                                 R"("version":"0.12.3","endpoint":"http://127.0.0.1:11434","autoInstall":false,)"
                                 R"("manualUrl":"https://ollama.example/download","installerBytesHint":1234})");
  EXPECT_EQ(j["model"]["weightsDir"], home_ + "/Models/ollama");
  EXPECT_EQ(j["model"]["weightsDone"], true);
  EXPECT_FALSE(j["model"].contains("weightsExternalPath"));
  EXPECT_EQ(j["model"]["present"], true);
  EXPECT_EQ(j["model"]["createdByUs"], false);
  EXPECT_EQ(j["model"]["spec"]["tag"], "deck-tiny");
  EXPECT_EQ(j["connectBackupId"], b.ID);
  EXPECT_EQ(j["weightsRequest"].dump(), R"({"runtimeId":"ollama","urls":["https://models.example/tiny.gguf"],"sha256":"ab12"})");
  EXPECT_EQ(j["toolModelName"], "deck-tiny");

  // The channel removed by hand: not connected, and the backup is not offered.
  relay_->list.clear();
  const auto gone = BuildStatus(Context(), Env(f), "tiny", [](const LocalRuntimeSpec&) { return true; });
  EXPECT_FALSE(gone.Connected);
  EXPECT_EQ(gone.ConnectBackupID, "");
  // No channel store yet: the same.
  relay_->list = {plannedEndpoint(engine(), "deck-tiny")};
  relayGone_ = true;
  EXPECT_FALSE(BuildStatus(Context(), Env(f), "tiny", [](const LocalRuntimeSpec&) { return true; }).Connected);
}

TEST_F(StatusFixture, LockedAndUnknownModel) {
  locked_ = true;
  Json locked = Status({});
  EXPECT_EQ(locked["locked"], true);
  EXPECT_EQ(locked["checklist"].dump(), R"({"steps":[],"next":"","done":0})");
  EXPECT_FALSE(locked.contains("model"));
  locked_ = false;

  const auto v = Status({.installed = true, .running = true}, "no-such-model");
  Json j = v;
  EXPECT_FALSE(j.contains("model"));
  EXPECT_FALSE(j.contains("weightsRequest"));
  EXPECT_FALSE(j.contains("toolModelName"));
  EXPECT_EQ(j["runtime"]["id"], "ollama");
  EXPECT_EQ(Steps(v.Checklist),
            "runtime:done weights:todo import:blocked/need-weights connect:blocked/need-model "
            "verify:blocked/need-model next=weights done=1");
}

TEST_F(StatusFixture, EngineAnsweringWithoutItsProgramCountsAsInstalled) {
  const auto v = Status({.running = true});
  EXPECT_TRUE(v.Runtime.Installed);
  EXPECT_TRUE(v.Runtime.Running);
}

TEST_F(StatusFixture, WeightsOnDiskAndExternalFiles) {
  Sized(DefaultFile(), 15);
  auto v = Status({});
  ASSERT_TRUE(v.Model);
  EXPECT_FALSE(v.Model->WeightsDone);
  EXPECT_EQ(v.Model->WeightsOnDisk, 15);
  Sized(DefaultFile(), 0);
  EXPECT_EQ(Status({}).Model->WeightsOnDisk, 0);

  // A good picked file shows its path, unless the default one is good too.
  v = Status({.external = true});
  EXPECT_TRUE(v.Model->WeightsDone);
  EXPECT_EQ(v.Model->WeightsExternalPath, tmp_.path() + "/elsewhere/tiny.gguf");
  v = Status({.weights = true, .external = true});
  EXPECT_TRUE(v.Model->WeightsDone);
  EXPECT_EQ(v.Model->WeightsExternalPath, "");

  // A self-test time for a model the engine no longer lists proves nothing.
  v = Status({.installed = true, .running = true, .verified = true});
  EXPECT_FALSE(v.Verified);
}

}  // namespace
}  // namespace deck::localstack
