/*
 * Exercises the atomic file module against real files, with each fixture-based test working in its
 * own temporary folder under a fake clock. Files are planted directly to imitate damage, then the
 * module is called and the resulting content, permissions, folder listing, error text and recovery
 * notes are compared. The time zone, clock, write hook and note list are process-wide, so the
 * fixture installs or clears them around each test instead of relying on test order. Two plain
 * table tests at the end cover the pure functions that need no folder.
 */
#include "atomicfile/atomicfile.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/strings.h"

namespace deck::atomicfile {
namespace {

// Bad copies are stamped in local time: a fixed zone east of UTC keeps the
// local and UTC stamps of the fake clock apart.
constexpr const char* kZone = "CST-8";
const Time kNow = Time::FromUnix(1700000000);  // 2023-11-14T22:13:20Z
// A POSIX TZ value counts westward, so "CST-8" is eight hours ahead of UTC: 22:13:20 on the 14th
// becomes 06:13:20 on the 15th. Change this and the UTC stamp together with kNow.
constexpr const char* kLocalStamp = "20231115-061320";
constexpr const char* kUTCStamp = "20231114T221320Z";

// The clock is a member because the module keeps a raw pointer to it; TearDown must detach it
// before the fixture is destroyed.
class AtomicFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", kZone, 1);
    ::tzset();
    // mkdtemp replaces the X characters in place, so this has to be a writable array and dir_ may
    // be copied from it only after the call succeeds.
    char tmpl[] = "/tmp/atomicfile-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    clock_.Set(kNow);
    SetClockForTest(&clock_);
    // Notes are shared by the whole process; without this, counts would include notes left by
    // earlier code.
    ResetNotes();
  }
  void TearDown() override {
    SetWriteHookForTest({});
    SetClockForTest(nullptr);
    ResetNotes();
    // The overload taking an error code keeps a failed clean-up from throwing out of TearDown.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::string P(std::string_view name) const { return dir_ + "/" + std::string(name); }

  // A failed read records a test failure and yields an empty string, because the fatal ASSERT
  // macros cannot be used in a function that returns a value.
  std::string Read(const std::string& path) const {
    auto r = ReadFile(path);
    EXPECT_TRUE(r.has_value()) << path << ": " << (r ? "" : r.error().message());
    return r ? *r : std::string();
  }
  // Writes bytes directly, as an outside program or a torn write would.
  void Put(const std::string& path, std::string_view data) const {
    // Parent folders are made here so that a test can plant a file in a nested path such as
    // "taken/inside" in one call.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    std::fwrite(data.data(), 1, data.size(), f);
    std::fclose(f);
  }
  // Keeps just the nine permission bits, dropping the file type, so results compare directly with
  // values such as 0600.
  uint32_t Mode(const std::string& path) const {
    auto st = Stat(path);
    EXPECT_TRUE(st.has_value()) << path;
    return st ? (st->mode & 0777) : 0;
  }
  // Lists direct children of the test folder without descending, which lets a test prove that no
  // unexpected copy or temporary file appeared beside the target.
  std::set<std::string> Names() const {
    std::set<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) out.insert(e.path().filename().string());
    return out;
  }
  // Looks at the top folder alone; a test that writes into a subfolder has to list that subfolder
  // itself.
  bool HasTempLeft() const {
    for (const auto& n : Names()) {
      if (HasPrefix(n, ".tmp-")) return true;
    }
    return false;
  }

  std::string dir_;
  FakeClock clock_;
};

TEST_F(AtomicFileTest, WriteFileCreatesFoldersReplacesAndSetsMode) {
  const std::string path = P("a/b/state.json");
  ASSERT_TRUE(WriteFile(path, "one", 0600));
  EXPECT_EQ(Read(path), "one");
  EXPECT_EQ(Mode(path), 0600u);

  // WriteFile applies the mode it is given even to an existing file, unlike WriteWithBak, which
  // keeps the old one.
  ASSERT_TRUE(WriteFile(path, "two", 0644));
  EXPECT_EQ(Read(path), "two");
  EXPECT_EQ(Mode(path), 0644u);
  EXPECT_EQ(Mode(P("a/b")) & 0700, 0700u);

  // Empty data is legal at this level; refusing blank content is the job of WriteWithBak and its
  // check.
  ASSERT_TRUE(WriteFile(path, "", 0600));
  EXPECT_EQ(Read(path), "");
  for (const auto& e : std::filesystem::directory_iterator(P("a/b"))) {
    EXPECT_EQ(e.path().filename(), "state.json");
  }
}

TEST_F(AtomicFileTest, WriteFileFailuresNameTheStepAndLeaveTargetAlone) {
  Put(P("blocker"), "a file");
  // The parent path runs through a regular file, so creating the folder fails with ENOTDIR before
  // any temporary file can be made.
  auto r = WriteFile(P("blocker/sub/state.json"), "x", 0600);
  ASSERT_FALSE(r);
  EXPECT_TRUE(HasPrefix(r.error().message(), "atomicfile: mkdir \"" + P("blocker/sub") + "\": "))
      << r.error().message();
  ASSERT_NE(As<Errno>(r.error()), nullptr);
  EXPECT_EQ(As<Errno>(r.error())->code, ENOTDIR);
  EXPECT_EQ(Read(P("blocker")), "a file");

  // A non-empty folder where the file should be: the rename fails.
  Put(P("taken/inside"), "keep");
  r = WriteFile(P("taken"), "x", 0600);
  ASSERT_FALSE(r);
  const std::string msg = r.error().message();
  // The temporary file sits in the target's own folder, which keeps the rename within one file
  // system, as a one-step replacement requires.
  EXPECT_TRUE(HasPrefix(msg, "atomicfile: rename \"" + dir_ + "/.tmp-")) << msg;
  EXPECT_TRUE(Contains(msg, "\" -> \"" + P("taken") + "\": rename ")) << msg;
  EXPECT_EQ(Read(P("taken/inside")), "keep");
  EXPECT_FALSE(HasTempLeft());
}

TEST_F(AtomicFileTest, KilledBeforeRenameKeepsOldContentAndNoTemp) {
  const std::string path = P("settings.json");
  ASSERT_TRUE(WriteWithBak(path, R"({"v":1})", 0600, JSONValid));

  std::string seen_tmp, seen_content;
  uint32_t seen_mode = 0;
  // The last-good copy is written first and goes through; the process dies
  // before the new content is renamed into place.
  SetWriteHookForTest([&](std::string_view tmp) -> Result<void> {
    std::string content = Read(std::string(tmp));
    // The hook fires for both writes of the save. The first carries {"v":1} to the .bak file and
    // is let through; just the second, carrying {"v":2}, is failed.
    if (content != R"({"v":2})") return {};
    seen_tmp = std::string(tmp);
    seen_content = content;
    seen_mode = Mode(seen_tmp);
    return Fail("power cut");
  });
  auto r = WriteWithBak(path, R"({"v":2})", 0600, JSONValid);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "atomicfile: rename \"" + seen_tmp + "\" -> \"" + path + "\": power cut");
  EXPECT_TRUE(HasPrefix(std::filesystem::path(seen_tmp).filename().string(), ".tmp-")) << seen_tmp;
  EXPECT_EQ(seen_content, R"({"v":2})");
  EXPECT_EQ(seen_mode, 0600u);

  SetWriteHookForTest({});
  // The old file is still valid, so it is served directly and no recovery note appears. File and
  // copy both hold version 1, since the copy was refreshed before the failed rename.
  auto got = ReadLastGood(path, JSONValid);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, R"({"v":1})");
  EXPECT_EQ(Read(path + ".bak"), R"({"v":1})");
  EXPECT_FALSE(HasTempLeft());
  EXPECT_TRUE(Recovered().empty());
}

TEST_F(AtomicFileTest, WriteWithBakRefusesInvalidData) {
  struct Case {
    std::string data;
    Check check;
  };
  // The first two rows rely on the default blank check; the others are truncated JSON and a byte
  // order mark followed by nothing but spaces.
  const Case cases[] = {{"", {}}, {" \n\t ", {}}, {"{\"a\":", JSONValid}, {"\xEF\xBB\xBF  ", JSONValid}};
  const std::string path = P("s.json");
  Put(path, "{}");
  for (const auto& c : cases) {
    auto r = WriteWithBak(path, c.data, 0600, c.check);
    ASSERT_FALSE(r) << c.data;
    EXPECT_EQ(r.error().message(), "拒绝写入 " + path + ":要写入的内容无效(空或损坏),已保留现有文件");
  }
  EXPECT_EQ(Read(path), "{}");
  // Refusal comes before any other step: the current content is valid, yet not even a .bak file
  // was made from it.
  EXPECT_EQ(Names(), std::set<std::string>{"s.json"});
}

TEST_F(AtomicFileTest, LastGoodCopyFollowsValidSaves) {
  const std::string path = P("reg.json");
  const std::string bak = path + ".bak";
  ASSERT_TRUE(WriteWithBak(path, "A", 0600));
  // The first save has no earlier content to keep, so no copy exists yet.
  EXPECT_FALSE(Exists(bak));

  ASSERT_TRUE(WriteWithBak(path, "B", 0600));
  EXPECT_EQ(Read(path), "B");
  EXPECT_EQ(Read(bak), "A");

  // The copy takes what was on disk before the save, not what differs from it: saving B over B
  // moves the copy from A to B.
  ASSERT_TRUE(WriteWithBak(path, "B", 0600));
  EXPECT_EQ(Read(bak), "B");

  // Already holding the current bytes: the copy is not rewritten.
  struct stat before {}, after {};
  ASSERT_EQ(::stat(bak.c_str(), &before), 0);
  ASSERT_TRUE(WriteWithBak(path, "C", 0600));
  ASSERT_EQ(::stat(bak.c_str(), &after), 0);
  // Replacing the copy by rename would give it a new inode, so an equal number shows that it was
  // left alone.
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(Read(bak), "B");
  EXPECT_EQ(Read(path), "C");
}

TEST_F(AtomicFileTest, WriteWithBakKeepsExistingMode) {
  const std::string fresh = P("new.json");
  ASSERT_TRUE(WriteWithBak(fresh, "{}", 0600, JSONValid));
  EXPECT_EQ(Mode(fresh), 0600u);

  const std::string shared = P("shared.json");
  // The 0640 of the existing file wins over the 0600 passed to the next save, and the last-good
  // copy takes on the same bits.
  ASSERT_TRUE(WriteFile(shared, "{}", 0640));
  ASSERT_TRUE(WriteWithBak(shared, "[]", 0600, JSONValid));
  EXPECT_EQ(Mode(shared), 0640u);
  EXPECT_EQ(Mode(shared + ".bak"), 0640u);
}

TEST_F(AtomicFileTest, DamagedFileIsServedFromLastGoodThenQuarantined) {
  const std::string path = P("channels.json");
  ASSERT_TRUE(WriteWithBak(path, R"({"v":1})", 0600, JSONValid));
  ASSERT_TRUE(WriteWithBak(path, R"({"v":2})", 0600, JSONValid));
  const std::string zeros(4096, '\0');
  // At this point the file held version 2 and the copy version 1, so wiping the file loses version
  // 2 and recovery goes back one save.
  Put(path, zeros);

  auto got = ReadLastGood(path, JSONValid);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, R"({"v":1})");
  auto notes = Recovered();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].File, "channels.json");
  EXPECT_EQ(notes[0].Path, path);
  EXPECT_EQ(notes[0].Why, "4096 字节全是 0(疑似异常断电损坏)");
  EXPECT_EQ(notes[0].Bak, Stat(path + ".bak")->mtime);
  EXPECT_EQ(notes[0].At, kNow);
  // Reading does not repair: the damage stays until the next save.
  EXPECT_EQ(Read(path), zeros);

  ASSERT_TRUE(WriteWithBak(path, R"({"v":3})", 0600, JSONValid));
  EXPECT_EQ(Read(path), R"({"v":3})");
  // Damaged content must not replace the last-good copy. The zeros go to a bad copy instead and
  // the copy stays at version 1.
  EXPECT_EQ(Read(path + ".bak"), R"({"v":1})");
  const std::string bad = path + ".bad-" + kLocalStamp;
  EXPECT_EQ(Read(bad), zeros);
  EXPECT_EQ(Mode(bad), 0600u);
  EXPECT_EQ(Names(), (std::set<std::string>{"channels.json", "channels.json.bak",
                                            std::string("channels.json.bad-") + kLocalStamp}));
}

TEST_F(AtomicFileTest, DamageDescriptions) {
  struct Case {
    std::optional<std::string> damaged;
    std::string why;
  };
  // The damage text depends on the bytes alone: all zeros is reported with the size, blank content
  // as empty, and the rest as possibly truncated. A zero byte followed by "x" is therefore not the
  // all-zero case, and no content at all differs from empty content.
  const Case cases[] = {
      {std::nullopt, "内容无法解析"},
      {std::string(4096, '\0'), "4096 字节全是 0(疑似异常断电损坏)"},
      {std::string(1, '\0'), "1 字节全是 0(疑似异常断电损坏)"},
      {R"({"channels": [1, 2)", "内容无法解析(可能被截断)"},
      {std::string("\0x", 2), "内容无法解析(可能被截断)"},
      {"", "文件是空的"},
      {" \r\n\t", "文件是空的"},
  };
  const std::string path = P("no-backup.json");
  for (const auto& c : cases) {
    std::optional<std::string_view> arg;
    if (c.damaged) arg = *c.damaged;
    auto r = FallbackLastGood(path, arg, JSONValid);
    ASSERT_FALSE(r);
    const auto* rec = As<UnreadableError>(r.error());
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->Path, path);
    EXPECT_EQ(rec->Err.message(), c.why);
    EXPECT_EQ(r.error().message(),
              path + " 无法读取(" + c.why + "),且没有可用的备份;请从导出的配置或快照还原,不要直接删除该文件");
    EXPECT_TRUE(r.error().Is(ErrUnreadable()));
    // Both the common sentinel and the specific cause can be found in the one error, so callers
    // may test for either.
    EXPECT_TRUE(r.error().Is(rec->Err));
    EXPECT_EQ(ErrUnreadable().message(), "unreadable");
  }

  // The same descriptions come out of ReadLastGood for bytes on disk.
  Put(path, "");
  auto r = ReadLastGood(path, JSONValid);
  ASSERT_FALSE(r);
  ASSERT_NE(As<UnreadableError>(r.error()), nullptr);
  EXPECT_EQ(As<UnreadableError>(r.error())->Err.message(), "文件是空的");
  EXPECT_TRUE(Recovered().empty());
}

TEST_F(AtomicFileTest, ReadLastGoodOfMissingFileIgnoresBackup) {
  const std::string path = P("gone.json");
  Put(path + ".bak", "{}");
  auto r = ReadLastGood(path, JSONValid);
  ASSERT_FALSE(r);
  // A missing file is an ordinary not-found result even with a usable copy beside it; serving the
  // copy would bring back a file that was deleted on purpose.
  EXPECT_TRUE(r.error().Is(ErrNotExist()));
  EXPECT_EQ(As<UnreadableError>(r.error()), nullptr);
  EXPECT_TRUE(Recovered().empty());
}

TEST_F(AtomicFileTest, WhichLastGoodCopiesAreUsable) {
  struct Case {
    std::string bak;
    bool json_check;  // else no check
    bool served;
  };
  const Case cases[] = {
      {"{}", true, true},     {"not json", true, false}, {"not json", false, true},
      {"  \n", false, false}, {"", false, false},
  };
  for (const auto& c : cases) {
    const std::string path = P("f.json");
    Put(path + ".bak", c.bak);
    ResetNotes();
    // The data file itself is never created here: the fallback works from the bytes passed in and
    // reads just the copy. Blank copies are rejected even when no check is given.
    auto r = FallbackLastGood(path, std::string_view("{"), c.json_check ? Check(JSONValid) : Check());
    EXPECT_EQ(r.has_value(), c.served) << c.bak;
    if (r) {
      EXPECT_EQ(*r, c.bak);
    }
    EXPECT_EQ(Recovered().size(), c.served ? 1u : 0u) << c.bak;
  }
  // ReadLastGood with no check takes the default one for the copy as well.
  const std::string path = P("g.txt");
  Put(path, " ");
  Put(path + ".bak", "\t");
  EXPECT_FALSE(ReadLastGood(path));
}

TEST_F(AtomicFileTest, NotesOnePerPathAtMost64) {
  auto damaged = std::string_view("{");
  Put(P("first.json.bak"), "{}");
  ASSERT_TRUE(FallbackLastGood(P("first.json"), damaged, JSONValid));
  clock_.Advance(std::chrono::seconds(5));
  // A second fallback for the same path, five seconds later and with different damage, leaves the
  // first note's reason and time in place.
  ASSERT_TRUE(FallbackLastGood(P("first.json"), std::string_view(""), JSONValid));
  auto notes = Recovered();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].Why, "内容无法解析(可能被截断)");
  EXPECT_EQ(notes[0].At, kNow);

  for (int i = 1; i <= 64; ++i) {
    const std::string path = P("s" + std::to_string(i) + ".json");
    Put(path + ".bak", "{}");
    ASSERT_TRUE(FallbackLastGood(path, damaged, JSONValid));
  }
  notes = Recovered();
  // One note for first.json plus 64 more makes 65, so the oldest is dropped and the list starts at
  // s1.json.
  ASSERT_EQ(notes.size(), 64u);
  EXPECT_EQ(notes.front().File, "s1.json");
  EXPECT_EQ(notes.back().File, "s64.json");

  ResetNotes();
  EXPECT_TRUE(Recovered().empty());
}

TEST_F(AtomicFileTest, NoteJSONForm) {
  // A zero time is written as year 1 rather than omitted, and the half second and +08:00 offset
  // survive formatting.
  Note n{"a.json", "/x/a.json", "文件是空的", Time(), Time::FromUnix(1700000000, 500000000).WithOffset(8 * 3600)};
  EXPECT_EQ(json::Marshal(n.ToJSON(), {.indent = ""}),
            R"({"file":"a.json","path":"/x/a.json","why":"文件是空的","bak":"0001-01-01T00:00:00Z",)"
            R"("at":"2023-11-15T06:13:20.5+08:00"})");
}

TEST_F(AtomicFileTest, SameDamageIsQuarantinedOnce) {
  const std::string path = P("ledger[1].json");  // glob characters must match only themselves
  Put(path, "{broken");
  ASSERT_TRUE(WriteWithBak(path, "{}", 0600, JSONValid));
  Put(path, "{broken");
  clock_.Advance(std::chrono::hours(1));
  ASSERT_TRUE(WriteWithBak(path, "{}", 0600, JSONValid));
  // The second damage has the same bytes an hour later, so the first bad copy is reused and no
  // later stamp appears. There is no .bak either, because neither save found valid content to
  // keep.
  EXPECT_EQ(Names(),
            (std::set<std::string>{"ledger[1].json", std::string("ledger[1].json.bad-") + kLocalStamp}));
}

TEST_F(AtomicFileTest, DamageWithinOneSecondGetsNumberedCopies) {
  const std::string path = P("a*?.json");
  // The clock stands still, so each different damage wants the same stamp and takes the next free
  // suffix. The wildcard characters in the name must be matched literally.
  for (std::string damaged : {"{1", "{2", "{3"}) {
    Put(path, damaged);
    ASSERT_TRUE(WriteWithBak(path, "{}", 0600, JSONValid));
  }
  const std::string stem = path + ".bad-" + kLocalStamp;
  EXPECT_EQ(Read(stem), "{1");
  EXPECT_EQ(Read(stem + "-2"), "{2");
  EXPECT_EQ(Read(stem + "-3"), "{3");
}

TEST_F(AtomicFileTest, BadCopiesPrunedToFiveInByteOrder) {
  const std::string path = P("p.json");
  const std::string old = path + ".bad-20200101-000000";
  // In byte order these sort as "", "-10", "-2", "-3", "-4". Each of the two saves below makes a
  // sixth copy and drops the first in that order, so "-10" goes before "-2" despite its larger
  // number.
  for (std::string suffix : {"", "-2", "-3", "-4", "-10"}) Put(old + suffix, "{old" + suffix);

  Put(path, "{new1");
  ASSERT_TRUE(WriteWithBak(path, "{}", 0600, JSONValid));
  Put(path, "{new2");
  ASSERT_TRUE(WriteWithBak(path, "{}", 0600, JSONValid));

  const std::string now = std::string("p.json.bad-") + kLocalStamp;
  EXPECT_EQ(Names(), (std::set<std::string>{"p.json", "p.json.bad-20200101-000000-2", "p.json.bad-20200101-000000-3",
                                            "p.json.bad-20200101-000000-4", now, now + "-2"}));
}

TEST_F(AtomicFileTest, QuarantineFailuresStopTheSave) {
  const std::string path = P("q.json");
  Put(path, "{damaged");
  const std::string stem = path + ".bad-" + kLocalStamp;
  Put(stem, "");
  // Takes the plain name and every suffix up to 999. The planted files are empty, so none matches
  // the damaged bytes and could be reused.
  for (int n = 2; n <= 999; ++n) Put(stem + "-" + std::to_string(n), "");
  auto r = WriteWithBak(path, "{}", 0600, JSONValid);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "q.json 已损坏且找不到可用的副本文件名,请清理同目录下多余的 .bad-* 文件后重试");
  // When the damaged content cannot be put aside, the save stops before overwriting it.
  EXPECT_EQ(Read(path), "{damaged");

  // The current file cannot be read at all (a folder in its place).
  const std::string folder = P("folder.json");
  std::filesystem::create_directory(folder);
  r = WriteWithBak(folder, "{}", 0600, JSONValid);
  ASSERT_FALSE(r);
  EXPECT_TRUE(HasPrefix(r.error().message(), "写入前无法读取 " + folder + ",已中止以免丢失数据: "))
      << r.error().message();
  EXPECT_TRUE(std::filesystem::is_directory(folder));
}

TEST_F(AtomicFileTest, CorruptCopiesAreUTCStampedAndNeverReplaced) {
  const std::string path = P("memory.json");
  auto missing = BackupCorrupt(path, kNow);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(HasPrefix(missing.error().message(), "atomicfile: back up \"" + path + "\": "));
  EXPECT_TRUE(missing.error().Is(ErrNotExist()));

  Put(path, "one");
  auto first = BackupCorrupt(path, kNow);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, path + ".corrupt-" + kUTCStamp);
  EXPECT_EQ(Mode(*first), 0600u);
  // Same bytes again: the existing copy is the answer.
  auto again = BackupCorrupt(path, kNow + std::chrono::hours(2));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);

  Put(path, "two");
  // The extra 400 ms falls within the same second, so the stamp is unchanged and the new content
  // needs the "-2" suffix.
  auto second = BackupCorrupt(path, kNow + std::chrono::milliseconds(400));
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first + "-2");
  EXPECT_EQ(Read(*first), "one");
  EXPECT_EQ(Read(*second), "two");

  // Listed in name order; folders and other files are left out.
  std::filesystem::create_directory(path + ".corrupt-dir");
  Put(path + ".bak", "b");
  Put(P("other.json.corrupt-20200101T000000Z"), "x");
  auto list = CorruptBackups(path);
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, (std::vector<std::string>{*first, *second}));

  ASSERT_TRUE(RemoveWithBackups(path));
  EXPECT_FALSE(Exists(path));
  EXPECT_FALSE(Exists(*first));
  EXPECT_FALSE(Exists(*second));
  EXPECT_TRUE(Exists(path + ".bak"));
  EXPECT_TRUE(Exists(path + ".corrupt-dir"));
  ASSERT_TRUE(RemoveWithBackups(path));  // nothing left: still fine

  // A folder that does not exist counts as having no copies, not as an error.
  auto none = CorruptBackups(P("no/such/folder/x.json"));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(JSONValidTest, Cases) {
  struct Case {
    std::string data;
    bool want;
  };
  // One byte order mark is skipped but a second is an error. A bare string is a full JSON
  // document, while two documents in a row are not.
  const Case cases[] = {
      {"{}", true},
      {" \n[1, 2]\t\n", true},
      {"\xEF\xBB\xBF{\"a\":1}", true},
      {"\xEF\xBB\xBF   ", false},
      {"\xEF\xBB\xBF\xEF\xBB\xBF{}", false},
      {"", false},
      {"  ", false},
      {"{\"a\":", false},
      {"{} {}", false},
      {"\"text\"", true},
      {"nul", false},
  };
  for (const auto& c : cases) EXPECT_EQ(JSONValid(c.data), c.want) << c.data;
}

TEST(IsLeftoverCopyTest, Cases) {
  struct Case {
    std::string name;
    bool want;
  };
  // Matching ignores case and looks at the last path element, so a folder named dir.tmp does not
  // count. The bad-copy stamp needs exactly eight digits, a hyphen and six digits, with an
  // optional number after it. A bare .corrupt ending matches, but the dated .corrupt-<stamp> form
  // does not.
  const Case cases[] = {
      {"app-settings.json", false},
      {"app-settings.json.bak", true},
      {"/x/y/APP.JSON.BAK", true},
      {"C:\\data\\reg.json.bad-20240131-235959", true},
      {"reg.json.bad-20240131-235959-12", true},
      {"reg.json.bad-2024013-235959", false},
      {"reg.json.bad-20240131_235959", false},
      {".tmp-12345", true},
      {"x.tmp", true},
      {"dir.tmp/plain.json", false},
      {"reg.json.corrupt", true},
      {"reg.json.corrupt-20240131T235959Z", false},
      {"settings.json.before-import-20240101", true},
  };
  for (const auto& c : cases) EXPECT_EQ(IsLeftoverCopy(c.name), c.want) << c.name;
}

TEST_F(AtomicFileTest, ConcurrentWritersEachReplaceWhole) {
  const std::string path = P("shared.json");
  std::vector<std::jthread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&path, w] {
      // Each writer fills the file with its own single letter, so a mixture of two writes would
      // show up as differing characters.
      const std::string body(65536, static_cast<char>('a' + w));
      for (int i = 0; i < 10; ++i) ASSERT_TRUE(WriteFile(path, body, 0600));
    });
  }
  // Destroying the jthread objects joins them, so all 40 writes have finished before the file is
  // read.
  writers.clear();
  const std::string got = Read(path);
  ASSERT_EQ(got.size(), 65536u);
  EXPECT_EQ(got.find_first_not_of(got[0]), std::string::npos);
  EXPECT_FALSE(HasTempLeft());
}

}  // namespace
}  // namespace deck::atomicfile
