#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "atomicfile/atomicfile.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/testutil.h"
#include "whitelabel/build.h"

namespace deck::whitelabel {
namespace {

const std::string kKey(32, 'k');

void Put(const std::string& path, std::string_view data) { ASSERT_TRUE(atomicfile::WriteFile(path, data, 0644)); }

// A minimal PE32+ head: DOS stub pointer, signature and an optional header
// with 16 data directories; security and resource sizes as given.
std::string FakePE(uint32_t resource_size, uint32_t security_size) {
  std::string img(0x200, '\0');
  img[0] = 'M';
  img[1] = 'Z';
  const uint32_t nt = 0x80;
  img[0x3C] = static_cast<char>(nt);
  img.replace(nt, 4, std::string("PE\0\0", 4));
  const size_t opt = nt + 24;
  img[opt] = 0x0b;
  img[opt + 1] = 0x02;
  img[opt + 108] = 16;
  const auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) img[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  put32(opt + 112 + 2 * 8 + 4, resource_size);
  put32(opt + 112 + 4 * 8 + 4, security_size);
  return img;
}

class BuildTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = dir_.path() + "/kavra-deck";
    Put(base_, "\x7f" "ELF fake program bytes");
    ::chmod(base_.c_str(), 0700);
  }
  BuildOpts Opts() {
    BuildOpts o;
    o.profile.brand_name = "Acme Cloud!";
    o.profile.hub_url = "https://hub.acme.example";
    o.hmacKey = kKey;
    o.baseBinaryPath = base_;
    o.outputDir = dir_.path() + "/out/pkg";
    return o;
  }
  testutil::TempDir dir_{"wl-build"};
  std::string base_;
};

TEST(Slugify, Cases) {
  struct Case {
    std::string in, want;
  } cases[] = {{"Acme Cloud!", "acme-cloud"}, {"  A..b__C--d  ", "a..b__c--d"}, {"--x--", "x"},
               {"中文品牌", "deck"},          {"", "deck"},                      {"R&D  Lab 2", "r-d-lab-2"}};
  for (const auto& c : cases) EXPECT_EQ(slugify(c.in), c.want) << c.in;
}

TEST_F(BuildTest, BuildsTheCopyAndASidecarTheLoaderAccepts) {
  auto r = Build(Opts());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->binary_path, dir_.path() + "/out/pkg/acme-cloud-Deck");
  EXPECT_EQ(r->sidecar_path, dir_.path() + "/out/pkg/whitelabel.json");
  EXPECT_EQ(*ReadFile(r->binary_path), *ReadFile(base_));
  EXPECT_EQ(Stat(r->binary_path)->mode & 0777, 0755u);
  EXPECT_EQ(Stat(r->sidecar_path)->mode & 0777, 0644u);
  EXPECT_FALSE(Exists(r->binary_path + ".tmp"));
  EXPECT_EQ(r->sha256, Sha256Hex(*ReadFile(base_)));
  EXPECT_EQ(r->sidecar_sha256, Sha256Hex(*ReadFile(r->sidecar_path)));
  EXPECT_TRUE(r->notes.empty());

  const std::string text = *ReadFile(r->sidecar_path);
  EXPECT_TRUE(text.starts_with("{\n  \"version\": 1,\n  \"brand_name\": \"Acme Cloud!\",\n"));
  EXPECT_FALSE(text.ends_with("\n"));
  auto loaded = Loader(kKey).Load(r->sidecar_path);
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->version, 1);
  EXPECT_NE(loaded->created_at, Time{});
  EXPECT_EQ(FormatRFC3339Nano(loaded->created_at), FormatRFC3339(loaded->created_at)) << "whole seconds";
}

TEST_F(BuildTest, ExeSuffixFollowsTheBase) {
  const std::string exe = dir_.path() + "/Base.EXE";
  Put(exe, "MZ");
  BuildOpts o = Opts();
  o.baseBinaryPath = exe;
  auto r = Build(o);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->binary_path.ends_with("/acme-cloud-Deck.exe"));
}

TEST_F(BuildTest, EarlyChecksFailBeforeAnythingIsWritten) {
  struct Case {
    std::function<void(BuildOpts&)> change;
    std::string want;
  } cases[] = {
      {[](BuildOpts& o) { o.profile.hub_url = "ftp://x"; }, "profile invalid: hub_url must start with http:// or https://"},
      {[](BuildOpts& o) { o.hmacKey.clear(); }, "hmac key is required"},
      {[](BuildOpts& o) { o.baseBinaryPath.clear(); }, "base binary path is required"},
      {[this](BuildOpts& o) { o.baseBinaryPath = dir_.path() + "/nope"; }, "base binary not accessible: "},
      {[](BuildOpts& o) { o.profile.logo_base64 = "not base64!"; }, "logo_base64 is not valid base64: "},
      {[](BuildOpts& o) { o.profile.logo_base64 = StdEncoding.Encode(std::string(kMaxLogoBytes + 1, 'x')); },
       "logo exceeds 262144 bytes after decoding (got 262145)"},
  };
  for (const auto& c : cases) {
    BuildOpts o = Opts();
    c.change(o);
    auto r = Build(o);
    ASSERT_FALSE(r) << c.want;
    EXPECT_TRUE(r.error().message().starts_with(c.want)) << r.error().message();
    EXPECT_FALSE(Exists(dir_.path() + "/out")) << c.want;
  }
  BuildOpts exact = Opts();
  exact.profile.logo_base64 = StdEncoding.Encode(std::string(kMaxLogoBytes, 'x'));
  EXPECT_TRUE(Build(exact));
}

TEST_F(BuildTest, IconProblemsBecomeNotes) {
  const std::string icon = dir_.path() + "/brand.ico";
  Put(icon, "ico");
  struct Case {
    std::string base_bytes;
    std::string icon;
    std::string note;
  } cases[] = {
      {"\x7f" "ELF", icon, "base binary is not a Windows PE — icon replacement skipped"},
      {FakePE(0x100, 0x2000), icon,
       "icon replacement failed: base binary is Authenticode-signed; sign the white-label exe AFTER building, not "
       "before"},
      {FakePE(0, 0), icon, "base binary has no resource section — icon replacement skipped"},
      {"\x7f" "ELF", dir_.path() + "/missing.ico", "icon replacement failed: icon \""},
  };
  for (const auto& c : cases) {
    Put(base_, c.base_bytes);
    BuildOpts o = Opts();
    o.iconPath = c.icon;
    auto r = Build(o);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(r->notes.size(), 1u);
    EXPECT_TRUE(r->notes[0].starts_with(c.note)) << r->notes[0];
    EXPECT_EQ(*ReadFile(r->binary_path), c.base_bytes) << "the copy keeps its old icon";
  }
  // Without an icon the image is never examined, signed or not.
  Put(base_, FakePE(0x100, 0x2000));
  auto r = Build(Opts());
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->notes.empty());
}

TEST_F(BuildTest, CopyFileReplacesAtomicallyAndLeavesNoTemporaryOnFailure) {
  const std::string dst = dir_.path() + "/copy";
  Put(dst, "old");
  ASSERT_TRUE(copyFile(base_, dst));
  EXPECT_EQ(*ReadFile(dst), *ReadFile(base_));
  auto bad = copyFile(dir_.path() + "/absent", dst);
  ASSERT_FALSE(bad);
  EXPECT_EQ(*ReadFile(dst), *ReadFile(base_));
  EXPECT_FALSE(Exists(dst + ".tmp"));
  auto sum = fileSHA256(dst);
  ASSERT_TRUE(sum);
  EXPECT_EQ(*sum, Sha256Hex(*ReadFile(base_)));
}

}  // namespace
}  // namespace deck::whitelabel
