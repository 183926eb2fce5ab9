#include "installplan/artifact.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <fstream>

#include "base/encoding.h"
#include "base/files.h"
#include "base/strings.h"
#include "base/testutil.h"
#include "installplan/errors.h"

namespace deck::installplan {
namespace {

const std::string kSum(64, 'a');

TEST(NormalizeSHA256, Cases) {
  const std::string upper(64, 'A');
  struct Case {
    std::string in;
    std::string out;
    bool ok;
  } cases[] = {
      {"  SHA256:" + upper + "\n", kSum, true},
      {kSum, kSum, true},
      {"sha256: " + kSum, " " + kSum, false},  // nothing is trimmed after the prefix
      {std::string(63, 'a'), std::string(63, 'a'), false},
      {std::string(65, 'a'), std::string(65, 'a'), false},
      {std::string(64, 'g'), std::string(64, 'g'), false},
      {"", "", false},
  };
  for (const auto& c : cases) {
    auto [out, ok] = NormalizeSHA256(c.in);
    EXPECT_EQ(out, c.out) << c.in;
    EXPECT_EQ(ok, c.ok) << c.in;
  }
}

TEST(ValidateArtifact, OnlyHttpsChecksummedPlainNamesPass) {
  struct Case {
    Artifact a;
    std::string title;  // English title of the refusal; empty when it passes
  } cases[] = {
      {{.Name = "tool-1.2.exe", .URL = "https://v.example/t", .SHA256 = "SHA256:" + std::string(64, 'F')}, ""},
      {{.Name = "tool", .URL = "HTTPS://v.example/t", .SHA256 = kSum}, ""},
      {{.Name = "tool", .URL = "http://v.example/t", .SHA256 = kSum}, "Insecure download address"},
      {{.Name = "tool", .URL = "https://v.example/t", .SHA256 = "abc"}, "No official checksum"},
      // The checksum is looked at first.
      {{.Name = "../x", .URL = "http://v.example/t", .SHA256 = ""}, "No official checksum"},
      {{.Name = "", .URL = "https://v/t", .SHA256 = kSum}, "Invalid installer name"},
      {{.Name = ".", .URL = "https://v/t", .SHA256 = kSum}, "Invalid installer name"},
      {{.Name = "..", .URL = "https://v/t", .SHA256 = kSum}, "Invalid installer name"},
      {{.Name = "a/b", .URL = "https://v/t", .SHA256 = kSum}, "Invalid installer name"},
      {{.Name = "a\\b", .URL = "https://v/t", .SHA256 = kSum}, "Invalid installer name"},
      {{.Name = "c:x", .URL = "https://v/t", .SHA256 = kSum}, "Invalid installer name"},
  };
  for (const auto& c : cases) {
    auto r = validateArtifact(c.a);
    if (c.title.empty()) {
      ASSERT_TRUE(r) << c.a.Name;
      EXPECT_TRUE(NormalizeSHA256(r->SHA256).second);
      EXPECT_EQ(r->SHA256, ToLowerASCII(r->SHA256));
      continue;
    }
    ASSERT_FALSE(r) << c.a.Name;
    const Error e = AsError(r.error());
    EXPECT_EQ(e.Class, ClassUnavailable);
    EXPECT_EQ(e.Title.EN, c.title) << c.a.Name;
  }
}

TEST(VerifyFile, AMismatchIsDeletedAndAnUnreadableFileIsBlocked) {
  testutil::TempDir dir;
  const std::string path = dir.path() + "/tool.exe";
  std::ofstream(path) << "payload";
  ASSERT_EQ(*sha256File(path), Sha256Hex("payload"));
  EXPECT_FALSE(verifyFile(path, Sha256Hex("payload"), "tool.exe", true));
  EXPECT_TRUE(Exists(path));

  auto bad = verifyFile(path, kSum, "tool.exe", true);
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->Class, ClassIntegrity);
  EXPECT_TRUE(bad->HardStop);
  EXPECT_EQ(bad->Reason.EN, "tool.exe does not match the official checksum; it was discarded and not run");
  EXPECT_EQ(bad->Detail, "expected " + kSum + ", got " + Sha256Hex("payload"));
  EXPECT_FALSE(Exists(path));

  auto gone = verifyFile(path, kSum, "tool.exe", false);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->Class, ClassBlocked);
  EXPECT_FALSE(gone->HardStop);
}

// A gzip-compressed tar with the given entries: regular files unless a
// link target is given; a name ending in "/" is a folder.
struct Entry {
  std::string name;
  std::string body;
  std::string link;
};

void WriteTgz(const std::string& path, const std::vector<Entry>& entries) {
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
  for (const auto& e : entries) {
    archive_entry* en = archive_entry_new();
    archive_entry_set_pathname(en, e.name.c_str());
    if (!e.link.empty()) {
      archive_entry_set_filetype(en, AE_IFLNK);
      archive_entry_set_symlink(en, e.link.c_str());
    } else if (HasSuffix(e.name, "/")) {
      archive_entry_set_filetype(en, AE_IFDIR);
    } else {
      archive_entry_set_filetype(en, AE_IFREG);
      archive_entry_set_size(en, static_cast<la_int64_t>(e.body.size()));
    }
    archive_entry_set_perm(en, 0644);
    archive_write_header(a, en);
    if (archive_entry_filetype(en) == AE_IFREG) archive_write_data(a, e.body.data(), e.body.size());
    archive_entry_free(en);
  }
  archive_write_close(a);
  archive_write_free(a);
}

TEST(ExtractTgzMember, FindsTheRegularMemberWithinItsLimit) {
  testutil::TempDir dir;
  const std::string tgz = dir.path() + "/m.tgz";
  WriteTgz(tgz, {{"pkg/bin/", "", ""},
                 {"pkg/bin/tool", "", "elsewhere"},  // a link of that name is skipped
                 {"pkg//bin/tool", "0123456789", ""}});
  const std::string dest = dir.path() + "/tool";
  ASSERT_TRUE(extractTgzMember(tgz, "./pkg/bin/tool", dest, 10));  // exactly the limit
  EXPECT_EQ(*ReadFile(dest), "0123456789");
  EXPECT_FALSE(Exists(dest + ".part"));

  auto big = extractTgzMember(tgz, "pkg/bin/tool", dir.path() + "/small", 9);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "pkg/bin/tool is larger than allowed (10 > 9)");
  EXPECT_FALSE(Exists(dir.path() + "/small"));

  auto missing = extractTgzMember(tgz, "./pkg/bin", dir.path() + "/x", 100);  // only a folder of that name
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "./pkg/bin not found in archive");
  EXPECT_FALSE(extractTgzMember(tgz, "PKG/bin/tool", dir.path() + "/x", 100));  // case counts

  std::ofstream(dir.path() + "/plain") << "not an archive at all";
  auto notgz = extractTgzMember(dir.path() + "/plain", "x", dir.path() + "/x", 100);
  ASSERT_FALSE(notgz);
  EXPECT_TRUE(HasPrefix(notgz.error().message(), "not a gzip file: ")) << notgz.error().message();
  EXPECT_FALSE(extractTgzMember(dir.path() + "/none.tgz", "x", dir.path() + "/x", 100));
}

TEST(SafeToRemove, WindowsRules) {
  const std::string home = "C:\\Users\\alice";
  struct Case {
    std::string path;
    bool ok;
  } cases[] = {
      {"C:\\", false},
      {"C:", false},
      {"C:\\Users\\alice", false},
      {"c:/users/ALICE/", false},  // the home folder in another spelling
      {"C:\\Program Files\\Tool", false},
      {"C:\\Users\\alice\\x\\..", false},  // cleaned first
      {"Tool\\bin\\x", false},
      {"C:Tool\\bin\\x", false},  // relative to the drive's current folder
      {"C:\\Users\\alice\\.local\\bin", true},
      {"\\\\server\\share\\a\\b", false},
      {"\\\\server\\share\\a\\b\\c", true},
  };
  for (const auto& c : cases) EXPECT_EQ(SafeToRemove(c.path, home), c.ok) << c.path;
  EXPECT_FALSE(SafeToRemove("", home));
}

TEST(SafeToRemove, PosixRules) {
  const std::string home = "/home/alice";
  struct Case {
    std::string path;
    bool ok;
  } cases[] = {
      {"/", false},
      {"/home", false},
      {"/home/alice", false},
      {"/home/alice/", false},
      {"/home/alice/.config", false},
      {"/home/alice/.local", false},
      {"/home/alice/.local/share", false},
      {"/home/alice/.local/bin", false},
      {"/home/alice/.local/bin/../bin", false},
      {"/home/alice/.cache", false},
      {"/home/alice/Desktop", false},
      {"/usr/local/bin", false},
      {"/usr", false},
      {"/opt", false},
      {"/etc", false},
      {"/var", false},
      {"/tmp", false},
      {"home/alice/.tool/bin", false},
      {"/home/alice/.local/bin/tool", true},
      {"/home/alice/.tool/bin", true},
      {"/home/alice/.tool", true},  // three parts, none of the kept folders
      {"/opt/vendor/tool", true},
  };
  for (const auto& c : cases) EXPECT_EQ(SafeToRemove(c.path, home), c.ok) << c.path;
  // A home folder deeper down guards every folder above it.
  EXPECT_FALSE(SafeToRemove("/srv/users/alice", "/srv/users/alice/home"));
  EXPECT_TRUE(SafeToRemove("/srv/users/bob", "/srv/users/alice/home"));
  // Without a home folder only the depth and the system folders count.
  EXPECT_TRUE(SafeToRemove("/home/alice/.config", ""));
  EXPECT_FALSE(SafeToRemove("/usr/local/bin", ""));
}

}  // namespace
}  // namespace deck::installplan
