/*
 * Runs reverts against real files in a temporary folder and checks both the returned result and
 * what is on disk afterwards. Most tests build their entries with Applied, which stands for a past
 * apply, and then choose the current file text so that it matches that apply, differs from it or
 * is missing. The fixture swaps in hooks that record writes and deletes, and one test uses a hook
 * to make a write fail. The last tests cover building a spec from a transaction and the content
 * hash.
 */
#include "configapply/revert.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "base/files.h"
#include "base/testutil.h"

namespace deck::configapply {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::string Slurp(const std::string& path) {
  auto data = ReadFile(path);
  // Any failed read gives this marker, so a table row can expect a removed file with the same
  // string comparison as a changed one.
  return data ? *data : "<missing>";
}

void Put(const std::string& path, std::string_view text) {
  // Binary mode keeps the exact bytes, which the hashes depend on. The stream closes on return, so
  // the text is on disk before a revert reads it.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

class RevertTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The hooks are shared by the whole process. They have to be put back, or the lambdas below
    // would outlive the fixture they capture.
    saved_ = PackageHooks();
    PackageHooks().on_write = [this](std::string_view p) { writes_.emplace_back(p); };
    PackageHooks().on_delete = [this](std::string_view p) { deletes_.emplace_back(p); };
  }
  void TearDown() override { PackageHooks() = saved_; }
  std::string Path(std::string_view n) const { return JoinPath(dir_.path(), n); }

  // A file the apply wrote `post` into, over `pre`.
  RevertFile Applied(const std::string& path, std::string pre, std::string_view post, bool existed = true) {
    RevertFile f;
    f.Path = path;
    f.Existed = existed;
    f.Pre = std::move(pre);
    // An empty `post` stands for an apply that left no file, so this helper cannot describe one
    // that wrote an empty file.
    f.PostSHA = post.empty() ? "" : HashContent(post);
    return f;
  }

  testutil::TempDir dir_{"configapply-revert"};
  Hooks saved_;
  std::vector<std::string> writes_;
  std::vector<std::string> deletes_;
};

TEST_F(RevertTest, EmptySpecTouchesNothing) {
  std::string d = Path("made");
  ASSERT_TRUE(MkdirAll(d));
  RevertResult r = Revert({}, {d}, false);
  EXPECT_FALSE(r.Success);
  EXPECT_EQ(r.RawError, "empty revert spec");
  // The empty list is refused before folders are looked at, so even an empty created folder
  // survives.
  EXPECT_TRUE(Exists(d));
}

TEST_F(RevertTest, WholeFileOutcomes) {
  std::string kept = Path("kept"), made = Path("made"), never = Path("never"), same = Path("same");
  Put(kept, "post");
  Put(made, "post");
  Put(same, "pre");
  // One file for each outcome: `kept` still holds the applied text and goes back, `made` did not
  // exist before and is removed, `never` is absent both then and now, and `same` already holds its
  // old text.
  RevertResult r = Revert({Applied(kept, "pre", "post"), Applied(made, "", "post", false), Applied(never, "", "x", false),
                           Applied(same, "pre", "post")},
                          {}, false);
  ASSERT_TRUE(r.Success) << r.RawError;
  EXPECT_THAT(r.Restored, ElementsAre(kept));
  EXPECT_THAT(r.Removed, ElementsAre(made));
  EXPECT_THAT(r.Unchanged, ElementsAre(never, same));
  EXPECT_EQ(Slurp(kept), "pre");
  EXPECT_FALSE(Exists(made));
  EXPECT_THAT(writes_, ElementsAre(kept));
  EXPECT_THAT(deletes_, ElementsAre(made));
  // Running it again finds nothing to do.
  RevertResult again = Revert({Applied(kept, "pre", "post")}, {}, false);
  EXPECT_TRUE(again.Success);
  EXPECT_THAT(again.Unchanged, ElementsAre(kept));
}

TEST_F(RevertTest, EditedFileIsAConflictUnlessForced) {
  std::string a = Path("a"), b = Path("b");
  Put(a, "user edit");
  Put(b, "post");
  // Only `a` was edited. `b` could be reverted on its own, yet one conflict holds back the whole
  // set.
  std::vector<RevertFile> spec = {Applied(a, "pre", "post"), Applied(b, "b-pre", "post")};
  RevertResult r = Revert(spec, {}, false);
  EXPECT_FALSE(r.Success);
  // An empty error with conflicts listed is how a caller tells a refused revert from a failed one.
  EXPECT_TRUE(r.RawError.empty());
  ASSERT_EQ(r.Conflicts.size(), 1u);
  EXPECT_EQ(r.Conflicts[0].Path, a);
  EXPECT_EQ(r.Conflicts[0].Reason, "应用之后这个文件又被改动过");
  EXPECT_THAT(r.Unchanged, IsEmpty());
  EXPECT_EQ(Slurp(a), "user edit");
  EXPECT_EQ(Slurp(b), "post");

  RevertResult forced = Revert(spec, {}, true);
  ASSERT_TRUE(forced.Success);
  EXPECT_EQ(Slurp(a), "pre");
  EXPECT_EQ(Slurp(b), "b-pre");
  EXPECT_EQ(forced.Overwritten.at(a), "user edit");
}

TEST_F(RevertTest, DeletedSinceTheApply) {
  std::string a = Path("a");
  // The file is never put on disk, so the entry describes one that was applied and has since been
  // deleted.
  RevertResult r = Revert({Applied(a, "pre", "post")}, {}, false);
  ASSERT_EQ(r.Conflicts.size(), 1u);
  EXPECT_EQ(r.Conflicts[0].Reason, "应用之后这个文件被删除了");
  RevertResult forced = Revert({Applied(a, "pre", "post")}, {}, true);
  EXPECT_TRUE(forced.Success);
  EXPECT_EQ(Slurp(a), "pre");
  // There was no current text to lose, so nothing is reported as overwritten.
  EXPECT_TRUE(forced.Overwritten.empty());
}

TEST_F(RevertTest, MatchingJSONFileIsRestoredWholeDespitePatches) {
  std::string a = Path("s.json");
  Put(a, "{\"k\": 2}");
  RevertFile f = Applied(a, "{\"k\": 1, \"x\": 0}", "{\"k\": 2}");
  f.Patches = {{{"k"}, "2", 0, "1", true}};
  // The text equals what the apply wrote, so the file goes back whole. That brings back "x", which
  // no patch mentions; a key-level revert would have restored only "k".
  RevertResult r = Revert({f}, {}, false);
  ASSERT_TRUE(r.Success) << r.RawError;
  EXPECT_EQ(Slurp(a), "{\"k\": 1, \"x\": 0}");
}

struct KeyCase {
  const char* name;
  std::string pre_existed_text;  // the file now (edited by the user elsewhere)
  std::vector<KeyPatch> patches;
  bool existed;
  bool keep_edited;
  std::string want_text;  // "<missing>" when removed
  size_t want_conflicts;
  size_t want_kept;
};

TEST_F(RevertTest, KeyLevelRevertKeepsTheLayout) {
  // Each patch lists its path, the written value, the number of created parents, the prior value
  // and whether there was one. In the second case c is deleted, which empties b and then a, and
  // both go because two parents were created. The third case has the same keys but a count of 0,
  // so b stays as {}. In the "kept on request" case only "n" is removed, and the space that stood
  // before it remains.
  const KeyCase cases[] = {
      {"prior value restored, comments and order kept",
       "{\n  // mine\n  \"z\": true,\n  \"model\": \"new\"\n}\n",
       {{{"model"}, "\"new\"", 0, "\"old\"", true}}, true, false,
       "{\n  // mine\n  \"z\": true,\n  \"model\": \"old\"\n}\n", 0, 0},
      {"created key and two created parents pruned",
       "{\n  \"keep\": 1,\n  \"a\": {\"b\": {\"c\": 5}}\n}\n",
       {{{"a", "b", "c"}, "5", 2, "", false}}, true, false, "{\n  \"keep\": 1\n}\n", 0, 0},
      {"without created parents the emptied objects stay",
       "{\"keep\": 1, \"a\": {\"b\": {\"c\": 5}}}",
       {{{"a", "b", "c"}, "5", 0, "", false}}, true, false, "{\"keep\": 1, \"a\": {\"b\": {}}}", 0, 0},
      {"changed key is a conflict", "{\"model\": \"user\"}", {{{"model"}, "\"new\"", 0, "\"old\"", true}}, true, false,
       "{\"model\": \"user\"}", 1, 0},
      {"changed key kept on request", "{\"model\": \"user\", \"n\": 1}",
       {{{"model"}, "\"new\"", 0, "\"old\"", true}, {{"n"}, "1", 0, "", false}}, true, true, "{\"model\": \"user\" }", 0, 1},
      {"1.0 is not 1", "{\"n\": 1.0}", {{{"n"}, "1", 0, "", false}}, true, false, "{\"n\": 1.0}", 1, 0},
      {"removed key and non-object parent are skipped", "{\"a\": 3}",
       {{{"gone"}, "1", 0, "", false}, {{"a", "b"}, "1", 0, "", false}}, true, false, "{\"a\": 3}", 0, 0},
      {"byte-order mark stays", "\xEF\xBB\xBF{\"k\": 1, \"x\": 2}\n", {{{"k"}, "1", 0, "7", true}}, true, false,
       "\xEF\xBB\xBF{\"k\": 7, \"x\": 2}\n", 0, 0},
      {"file created by the apply and emptied is removed", "{\"k\": 1}", {{{"k"}, "1", 0, "", false}}, false, false,
       "<missing>", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string a = Path("k.json");
    Put(a, c.pre_existed_text);
    // The recorded text is never what the file holds, so the hash differs and the patches are
    // used.
    RevertFile f = Applied(a, "{}", "something else entirely", c.existed);
    f.Patches = c.patches;
    f.KeepEdited = c.keep_edited;
    RevertResult r = Revert({f}, {}, false);
    // A conflict is not an error, so this holds for the conflict cases as well.
    EXPECT_TRUE(r.RawError.empty()) << r.RawError;
    EXPECT_EQ(r.Conflicts.size(), c.want_conflicts);
    EXPECT_EQ(r.Kept.size(), c.want_kept);
    EXPECT_EQ(Slurp(a), c.want_text);
  }
}

TEST_F(RevertTest, KeyConflictTextsAndForce) {
  std::string a = Path("k.json");
  Put(a, "{\"env\": {\"MODEL\": \"user\"}, \"x\": 1}");
  RevertFile f = Applied(a, "{}", "other");
  // One created parent is recorded, so once MODEL has been removed the emptied env may go too.
  f.Patches = {{{"env", "MODEL"}, "\"deck\"", 1, "", false}};
  RevertResult r = Revert({f}, {}, false);
  ASSERT_EQ(r.Conflicts.size(), 1u);
  EXPECT_EQ(r.Conflicts[0].Reason, "「MODEL」应用之后被你改过");
  f.KeepEdited = true;
  r = Revert({f}, {}, false);
  ASSERT_EQ(r.Kept.size(), 1u);
  EXPECT_EQ(r.Kept[0].Key, "env.MODEL");
  EXPECT_EQ(r.Kept[0].Reason, "「MODEL」应用之后被你改过,已保留你的修改");
  // Its only patch was kept, so the file needs no write and is listed as unchanged beside the
  // note.
  EXPECT_THAT(r.Unchanged, ElementsAre(a));
  f.KeepEdited = false;
  r = Revert({f}, {}, true);
  ASSERT_TRUE(r.Success) << r.RawError;
  // Forcing removes MODEL although the user changed it, then the empty env. The member "x" and the
  // space before it stay as they were.
  EXPECT_EQ(Slurp(a), "{ \"x\": 1}");
}

TEST_F(RevertTest, NonObjectDocumentsAreRefusedAndNothingIsWritten) {
  std::string first = Path("first"), bad = Path("bad.json");
  Put(first, "post");
  // Valid JSON that is not an object is refused just like broken text.
  for (std::string text : {"[1]", "null", "{broken"}) {
    Put(bad, text);
    RevertFile f = Applied(bad, "{}", "other");
    f.Patches = {{{"k"}, "1", 0, "", false}};
    // The good file comes first in the list and must still be untouched, which shows that all
    // files are planned before one is written.
    RevertResult r = Revert({Applied(first, "pre", "post"), f}, {}, false);
    EXPECT_FALSE(r.Success);
    EXPECT_EQ(r.RawError, bad + " 不是有效的 JSON 对象,无法安全地撤回 / not a valid JSON object");
    EXPECT_EQ(Slurp(first), "post");
  }
  Put(bad, "{\"k\": 1}");
  RevertFile f = Applied(bad, "{}", "other");
  // The key has to exist in the file for this to fail, since the record of a key that is gone is
  // not parsed.
  f.Patches = {{{"k"}, "{oops", 0, "", false}};
  EXPECT_EQ(Revert({f}, {}, false).RawError.rfind("bad patch record for [k]: ", 0), 0u);
}

TEST_F(RevertTest, FailedWriteIsUndone) {
  std::string a = Path("a"), b = Path("b");
  Put(a, "post-a");
  Put(b, "post-b");
  // Only the second write fails, so the first file has already been changed by the time the
  // rollback starts.
  PackageHooks().revert_write = [&](std::string_view path, std::string_view content, uint32_t mode) -> Result<void> {
    if (path == b) return Fail("disk on fire");
    return WriteAtomic(path, content, mode);
  };
  RevertResult r = Revert({Applied(a, "pre-a", "post-a"), Applied(b, "pre-b", "post-b")}, {}, false);
  EXPECT_FALSE(r.Success);
  EXPECT_TRUE(r.RolledBack);
  EXPECT_EQ(r.RawError, "restore " + b + ": disk on fire");
  // The rollback does not clear this list, so `a` is still named although it holds "post-a" again.
  // RolledBack has to be read along with it.
  EXPECT_THAT(r.Restored, ElementsAre(a));
  EXPECT_EQ(Slurp(a), "post-a");
}

TEST_F(RevertTest, CreatedFoldersGoDeepestFirstAndOnlyWhenEmpty) {
  std::string top = Path("t"), mid = Path("t/m"), deep = Path("t/m/d"), other = Path("o");
  ASSERT_TRUE(MkdirAll(deep));
  ASSERT_TRUE(MkdirAll(other));
  Put(Path("o/user-file"), "mine");
  std::string f = Path("t/m/d/made");
  Put(f, "post");
  // The folders are given out of order to show that they are sorted. The file inside the deepest
  // one is removed first, which lets all three levels go. The folder with a user's file stays, and
  // the relative path is ignored.
  RevertResult r = Revert({Applied(f, "", "post", false)}, {top, other, deep, mid, "relative"}, false);
  ASSERT_TRUE(r.Success);
  EXPECT_FALSE(Exists(top));
  EXPECT_TRUE(Exists(other));
}

TEST(SpecFromTransactionTest, BuildsSortedFilesFromAnAppliedRecord) {
  Transaction tx;
  tx.ID = "tx-1";
  tx.State = "applied";
  tx.PreContents = {{"/z", "zz"}, {"/a", ""}};
  // "/a" has no entry here or among the modes, so it must come out as not existing before, with
  // mode 0.
  tx.PreExisted = {{"/z", true}};
  tx.PreModes = {{"/z", 0600}};
  // An empty hash is accepted as a recorded value. Only a missing entry is an error, as the erase
  // further down shows.
  tx.PostHashes = {{"/z", "h1"}, {"/a", ""}};
  std::map<std::string, std::vector<KeyPatch>> patches = {{"/z", {{{"k"}, "1", 0, "", false}}}, {"/a", {}}};
  auto spec = SpecFromTransaction(&tx, {"/d"}, &patches);
  ASSERT_TRUE(spec) << spec.error().what();
  ASSERT_EQ(spec->Files.size(), 2u);
  EXPECT_EQ(spec->Files[0].Path, "/a");
  EXPECT_FALSE(spec->Files[0].Existed);
  EXPECT_TRUE(spec->Files[0].Patches.empty());
  EXPECT_EQ(spec->Files[1].Mode, 0600u);
  EXPECT_EQ(spec->Files[1].PostSHA, "h1");
  EXPECT_EQ(spec->Files[1].Patches.size(), 1u);
  EXPECT_THAT(spec->CreatedDirs, ElementsAre("/d"));

  EXPECT_EQ(SpecFromTransaction(nullptr, {}, nullptr).error().message(), "nil transaction");
  tx.PostHashes.erase("/a");
  EXPECT_EQ(SpecFromTransaction(&tx, {}, nullptr).error().message(), "transaction tx-1 has no post-write hash for /a");
  // The hash of "/a" is still missing at this point, so getting the state error shows that the
  // state is checked first.
  tx.State = "rolledback";
  EXPECT_EQ(SpecFromTransaction(&tx, {}, nullptr).error().message(), "transaction tx-1 is \"rolledback\", not applied");
}

TEST(HashTest, MatchesWithAndWithoutByteOrderMark) {
  // This is the well-known SHA-256 of empty input.
  EXPECT_EQ(HashContent(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // The hash was taken without the byte-order mark, so a mark added later does not count as an
  // edit.
  EXPECT_TRUE(MatchesPostHash("\xEF\xBB\xBFx", HashContent("x")));
  EXPECT_TRUE(MatchesPostHash("x", HashContent("x")));
  EXPECT_FALSE(MatchesPostHash("x", ""));
}

}  // namespace
}  // namespace deck::configapply
