/*
 * Drives the checkpoint functions against real git repositories in temporary folders. The Repo
 * fixture gives its tests a fresh repository and HOME; a typical test commits a base, takes a
 * checkpoint, alters files as an agent would, and then compares what Changes, Restore and Diff
 * report with the bytes on disk. Two tests place a wrapper script named git ahead of the real one
 * on PATH to force an error or a hang. The last two tests need no repository and cover line
 * counting and the JSON form of the change list.
 */
#include "assist/checkpoint.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "base/testutil.h"
#include "platform/process/process.h"

namespace deck::assist {
namespace {

namespace fs = std::filesystem;
namespace proc = platform::process;

using testutil::ScopedEnv;

// Makes missing parent folders, so nested names need no set-up, and replaces existing content.
// Binary mode keeps NUL bytes and line feeds as given.
void Put(const std::string& path, const std::string& body) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << body;
}

// A missing file reads as an empty string, so comparing with non-empty text also proves that the
// file exists.
std::string Get(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A temporary repository with its own HOME, so no user or system git
// configuration takes part.
class Repo : public ::testing::Test {
 protected:
  // The environment must be set before the first git command runs. The identity goes into the
  // repository's own configuration because the fresh HOME has none and git needs one to commit.
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    top = tmp_.path() + "/repo";
    fs::create_directories(top);
    fs::create_directories(tmp_.path() + "/home");
    home_.emplace("HOME", tmp_.path() + "/home");
    nosys_.emplace("GIT_CONFIG_NOSYSTEM", "1");
    Sh("git init -q -b main . && git config user.email t@example.invalid && git config user.name t");
  }

  // Runs a shell line in the repository (test set-up only).
  std::string Sh(const std::string& line) {
    // A non-zero exit marks the test as failed but still returns the output. The trailing line
    // feed stays on, which is why callers compare with Ref + "\n".
    proc::Command c;
    c.path = "/bin/sh";
    c.args = {"-c", line};
    c.dir = top;
    auto out = proc::Run(c);
    EXPECT_TRUE(out.has_value());
    if (!out) return "";
    EXPECT_EQ(out->exit_code, 0) << line << "\n" << out->stderr_data;
    return out->stdout_data;
  }

  std::string File(const std::string& rel) const { return top + "/" + rel; }
  // Names a sibling of the repository folder, so "../x" seen from top is Outside("x").
  std::string Outside(const std::string& rel) const { return tmp_.path() + "/" + rel; }

  // Stages everything in the tree, so files meant to stay untracked have to be written after this
  // call.
  void Commit(const std::map<std::string, std::string>& files) {
    for (const auto& [p, b] : files) Put(File(p), b);
    Sh("git add -A && git commit -q -m base");
  }

  // A checkpoint of a one-file commit, the given files written after it,
  // and the change list since.
  std::pair<Checkpoint, std::vector<FileChange>> WrittenAfterCheckpoint(const std::map<std::string, std::string>& files) {
    Commit({{"a.txt", "a\n"}});
    auto cp = CreateCheckpoint(ctx, top);
    EXPECT_TRUE(cp);
    for (const auto& [p, b] : files) Put(File(p), b);
    auto changes = Changes(ctx, top, *cp);
    EXPECT_TRUE(changes);
    // If Changes failed, the EXPECT above has recorded it, and the empty list lets the caller go
    // on without reading a missing value.
    return {*cp, changes.value_or(std::vector<FileChange>{})};
  }

  Context ctx;
  std::string top;

 private:
  // Declared before the two environment settings and so destroyed after them: the folder that HOME
  // names outlives the object that set it.
  testutil::TempDir tmp_{"deck-checkpoint"};
  // Optional so that SetUp can fill them once the home folder exists; they then hold until the
  // fixture is destroyed.
  std::optional<ScopedEnv> home_, nosys_;
};

// The pointer leads into the list and is good only while that list lives unchanged; nullptr means
// no entry for the path.
const FileChange* Find(const std::vector<FileChange>& list, const std::string& path) {
  for (const auto& c : list)
    if (c.Path == path) return &c;
  return nullptr;
}

// Compares paths byte by byte, so "Zed.txt" comes before "a.txt".
bool Sorted(const std::vector<FileChange>& list) {
  return std::is_sorted(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.Path < b.Path; });
}

// Outside a repository the two probes answer false and 0, while CreateCheckpoint passes on git's
// own failure.
TEST_F(Repo, ProbesAnswerForRepositoriesAndOtherFolders) {
  testutil::TempDir plain("deck-plain");
  EXPECT_FALSE(IsGitRepo(ctx, plain.path()));
  EXPECT_EQ(DirtyCount(ctx, plain.path()), 0);
  auto cp = CreateCheckpoint(ctx, plain.path());
  ASSERT_FALSE(cp);
  // Searching from position 0 checks for a prefix; the rest is git's wording, which the test
  // leaves open.
  EXPECT_EQ(cp.error().message().rfind("git rev-parse: exit status 128: ", 0), 0u) << cp.error().message();

  EXPECT_TRUE(IsGitRepo(ctx, top));
  auto none = CreateCheckpoint(ctx, top);
  ASSERT_FALSE(none);
  // A repository without commits passes the probe but has no HEAD to build on, so it gets a
  // message of its own.
  EXPECT_EQ(none.error().message(), "仓库还没有任何提交,无法记检查点");

  Commit({{"a.txt", "a\n"}, {"sub/b.txt", "b\n"}});
  EXPECT_EQ(DirtyCount(ctx, File("sub")), 0);
  Put(File("a.txt"), "changed\n");
  Put(File("new one.txt"), "x");
  Put(File("sub/c.txt"), "c");
  EXPECT_TRUE(IsGitRepo(ctx, File("sub")));
  // The folder passed is sub, yet the count covers the whole work tree: a.txt modified, plus "new
  // one.txt" and sub/c.txt untracked.
  EXPECT_EQ(DirtyCount(ctx, File("sub")), 3);
}

TEST_F(Repo, CheckpointOfADirtyTreeLeavesTreeIndexAndStashAlone) {
  Commit({{"a.txt", "one\n"}});
  std::string head = Sh("git rev-parse HEAD");
  Put(File("a.txt"), "dirty\n");
  Sh("git add a.txt");
  // The index now holds "dirty" and the work tree "dirtier", so a checkpoint that disturbed either
  // one would show below.
  Put(File("a.txt"), "dirtier\n");
  auto cp = CreateCheckpoint(ctx, top);
  ASSERT_TRUE(cp) << cp.error().message();
  // With tracked changes present the ref is a commit made for the checkpoint; for a clean tree it
  // would equal HEAD.
  EXPECT_NE(cp->Ref + "\n", head);
  EXPECT_EQ(Get(File("a.txt")), "dirtier\n");
  EXPECT_EQ(Sh("git stash list"), "");
  EXPECT_EQ(Sh("git diff --cached --name-only"), "a.txt\n");
  EXPECT_EQ(Sh("git rev-parse HEAD"), head);

  auto changes = Changes(ctx, top, *cp);
  ASSERT_TRUE(changes);
  // Empty although a.txt differs from HEAD: the comparison is with the checkpoint, which took in
  // the work tree's "dirtier".
  EXPECT_TRUE(changes->empty());
}

TEST_F(Repo, ChangeListKindsCountsAndTheUntrackedLimits) {
  // The NUL byte makes git treat bin.dat as binary, for which it reports no line counts.
  Commit({{"a.txt", "1\n2\n3\n"}, {"b.txt", "b\n"}, {"bin.dat", std::string("\0\1\2", 3)}});
  std::string head = Sh("git rev-parse HEAD");
  // git lists untracked files in path order: gone.txt and keep.txt, then
  // u/f000 to u/f597, 600 in all.
  Put(File("gone.txt"), "g\n");
  Put(File("keep.txt"), "k\n");
  for (int i = 0; i < 598; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "u/f%03d.txt", i);
    Put(File(name), std::to_string(i) + "\n");
  }

  auto cp = CreateCheckpoint(ctx, top);
  ASSERT_TRUE(cp) << cp.error().message();
  // Untracked files alone do not call for a stash commit, so the ref is HEAD itself.
  EXPECT_EQ(cp->Ref + "\n", head);
  // The first 500 of the 600 are kept: gone.txt, keep.txt and the 498 files u/f000 to u/f497. That
  // leaves u/f498 to u/f597, 100 files, as skipped.
  EXPECT_EQ(cp->Untracked.size(), 500u);
  ASSERT_EQ(cp->Skipped.size(), 100u);
  EXPECT_EQ(cp->Skipped.front(), "u/f498.txt");
  EXPECT_EQ(cp->Skipped.back(), "u/f597.txt");
  EXPECT_TRUE(cp->Untracked.count("u/f497.txt"));

  // A nested repository is listed as a folder at position 0: it gets no
  // record but still uses up a position.
  Sh("mkdir 0-nested && cd 0-nested && git init -q && touch x && git add x");
  auto shifted = CreateCheckpoint(ctx, top);
  ASSERT_TRUE(shifted);
  EXPECT_EQ(shifted->Untracked.size(), 499u);
  ASSERT_EQ(shifted->Skipped.size(), 101u);
  EXPECT_EQ(shifted->Skipped.front(), "u/f497.txt");
  EXPECT_FALSE(shifted->Untracked.count("0-nested/"));

  Put(File("a.txt"), "1\nTWO\n3\n4\n");  // one line replaced, one added
  fs::remove(File("b.txt"));
  Put(File("bin.dat"), std::string("\0\3", 2));
  Put(File("new.txt"), "x\ny");  // the last line has no line feed
  Put(File("Zed.txt"), "z\n");
  Put(File("keep.txt"), "k2\n");
  fs::remove(File("gone.txt"));
  Put(File("u/f000.txt"), "0\n");  // rewritten unchanged: no entry

  // Compares with the first checkpoint, not with shifted, so u/f497.txt still has its blob here.
  auto changes = Changes(ctx, top, *cp);
  ASSERT_TRUE(changes) << changes.error().message();
  EXPECT_TRUE(Sorted(*changes));
  EXPECT_EQ(changes->front().Path, "Zed.txt");  // upper case sorts first

  struct Want {
    std::string path, kind;
    int64_t added, removed;
    bool restorable;
  };
  // In a.txt the lines TWO and 4 are new and 2 is gone, hence 2 and 1. Files that were untracked
  // at the checkpoint show 0 and 0 even when edited. u/f550.txt was not touched, but with no
  // content kept it is listed as modified and cannot be restored; it is one of the 100 skipped
  // files.
  for (const Want& w : std::vector<Want>{
           {"a.txt", "modified", 2, 1, true},
           {"b.txt", "deleted", 0, 1, true},
           {"bin.dat", "modified", 0, 0, true},
           {"new.txt", "added", 2, 0, true},
           {"Zed.txt", "added", 1, 0, true},
           {"keep.txt", "modified", 0, 0, true},
           {"gone.txt", "deleted", 0, 0, true},
           {"u/f550.txt", "modified", 0, 0, false},
       }) {
    const FileChange* c = Find(*changes, w.path);
    ASSERT_NE(c, nullptr) << w.path;
    EXPECT_EQ(*c, (FileChange{w.path, w.kind, w.added, w.removed, w.restorable})) << w.path;
  }
  EXPECT_EQ(Find(*changes, "u/f000.txt"), nullptr);
  EXPECT_EQ(Find(*changes, "u/f497.txt"), nullptr);
  EXPECT_EQ(Find(*changes, "0-nested/"), nullptr);
  // 7 above plus the 100 skipped files that are still untracked.
  EXPECT_EQ(changes->size(), 7u + 100u);
}

// Untracked files are hashed by one git process reading a path per line; the
// names that form cannot carry (a line feed, a trailing carriage return, a
// leading quote, which git would unquote) still get their own blob. Each case
// on its own, so that a misread name cannot hide behind a batch that failed.
TEST_F(Repo, UntrackedNamesThatALineCannotCarryKeepTheirBlobs) {
  Commit({{"a.txt", "a\n"}});
  const std::vector<std::vector<std::string>> cases = {
      {"plain.txt", "\"plain.txt\""},  // the second would be read as the first
      {"ends-cr", "ends-cr\r"},        // likewise
      {"line\nfeed.txt", "next.txt"},
      {"\"half.txt", "back\\slash.txt", "sp ace.txt"},
  };
  for (const auto& names : cases) {
    SCOPED_TRACE(names.front());
    // Each name gets its own body, so a name misread as its neighbour yields the wrong blob id
    // instead of the same one.
    for (std::size_t i = 0; i < names.size(); ++i) Put(File(names[i]), "body " + std::to_string(i) + "\n");
    auto cp = CreateCheckpoint(ctx, top);
    ASSERT_TRUE(cp) << cp.error().message();
    EXPECT_TRUE(cp->Skipped.empty());
    ASSERT_EQ(cp->Untracked.size(), names.size());
    for (const auto& name : names) {
      // Passing the name as an argument avoids the line format altogether and gives an independent
      // id to compare with.
      auto one = git(ctx, top, {"hash-object", "--", name});
      ASSERT_TRUE(one) << name;
      EXPECT_EQ(cp->Untracked[name] + "\n", *one) << name;
    }

    // Only the file edited since shows as a change.
    Put(File(names.back()), "edited\n");
    auto changes = Changes(ctx, top, *cp);
    ASSERT_TRUE(changes) << changes.error().message();
    std::vector<std::string> paths;
    for (const auto& c : *changes) paths.push_back(c.Path + ":" + c.Kind);
    EXPECT_EQ(paths, std::vector<std::string>{names.back() + ":modified"});
    // Clears the tree for the next case, whose size check would otherwise count these files too.
    for (const auto& name : names) fs::remove(File(name));
  }
}

TEST_F(Repo, BlobSizeLimitIsInclusive) {
  Commit({{"a.txt", "a\n"}});
  // Exactly 5 MiB is still kept, while the 6 MiB file below lands in Skipped.
  Put(File("exact.bin"), std::string(kMaxBlobBytes, 'x'));
  Put(File("big.bin"), std::string(6 * 1024 * 1024, 'x'));
  auto cp = CreateCheckpoint(ctx, top);
  ASSERT_TRUE(cp);
  EXPECT_TRUE(cp->Untracked.count("exact.bin"));
  EXPECT_EQ(cp->Skipped, std::vector<std::string>{"big.bin"});
}

TEST_F(Repo, RestorePutsEveryKindBack) {
  Commit({{"a.txt", "a\n"}, {"dir/b.txt", "b\n"}});
  Put(File("sub/deep/u.txt"), "untracked\n");
  Put(File("keep.txt"), "keep\n");
  auto cp = CreateCheckpoint(ctx, top);
  ASSERT_TRUE(cp);

  Put(File("a.txt"), "edited\n");
  // Removes the folders along with the files, so Restore has to create dir and sub/deep again
  // before it can write.
  fs::remove_all(File("dir"));
  fs::remove_all(File("sub"));
  Put(File("keep.txt"), "changed\n");
  Put(File("added/new.txt"), "new\n");

  auto changes = Changes(ctx, top, *cp);
  ASSERT_TRUE(changes);
  ASSERT_EQ(changes->size(), 5u);
  // Passes a folder below the top while the paths in the list stay relative to the top; mixing up
  // the two would miss every file.
  auto res = Restore(ctx, File("added"), *cp, *changes);
  EXPECT_FALSE(res.Err) << res.Err->message();
  // Restored follows the order of the change list. An added file counts as restored once it has
  // been deleted.
  EXPECT_EQ(res.Restored, (std::vector<std::string>{"a.txt", "added/new.txt", "dir/b.txt", "keep.txt",
                                                    "sub/deep/u.txt"}));
  EXPECT_EQ(Get(File("a.txt")), "a\n");
  EXPECT_EQ(Get(File("dir/b.txt")), "b\n");
  EXPECT_EQ(Get(File("sub/deep/u.txt")), "untracked\n");
  EXPECT_EQ(Get(File("keep.txt")), "keep\n");
  EXPECT_FALSE(fs::exists(File("added/new.txt")));

  // A second comparison with the same checkpoint shows that nothing differs any more, including
  // files not checked one by one above.
  auto after = Changes(ctx, top, *cp);
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->empty());
}

TEST_F(Repo, RestoreRefusesPathsOutsideAndSkipsUnrestorable) {
  Commit({{"a.txt", "a\n"}});
  auto cp = CreateCheckpoint(ctx, top);
  ASSERT_TRUE(cp);
  Put(File("a.txt"), "edited\n");
  // A real file sits where "../escape.txt" points, so undoing the "added" entry without a path
  // check would visibly delete it.
  Put(Outside("escape.txt"), "outside\n");
  std::vector<FileChange> list = {
      {"../escape.txt", "added", 1, 0, true},
      {"a.txt", "modified", 1, 1, true},
      {"skipped.txt", "modified", 0, 0, false},
  };
  // The refused first entry does not stop the ones after it, and the unrestorable entry appears
  // neither in Restored nor in the error.
  auto res = Restore(ctx, top, *cp, list);
  ASSERT_TRUE(res.Err);
  EXPECT_EQ(res.Err->message(), "../escape.txt: 路径越界");
  EXPECT_EQ(res.Restored, std::vector<std::string>{"a.txt"});
  EXPECT_EQ(Get(File("a.txt")), "a\n");
  EXPECT_EQ(Get(Outside("escape.txt")), "outside\n");

  EXPECT_TRUE(Restore(ctx, top, std::nullopt, list).Err->Is(ErrNoCheckpoint()));
  EXPECT_EQ(Restore(ctx, top, std::nullopt, list).Err->message(), "no checkpoint");
  EXPECT_EQ(Changes(ctx, top, std::nullopt).error().message(), "no checkpoint");
  EXPECT_EQ(Diff(ctx, top, std::nullopt, "a.txt").error().message(), "no checkpoint");
}

// A git that fails (or hangs in) ls-tree and is itself otherwise.
std::string FakeGit(const std::string& dir, const std::string& on_ls_tree) {
  // Has to run while PATH still leads to the real git; otherwise the script would exec itself
  // without end.
  auto real = proc::LookPath("git");
  EXPECT_TRUE(real);
  std::string path = dir + "/git";
  // Looks at every argument because options such as -c may stand in front of the subcommand.
  Put(path, "#!/bin/sh\nfor a in \"$@\"; do\n  if [ \"$a\" = ls-tree ]; then " + on_ls_tree + "; fi\ndone\nexec " +
                *real + " \"$@\"\n");
  fs::permissions(path, fs::perms::owner_all);
  // Returns the folder rather than the script, ready to be put at the front of PATH.
  return dir;
}

TEST_F(Repo, RestoreKeepsAFileWhoseAbsenceGitCannotConfirm) {
  // The checkpoint and the list are made with the real git; only Restore below meets the wrapper.
  auto [cp, changes] = WrittenAfterCheckpoint({{"new.txt", "agent's\n"}, {"a.txt", "edited\n"}});

  ScopedEnv path("PATH", FakeGit(Outside("bin"), "echo 'fatal: damaged' >&2; exit 128") + ":" + std::getenv("PATH"));
  auto res = Restore(ctx, top, cp, changes);
  ASSERT_TRUE(res.Err);
  EXPECT_NE(res.Err->message().find("new.txt: git ls-tree: exit status 128: fatal: damaged"), std::string::npos)
      << res.Err->message();
  // Undoing an added file means deleting it, which is done only after ls-tree has shown that the
  // checkpoint lacks it. When that question fails the file stays, while a.txt, which exists in the
  // checkpoint, is still put back.
  EXPECT_EQ(Get(File("new.txt")), "agent's\n");
  EXPECT_EQ(res.Restored, std::vector<std::string>{"a.txt"});
}

TEST_F(Repo, RestoreTouchesNothingOnceTheDeadlinePassed) {
  auto [cp, changes] = WrittenAfterCheckpoint({{"x.txt", "x\n"}, {"y.txt", "y\n"}});

  ScopedEnv path("PATH", FakeGit(Outside("bin"), "sleep 20") + ":" + std::getenv("PATH"));
  // The deadline of 1.5 seconds falls inside the 20-second sleep, so it expires during the first
  // ls-tree call.
  auto res = Restore(ctx.WithTimeout(std::chrono::milliseconds(1500)), top, cp, changes);
  ASSERT_TRUE(res.Err);
  // The first entry fails inside git, with nothing from stderr after the last colon. The second
  // has no git prefix because the expired context stops it before a command is started.
  EXPECT_EQ(res.Err->message(), "x.txt: git ls-tree: context deadline exceeded: ; y.txt: context deadline exceeded");
  EXPECT_TRUE(fs::exists(File("x.txt")));
  EXPECT_TRUE(fs::exists(File("y.txt")));
  EXPECT_TRUE(res.Restored.empty());
}

TEST_F(Repo, CheckpointObjectsSurviveGcUntilDropped) {
  Commit({{"a.txt", "a\n"}});
  Put(File("a.txt"), "dirty at checkpoint\n");
  Put(File("notes.txt"), "only in the checkpoint\n");
  auto cp = CreateCheckpoint(ctx, top);
  ASSERT_TRUE(cp);
  ASSERT_TRUE(cp->Untracked.count("notes.txt"));
  // Kept aside so that the object can still be asked for by id after the checkpoint is dropped.
  std::string blob = cp->Untracked["notes.txt"];

  // A stored checkpoint comes back from its JSON.
  auto stored = ParseCheckpoint(CheckpointJSON(*cp));
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(stored->Ref, cp->Ref);
  EXPECT_EQ(stored->Untracked, cp->Untracked);
  // The ref name must come out the same from the stored form, since that is what DropCheckpoint is
  // given later.
  EXPECT_EQ(CheckpointKeepRef(*stored), CheckpointKeepRef(*cp));

  fs::remove(File("notes.txt"));
  // Discards the edit, empties the reflogs and prunes at once, so the checkpoint's objects survive
  // only if its own ref reaches them.
  Sh("git checkout -q -- a.txt && git reflog expire --expire=now --all && git gc -q --prune=now");
  // The ref that keeps the objects shows up neither as a branch nor as a stash entry.
  EXPECT_EQ(Sh("git branch --list && git stash list"), "* main\n");

  auto changes = Changes(ctx, top, *stored);
  ASSERT_TRUE(changes) << changes.error().message();
  auto res = Restore(ctx, top, *stored, *changes);
  EXPECT_FALSE(res.Err) << res.Err->message();
  EXPECT_EQ(Get(File("notes.txt")), "only in the checkpoint\n");
  EXPECT_EQ(Get(File("a.txt")), "dirty at checkpoint\n");

  ASSERT_TRUE(DropCheckpoint(ctx, top, *stored));
  Sh("git reflog expire --expire=now --all && git gc -q --prune=now");
  // With the ref gone nothing reaches the blob, so the same gc that spared it before now removes
  // it.
  EXPECT_FALSE(git(ctx, top, {"cat-file", "-e", blob}));
  EXPECT_TRUE(DropCheckpoint(ctx, top, *stored));  // already gone
}

TEST_F(Repo, GlobCharactersInPathsAreLiteral) {
  // Read as a glob, a[1].txt matches a1.txt, so a path handed to git as a pattern would draw in
  // the second file.
  Commit({{"a[1].txt", "bracket\n"}, {"a1.txt", "plain\n"}});
  auto cp = CreateCheckpoint(ctx, top);
  ASSERT_TRUE(cp);
  Put(File("a[1].txt"), "bracket edited\n");
  Put(File("a1.txt"), "plain edited\n");

  auto diff = Diff(ctx, top, *cp, "a[1].txt");
  ASSERT_TRUE(diff);
  EXPECT_NE(diff->find("+bracket edited"), std::string::npos);
  // Both files were edited, so the word "plain" would appear if the diff covered a1.txt as well.
  EXPECT_EQ(diff->find("plain"), std::string::npos);

  auto res = Restore(ctx, top, *cp, {{"a[1].txt", "modified", 1, 1, true}});
  EXPECT_FALSE(res.Err) << res.Err->message();
  EXPECT_EQ(Get(File("a[1].txt")), "bracket\n");
  EXPECT_EQ(Get(File("a1.txt")), "plain edited\n");
}

TEST_F(Repo, RestoreNeverWritesThroughAPlantedLink) {
  Commit({{"a.txt", "a\n"}, {"t.txt", "tracked\n"}});
  Put(File("link.txt"), "mine\n");
  Put(File("d/f.txt"), "in folder\n");
  auto cp = CreateCheckpoint(ctx, top);
  ASSERT_TRUE(cp);

  // The agent swaps a kept file and a tracked file for links to files
  // outside, and a folder for a link to a folder outside.
  Put(Outside("secret.txt"), "SECRET\n");
  Put(Outside("secret2.txt"), "SECRET2\n");
  fs::create_directories(Outside("elsewhere"));
  fs::remove(File("link.txt"));
  fs::create_symlink(Outside("secret.txt"), File("link.txt"));
  fs::remove(File("t.txt"));
  fs::create_symlink(Outside("secret2.txt"), File("t.txt"));
  fs::remove_all(File("d"));
  fs::create_directory_symlink(Outside("elsewhere"), File("d"));

  // Covers both places a link can stand. In the last part of the path the link itself is replaced
  // by a regular file; as a parent folder it leads out of the tree, so the entry is refused.
  auto res = Restore(ctx, top, *cp,
                     {{"d/f.txt", "deleted", 0, 0, true},
                      {"link.txt", "modified", 0, 0, true},
                      {"t.txt", "modified", 0, 0, true}});
  ASSERT_TRUE(res.Err);
  EXPECT_EQ(res.Err->message(), "d/f.txt: 路径越界");
  EXPECT_EQ(res.Restored, (std::vector<std::string>{"link.txt", "t.txt"}));
  // The link targets keep their content, which shows that the links were removed before anything
  // was written.
  EXPECT_EQ(Get(Outside("secret.txt")), "SECRET\n");
  EXPECT_EQ(Get(Outside("secret2.txt")), "SECRET2\n");
  EXPECT_FALSE(fs::is_symlink(File("link.txt")));
  EXPECT_EQ(Get(File("link.txt")), "mine\n");
  EXPECT_FALSE(fs::is_symlink(File("t.txt")));
  EXPECT_EQ(Get(File("t.txt")), "tracked\n");
  EXPECT_FALSE(fs::exists(Outside("elsewhere/f.txt")));
}

TEST_F(Repo, DiffOfEachKind) {
  Commit({{"a.txt", "old\n"}});
  Put(File("kept.txt"), "before\n");
  auto cp = CreateCheckpoint(ctx, top);
  ASSERT_TRUE(cp);
  Put(File("a.txt"), "new\n");
  Put(File("kept.txt"), "after\n");
  Put(File("fresh.txt"), "l1\nl2\n");

  // Three sources for the old side: the commit for a.txt, the kept blob for kept.txt, and
  // /dev/null for fresh.txt, which the checkpoint does not know.
  auto tracked = Diff(ctx, top, *cp, "a.txt");
  ASSERT_TRUE(tracked);
  EXPECT_NE(tracked->find("-old\n+new\n"), std::string::npos) << *tracked;
  auto kept = Diff(ctx, top, *cp, "kept.txt");
  ASSERT_TRUE(kept);
  EXPECT_NE(kept->find("-before\n+after\n"), std::string::npos) << *kept;
  auto fresh = Diff(ctx, top, *cp, "fresh.txt");
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh->find("--- /dev/null"), std::string::npos) << *fresh;
  EXPECT_NE(fresh->find("+l1\n+l2\n"), std::string::npos) << *fresh;
}

TEST(CountLines, CountsAnUnterminatedLastLine) {
  testutil::TempDir tmp;
  struct Case {
    std::string body;
    int64_t want;
  };
  // Empty lines count, so two line feeds make 2, while "a" and "a\n" both make 1.
  for (const Case& c : std::vector<Case>{{"", 0}, {"a", 1}, {"a\n", 1}, {"a\nb", 2}, {"\n\n", 2}}) {
    Put(tmp.path() + "/f", c.body);
    EXPECT_EQ(countLines(tmp.path() + "/f"), c.want) << c.body;
  }
  // A file that cannot be found counts as 0 lines rather than failing.
  EXPECT_EQ(countLines(tmp.path() + "/missing"), 0);
}

TEST(ChangesJSON, RoundTrips) {
  std::vector<FileChange> list = {{"a b.txt", "added", 3, 0, true}, {"x", "modified", 0, 0, false}};
  std::string text = ChangesJSON(list);
  // Pins the stored text exactly: the key order is fixed, and zero counts and false are written
  // out instead of being left out.
  EXPECT_EQ(text, R"([{"path":"a b.txt","kind":"added","added":3,"removed":0,"restorable":true},)"
                  R"({"path":"x","kind":"modified","added":0,"removed":0,"restorable":false}])");
  auto back = ParseChanges(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, list);
}

}  // namespace
}  // namespace deck::assist
