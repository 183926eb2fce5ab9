#include "platform/userenv/userenv.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "base/files.h"
#include "base/strings.h"
#include "base/testutil.h"
#include "platform/process/process.h"

namespace deck::platform::userenv {
namespace {

namespace proc = platform::process;

// Values a careless quoting would break: quotes, $, backticks, line breaks,
// backslashes, a glob, a leading dash and text that is not ASCII.
const Vars kOdd = {
    {"Q1", "it's \"quoted\""},
    {"Q2", "$HOME ${PATH} $(id) `id` \\$x"},
    {"Q3", "line one\nline two\n"},
    {"Q4", "back\\slash \\n \\\\ *? [a] ~"},
    {"Q5", "-n é 中文 'end'"},
    {"Q6", ""},
};

std::string Slurp(const std::string& path) {
  auto data = ReadFile(path);
  return data ? *data : "<missing>";
}

void Put(const std::string& path, std::string_view text) {
  std::filesystem::create_directories(ParentDir(path));
  std::ofstream(path, std::ios::binary) << text;
}

uint32_t Mode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

int MarkedLines(std::string_view text) {
  int n = 0;
  for (const auto& l : Split(text, "\n")) n += HasSuffix(l, "# kavra-deck env") ? 1 : 0;
  return n;
}

class UserenvTest : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directories(home); }
  proc::Output Shell(const std::string& shell, const std::vector<std::string>& args,
                     std::vector<std::string> env = {}) {
    env.push_back("HOME=" + home);
    proc::Command cmd;
    cmd.path = shell;
    cmd.args = args;
    cmd.env = env;
    cmd.timeout = std::chrono::seconds(20);
    auto out = proc::Run(cmd);
    EXPECT_TRUE(out) << shell;
    return out ? *out : proc::Output{};
  }

  testutil::TempDir dir;
  std::string home = dir.path() + "/home";
  EnvLookupRestore restore = SetEnvLookupForTest(EnvFromMap({{"HOME", home}}));
  std::string script = home + "/.config/kavra-deck/env.sh";
  std::string session = home + "/.config/environment.d/60-kavra-deck.conf";
};

TEST(SourceLineText, AddedOnceAndTakenOutExactly) {
  const std::string L = SourceLine("/home/u", "/home/u/.config/kavra-deck/env.sh");
  EXPECT_EQ(L,
            "if [ -r \"$HOME/.config/kavra-deck/env.sh\" ]; then . \"$HOME/.config/kavra-deck/env.sh\"; fi "
            "# kavra-deck env");
  const std::string old = "if [ -r /old/env.sh ]; then . /old/env.sh; fi # kavra-deck env";
  struct Case {
    std::string before, after;
  } cases[] = {
      {"", L + "\n"},
      {"a\n", "a\n" + L + "\n"},
      {"a\n\n", "a\n\n" + L + "\n"},
      {"a", "a\n" + L},  // no final break: one goes in front of the line
      {"a\r\nb\r\n", "a\r\nb\r\n" + L + "\n"},
      {"a\n" + L + "\nb\n", "a\n" + L + "\nb\n"},
      {"a\n" + old + "\nb", "a\n" + L + "\nb"},       // a stale line is replaced where it stands
      {old + "\nb\n" + old + "  \r\n", L + "\nb\n"},  // copies collapse into one
  };
  for (const auto& c : cases) {
    const std::string with = WithSourceLine(c.before, L);
    EXPECT_EQ(with, c.after) << c.before;
    EXPECT_EQ(WithSourceLine(with, L), with) << c.before;
    EXPECT_EQ(MarkedLines(ReplaceAll(with, "\r", "")), 1) << c.before;
    if (MarkedLines(c.before) == 0) {
      EXPECT_EQ(WithoutSourceLine(with), c.before);
    }
  }
  EXPECT_EQ(WithoutSourceLine("a\n" + old + "\nb\n" + old), "a\nb");
}

TEST(SourceLineText, OddHomePathsStayOneWord) {
  EXPECT_EQ(SourceLine("/home/u", "/home/u/my data/env.sh"),
            "if [ -r \"$HOME\"/'my data/env.sh' ]; then . \"$HOME\"/'my data/env.sh'; fi # kavra-deck env");
  EXPECT_EQ(SourceLine("/home/u", "/srv/it's/env.sh"),
            "if [ -r '/srv/it'\\''s/env.sh' ]; then . '/srv/it'\\''s/env.sh'; fi # kavra-deck env");
}

TEST(ScriptTextTest, OnlyExportableNamesAndUsableFolders) {
  const std::string text = ScriptText({{"OK_1", "v"}, {"BAD-NAME", "x"}, {"1X", "y"}, {"A;rm -rf ~", "z"},
                                       {"_U", "u"}, {"NUL", std::string("a\0b", 3)}},
                                      {"/a", "relative/bin", "/with:colon", "/ctl\nx", "/a", "/b"});
  EXPECT_EQ(text,
            "# The user environment kept by kavra-deck, sourced by the shells' start-up files.\n"
            "# The program writes this file again on every change of the variables.\n"
            "export OK_1='v'\n"
            "export _U='u'\n"
            "case \":${PATH}:\" in *:'/b':*) ;; *) PATH='/b'${PATH:+\":$PATH\"} ;; esac\n"
            "case \":${PATH}:\" in *:'/a':*) ;; *) PATH='/a'${PATH:+\":$PATH\"} ;; esac\n"
            "export PATH\n");
  EXPECT_EQ(SessionText({{"E", ""}, {"K", "a\\\"`$b"}}, {"/x$", "/y"}),
            "# The user environment kept by kavra-deck for graphical sessions, read at login.\n"
            "K=\"a\\\\\\\"\\`$$b\"\n"
            "PATH=\"/x$$:/y${PATH:+:$PATH}\"\n");
}

TEST_F(UserenvTest, ValuesRoundTripThroughEveryShell) {
  ASSERT_TRUE(Publish(kOdd, {"/opt/a b/bin", "/x$y", "/usr/bin"}));
  std::vector<std::string> shells = {"/bin/sh", "/bin/bash"};
  for (const char* z : {"/usr/bin/zsh", "/bin/zsh"}) {
    if (Exists(z)) shells.push_back(z);
  }
  std::string want;
  for (const auto& [name, value] : kOdd) want += value + '\0';
  for (const auto& sh : shells) {
    // Sourced twice, as a login shell that also reads ~/.bashrc does.
    std::string program = ". \"$1\"; . \"$1\"; printf '%s\\0'";
    for (const auto& kv : kOdd) program += " \"$" + kv.first + "\"";
    program += " \"$PATH\"";
    auto out = Shell(sh, {"-c", program, "sh", script}, {"PATH=/usr/bin:/bin"});
    EXPECT_EQ(out.exit_code, 0) << sh << out.stderr_data;
    EXPECT_EQ(out.stdout_data, want + "/opt/a b/bin:/x$y:/usr/bin:/bin" + '\0') << sh;
  }

  // A login shell and an interactive one find the values through the marked lines.
  Put(home + "/.bashrc", "case $- in *i*) ;; *) return;; esac\n");
  ASSERT_TRUE(Publish(kOdd, {}));
  for (const auto& mode : {"-lc", "-ic"}) {
    auto out = Shell("/bin/bash", {mode, "printf %s \"$Q3\""}, {"PATH=/usr/bin:/bin"});
    EXPECT_EQ(out.stdout_data, "line one\nline two\n") << mode << out.stderr_data;
  }
}

TEST_F(UserenvTest, GraphicalSessionReadsTheSameValues) {
  const char* generator = "/usr/lib/systemd/user-environment-generators/30-systemd-environment-d-generator";
  if (!Exists(generator)) GTEST_SKIP() << "no systemd environment generator here";
  ASSERT_TRUE(Publish(kOdd, {"/opt/a b/bin", "/x$y"}));
  auto out = Shell(generator, {}, {"XDG_CONFIG_HOME=" + home + "/.config", "PATH=/usr/bin:/bin"});
  EXPECT_EQ(out.stderr_data, "");
  // Its answer: KEY=value lines, values in double quotes with C escapes.
  std::map<std::string, std::string> got;
  for (const auto& line : Split(out.stdout_data, "\n")) {
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string v = line.substr(eq + 1), value;
    if (HasPrefix(v, "\"")) v = v.substr(1, v.size() - 2);
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (v[i] != '\\' || i + 1 == v.size()) {
        value += v[i];
        continue;
      }
      const char e = v[++i];
      value += e == 'n' ? '\n' : e == 't' ? '\t' : e;
    }
    got[line.substr(0, eq)] = value;
  }
  for (const auto& [name, value] : kOdd) {
    if (value.empty()) {
      EXPECT_FALSE(got.contains(name)) << name;  // systemd has no empty values
    } else {
      EXPECT_EQ(got[name], value) << name;
    }
  }
  EXPECT_EQ(got["PATH"], "/opt/a b/bin:/x$y:/usr/bin:/bin");
}

TEST_F(UserenvTest, StartupFilesComeBackByteForByte) {
  const std::string bashrc = "# ~/.bashrc\ncase $- in *i*) ;; *) return;; esac\nalias ll='ls -l'\n";
  const std::string profile = "# ~/.profile\nPATH=\"$HOME/bin:$PATH\"";  // no final line break
  Put(home + "/.bashrc", bashrc);
  Put(home + "/.profile", profile);
  ::chmod((home + "/.profile").c_str(), 0640);

  ASSERT_TRUE(Publish({{"OPENAI_BASE_URL", "http://127.0.0.1:19090/v1"}}, {}));
  EXPECT_EQ(Mode(script), 0600u);
  EXPECT_EQ(Mode(ParentDir(script)), 0700u);
  EXPECT_EQ(Mode(session), 0600u);
  EXPECT_EQ(Slurp(session),
            "# The user environment kept by kavra-deck for graphical sessions, read at login.\n"
            "OPENAI_BASE_URL=\"http://127.0.0.1:19090/v1\"\n");
  EXPECT_EQ(Mode(home + "/.profile"), 0640u);
  EXPECT_FALSE(Exists(home + "/.zshrc"));  // only a shell the user has
  const std::string after_bashrc = Slurp(home + "/.bashrc");
  const std::string after_profile = Slurp(home + "/.profile");
  EXPECT_EQ(after_bashrc, bashrc + SourceLine(home, script) + "\n");
  EXPECT_EQ(after_profile, profile + "\n" + SourceLine(home, script));

  // More changes leave the start-up files and their first copies alone.
  ASSERT_TRUE(Publish({{"OPENAI_BASE_URL", "http://127.0.0.1:1/v1"}, {"OPENAI_API_KEY", "sk-1"}}, {"/opt/bin"}));
  EXPECT_EQ(Slurp(home + "/.bashrc"), after_bashrc);
  EXPECT_EQ(Slurp(home + "/.profile"), after_profile);
  EXPECT_EQ(Slurp(BackupDir() + "/bashrc.orig"), bashrc);
  EXPECT_EQ(Slurp(BackupDir() + "/profile.orig"), profile);
  EXPECT_EQ(Mode(BackupDir() + "/bashrc.orig"), 0600u);
  EXPECT_EQ(Mode(BackupDir()), 0700u);

  ASSERT_TRUE(Publish({}, {}));
  EXPECT_EQ(Slurp(home + "/.bashrc"), bashrc);
  EXPECT_EQ(Slurp(home + "/.profile"), profile);
  EXPECT_EQ(Mode(home + "/.profile"), 0640u);
  EXPECT_FALSE(Exists(script));
  EXPECT_FALSE(Exists(session));
  ASSERT_TRUE(Publish({}, {}));  // nothing to take out: nothing happens
  EXPECT_EQ(Slurp(home + "/.bashrc"), bashrc);
}

TEST_F(UserenvTest, FilesItMadeGoAgainAndLinksStayLinks) {
  Put(home + "/.zshrc", "");
  Put(home + "/dotfiles/bashrc", "export EDITOR=vi\n");
  ::chmod((home + "/dotfiles/bashrc").c_str(), 0600);
  std::filesystem::create_symlink("dotfiles/bashrc", home + "/.bashrc");

  ASSERT_TRUE(Publish({{"K", "v"}}, {}));
  const std::string line = SourceLine(home, script);
  EXPECT_EQ(Slurp(home + "/.profile"), line + "\n");
  EXPECT_EQ(Slurp(home + "/.zshrc"), line + "\n");
  EXPECT_TRUE(std::filesystem::is_symlink(home + "/.bashrc"));
  EXPECT_EQ(Slurp(home + "/dotfiles/bashrc"), "export EDITOR=vi\n" + line + "\n");
  EXPECT_EQ(Mode(home + "/dotfiles/bashrc"), 0600u);

  ASSERT_TRUE(Publish({{"BAD-NAME", "x"}}, {"relative"}));  // nothing exportable is nothing
  EXPECT_FALSE(Exists(home + "/.profile"));
  EXPECT_EQ(Slurp(home + "/.zshrc"), "");
  EXPECT_TRUE(std::filesystem::is_symlink(home + "/.bashrc"));
  EXPECT_EQ(Slurp(home + "/dotfiles/bashrc"), "export EDITOR=vi\n");
}

TEST_F(UserenvTest, UnwritableStartupFileFails) {
  // A .zshrc linking to nothing is no zsh set-up: left alone.
  std::filesystem::create_symlink("nowhere", home + "/.zshrc");
  ASSERT_TRUE(Publish({{"K", "v"}}, {}));
  EXPECT_TRUE(std::filesystem::is_symlink(home + "/.zshrc"));
  EXPECT_FALSE(Exists(home + "/.zshrc"));
  std::filesystem::remove(home + "/.bashrc");

  std::filesystem::create_directories(home + "/.bashrc");
  auto r = Publish({{"K", "v"}}, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "userenv: " + home + "/.bashrc is not a regular file");
  std::filesystem::remove(home + "/.bashrc");
  std::filesystem::create_symlink("nowhere", home + "/.bashrc");
  EXPECT_TRUE(HasPrefix(Publish({{"K", "v"}}, {}).error().message(),
                        "userenv: " + home + "/.bashrc is a link to a file that cannot be reached: "));
}

}  // namespace
}  // namespace deck::platform::userenv
