/*
 * Builds small archives with testarchive::Write, unpacks them into a temporary folder and checks
 * both what appears inside the destination and that nothing appears around it. The fixture's
 * archive() makes the input, the extract functions unpack it into dest_, and outside() lists
 * whatever landed elsewhere. The tests cover hostile names and links, ordinary tar and zip
 * contents, the entry and size caps, unreadable input, and the two path checks called directly.
 * The caps are state shared by the whole process, so the test that lowers them also restores them.
 */
#include "installer/extract.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/files.h"
#include "base/strings.h"
#include "base/testutil.h"
#include "installer/archive_test_util.h"

namespace deck::installer {
namespace {

namespace fs = std::filesystem;
using testarchive::Entry;

// Gives each test its own temporary folder holding a/b, with dest_ as the still missing folder
// below it; extraction has to create dest_ itself.
class ExtractTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An empty path would turn dest_ into /a/b/dest at the root of the real file system, so setup
    // stops here.
    ASSERT_FALSE(tmp_.path().empty());
    // The destination sits two levels down so that "../.." still lands
    // inside the temporary folder, where the test can look for it.
    dest_ = tmp_.path() + "/a/b/dest";
    ASSERT_TRUE(MkdirAll(tmp_.path() + "/a/b"));
  }
  // Every path under the temporary folder that is not inside dest.
  std::vector<std::string> outside() const {
    std::vector<std::string> out;
    for (auto it = fs::recursive_directory_iterator(tmp_.path()); it != fs::recursive_directory_iterator(); ++it) {
      const std::string p = it->path().string();
      // Skips the two parent folders made by SetUp, everything at or below dest_, and the test's
      // own archives, leaving just the strays.
      if (p == tmp_.path() + "/a" || p == tmp_.path() + "/a/b" || HasPrefix(p, dest_) || HasSuffix(p, ".tgz") ||
          HasSuffix(p, ".zip")) {
        continue;
      }
      out.push_back(p);
    }
    return out;
  }
  // Each call overwrites x.tgz or x.zip, so a returned path stands for the latest archive of that
  // kind.
  std::string archive(const std::vector<Entry>& entries, bool zip = false) {
    const std::string p = tmp_.path() + (zip ? "/x.zip" : "/x.tgz");
    EXPECT_TRUE(testarchive::Write(p, entries, zip));
    return p;
  }

  testutil::TempDir tmp_;
  std::string dest_;
};

// Each case must fail and leave no stray path behind; an empty want accepts any error text.
TEST_F(ExtractTest, CraftedArchivesAreRefusedWithNothingOutside) {
  struct Case {
    std::string label;
    std::vector<Entry> entries;
    std::string want;  // part of the error
  };
  // In the link chains every target looks harmless as text: sub/up/esc pointing to ".." reads as
  // sub. Once sub/up is a link to dest, though, esc would sit in dest and point at its parent. The
  // last case hides the same trick in a target, where sub/b/.. reads as sub until sub/b itself
  // becomes a link.
  const std::vector<Case> cases = {
      {"absolute name", {{"/tmp/deck-abs-x", 'f', "x"}}, "unsafe absolute path in archive entry"},
      {"backslash name", {{"\\evil", 'f', "x"}}, "unsafe absolute path in archive entry"},
      {"climbing name", {{"a/../../x", 'f', "x"}}, "unsafe path traversal in archive entry \"a/../../x\""},
      {"dot-dot alone", {{"..", 'd'}}, "unsafe path traversal"},
      {"link out", {{"bin/", 'd'}, {"bin/out", 'l', "../../outside"}}, "unsafe symlink target escapes archive root"},
      {"absolute link", {{"bin/abs", 'l', "/etc/passwd"}}, "unsafe absolute symlink target"},
      {"link chain",
       {{"sub/", 'd'}, {"sub/up", 'l', ".."}, {"sub/up/esc", 'l', ".."}, {"sub/up/esc/x", 'f', "x"}},
       ""},
      {"link chain, file first",
       {{"sub/up/esc/x", 'f', "x"}, {"sub/up", 'l', ".."}, {"sub/up/esc", 'l', ".."}},
       ""},
      {"read through a later link", {{"a", 'l', "sub/b/.."}, {"sub/", 'd'}, {"sub/b", 'l', ".."}}, "escapes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Files or links left by the previous case could change how this one fails.
    fs::remove_all(dest_);
    auto r = extractTarGzToDir(archive(c.entries), dest_);
    ASSERT_FALSE(r);
    if (!c.want.empty()) {
      EXPECT_NE(r.error().message().find(c.want), std::string::npos) << r.error().message();
    }
    EXPECT_EQ(outside(), std::vector<std::string>{});
    // This path lies outside the temporary folder, where outside() cannot see it.
    EXPECT_FALSE(fs::exists("/tmp/deck-abs-x"));
  }
}

// The file stored as pkg/a/../x must arrive as pkg/x, and its mode of 0 must become 0644.
TEST_F(ExtractTest, ATarUnpacksFilesFoldersAndInsideLinks) {
  auto p = archive({{"pkg/", 'd'},
                    {"pkg/lib/tool.js", 'f', "js", 0755},
                    {"pkg/bin/tool", 'l', "../lib/tool.js"},
                    {"pkg/a/../x", 'f', "cleaned", 0},
                    {"pkg/hard", 'h', "pkg/lib/tool.js"},
                    {"pkg/empty/", 'd'}});
  ASSERT_TRUE(MkdirAll(dest_ + "/pkg/bin"));
  // A regular file already occupies the link's path, so extraction has to replace it rather than
  // fail or write into it.
  std::ofstream(dest_ + "/pkg/bin/tool") << "old file in the link's place";
  ASSERT_TRUE(extractTarGzToDir(p, dest_));
  // Reading follows the new link from pkg/bin through ../lib/tool.js to pkg/lib/tool.js, which
  // proves the target resolves.
  EXPECT_EQ(*ReadFile(dest_ + "/pkg/bin/tool"), "js");
  EXPECT_TRUE(fs::is_symlink(dest_ + "/pkg/bin/tool"));
  EXPECT_EQ(fs::status(dest_ + "/pkg/lib/tool.js").permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_EQ(*ReadFile(dest_ + "/pkg/x"), "cleaned");
  EXPECT_EQ(fs::status(dest_ + "/pkg/x").permissions() & fs::perms::all, fs::perms(0644));
  EXPECT_FALSE(fs::exists(dest_ + "/pkg/hard"));  // hard links make nothing
  EXPECT_TRUE(fs::is_directory(dest_ + "/pkg/empty"));
}

// Unlike the tar reader, the zip reader accepts a link entry with a climbing target, because it
// makes no link from it.
TEST_F(ExtractTest, AZipWritesLinksAsPlainFilesAndRefusesClimbing) {
  auto p = archive({{"bun-linux-x64/", 'd'}, {"bun-linux-x64/bun", 'f', "#!/bin/sh\n", 0755},
                    {"bun-linux-x64/ln", 'l', "../../../etc"}, {"bun-linux-x64/empty/", 'd'},
                    {"bun-linux-x64/plain", 'f', "p", 0}},
                   true);
  ASSERT_TRUE(extractZipToDir(p, dest_));
  EXPECT_TRUE(fs::is_directory(dest_ + "/bun-linux-x64/empty"));
  EXPECT_EQ(fs::status(dest_ + "/bun-linux-x64/plain").permissions() & fs::perms::all, fs::perms(0644));
  EXPECT_EQ(*ReadFile(dest_ + "/bun-linux-x64/bun"), "#!/bin/sh\n");
  EXPECT_FALSE(fs::is_symlink(dest_ + "/bun-linux-x64/ln"));
  // The target text becomes the content of an ordinary file.
  EXPECT_EQ(*ReadFile(dest_ + "/bun-linux-x64/ln"), "../../../etc");

  fs::remove_all(dest_);
  auto bad = extractZipToDir(archive({{"a/../../x", 'f', "x"}}, true), dest_);
  ASSERT_FALSE(bad);
  EXPECT_EQ(outside(), std::vector<std::string>{});
}

TEST_F(ExtractTest, EntryCountAndSizeAreCapped) {
  // Three entries and ten bytes: the fourth file breaks the first cap, and a single file of 11
  // bytes breaks the second.
  SetArchiveLimitsForTest(3, 10);
  auto many = extractTarGzToDir(archive({{"a", 'f', "1"}, {"b", 'f', "2"}, {"c", 'f', "3"}, {"d", 'f', "4"}}), dest_);
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error().message(), "archive holds more than 3 entries, refused");
  EXPECT_FALSE(fs::exists(dest_ + "/d"));
  auto big = extractZipToDir(archive({{"big", 'f', std::string(11, 'x')}}, true), dest_);
  ASSERT_FALSE(big);
  EXPECT_NE(big.error().message().find("archive unpacks to more than 10 bytes, refused"), std::string::npos);
  // Zeros bring back the default caps, after which the same four entries unpack.
  SetArchiveLimitsForTest(0, 0);
  EXPECT_TRUE(extractTarGzToDir(archive({{"a", 'f', "1"}, {"b", 'f', "2"}, {"c", 'f', "3"}, {"d", 'f', "4"}}), dest_));
}

TEST_F(ExtractTest, DamagedArchivesSayWhich) {
  const std::string junk = tmp_.path() + "/junk.tgz";
  std::ofstream(junk) << "not gzip at all";
  auto r = extractTarGzToDir(junk, dest_);
  ASSERT_FALSE(r);
  EXPECT_TRUE(HasPrefix(r.error().message(), "gzip reader: ")) << r.error().message();
  auto missing = extractZipToDir(tmp_.path() + "/none.zip", dest_);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(HasPrefix(missing.error().message(), "open zip: ")) << missing.error().message();
}

// From /d/bin, the target ../lib/x leads to /d/lib/x and is allowed, while ../../x leads to /x and
// is refused.
TEST_F(ExtractTest, PathRules) {
  EXPECT_EQ(*safeExtractPath("/d", "a/../x"), "/d/x");
  EXPECT_FALSE(safeExtractPath("/d", "../d2/x"));  // a sibling with the same prefix is outside
  EXPECT_TRUE(validateSymlinkTarget("/d", "/d/bin/l", "../lib/x"));
  EXPECT_FALSE(validateSymlinkTarget("/d", "/d/bin/l", "../../x"));
}

}  // namespace
}  // namespace deck::installer
