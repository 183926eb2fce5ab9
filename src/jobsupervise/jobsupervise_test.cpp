#include "jobsupervise/jobsupervise.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>

namespace deck::jobsupervise {
namespace {

Job Named(std::string name, int max) {
  Job j;
  j.Name = std::move(name);
  j.policy.MaxRestarts = max;
  return j;
}

TEST(Supervisor, RestartBudget) {
  struct Case {
    int max;
    std::vector<bool> answers;
  } cases[] = {{2, {true, true, false, false}}, {0, {true, true, true, false}}, {-4, {true, true, true, false}},
               {1, {true, false}}};
  for (const auto& c : cases) {
    Supervisor s;
    ASSERT_TRUE(s.Start(Named("t", c.max)));
    std::vector<bool> got;
    for (std::size_t i = 0; i < c.answers.size(); ++i) got.push_back(s.NoteRestart("t"));
    EXPECT_EQ(got, c.answers) << "max " << c.max;
  }
}

TEST(Supervisor, NamesAreUniqueUntilStopped) {
  Supervisor s;
  EXPECT_TRUE(s.List().empty());
  auto empty = s.Start(Named("", 1));
  ASSERT_FALSE(empty);
  EXPECT_STREQ(empty.error().what(), "jobsupervise: empty name");
  ASSERT_TRUE(s.Start(Named("a", 1)));
  ASSERT_TRUE(s.Start(Named("b", 1)));
  auto twice = s.Start(Named("a", 5));
  ASSERT_FALSE(twice);
  EXPECT_STREQ(twice.error().what(), "job \"a\" already running");
  EXPECT_TRUE(s.NoteRestart("a"));
  EXPECT_FALSE(s.NoteRestart("a"));  // the first registration's budget of 1 stands
  auto names = s.List();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));
  ASSERT_TRUE(s.Stop("a"));
  auto unknown = s.Stop("a");
  ASSERT_FALSE(unknown);
  EXPECT_STREQ(unknown.error().what(), "unknown job \"a\"");
  EXPECT_FALSE(s.NoteRestart("a"));
  ASSERT_TRUE(s.Start(Named("a", 1)));
  EXPECT_TRUE(s.NoteRestart("a"));  // a fresh count
}

TEST(Supervisor, StopKillsTheJobsCommand) {
  platform::process::Command cmd;
  cmd.path = "/bin/sleep";
  cmd.args = {"300"};
  auto child = platform::process::Child::Start(cmd);
  ASSERT_TRUE(child) << child.error().what();
  std::shared_ptr<platform::process::Child> c = std::move(*child);
  Supervisor s;
  Job j = Named("sleeper", 1);
  j.Cmd = c;
  ASSERT_TRUE(s.Start(j));
  ASSERT_TRUE(s.Stop("sleeper"));
  auto st = c->Wait();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->signal, SIGKILL);
}

}  // namespace
}  // namespace deck::jobsupervise
