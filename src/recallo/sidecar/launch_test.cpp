#include "recallo/sidecar/launch.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/files.h"
#include "base/strings.h"
#include "base/testutil.h"

namespace deck::recallo::sidecar {
namespace {

const std::string kKey = "8f14e45fceea167a5a36dedd4bea2543c9f0d4e1b2a3c4d5e6f708192a3b4c5d";  // 64 characters

struct Collected {
  std::mutex mu;
  std::string text;
  std::vector<std::string> pieces;
  Writer writer() {
    return [this](std::string_view s) {
      std::lock_guard lock(mu);
      text.append(s);
      pieces.emplace_back(s);
    };
  }
  std::string get() {
    std::lock_guard lock(mu);
    return text;
  }
};

TEST(Redactor, WholeLinesMaskedHoweverTheyAreSplit) {
  Collected out;
  auto r = newRedactor(out.writer(), {kKey, "tok-synthesis-1", "short77"});
  const std::string line = "serving with key " + kKey + " and short77\n";
  r->Write(line.substr(0, 30));
  EXPECT_EQ(out.get(), "") << "nothing before the line feed";
  r->Write(line.substr(30));
  EXPECT_EQ(out.get(), "serving with key *** and short77\n") << "a 7-byte secret is left alone";
  EXPECT_EQ(out.pieces.size(), 1u) << "the line went out once";
  r->Write(kKey + "\n" + "tok-synthesis-1 at the start\nend: tok-synthesis-1");
  EXPECT_EQ(out.get(), "serving with key *** and short77\n***\n*** at the start\n");
  r->Flush();
  EXPECT_EQ(out.get(), "serving with key *** and short77\n***\n*** at the start\nend: ***");
  EXPECT_EQ(r->String("a " + kKey + " b"), "a *** b");
}

TEST(Redactor, ALongLineWithoutALineFeedKeepsTheLongestSecretLessOneBack) {
  Collected out;
  auto r = newRedactor(out.writer(), {kKey, ""});
  EXPECT_EQ(r->Write(std::string(70000, 'x')), 70000u);
  EXPECT_EQ(out.get().size(), 69937u);
  EXPECT_EQ(r->pendingForTest(), 63u);
  // A key cut at that boundary is still masked once the rest arrives.
  Collected cut;
  auto c = newRedactor(cut.writer(), {kKey});
  c->Write(std::string(65537 - 10, 'y') + kKey.substr(0, 10));
  c->Write(kKey.substr(10) + " tail\n");
  EXPECT_FALSE(Contains(cut.get(), kKey));
  EXPECT_TRUE(HasSuffix(cut.get(), "y*** tail\n")) << cut.get().substr(cut.get().size() - 20);
  EXPECT_EQ(cut.get().size(), 65537 - 10 + 3 + 6);
}

TEST(Redactor, WithoutSecretsOrTargetNothingBreaks) {
  auto r = newRedactor(nullptr, {});
  EXPECT_EQ(r->Write("a\nb"), 3u);
  r->Flush();
  EXPECT_TRUE(r->Close());
  Collected out;
  auto plain = newRedactor(out.writer(), {});
  plain->Write(std::string(70000, 'z'));
  EXPECT_EQ(out.get().size(), 70000u) << "with no secret nothing needs keeping back";
}

TEST(BuildEnv, AllowListedParentsThenRustLogThenAdditionsThenExtras) {
  const std::vector<std::string> parent = {
      "Path=/usr/bin",  "HTTPS_PROXY=http://proxy:1", "=C:=C:\\",      "RUST_LOG=debug", "home=/home/ann",
      "LANG=C.UTF-8",   "OPENAI_API_KEY=sk-secret",   "TMPDIR=/tmp/x", "NOEQUALS",        "LC_ALL=",
  };
  auto env = buildEnv(parent, {{"RECALLO_PERSONAL_LLM_KEY", "tok"}, {"RECALLO_API_KEY", kKey}},
                      {"RECALLO_TEST_SWITCH=1", "PATH=/override"});
  EXPECT_EQ(env, (std::vector<std::string>{"Path=/usr/bin", "home=/home/ann", "LANG=C.UTF-8", "TMPDIR=/tmp/x",
                                           "LC_ALL=", "RUST_LOG=info", "RECALLO_API_KEY=" + kKey,
                                           "RECALLO_PERSONAL_LLM_KEY=tok", "RECALLO_TEST_SWITCH=1",
                                           "PATH=/override"}));
  EXPECT_EQ(envAllowList().size(), 17u);
}

LaunchSpec Shell(std::string script, Writer out, std::vector<std::string> env = {"PATH=/usr/bin:/bin"}) {
  LaunchSpec s;
  s.Exe = "/bin/sh";
  s.Args = {"-c", std::move(script)};
  s.Env = std::move(env);
  s.Dir = "/";
  s.Out = std::move(out);
  return s;
}

TEST(DefaultLaunch, OneOutputStreamExactEnvironmentAndSharedWait) {
  testutil::TempDir tmp;
  Collected out;
  auto spec = Shell("echo out; echo err >&2; echo \"$A-$B-$(pwd)\"; exit 3", out.writer(),
                    {"PATH=/usr/bin:/bin", "A=first", "B=1", "A=last"});
  spec.Dir = tmp.path();
  auto p = defaultLaunch(spec);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_GT((*p)->Pid(), 0);
  std::vector<Result<void>> results(3, Result<void>());
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) waiters.emplace_back([&, i] { results[i] = (*p)->Wait(); });
  for (auto& w : waiters) w.join();
  for (const auto& r : results) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "exit status 3");
  }
  EXPECT_EQ(out.get(), "out\nerr\nlast-1-" + *ResolveLinks(tmp.path()) + "\n") << "the last entry of a name counts";
  EXPECT_TRUE((*p)->Kill()) << "a finished process is no error";
  EXPECT_EQ((*p)->Wait().error().message(), "exit status 3");
}

TEST(DefaultLaunch, KillEndsTheWholeGroup) {
  testutil::TempDir tmp;
  const std::string pidfile = tmp.path() + "/child.pid";
  Collected out;
  auto p = defaultLaunch(Shell("sleep 600 & echo $! > '" + pidfile + "'; echo ready; wait", out.writer()));
  ASSERT_TRUE(p) << p.error().message();
  for (int i = 0; i < 2000 && !Contains(out.get(), "ready"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(Contains(out.get(), "ready"));
  const int grandchild = std::stoi(*ReadFile(pidfile));
  ASSERT_TRUE((*p)->Kill());
  auto r = (*p)->Wait();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "signal: killed");
  bool gone = false;
  for (int i = 0; i < 2000 && !(gone = testutil::GoneOrZombie(grandchild)); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone) << "the server's own children go with it";
}

TEST(DefaultLaunch, AMissingProgramIsALaunchFailure) {
  auto p = defaultLaunch(LaunchSpec{"/nonexistent/recallo-server", {}, {}, "/", nullptr});
  ASSERT_FALSE(p);
}

}  // namespace
}  // namespace deck::recallo::sidecar
