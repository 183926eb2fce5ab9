/*
 * Exercises the worktree package against real git in a temporary repository, and its parsers, name
 * check, buffer and cache on literal input. The fixture commits a base on main, Task adds a
 * worktree through Create, and the tests then change files on either side and compare the
 * manager's answers with what git reports through Sh. The environment has to be set before the
 * first git command, and ids have to be read before a test points PATH at a missing folder,
 * because Sh needs git as well. The merge claim and the merged-into cache are package-wide, so the
 * tests touch them through whichever Manager they use.
 */
#include "worktree/worktree.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "base/strings.h"
#include "base/testutil.h"
#include "platform/process/process.h"

namespace deck::worktree {
namespace {

namespace fs = std::filesystem;
namespace proc = platform::process;
using testutil::ScopedEnv;

// Replaces an existing file's content. The temporary stream closes at the end of the statement, so
// the bytes are written out before a following git command reads the file.
void Put(const std::string& path, const std::string& body) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << body;
}

// Real git on a temporary repository, with its own HOME and global config
// file so that no configuration of this machine takes part.
class Git : public ::testing::Test {
 protected:
  void SetUp() override {
    // git reports resolved paths. If the temporary folder is reached through a symlink, comparing
    // root + "/app.deck-worktrees/..." with Info.Path as text would fail without this.
    root = fs::canonical(tmp_.path()).string();
    repo = root + "/app";
    fs::create_directories(repo);
    fs::create_directories(root + "/home");
    Put(root + "/gitconfig", "");
    // Set before the first Sh call, since git reads these when it starts. The entries are
    // optionals because their values depend on root, which is known only here.
    home_.emplace("HOME", root + "/home");
    global_.emplace("GIT_CONFIG_GLOBAL", root + "/gitconfig");
    nosys_.emplace("GIT_CONFIG_NOSYSTEM", "1");
    // The branch name is fixed because tests expect Base to be "main" whatever git's default is.
    // The identity goes into the repository's own config, which linked worktrees share, so commits
    // work there too although the global config is empty.
    Sh("git init -q -b main . && git config user.email t@example.invalid && git config user.name t");
    // Gives HEAD a commit for new worktrees to start from; a.txt is also the file that both sides
    // change in the conflict test.
    Commit({{"a.txt", "a\n"}}, "base");
  }

  // An empty dir means the main repository. A non-zero exit is recorded as a test failure but the
  // output still comes back and the test goes on; ASSERT cannot be used here because it needs a
  // function returning void.
  std::string Sh(const std::string& line, const std::string& dir = {}) {
    proc::Command c;
    c.path = "/bin/sh";
    c.args = {"-c", line};
    c.dir = dir.empty() ? repo : dir;
    auto out = proc::Run(c);
    EXPECT_TRUE(out.has_value());
    if (!out) return "";
    EXPECT_EQ(out->exit_code, 0) << line << "\n" << out->stderr_data;
    return out->stdout_data;
  }
  // rev-parse ends its line with a newline; trimming it lets the id be compared directly with the
  // ids in results.
  std::string Head(const std::string& dir) { return std::string(TrimSpace(Sh("git rev-parse HEAD", dir))); }

  // Stages whatever lies in the folder, not just the files passed in, so stray files from earlier
  // steps join the commit. The message is put between single quotes for the shell and must not
  // contain one.
  void Commit(const std::map<std::string, std::string>& files, const std::string& msg,
              const std::string& dir = {}) {
    const std::string d = dir.empty() ? repo : dir;
    for (const auto& [p, b] : files) Put(d + "/" + p, b);
    Sh("git add -A && git commit -q -m '" + msg + "'", d);
  }

  // A task worktree with one commit of its own.
  Info Task(const std::string& name, const std::map<std::string, std::string>& files) {
    auto wt = m.Create(ctx, repo, name);
    EXPECT_TRUE(wt) << (wt ? "" : wt.error().message());
    if (!wt) return {};
    // With nothing staged, git commit exits non-zero and Sh would report that as a failure, so an
    // empty map leaves the branch exactly at the base commit.
    if (!files.empty()) Commit(files, "task " + name, wt->Path);
    return *wt;
  }

  // Declared before the environment entries and therefore destroyed after them, so the folder
  // outlasts the variables that point into it.
  testutil::TempDir tmp_;
  std::optional<ScopedEnv> home_, global_, nosys_;
  std::string root, repo;
  Manager m;
  Context ctx;
};

TEST(Porcelain, ParsesRecords) {
  // Three records: a plain one, a branch with a slash in its name and a bare "locked", then a
  // detached one whose "locked" and "prunable" carry a reason. The "bare" line leaves no trace in
  // the result, and being first is what makes a record the main worktree.
  const std::string text =
      "worktree /r/app\nHEAD aaa\nbranch refs/heads/main\n\n"
      "worktree /r/app.deck-worktrees/x\nHEAD bbb\nbranch refs/heads/feature/x\nlocked\n\n"
      "worktree /r/d\nHEAD ccc\ndetached\nlocked being moved\nprunable gitdir file points nowhere\nbare\n";
  auto got = parsePorcelain(text);
  ASSERT_EQ(got.size(), 3u);  // the last record has no blank line after it
  EXPECT_EQ(got[0], (Info{"/r/app", "main", "aaa", true, false, false}));
  EXPECT_EQ(got[1], (Info{"/r/app.deck-worktrees/x", "feature/x", "bbb", false, true, false}));
  EXPECT_EQ(got[2], (Info{"/r/d", "", "ccc", false, true, true}));
  auto one = parsePorcelain("worktree /r\nHEAD h\nbranch refs/heads/main\n");
  ASSERT_EQ(one.size(), 1u);
  EXPECT_TRUE(one[0].IsMain);
  // A line over 64 KiB ends the reading there.
  auto cut = parsePorcelain("worktree /a\n\nworktree /" + std::string(70000, 'b') + "\n\nworktree /c\n");
  // The second path has 70000 bytes against a limit of 65536. "/a" was already closed by its blank
  // line and is kept; "/c" comes after the long line and is not reached.
  ASSERT_EQ(cut.size(), 1u);
}

// A name is accepted as it stands or refused: " x" is not trimmed and "Fix" is not lowered, so the
// folder and branch carry exactly the name the caller gave.
TEST(Names, Sanitize) {
  struct Case {
    std::string name;
    std::string err;  // empty: accepted
  } cases[] = {
      {"fix-login", ""},
      {"123", ""},
      {"", "worktree name is required"},
      {"Fix", "invalid worktree name \"Fix\": only lowercase letters, digits, and hyphens are allowed"},
      {"a_b", "invalid worktree name \"a_b\": only lowercase letters, digits, and hyphens are allowed"},
      {"a b", "invalid worktree name \"a b\": only lowercase letters, digits, and hyphens are allowed"},
      {"修复", "invalid worktree name \"修复\": only lowercase letters, digits, and hyphens are allowed"},
      {" x", "invalid worktree name \" x\": only lowercase letters, digits, and hyphens are allowed"},
  };
  for (const auto& c : cases) {
    auto r = sanitizeName(c.name);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << c.name;
      EXPECT_EQ(*r, c.name);
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), c.err);
    }
  }
}

// Filling the buffer exactly is not truncation: "abc" and "de" make 5 of 5 with the flag still
// clear, and an empty write drops nothing. The flag turns on with the first lost byte, and a
// single write that is too long keeps its head, "abcd" of "abcdef".
TEST(Buffer, CapsAndNeverRefuses) {
  cappedBuffer b(5);
  b.Write("abc");
  EXPECT_FALSE(b.truncated);
  b.Write("de");
  EXPECT_FALSE(b.truncated);
  EXPECT_EQ(b.buf, "abcde");
  b.Write("");
  EXPECT_FALSE(b.truncated);
  b.Write("f");
  EXPECT_TRUE(b.truncated);
  cappedBuffer c(4);
  c.Write("abcdef");
  EXPECT_EQ(c.buf, "abcd");
  EXPECT_TRUE(c.truncated);
}

// The value after "-c" has to be skipped along with it, or "a=b" would be taken for the
// subcommand. A list holding nothing but pairs yields an empty name.
TEST(Runner, SubcommandSkipsConfigPairs) {
  EXPECT_EQ(gitSubcommand({"-c", "core.quotePath=false", "status", "--porcelain"}), "status");
  EXPECT_EQ(gitSubcommand({"-c", "a=b", "-c", "c=d", "diff"}), "diff");
  EXPECT_EQ(gitSubcommand({"-c", "a=b"}), "");
  EXPECT_EQ(gitSubcommand({}), "");
}

TEST_F(Git, RunFailureIsGitErrorWithProcessCause) {
  fs::create_directories(root + "/plain");
  // Starts non-empty to show that run overwrites it on failure, even when git wrote nothing to
  // standard output. The folder must not lie inside another repository, since git searches the
  // parent folders for one.
  std::string partial = "x";
  auto r = m.run(ctx, root + "/plain", {"-c", "core.quotePath=false", "status", "--porcelain"}, &partial);
  ASSERT_FALSE(r);
  EXPECT_TRUE(HasPrefix(r.error().message(), "git status: fatal: not a git repository")) << r.error().message();
  const auto* ge = r.error().As<gitError>();
  ASSERT_NE(ge, nullptr);
  EXPECT_EQ(ge->sub, "status");
  ASSERT_EQ(r.error().Unwrap().size(), 1u);
  EXPECT_EQ(r.error().Unwrap()[0].message(), "exit status 128");
  EXPECT_EQ(partial, "");
}

TEST_F(Git, RunReplacesInheritedEntries) {
  ScopedEnv lc("LC_ALL", "de_DE.UTF-8");
  ScopedEnv ed("GIT_EDITOR", "vi");
  ScopedEnv pr("GIT_TERMINAL_PROMPT", "1");
  // An alias starting with "!" runs a shell command, so this prints the environment that git
  // passes on to its children, after the runner's entries were applied.
  auto out = m.run(ctx, repo, {"-c", "alias.penv=!env", "penv"});
  ASSERT_TRUE(out) << out.error().message();
  // Counted as well as compared: if the inherited value were kept beside the new one, the variable
  // could appear twice and which one wins would depend on the reader.
  int lc_all = 0, editor = 0;
  for (const auto& line : Split(*out, "\n")) {
    if (HasPrefix(line, "LC_ALL=")) {
      ++lc_all;
      EXPECT_EQ(line, "LC_ALL=C");
    }
    if (HasPrefix(line, "GIT_EDITOR=")) {
      ++editor;
      EXPECT_EQ(line, "GIT_EDITOR=true");
    }
  }
  EXPECT_EQ(lc_all, 1);
  EXPECT_EQ(editor, 1);
  EXPECT_TRUE(Contains(*out, "GIT_TERMINAL_PROMPT=0\n"));
  EXPECT_TRUE(Contains(*out, "GIT_MERGE_AUTOEDIT=no\n"));
}

TEST_F(Git, RunStopsAtDeadline) {
  auto c = ctx.WithTimeout(std::chrono::milliseconds(200));
  // The command would take 30 seconds against a limit of 200 ms. Is is used rather than ==,
  // because the deadline error is the cause inside the git error.
  auto r = m.run(c, repo, {"-c", "alias.hang=!sleep 30", "hang"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrContextDeadlineExceeded())) << r.error().message();
}

TEST_F(Git, IsGitRepo) {
  fs::create_directories(root + "/plain");
  EXPECT_TRUE(m.IsGitRepo(repo));
  EXPECT_FALSE(m.IsGitRepo(root + "/plain"));
  EXPECT_FALSE(m.IsGitRepo(""));
  EXPECT_FALSE(m.IsGitRepo(root + "/missing"));
  // git cannot be started at all now. The method returns a plain bool, so a start failure reads
  // the same as "not a repository", even for a real one.
  ScopedEnv path("PATH", root + "/nowhere");
  EXPECT_FALSE(m.IsGitRepo(repo));
}

TEST_F(Git, CreateListsTheNewWorktree) {
  auto wt = m.Create(ctx, repo, "fix-login");
  ASSERT_TRUE(wt) << wt.error().message();
  // The folder lies beside the repository, not inside it, so worktrees do not show up as untracked
  // files in the main worktree.
  EXPECT_EQ(wt->Path, root + "/app.deck-worktrees/fix-login");
  EXPECT_EQ(wt->Branch, "deck/fix-login");
  EXPECT_EQ(wt->Head, Head(repo));
  EXPECT_FALSE(wt->IsMain);

  auto list = m.List(ctx, repo);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_TRUE((*list)[0].IsMain);
  EXPECT_EQ((*list)[0].Branch, "main");

  // The same name again: refused on the folder before git runs.
  auto again = m.Create(ctx, repo, "fix-login");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(),
            "工作区 \"fix-login\" 已存在(" + wt->Path + "),请换一个任务名或先清理它");

  // Folder gone by hand, branch kept.
  fs::remove_all(wt->Path);
  // Drops git's record of the deleted folder, which leaves the branch as the one remaining
  // obstacle. Create then gets past the folder check and answers with the branch message instead.
  Sh("git worktree prune");
  auto branch = m.Create(ctx, repo, "fix-login");
  ASSERT_FALSE(branch);
  EXPECT_EQ(branch.error().message(), "分支 deck/fix-login 已存在(可能是之前的同名任务留下的),请换一个任务名");

  EXPECT_EQ(m.Create(ctx, "", "x").error().message(), "repoPath is required");
  EXPECT_EQ(m.Create(ctx, repo, "Fix").error().message(),
            "invalid worktree name \"Fix\": only lowercase letters, digits, and hyphens are allowed");
}

TEST_F(Git, ListErrors) {
  EXPECT_EQ(m.List(ctx, "").error().message(), "repoPath is required");
  fs::create_directories(root + "/plain");
  auto r = m.List(ctx, root + "/plain");
  ASSERT_FALSE(r);
  EXPECT_TRUE(HasPrefix(r.error().message(), "git worktree list: fatal: not a git repository")) << r.error().message();
}

TEST_F(Git, RemoveHonoursForce) {
  auto wt = Task("dirty", {});
  // Changes a tracked file, which makes git refuse a plain removal; the "--force" looked for below
  // comes from git's own message.
  Put(wt.Path + "/a.txt", "changed\n");
  auto soft = m.Remove(ctx, repo, wt.Path, false);
  ASSERT_FALSE(soft);
  EXPECT_TRUE(Contains(soft.error().message(), "--force")) << soft.error().message();
  EXPECT_TRUE(fs::exists(wt.Path));
  ASSERT_TRUE(m.Remove(ctx, repo, wt.Path, true));
  EXPECT_FALSE(fs::exists(wt.Path));
  EXPECT_EQ(m.Remove(ctx, repo, "", true).error().message(), "wtPath is required");
  ScopedEnv path("PATH", root + "/nowhere");
  // git does not start, so there is no stderr text to quote. The error must still say something.
  auto nostart = m.Remove(ctx, repo, wt.Path, true);
  ASSERT_FALSE(nostart);
  EXPECT_FALSE(nostart.error().message().empty());
}

TEST_F(Git, DiscardRemovesFolderAndBranch) {
  auto wt = Task("gone", {});
  // deck/gone has no commit of its own, so its tip is contained in main and git agrees to delete
  // it.
  ASSERT_TRUE(m.Discard(ctx, repo, wt.Path, wt.Branch));
  EXPECT_FALSE(fs::exists(wt.Path));
  EXPECT_EQ(Sh("git branch --list deck/gone"), "");
  // Both steps fail: one line each.
  auto both = m.Discard(ctx, repo, wt.Path, wt.Branch);
  // A failed folder removal does not stop the branch deletion from being tried: the two errors are
  // joined with a newline.
  ASSERT_FALSE(both);
  EXPECT_EQ(Split(both.error().message(), "\n").size(), 2u) << both.error().message();
  // An unmerged branch survives the safe deletion.
  auto kept = Task("kept", {{"k.txt", "k\n"}});
  auto r = m.Discard(ctx, repo, kept.Path, kept.Branch);
  ASSERT_FALSE(r);
  // The message starts with the branch step because the folder went without an error. The commit
  // holding k.txt stays reachable through the branch.
  EXPECT_TRUE(HasPrefix(r.error().message(), "git branch: ")) << r.error().message();
  EXPECT_FALSE(fs::exists(kept.Path));
  EXPECT_NE(Sh("git branch --list deck/kept"), "");
}

TEST(Paths, Identity) {
  testutil::TempDir tmp;
  const std::string real = fs::canonical(tmp.path()).string();
  fs::create_directories(real + "/r");
  fs::create_directory_symlink(real + "/r", real + "/link");
  // Both exist, so both resolve to the same real path; the missing paths further down are compared
  // by their cleaned text.
  EXPECT_TRUE(SamePath(real + "/r", real + "/link"));
  EXPECT_TRUE(SamePath(real + "//r/./", real + "/r"));
  EXPECT_FALSE(SamePath(real + "/R", real + "/r"));  // case matters here
  EXPECT_FALSE(SamePath("", real));
  EXPECT_EQ(NormPath(real + "/link/../x/"), real + "/x");  // missing: cleaned only
  EXPECT_EQ(NormPath(""), "");
  EXPECT_TRUE(samePath("/a//b/", "/a/b"));
  EXPECT_EQ(*worktreeBaseDir("/code/app"), "/code/app.deck-worktrees");
  // The trailing slash has to go before the suffix is added; otherwise the result would be
  // "/code/app/.deck-worktrees", a folder inside the repository.
  EXPECT_EQ(*worktreeBaseDir("/code/app/"), "/code/app.deck-worktrees");
}

TEST(Parsers, OutputReaders) {
  using namespace std::string_literals;
  // The s suffix keeps the embedded NULs, where a plain literal would end at the first one. The
  // literal is split before the 5 because "\05" would be read as one octal escape. The record "x"
  // has no tabs and is skipped, leaving three.
  auto nums = parseNumstatZ("3\t1\ta.txt\0-\t-\tbin.png\0x\0" "5\t0\tonly-num.txt\0"s);
  ASSERT_EQ(nums.size(), 3u);
  EXPECT_TRUE(nums["bin.png"].binary);
  EXPECT_EQ(nums["a.txt"].added, 3);
  // Letter and path alternate, each ended by a NUL. C, R, U and X all become "other", and each
  // takes one path here, so sixteen fields give eight entries.
  auto names = parseNameStatusZ("M\0a.txt\0A\0bin.png\0C\0c\0R\0r\0U\0u\0X\0x\0T\0t\0D\0d\0"s);
  ASSERT_EQ(names.size(), 8u);
  std::vector<std::string> words;
  for (const auto& n : names) words.push_back(n.status);
  EXPECT_EQ(words, (std::vector<std::string>{"modified", "added", "other", "other", "other", "other", "typechange",
                                             "deleted"}));
  // The names list covers two of the three counted files. only-num.txt has counts but no status;
  // it is kept all the same and falls back to "modified".
  auto files = mergeFileStats(nums, {names[0], names[1]});
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0], (FileStat{"a.txt", 3, 1, "modified", false}));
  EXPECT_EQ(files[1], (FileStat{"bin.png", 0, 0, "added", true}));
  EXPECT_EQ(files[2], (FileStat{"only-num.txt", 5, 0, "modified", false}));

  EXPECT_EQ(parseLeftRight("2\t5\n"), (std::pair<int64_t, int64_t>{2, 5}));
  // A single field is not a pair, so both counts are zero. In the next case there are two fields
  // and just the unreadable one becomes zero.
  EXPECT_EQ(parseLeftRight("2\n"), (std::pair<int64_t, int64_t>{0, 0}));
  EXPECT_EQ(parseLeftRight("x 4"), (std::pair<int64_t, int64_t>{0, 4}));

  // The path begins after two status characters and a space, and a trailing carriage return is
  // dropped. A rename stays one entry, "old -> new", and "xy" is too short to hold a path.
  EXPECT_EQ(parsePorcelainStatus(" M a.txt\r\n?? new file\nR  old -> new\nxy\n", 10),
            (std::vector<std::string>{"a.txt", "new file", "old -> new"}));
  EXPECT_EQ(parsePorcelainStatus(" M a\n M b\n M c\n", 2).size(), 2u);

  // The line holds a commit and then its parents. The tip counts as a later parent, compared
  // without regard to case, but not as the first: the first parent is the base's own history, so a
  // tip found there was not brought in by that merge.
  EXPECT_TRUE(parentsContainTip("m1 p1 TIP\n", "tip"));
  EXPECT_FALSE(parentsContainTip("m1 tip p2\n", "tip"));
  EXPECT_FALSE(parentsContainTip("", "tip"));
}

TEST_F(Git, ResolveTargetRefusals) {
  auto wt = Task("t", {});
  Sh("git worktree add -q --detach ../det", repo);
  struct Case {
    std::string repo, wt;
    std::string err;
  } cases[] = {
      {"  ", "  ", "repoPath is required"},
      {repo, " ", "wtPath is required"},
      {repo, repo, ErrIsMainWorktree().message()},
      {repo, root + "/elsewhere", ErrNotWorktree().message()},
      {repo, root + "/det", ErrWorktreeDetached().message()},
  };
  for (const auto& c : cases) {
    auto r = m.resolveTarget(ctx, c.repo, c.wt);
    ASSERT_FALSE(r) << c.wt;
    EXPECT_EQ(r.error().message(), c.err);
  }
  auto ok = m.resolveTarget(ctx, repo, wt.Path);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->Base, "main");
  EXPECT_EQ(ok->Branch, "deck/t");
  // The task worktree's own branch checked out in the main worktree.
  Sh("git checkout -q --detach && git -C " + wt.Path + " checkout -q main && git checkout -q deck/t", repo);
  auto same = m.resolveTarget(ctx, repo, wt.Path);
  ASSERT_TRUE(same);  // branches swapped: main worktree on deck/t, task on main
  EXPECT_EQ(same->Base, "deck/t");
}

TEST_F(Git, DiffOfFreshAndChangedWorktree) {
  auto wt = Task("fresh", {});
  auto d = m.Diff(ctx, repo, wt.Path);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->Ahead, 0);
  EXPECT_EQ(d->Behind, 0);
  EXPECT_TRUE(d->Files.empty());
  EXPECT_EQ(d->Patch, "");
  // The tip is contained in the base here too, but nothing was ever merged; reporting true would
  // make an untouched task look finished.
  EXPECT_FALSE(d->MergedIntoBase);
  EXPECT_FALSE(d->Dirty);

  // The explicit length keeps the leading NUL in the string, and a NUL is what makes git treat the
  // file as binary. Such a file has no line counts, hence 0 and 0 below.
  Commit({{"b.txt", "b\nc\n"}, {"bin.dat", std::string("\0\1\2", 3)}}, "work", wt.Path);
  Commit({{"m.txt", "m\n"}}, "main moves");
  // Sixty untracked files, above the limit of 50 for DirtyFiles. They stay out of Files, which
  // still has just the two committed ones.
  for (int i = 0; i < 60; ++i) Put(wt.Path + "/u" + std::to_string(i) + ".txt", "u\n");
  d = m.Diff(ctx, repo, wt.Path);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Ahead, 1);
  EXPECT_EQ(d->Behind, 1);
  ASSERT_EQ(d->Files.size(), 2u);
  EXPECT_EQ(d->Files[0], (FileStat{"b.txt", 2, 0, "added", false}));
  EXPECT_EQ(d->Files[1], (FileStat{"bin.dat", 0, 0, "added", true}));
  EXPECT_EQ(d->Added, 2);
  EXPECT_TRUE(Contains(d->Patch, "+++ b/b.txt"));
  EXPECT_FALSE(Contains(d->Patch, "m.txt"));  // the base's own change is not the task's
  EXPECT_TRUE(d->Dirty);
  EXPECT_EQ(d->DirtyFiles.size(), 50u);
}

TEST_F(Git, DiffCapsALargePatch) {
  auto wt = Task("big", {});
  std::string body;
  // About 860 KB of text, roughly four times kPatchLimit. git must still finish normally, with the
  // excess dropped rather than refused.
  for (int i = 0; i < 30000; ++i) body += "line " + std::to_string(i) + " of a large change\n";
  Commit({{"big.txt", body}}, "big", wt.Path);
  auto d = m.Diff(ctx, repo, wt.Path);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_TRUE(d->Truncated);
  EXPECT_LE(d->Patch.size(), kPatchLimit);
  // The patch is cut back to its last whole line. A line here has at most 30 bytes with its "+",
  // so the cut loses far fewer than 100. The count of 30000 shows that the statistics are not
  // taken from the shortened patch.
  EXPECT_GT(d->Patch.size(), kPatchLimit - 100);
  EXPECT_EQ(d->Patch.back(), '\n');
  EXPECT_EQ(d->Files[0].Added, 30000);
}

TEST_F(Git, CommitAll) {
  auto wt = Task("c", {});
  auto none = m.CommitAll(ctx, repo, wt.Path, "x");
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error() == ErrNothingToCommit());

  for (int i = 0; i < 60; ++i) Put(wt.Path + "/f" + std::to_string(100 + i) + ".txt", "f\n");
  // A blank message is replaced by a default one that names the branch.
  auto c = m.CommitAll(ctx, repo, wt.Path, "   ");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->Message, "提交任务成果 deck/c");
  EXPECT_EQ(c->Branch, "deck/c");
  // Just the reported list is capped at 50; the commit holds all 60 files, as the empty status
  // below shows.
  EXPECT_EQ(c->Files.size(), 50u);
  EXPECT_EQ(c->Commit, Head(wt.Path));
  EXPECT_EQ(Sh("git status --porcelain", wt.Path), "");

  // A refusing commit hook: the change is unstaged again and left in place.
  Sh("mkdir -p .git/hooks && printf '#!/bin/sh\\nexit 1\\n' > .git/hooks/pre-commit && chmod +x .git/hooks/pre-commit");
  Put(wt.Path + "/late.txt", "late\n");
  auto refused = m.CommitAll(ctx, repo, wt.Path, "late");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(HasPrefix(refused.error().message(), "提交失败,改动仍原样留在工作区: git commit: ")) << refused.error().message();
  EXPECT_EQ(Sh("git status --porcelain", wt.Path), "?? late.txt\n");
}

TEST_F(Git, MergedIntoAfterMergeCommitOnly) {
  auto a = Task("a", {{"a1.txt", "1\n"}});
  auto b = Task("b", {{"b1.txt", "1\n"}});
  auto ra = m.Merge(ctx, repo, a.Path, false, "");
  ASSERT_FALSE(ra.err) << ra.err->message();
  auto rb = m.Merge(ctx, repo, b.Path, true, "");
  ASSERT_FALSE(rb.err) << rb.err->message();

  auto merged = m.MergedInto(ctx, repo, Head(a.Path), Head(repo));
  ASSERT_TRUE(merged);
  // The merge commit has the tip of a as its second parent. Squashing b made an ordinary commit
  // with no link to the branch, so the next answer is false although its content is in main.
  EXPECT_TRUE(*merged);
  auto squashed = m.MergedInto(ctx, repo, Head(b.Path), Head(repo));
  ASSERT_TRUE(squashed);
  EXPECT_FALSE(*squashed);

  auto da = m.Diff(ctx, repo, a.Path);
  ASSERT_TRUE(da);
  // Zero commits ahead looks the same as a fresh worktree; MergedIntoBase is what tells them
  // apart. The squashed branch still counts as one ahead, since its commit is not in main's
  // history.
  EXPECT_EQ(da->Ahead, 0);
  EXPECT_TRUE(da->MergedIntoBase);
  auto db = m.Diff(ctx, repo, b.Path);
  ASSERT_TRUE(db);
  EXPECT_EQ(db->Ahead, 1);
  EXPECT_FALSE(db->MergedIntoBase);

  // Full ids are answered from the cache, even with git gone.
  const std::string tip = Head(a.Path), base = Head(repo);
  ScopedEnv path("PATH", root + "/nowhere");
  auto cached = m.MergedInto(ctx, repo, tip, base);
  ASSERT_TRUE(cached);
  EXPECT_TRUE(*cached);
  // An abbreviated id is not answered from the cache, so the call goes to git and fails to start.
  // A blank tip, below, is answered false without git.
  auto abbreviated = m.MergedInto(ctx, repo, tip.substr(0, 12), base);
  ASSERT_FALSE(abbreviated);
  EXPECT_TRUE(HasPrefix(abbreviated.error().message(), "检查是否已合并失败: "));
  EXPECT_FALSE(*m.MergedInto(ctx, repo, " ", base));
}

TEST(MergedCache, EmptiedWhenFull) {
  mergedCache c(512);
  for (int i = 0; i < 512; ++i) c.put("k" + std::to_string(i), i % 2 == 0);
  EXPECT_EQ(c.size(), 512u);
  EXPECT_EQ(c.get("k0"), true);
  EXPECT_EQ(c.get("k1"), false);
  c.put("k511", true);  // replacing a key while full still empties first
  // Updating k511 with 512 entries present empties the map and then inserts one. A lost key reads
  // as nullopt, which is different from a stored false.
  EXPECT_EQ(c.size(), 1u);
  c.put("new", false);
  EXPECT_EQ(c.size(), 2u);
  EXPECT_EQ(c.get("k0"), std::nullopt);
  EXPECT_EQ(c.get("new"), false);
}

// The same fixture under a second suite name, so the merge tests can be selected as a group.
class MergeTable : public Git {};

TEST_F(MergeTable, BothFormsSucceed) {
  for (bool squash : {true, false}) {
    // Both rounds use one repository, so the file names differ by form; the second merge would
    // otherwise meet the first one's files.
    auto wt = Task(squash ? "sq" : "nf", {{squash ? "s.txt" : "n.txt", "x\n"}});
    Commit({{squash ? "s2.txt" : "n2.txt", "y\n"}}, "second", wt.Path);
    auto r = m.Merge(ctx, repo, wt.Path, squash, squash ? "" : "  my message ");
    ASSERT_FALSE(r.err) << r.err->message();
    EXPECT_TRUE(r.result.OK);
    EXPECT_EQ(r.result.Merged, 2);
    EXPECT_EQ(r.result.Commit, Head(repo));
    EXPECT_EQ(r.result.Message, squash ? "合并 deck/sq" : "my message");
    EXPECT_EQ(r.result.Base, "main");
    EXPECT_TRUE(r.result.Conflicts.empty());
    std::string parents = Sh("git rev-list --parents -n1 HEAD");
    // The line lists the commit followed by its parents: two fields for a squash, with one parent,
    // and three for a real merge. Merged is 2 in either case, since it counts the task's commits.
    EXPECT_EQ(Fields(parents).size(), squash ? 2u : 3u) << parents;
    if (!squash) {  // a squashed branch stays ahead; a merged one has nothing left
      auto again = m.Merge(ctx, repo, wt.Path, squash, "");
      ASSERT_FALSE(again.err);
      EXPECT_TRUE(again.result.OK);
      EXPECT_TRUE(again.result.UpToDate);
      EXPECT_EQ(again.result.Message, "");
    }
  }
}

TEST_F(MergeTable, ConflictLeavesMainUnchanged) {
  for (bool squash : {true, false}) {
    const std::string name = squash ? "csq" : "cnf";
    auto wt = Task(name, {{"a.txt", "task " + name + "\n"}});
    // Changes the same line after the worktree branched off, so neither side can be taken over the
    // other and git must report a conflict.
    Commit({{"a.txt", "main " + name + "\n"}}, "main " + name);
    Put(repo + "/untracked.txt", "u\n");
    const std::string head = Head(repo), status = Sh("git status --porcelain");
    auto r = m.Merge(ctx, repo, wt.Path, squash, "");
    ASSERT_TRUE(r.err);
    EXPECT_TRUE(*r.err == ErrMergeConflicts()) << r.err->message();
    EXPECT_EQ(r.result.Conflicts, std::vector<std::string>{"a.txt"});
    EXPECT_FALSE(r.result.OK);
    EXPECT_EQ(Head(repo), head);
    EXPECT_EQ(Sh("git status --porcelain"), status);
    // A squash merge writes no MERGE_HEAD, so git merge --abort cannot undo it; the HEAD and
    // status comparisons above cover the undo for both forms.
    EXPECT_FALSE(fs::exists(repo + "/.git/MERGE_HEAD"));
    // Commit stages everything in the folder, so the next round would otherwise add this file to
    // main's commit.
    fs::remove(repo + "/untracked.txt");
  }
}

TEST_F(MergeTable, RefusalsBeforeAnyMerge) {
  auto wt = Task("r", {{"r.txt", "r\n"}});
  // Five and seven modified tracked files.
  std::map<std::string, std::string> files;
  for (int i = 1; i <= 7; ++i) files["f" + std::to_string(i) + ".txt"] = "x\n";
  Commit(files, "seven");
  for (int i = 1; i <= 5; ++i) Put(repo + "/f" + std::to_string(i) + ".txt", "changed\n");
  // Five is the most names the message lists, so there is no ellipsis yet. With seven, the count
  // still says 7 but the names stop after f5.txt, while the error's Files keeps all seven.
  auto five = m.Merge(ctx, repo, wt.Path, true, "");
  ASSERT_TRUE(five.err);
  EXPECT_EQ(five.err->message(),
            "主仓有 5 个文件未提交(f1.txt、f2.txt、f3.txt、f4.txt、f5.txt),请先在主仓提交或贮藏(stash)这些改动再合并");
  for (int i = 6; i <= 7; ++i) Put(repo + "/f" + std::to_string(i) + ".txt", "changed\n");
  auto seven = m.Merge(ctx, repo, wt.Path, false, "");
  ASSERT_TRUE(seven.err);
  EXPECT_EQ(seven.err->message(),
            "主仓有 7 个文件未提交(f1.txt、f2.txt、f3.txt、f4.txt、f5.txt…),请先在主仓提交或贮藏(stash)这些改动再合并");
  EXPECT_TRUE(seven.err->Is(ErrMainDirty()));
  ASSERT_NE(seven.err->As<MainDirtyError>(), nullptr);
  EXPECT_EQ(seven.err->As<MainDirtyError>()->Files.size(), 7u);
  // Cleans the main worktree again, since the refusals below would otherwise be hidden behind the
  // one for uncommitted changes.
  Sh("git checkout -q -- .");

  // A merge left unfinished by hand.
  Sh("git rev-parse HEAD > .git/MERGE_HEAD");
  auto progress = m.Merge(ctx, repo, wt.Path, false, "");
  ASSERT_TRUE(progress.err);
  EXPECT_TRUE(*progress.err == ErrMergeInProgress());
  fs::remove(repo + "/.git/MERGE_HEAD");

  // The branch deleted behind the board's back.
  Sh("git -C " + wt.Path + " checkout -q --detach && git branch -D -q deck/r");
  Sh("git -C " + wt.Path + " checkout -q -b deck/r2");
  // symbolic-ref does not require its target to exist. The worktree therefore still names deck/r
  // as its branch, while the branch itself is gone.
  Sh("git branch -m deck/r2 deck/r3 && git -C " + wt.Path + " symbolic-ref HEAD refs/heads/deck/r");
  auto missing = m.Merge(ctx, repo, wt.Path, false, "");
  ASSERT_TRUE(missing.err);
  EXPECT_EQ(missing.err->message(), ErrBranchMissing().message() + ": deck/r");
  EXPECT_TRUE(missing.err->Is(ErrBranchMissing()));

  // A detached main worktree: refused before the claim.
  Sh("git checkout -q --detach");
  auto detached = m.Merge(ctx, repo, wt.Path, false, "");
  ASSERT_TRUE(detached.err);
  // resolveTarget accepts a detached main worktree and gives a commit as Base, but a merge needs a
  // branch to move.
  EXPECT_TRUE(*detached.err == ErrMainDetached());
}

TEST_F(MergeTable, OneMergePerRepository) {
  auto wt = Task("busy", {{"b.txt", "b\n"}});
  fs::create_directory_symlink(repo, root + "/same");
  {
    // The symlink and the trailing slash reduce to the same key as repo, so the claim taken here
    // blocks Merge there. The claim goes by path alone, which is why a folder without a repository
    // can stand in for another one below.
    auto held = acquireRepo(root + "/same/");  // another spelling of the same folder
    ASSERT_TRUE(held);
    auto r = m.Merge(ctx, repo, wt.Path, false, "");
    ASSERT_TRUE(r.err);
    EXPECT_TRUE(*r.err == ErrRepoBusy());
    // An empty Base shows that the refusal came before the result was filled in.
    EXPECT_EQ(r.result.Base, "");
    auto other = acquireRepo(root + "/home");  // another repository is free
    EXPECT_TRUE(other);
  }
  // The claim ended with the block above, so the same merge now goes through.
  auto r = m.Merge(ctx, repo, wt.Path, false, "");
  EXPECT_FALSE(r.err) << r.err->message();
  EXPECT_TRUE(r.result.OK);
}

TEST_F(MergeTable, SecondMergeDuringTheFirstIsRefusedAtOnce) {
  auto first = Task("first", {{"f.txt", "f\n"}});
  auto second = Task("second", {{"s.txt", "s\n"}});
  // The first merge holds in its merge-commit hook until released (bounded,
  // so a broken test cannot hang).
  const std::string hook = repo + "/.git/hooks/pre-merge-commit";
  // The loop ends after 1200 waits of 0.05 s, about 60 seconds, if no release file appears.
  // pre-merge-commit runs for merges that create a merge commit, which is why the first merge is
  // not a squash.
  Put(hook, "#!/bin/sh\ntouch '" + root + "/started'\ni=0\n"
            "while [ ! -f '" + root + "/release' ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done\n");
  // git ignores a hook that is not executable; the first merge would then finish without waiting.
  fs::permissions(hook, fs::perms::owner_all);
  // Written by the thread and read after join, so it needs no lock.
  MergeOutcome firstResult;
  std::thread t([&] { firstResult = m.Merge(ctx, repo, first.Path, false, ""); });
  bool started = false;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       !started && std::chrono::steady_clock::now() < until;) {
    started = fs::exists(root + "/started");
    if (!started) std::this_thread::sleep_for(std::chrono::milliseconds(10));  // bounded poll
  }
  std::optional<MergeOutcome> during;
  if (started) during = m.Merge(ctx, repo + "/", second.Path, false, "");
  // Written even if the hook was not seen, so the first merge can end. The join must come before
  // the ASSERT lines: they return on failure, and destroying a thread that is still joinable
  // terminates the program.
  Put(root + "/release", "");
  t.join();
  ASSERT_TRUE(during.has_value()) << "the first merge never reached its hook";
  ASSERT_TRUE(during->err);
  EXPECT_TRUE(*during->err == ErrRepoBusy());
  EXPECT_FALSE(firstResult.err) << firstResult.err->message();
  EXPECT_TRUE(firstResult.result.OK);
  fs::remove(hook);
  auto after = m.Merge(ctx, repo, second.Path, false, "");
  EXPECT_FALSE(after.err) << after.err->message();
}

TEST_F(MergeTable, SquashCommitRefusedIsReset) {
  auto wt = Task("hook", {{"h.txt", "h\n"}});
  // Squashing stages the change and leaves the commit as a separate step, and that commit is what
  // this hook refuses. At that moment the main worktree holds h.txt staged.
  Sh("mkdir -p .git/hooks && printf '#!/bin/sh\\nexit 1\\n' > .git/hooks/pre-commit && chmod +x .git/hooks/pre-commit");
  const std::string head = Head(repo);
  auto r = m.Merge(ctx, repo, wt.Path, true, "");
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(HasPrefix(r.err->message(), "提交失败,已撤销压缩合并,主仓没有被改动: git commit: ")) << r.err->message();
  EXPECT_EQ(Head(repo), head);
  // An empty status means the newly added h.txt is gone from both the index and the folder, not
  // just unstaged.
  EXPECT_EQ(Sh("git status --porcelain"), "");
}

TEST_F(MergeTable, RefusedBeforeStartRunsNoUndo) {
  auto wt = Task("way", {{"w.txt", "task\n"}});
  // git refuses to overwrite an untracked file and stops before changing anything. There are no
  // conflicting paths to report, and the user's file must still be there afterwards. Since neither
  // form merges, one task serves both rounds.
  Put(repo + "/w.txt", "untracked in the way\n");
  for (bool squash : {false, true}) {
    auto r = m.Merge(ctx, repo, wt.Path, squash, "");
    ASSERT_TRUE(r.err);
    EXPECT_TRUE(HasPrefix(r.err->message(), "合并失败,主仓已恢复原状: git merge: ")) << r.err->message();
    EXPECT_TRUE(r.result.Conflicts.empty());
    EXPECT_EQ(Sh("git status --porcelain"), "?? w.txt\n");
  }
}

}  // namespace
}  // namespace deck::worktree
