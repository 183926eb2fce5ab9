#include <gtest/gtest.h>

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "atomicfile/atomicfile.h"
#include "base/files.h"
#include "base/testutil.h"
#include "whitelabel/profile.h"

namespace deck::whitelabel {
namespace {

const std::string kKey(32, 'k');

Profile Sample() {
  Profile p;
  p.version = 1;
  p.brand_name = "Acme";
  p.hub_url = "https://hub.acme.example";
  p.created_at = *ParseRFC3339("2026-03-04T05:06:07Z");
  return p;
}

TEST(Canonical, ExactBytesOfAProfile) {
  Profile p = Sample();
  p.tenant_slug = "acme";
  p.hmac = "ignored";
  EXPECT_EQ(*canonicalBytes(p),
            R"({"version":1,"brand_name":"Acme","hub_url":"https://hub.acme.example","tenant_slug":"acme",)"
            R"("created_at":"2026-03-04T05:06:07Z","hmac":""})");
}

TEST(Canonical, StringEscapesAndTimeForms) {
  struct Case {
    std::string brand;
    std::string want;
  } cases[] = {
      {"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
      {"q\"\\", R"("q\"\\")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
      {"bad\xff\xc0 ok", R"("bad\ufffd\ufffd ok")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // an encoded surrogate is not UTF-8
      {"中文 é", "\"中文 é\""},
  };
  for (const auto& c : cases) {
    Profile p = Sample();
    p.brand_name = c.brand;
    std::string got = *canonicalBytes(p);
    EXPECT_NE(got.find("\"brand_name\":" + c.want + ","), std::string::npos) << got;
  }
  struct TimeCase {
    std::string in, want;
  } times[] = {
      {"2026-03-04T05:06:07.500Z", "2026-03-04T05:06:07.5Z"},
      {"2026-03-04T05:06:07.123456789+08:00", "2026-03-04T05:06:07.123456789+08:00"},
      {"2026-03-04T05:06:07.000-05:30", "2026-03-04T05:06:07-05:30"},
  };
  for (const auto& t : times) {
    Profile p = Sample();
    p.created_at = *ParseRFC3339(t.in);
    EXPECT_NE(canonicalBytes(p)->find("\"created_at\":\"" + t.want + "\""), std::string::npos) << t.in;
  }
}

TEST(Sign, DigestIsLowerHexAndVerifyRejectsOtherCaseAndEdits) {
  Profile p = Sample();
  p.hmac = *p.Sign(kKey);
  ASSERT_EQ(p.hmac.size(), 64u);
  for (char c : p.hmac) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
  EXPECT_TRUE(p.Verify(kKey));

  Profile upper = p;
  for (char& c : upper.hmac) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(upper.Verify(kKey).error().message(), "hmac mismatch");
  Profile edited = p;
  edited.brand_name = "Acme2";
  EXPECT_EQ(edited.Verify(kKey).error().message(), "hmac mismatch");
  EXPECT_EQ(p.Verify(std::string(32, 'x')).error().message(), "hmac mismatch");
  Profile shorter = p;
  shorter.hmac.pop_back();
  EXPECT_EQ(shorter.Verify(kKey).error().message(), "hmac mismatch");
  Profile none = p;
  none.hmac.clear();
  EXPECT_EQ(none.Verify(kKey).error().message(), "missing hmac");
}

TEST(Validate, RulesInOrder) {
  struct Case {
    std::function<void(Profile&)> change;
    std::string want;  // empty: valid
  } cases[] = {
      {[](Profile& p) { p.brand_name = "  "; p.hub_url = ""; }, "brand_name is required"},
      {[](Profile& p) { p.hub_url = " "; }, "hub_url is required"},
      {[](Profile& p) { p.hub_url = "HTTPS://x"; }, "hub_url must start with http:// or https://"},
      {[](Profile& p) { p.hub_url = "  http://x  "; }, ""},
      {[](Profile& p) { p.primary_color = "#ABC"; }, ""},
      {[](Profile& p) { p.primary_color = " #a1b2c3d4 "; }, ""},
      {[](Profile& p) { p.primary_color = "rgb(1, 2, 3)"; }, ""},
      {[](Profile& p) { p.primary_color = "Amber"; }, ""},
      {[](Profile& p) { p.primary_color = "#abcd"; }, "primary_color \"#abcd\" does not look like a CSS color"},
      {[](Profile& p) { p.primary_color = "hsla(1,2%,3%,0.5)"; },
       "primary_color \"hsla(1,2%,3%,0.5)\" does not look like a CSS color"},
      {[](Profile& p) { p.primary_color = "navy"; }, "primary_color \"navy\" does not look like a CSS color"},
      {[](Profile& p) { p.primary_color = "rgb(1,2,3"; }, "primary_color \"rgb(1,2,3\" does not look like a CSS color"},
      {[](Profile& p) { p.pack_pub_key = std::string(64, 'A'); }, ""},
      {[](Profile& p) { p.pack_pub_key = std::string(63, 'a'); }, "pack_pub_key 必须是 64 位十六进制(32 字节 ed25519 公钥)"},
      {[](Profile& p) { p.pack_pub_key = std::string(63, 'a') + "g"; },
       "pack_pub_key 必须是 64 位十六进制(32 字节 ed25519 公钥)"},
  };
  for (const auto& c : cases) {
    Profile p = Sample();
    c.change(p);
    auto r = p.Validate();
    if (c.want.empty()) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r) << c.want;
      EXPECT_EQ(r.error().message(), c.want);
    }
  }
}

class LoaderTest : public ::testing::Test {
 protected:
  std::string Write(const std::string& text) {
    std::string path = dir_.path() + "/whitelabel.json";
    EXPECT_TRUE(atomicfile::WriteFile(path, text, 0644));
    return path;
  }
  static Profile Signed(Profile p) {
    p.hmac = *p.Sign(kKey);
    return p;
  }
  testutil::TempDir dir_{"wl-loader"};
};

TEST_F(LoaderTest, ReindentedAndReorderedSidecarStillVerifies) {
  Profile p = Signed(Sample());
  auto j = nlohmann::json::parse(MarshalIndent(p));
  j["zz_unknown"] = "extra";
  auto got = Loader(kKey).Load(Write(j.dump(7)));  // other indentation, sorted members
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->brand_name, "Acme");
  EXPECT_EQ(Loader(kKey).Load(Write(MarshalIndent(p)))->hub_url, "https://hub.acme.example");
}

TEST_F(LoaderTest, FailuresInOrder) {
  Profile blank_hub = Sample();
  blank_hub.hub_url = "";
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"{not json", "parse sidecar: "},
      {R"({"brand_name":"a"})", "sidecar: missing version"},
      {R"({"version":0,"brand_name":"a"})", "sidecar: missing version"},
      {R"({"version":2,"brand_name":"a"})", "sidecar: version 2 unsupported (this build understands up to 1)"},
      {R"({"version":1,"brand_name":"a","hub_url":"https://h"})", "missing hmac"},
      {MarshalIndent(Signed(blank_hub)), "sidecar payload invalid: hub_url is required"},
  };
  for (const auto& c : cases) {
    auto r = Loader(kKey).Load(Write(c.text));
    ASSERT_FALSE(r) << c.text;
    EXPECT_TRUE(r.error().message().starts_with(c.want)) << r.error().message();
  }
  auto edited = nlohmann::json::parse(MarshalIndent(Signed(Sample())));
  edited["brand_name"] = "Other";
  EXPECT_EQ(Loader(kKey).Load(Write(edited.dump(2))).error().message(), "hmac mismatch");

  EXPECT_EQ(Loader("").Load(Write("{}")).error().message(), "loader: hmac key not configured");
  auto missing = Loader(kKey).Load(dir_.path() + "/absent.json");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrSidecarNotPresent()));
  auto folder = Loader(kKey).Load(dir_.path());
  ASSERT_FALSE(folder);
  EXPECT_FALSE(folder.error().Is(ErrSidecarNotPresent()));
  EXPECT_TRUE(folder.error().message().starts_with("read sidecar: ")) << folder.error().message();
}

TEST(FindSidecar, BesideTheRunningExecutable) {
  std::string path = FindSidecarPath();
  ASSERT_FALSE(path.empty());
  EXPECT_TRUE(path.ends_with("/whitelabel.json"));
  auto exe = ResolveLinks("/proc/self/exe");
  ASSERT_TRUE(exe);
  EXPECT_EQ(ParentDir(path), ParentDir(*exe));
}

}  // namespace
}  // namespace deck::whitelabel
