// What the build carries: a manifest whose every entry has a size and a
// digest, blobs that match it, and programs that unpack and run.
#include "dlengine/embed/embedded.h"

#include <sys/stat.h>

#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/files.h"
#include "base/testutil.h"

namespace deck::dlengine {
namespace {

TEST(EmbeddedBundleTest, ManifestDescribesEveryCarriedProgram) {
  const Bundle& b = embeddedBundle();
  ASSERT_TRUE(b.Available());
  auto m = b.Manifest();
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_EQ(m->Schema, 1);
  EXPECT_EQ(m->Target, DECK_DL_TARGET);
  EXPECT_EQ(m->ProtocolVersion, 8);
  EXPECT_FALSE(m->EngineVersion.empty());
  std::regex digest("^[0-9a-f]{64}$");
  for (const char* role : {"agent", "daemon", "nmh"}) ASSERT_NE(m->FileByRole(role), nullptr) << role;
  for (const auto& f : m->Files) {
    EXPECT_GT(f.Size, 0) << f.Role;
    EXPECT_TRUE(std::regex_match(f.SHA256, digest)) << f.Role << " " << f.SHA256;
    EXPECT_TRUE(std::regex_match(f.BlobSHA256, digest)) << f.Role << " " << f.BlobSHA256;
    auto in = b.Open(f.Blob);
    ASSERT_TRUE(in.has_value()) << f.Blob;
    std::stringstream ss;
    ss << (*in)->rdbuf();
    EXPECT_EQ(Sha256Hex(ss.str()), f.BlobSHA256) << f.Blob;
  }
}

TEST(EmbeddedBundleTest, UnpacksProgramsThatRun) {
  testutil::TempDir dir("dl-embedded");
  Paths p = NewPaths(JoinPath(dir.path(), "roaming"), JoinPath(dir.path(), "local"));
  auto ex = ensureExtracted(embeddedBundle(), {}, p);
  ASSERT_TRUE(ex.has_value()) << ex.error().message();
  EXPECT_EQ(ex->Dir, p.VersionDir(ex->Manifest.EngineVersion));
  for (const auto& f : ex->Manifest.Files) {
    std::string path = JoinPath(ex->Dir, f.Name);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_mode & 0777, 0755u) << path;
    EXPECT_TRUE(verifyFileSHA256(path, f.SHA256, f.Size).has_value()) << path;
  }
  // The unpacked agent is a program of this machine: without its arguments it says how to start it.
  auto out = std::system((JoinPath(ex->Dir, "deck-dl-agent") + " 2>/dev/null").c_str());
  EXPECT_EQ(WEXITSTATUS(out), 2);
}

}  // namespace
}  // namespace deck::dlengine
