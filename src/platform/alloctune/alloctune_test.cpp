#include "platform/alloctune/alloctune.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace deck::platform::alloctune {
namespace {

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::nullopt : std::optional<std::string>(v);
}

void setEnv(const char* name, const std::optional<std::string>& v) {
  if (v) {
    ::setenv(name, v->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

// What the restarted program would be given.
struct Exec {
  int calls = 0;
  std::string path;
  std::vector<std::string> args;
  std::optional<std::string> tunables, saved;
};
Exec* seen = nullptr;

int recordExec(const char* path, char* const argv[]) {
  ++seen->calls;
  seen->path = path;
  for (int i = 0; argv[i] != nullptr; ++i) seen->args.emplace_back(argv[i]);
  seen->tunables = env("GLIBC_TUNABLES");
  seen->saved = env(kSavedVar);
  return -1;
}

class RestartTunedTest : public testing::Test {
 protected:
  void SetUp() override {
    tunables_ = env("GLIBC_TUNABLES");
    saved_ = env(kSavedVar);
    ::unsetenv(kSavedVar);
    seen = &exec_;
  }
  void TearDown() override {
    setEnv("GLIBC_TUNABLES", tunables_);
    setEnv(kSavedVar, saved_);
    seen = nullptr;
  }
  Exec exec_;

 private:
  std::optional<std::string> tunables_, saved_;
};

TEST_F(RestartTunedTest, TheSecondStartHasTheSettingAndTheProgramsItStartsTheCallersEnvironment) {
  const std::string setting = kSetting;
  struct Case {
    std::optional<std::string> given;
    std::string restartedWith;
  };
  const Case cases[] = {
      {std::nullopt, setting},
      {"", setting},
      {"glibc.malloc.arena_max=2", "glibc.malloc.arena_max=2:" + setting},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given.value_or("(none)"));
    exec_ = {};
    setEnv("GLIBC_TUNABLES", c.given);
    char arg0[] = "kavra-deck", arg1[] = "--minimized";
    char* argv[] = {arg0, arg1, nullptr};
    RestartTuned(argv, recordExec);
    ASSERT_EQ(exec_.calls, 1);
    // The executable by its own name, so the process keeps its name.
    EXPECT_EQ(exec_.path, std::filesystem::read_symlink("/proc/self/exe").string());
    EXPECT_EQ(exec_.args, (std::vector<std::string>{"kavra-deck", "--minimized"}));
    EXPECT_EQ(exec_.tunables, c.restartedWith);
    // The exec failed: this run goes on with the caller's environment.
    EXPECT_EQ(env("GLIBC_TUNABLES"), c.given);
    EXPECT_EQ(env(kSavedVar), std::nullopt);

    // The restarted program, given what exec was given, puts the caller's value back.
    setEnv("GLIBC_TUNABLES", exec_.tunables);
    setEnv(kSavedVar, exec_.saved);
    Exec again;
    seen = &again;
    RestartTuned(argv, recordExec);
    seen = &exec_;
    EXPECT_EQ(again.calls, 0) << "restarted twice";
    EXPECT_EQ(env("GLIBC_TUNABLES"), c.given);
    EXPECT_EQ(env(kSavedVar), std::nullopt);
  }
}

TEST_F(RestartTunedTest, ACacheSizeTheCallerSetsIsLeftAlone) {
  setEnv("GLIBC_TUNABLES", "glibc.malloc.tcache_count=3");
  char arg0[] = "kavra-deck";
  char* argv[] = {arg0, nullptr};
  RestartTuned(argv, recordExec);
  EXPECT_EQ(exec_.calls, 0);
  EXPECT_EQ(env("GLIBC_TUNABLES"), "glibc.malloc.tcache_count=3");
}

}  // namespace
}  // namespace deck::platform::alloctune
