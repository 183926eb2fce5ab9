#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "app/whitelabel/register.h"
#include "appconfig/settings.h"
#include "atomicfile/atomicfile.h"
#include "base/encoding.h"
#include "base/fmt.h"
#include "base/files.h"
#include "base/testutil.h"
#include "datadir/datadir.h"
#include "platform/http/server.h"
#include "whitelabel/build.h"

namespace deck::app {
namespace {

using Json = nlohmann::ordered_json;

void Put(const std::string& path, std::string_view data) { ASSERT_TRUE(atomicfile::WriteFile(path, data, 0644)); }

class WhiteLabelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::error_code ec;
    std::filesystem::remove_all(datadir::AppDataBaseDir(), ec);
    WhiteLabelHooks& h = WhiteLabelHooksForProcess();
    saved_ = h;
    base_ = dir_.path() + "/bin/kavra-deck";
    Put(base_, "\x7f" "ELF program");
    Put(dir_.path() + "/bin/libkavra-deck-core.so", "core library");
    Put(dir_.path() + "/bin/libother.so", "not ours");
    h.baseBinary = [this]() -> Result<std::string> { return base_; };
    h.findSidecar = [this] { return sidecar_; };
    h.fatal = [this](const std::string& reason) { fatal_.push_back(reason); };
  }
  void TearDown() override { WhiteLabelHooksForProcess() = saved_; }

  static appconfig::AppSettings Settings() {
    auto s = appconfig::LoadAppSettings();
    EXPECT_TRUE(s);
    return s ? *s : appconfig::AppSettings{};
  }
  static void SetMode(const std::string& mode) {
    auto s = Settings();
    s.appMode = mode;
    ASSERT_TRUE(appconfig::SaveAppSettings(&s));
  }
  static std::string SettingsBytes() {
    auto t = ReadFile(*appconfig::SettingsPath());
    return t ? *t : "";
  }
  WhiteLabelInputs Inputs() const {
    WhiteLabelInputs in;
    in.brandName = " Acme Cloud! ";
    in.hubUrl = " https://hub.acme.example ";
    in.tenantSlug = "acme";
    in.primaryColor = "#00aaff";
    in.supportContact = "help@acme.example";
    return in;
  }
  // A signed sidecar for the given profile changes.
  std::string WriteSidecar(const std::function<void(whitelabel::Profile&)>& change = nullptr) {
    whitelabel::Profile p;
    p.version = 1;
    p.brand_name = "Acme";
    p.hub_url = "https://hub.acme.example";
    p.tenant_slug = "acme";
    p.primary_color = "teal";
    p.created_at = *ParseRFC3339("2026-01-02T03:04:05Z");
    if (change) change(p);
    p.hmac = *p.Sign(*whitelabelHMACKey());
    sidecar_ = dir_.path() + "/pkg/whitelabel.json";
    Put(sidecar_, whitelabel::MarshalIndent(p));
    return sidecar_;
  }

  testutil::TempDir dir_{"wl-front"};
  WhiteLabelHooks saved_;
  std::string base_;
  std::string sidecar_;
  std::vector<std::string> fatal_;
};

TEST_F(WhiteLabelTest, NoSidecarLeavesTheSettingsAlone) {
  for (std::string path : {std::string(), dir_.path() + "/absent/whitelabel.json"}) {
    sidecar_ = path;
    applyWhiteLabelSidecar();
    EXPECT_TRUE(fatal_.empty());
    EXPECT_FALSE(Exists(*appconfig::SettingsPath()));
  }
}

TEST_F(WhiteLabelTest, AVerifiedSidecarLocksOnceAndAReSignedOneRewrites) {
  WriteSidecar();
  applyWhiteLabelSidecar();
  ASSERT_TRUE(fatal_.empty()) << fatal_[0];
  auto s = Settings();
  EXPECT_EQ(s.appMode, "enduser");
  EXPECT_EQ(s.lockedHubUrl, "https://hub.acme.example");
  EXPECT_EQ(s.reseller.hubUrl, "https://hub.acme.example");
  EXPECT_EQ(s.reseller.tenantSlug, "acme");
  EXPECT_EQ(s.brandName, "Acme");
  EXPECT_EQ(s.brandPrimaryColor, "teal");
  EXPECT_EQ(s.brandSupportContact, "");

  const std::string before = SettingsBytes();
  const auto mtime = std::filesystem::last_write_time(*appconfig::SettingsPath());
  applyWhiteLabelSidecar();
  EXPECT_EQ(SettingsBytes(), before);
  EXPECT_EQ(std::filesystem::last_write_time(*appconfig::SettingsPath()), mtime) << "not rewritten";

  // The same hub with another brand and tenant takes effect.
  WriteSidecar([](whitelabel::Profile& p) {
    p.brand_name = "Acme Two";
    p.tenant_slug = "acme2";
    p.support_contact = "call us";
  });
  applyWhiteLabelSidecar();
  ASSERT_TRUE(fatal_.empty());
  s = Settings();
  EXPECT_EQ(s.brandName, "Acme Two");
  EXPECT_EQ(s.reseller.tenantSlug, "acme2");
  EXPECT_EQ(s.brandSupportContact, "call us");
  EXPECT_FALSE(Exists(datadir::AppDataBaseDir() + "/teampack/reseller-source-issue.txt"));
}

TEST_F(WhiteLabelTest, AnUnverifiableSidecarIsFatalWithItsReason) {
  struct Case {
    std::function<void()> prepare;
    std::string reason;  // prefix
  } cases[] = {
      {[this] {
         WriteSidecar();
         auto j = nlohmann::json::parse(*ReadFile(sidecar_));
         j["brand_name"] = "Edited";
         Put(sidecar_, j.dump(2));
       },
       "sidecar verification failed: hmac mismatch"},
      {[this] {
         WriteSidecar();
         auto j = nlohmann::json::parse(*ReadFile(sidecar_));
         std::string h = j["hmac"];
         for (char& c : h) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         j["hmac"] = h;
         Put(sidecar_, j.dump(2));
       },
       "sidecar verification failed: hmac mismatch"},
      {[this] {
         sidecar_ = dir_.path() + "/folder-sidecar";
         ASSERT_TRUE(MkdirAll(sidecar_));
       },
       "sidecar verification failed: read sidecar: "},
      {[this] {
         WriteSidecar();
         WhiteLabelHooksForProcess().hmacKey = []() -> Result<std::string> { return std::string(); };
       },
       "HMAC key unavailable"},
      {[this] {
         WriteSidecar();
         WhiteLabelHooksForProcess().hmacKey = []() -> Result<std::string> { return Fail(Error("no key store")); };
       },
       "HMAC key unavailable: no key store"},
  };
  for (const auto& c : cases) {
    fatal_.clear();
    WhiteLabelHooksForProcess().hmacKey = whitelabelHMACKey;
    c.prepare();
    applyWhiteLabelSidecar();
    ASSERT_EQ(fatal_.size(), 1u) << c.reason;
    EXPECT_TRUE(fatal_[0].starts_with(c.reason)) << fatal_[0];
    EXPECT_FALSE(Exists(*appconfig::SettingsPath())) << "nothing applied";
  }
}

TEST_F(WhiteLabelTest, TheSidecarsPackKeyRegistersTheResellerSource) {
  const std::string issue_path = datadir::AppDataBaseDir() + "/teampack/reseller-source-issue.txt";
  const std::string sources = datadir::AppDataBaseDir() + "/teampack/sources.json";
  // A damaged registry: the failure is reported, never dropped, and the start goes on.
  ASSERT_TRUE(MkdirAll(datadir::AppDataBaseDir() + "/teampack"));
  Put(sources, "{not json");
  WriteSidecar([](whitelabel::Profile& p) { p.pack_pub_key = std::string(64, 'a'); });
  applyWhiteLabelSidecar();
  ASSERT_TRUE(fatal_.empty());
  EXPECT_EQ(Settings().appMode, "enduser") << "the start goes on";
  auto issue = ReadFile(issue_path);
  ASSERT_TRUE(issue);
  EXPECT_TRUE(issue->starts_with("登记经销商资料包来源失败: ")) << *issue;
  EXPECT_EQ(Stat(issue_path)->mode & 0777, 0600u);

  // Repaired: the next start registers the system source and clears the notice.
  ASSERT_EQ(::unlink(sources.c_str()), 0);
  applyWhiteLabelSidecar();
  EXPECT_FALSE(Exists(issue_path));
  auto doc = nlohmann::json::parse(ReadFile(sources).value_or("{}"), nullptr, false);
  ASSERT_TRUE(doc.is_object()) << ReadFile(sources).value_or("");
  const auto& list = doc["sources"];
  ASSERT_EQ(list.size(), 1u) << doc.dump(1);
  EXPECT_EQ(list[0]["id"], "reseller");
  EXPECT_EQ(list[0]["kind"], "http");
  EXPECT_EQ(list[0]["label"], "经销商资料包");
  EXPECT_EQ(list[0]["url"], "https://hub.acme.example/api/v2/acme/deck/teampack");
  EXPECT_EQ(list[0]["pubKey"], std::string(64, 'a'));
  EXPECT_EQ(list[0]["system"], true);

  EXPECT_TRUE(teampackRegisterResellerSource("https://h", "", "  "));
  EXPECT_TRUE(teampackRegisterResellerSource("", "", "k").error().message().starts_with("白标配置里缺少租户标识"));
  EXPECT_TRUE(teampackRegisterResellerSource(" ", "acme", "k").error().message().starts_with("白标配置里缺少 Hub 地址"));
  EXPECT_EQ(teampackResellerPackURL(" https://hub.example// ", " a b "), "https://hub.example/api/v2/a%20b/deck/teampack");
  EXPECT_EQ(teampackResellerPackURL("https://hub.example", "x/y"), "https://hub.example/api/v2/x%2Fy/deck/teampack");
}

TEST_F(WhiteLabelTest, BuildMakesThePackageTheSidecarCheckAccepts) {
  auto out = BuildWhiteLabelPackage(Inputs());
  ASSERT_TRUE(out) << out.error().message();
  const std::string want_dir = datadir::AppDataBaseDir() + "/whitelabel-builds/acme-cloud-";
  EXPECT_EQ(out->outputDir, want_dir);
  EXPECT_EQ(out->binaryPath, want_dir + "/acme-cloud-Deck");
  EXPECT_EQ(out->sidecarPath, want_dir + "/whitelabel.json");
  EXPECT_EQ(*ReadFile(want_dir + "/libkavra-deck-core.so"), "core library");
  EXPECT_FALSE(Exists(want_dir + "/libother.so"));
  EXPECT_EQ(out->binarySha256, Sha256Hex(*ReadFile(base_)));
  EXPECT_TRUE(out->notes.empty());

  auto p = whitelabel::Loader(*whitelabelHMACKey()).Load(out->sidecarPath);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->brand_name, "Acme Cloud!");
  EXPECT_EQ(p->hub_url, "https://hub.acme.example");
  EXPECT_EQ(p->pack_pub_key, "");

  auto hist = ListWhiteLabelBuilds(0);
  ASSERT_TRUE(hist);
  ASSERT_EQ(hist->size(), 1u);
  EXPECT_EQ((*hist)[0].brandName, "Acme Cloud!");
  EXPECT_EQ((*hist)[0].hubUrl, "https://hub.acme.example");
  EXPECT_EQ((*hist)[0].sha256, out->binarySha256);
  EXPECT_EQ((*hist)[0].binaryPath, out->binaryPath);
}

TEST_F(WhiteLabelTest, PackKeyResolution) {
  // In the reseller mode a package without a key says why terminals get no pack.
  SetMode("reseller");
  auto out = BuildWhiteLabelPackage(Inputs());
  ASSERT_TRUE(out) << out.error().message();
  ASSERT_EQ(out->notes.size(), 1u);
  EXPECT_TRUE(out->notes[0].starts_with("未附带资料包公钥:本机还没有资料包签名密钥")) << out->notes[0];

  struct Case {
    std::string hub, slug, want;
  } cases[] = {
      {"https://hub.acme.example", " ", "缺少租户标识(slug),终端无法定位资料包;请先到经销商设置里补全"},
      {"http://hub.acme.example", "acme", "资料包下发要求 Hub 地址为 https://"},
      {"http://127.0.0.1:9000", "acme", ""},
      {"https://hub.acme.example/", "a b", ""},
  };
  for (const auto& c : cases) {
    auto r = resolveWhiteLabelPackPubKey(c.hub, c.slug, " " + std::string(64, 'b') + " ");
    if (c.want.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->key, std::string(64, 'b'));
      EXPECT_TRUE(r->warnings.empty());
    } else {
      ASSERT_FALSE(r) << c.hub;
      EXPECT_TRUE(r.error().message().starts_with(c.want)) << r.error().message();
    }
  }
  SetMode("personal");
  auto quiet = resolveWhiteLabelPackPubKey("https://h", "", "");
  ASSERT_TRUE(quiet);
  EXPECT_TRUE(quiet->key.empty());
  EXPECT_TRUE(quiet->warnings.empty());

  // An undeliverable key fails before anything is written.
  WhiteLabelInputs in = Inputs();
  in.tenantSlug = "";
  in.packPubKey = std::string(64, 'c');
  in.outputDir = dir_.path() + "/never";
  ASSERT_FALSE(BuildWhiteLabelPackage(in));
  EXPECT_FALSE(Exists(dir_.path() + "/never"));
}

TEST_F(WhiteLabelTest, BuildFailuresCarryThePackerText) {
  WhiteLabelInputs in = Inputs();
  in.logoBase64 = "%%%";
  in.outputDir = dir_.path() + "/out";
  auto r = BuildWhiteLabelPackage(in);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("build white-label package: logo_base64 is not valid base64: "))
      << r.error().message();
  EXPECT_FALSE(Exists(dir_.path() + "/out"));
  EXPECT_FALSE(Exists(buildHistoryPath()));
}

TEST_F(WhiteLabelTest, DefaultOutputDirReplacesOneForOne) {
  const std::string root = datadir::AppDataBaseDir() + "/whitelabel-builds/";
  EXPECT_EQ(defaultBuildOutputDir(" Acme Cloud! "), root + "acme-cloud-");
  EXPECT_EQ(defaultBuildOutputDir("品牌_X"), root + "--_x");
  EXPECT_EQ(defaultBuildOutputDir("  "), root + "untitled");
}

TEST_F(WhiteLabelTest, HistoryListsNewestFirstAndSkipsDamagedLines) {
  std::string text;
  for (int i = 0; i < 12; ++i) {
    text += Json{{"builtAt", Sprintf("2026-01-%02dT10:00:00+08:00", i + 1)}, {"brandName", Sprintf("b%d", i)}}.dump() +
            "\n";
    if (i == 5) text += "{broken\n\n   \n{\"builtAt\":\"\",\"brandName\":\"no time\"}\n[1]\n";
  }
  Put(buildHistoryPath(), text);
  auto all = ListWhiteLabelBuilds(0);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 10u);
  EXPECT_EQ((*all)[0].brandName, "b11");
  EXPECT_EQ((*all)[9].brandName, "b2");
  EXPECT_EQ(ListWhiteLabelBuilds(100)->size(), 12u) << "an empty time does not decode";
  auto two = ListWhiteLabelBuilds(2);
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[1].brandName, "b10");
}

TEST_F(WhiteLabelTest, LogoPreviewMediaTypesAndLimit) {
  struct Case {
    std::string bytes, mime;
  } cases[] = {
      {std::string("\x89PNG\r\n\x1a\n rest", 13), "image/png"},
      {"GIF89a", "image/gif"},
      {"\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"<?xml version", "image/svg+xml"},
      {"\x89PNG", "application/octet-stream"},  // too short for the PNG signature
      {"hello", "application/octet-stream"},
  };
  for (const auto& c : cases) {
    auto r = PreviewWhiteLabelLogo(StdEncoding.Encode(c.bytes));
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["mime"], c.mime) << c.bytes;
    EXPECT_EQ((*r)["size"], c.bytes.size());
  }
  auto exact = PreviewWhiteLabelLogo(StdEncoding.Encode(std::string(262144, 'x')));
  EXPECT_EQ((*exact)["oversized"], false);
  EXPECT_EQ((*exact)["limit"], 262144);
  auto over = PreviewWhiteLabelLogo(StdEncoding.Encode(std::string(262145, 'x')));
  EXPECT_EQ((*over)["oversized"], true);
  EXPECT_EQ(PreviewWhiteLabelLogo("").error().message(), "logo is empty");
  EXPECT_TRUE(PreviewWhiteLabelLogo("a").error().message().starts_with("not valid base64: "));
}

TEST_F(WhiteLabelTest, PreflightReportsEachCheck) {
  int status = 404;
  std::string method;
  platform::http::ServerOptions opt;
  opt.handler = [&](platform::http::Request& r, platform::http::ResponseWriter& w) {
    method = r.method;
    w.WriteHeader(status);
  };
  platform::http::Server srv(std::move(opt));
  ASSERT_TRUE(srv.Start());
  const std::string hub = "http://" + srv.Addr() + "//";

  auto rep = WhiteLabelPreflight(hub, "acme");
  ASSERT_TRUE(rep) << rep.error().message();
  EXPECT_EQ(method, "HEAD");
  ASSERT_EQ(rep->checks.size(), 2u);
  EXPECT_EQ(rep->checks[0].id, "hub-root");
  EXPECT_FALSE(rep->checks[0].pass) << "a 404 at the hub's root is no reachable hub";
  EXPECT_EQ(rep->checks[0].detailEn, "HTTP 404");
  EXPECT_EQ(rep->checks[1].id, "reseller-cfg");
  EXPECT_FALSE(rep->checks[1].pass);
  EXPECT_EQ(rep->checks[1].detailZh, "请先在 Reseller Setup Wizard 配置 Hub URL + Admin Token");
  EXPECT_EQ(rep->checks[1].detailEn, "Run Reseller Setup Wizard to fill Hub URL + Admin Token first");
  EXPECT_FALSE(rep->ok);

  auto s = Settings();
  s.reseller.hubUrl = "https://hub.acme.example";
  s.reseller.adminToken = "adm";
  ASSERT_TRUE(appconfig::SaveAppSettings(&s));
  status = 503;
  rep = WhiteLabelPreflight(hub, "");
  EXPECT_FALSE(rep->checks[0].pass);
  EXPECT_EQ(rep->checks[0].detailEn, "HTTP 503");
  EXPECT_TRUE(rep->checks[1].pass);
  Json j = *rep;
  EXPECT_FALSE(j["checks"][1].contains("detailZh"));
  status = 200;
  EXPECT_TRUE(WhiteLabelPreflight(hub, "")->ok);

  // Nothing listens on port 1.
  rep = WhiteLabelPreflight("http://127.0.0.1:1", "");
  ASSERT_TRUE(rep);
  EXPECT_FALSE(rep->checks[0].pass);
  EXPECT_FALSE(rep->checks[0].detailEn.empty());

  EXPECT_EQ(WhiteLabelPreflight(" / ", "").error().message(), "Hub URL is required");
  EXPECT_TRUE(WhiteLabelPreflight("http://[::1", "").error().message().starts_with("Hub URL parse: "));
}

TEST_F(WhiteLabelTest, ZipNamesTheArchiveAfterTheFolder) {
  const std::string pkg = dir_.path() + "/pkg";
  Put(pkg + "/a.txt", "a");
  auto zip = ZipWhiteLabelOutputDir(" " + pkg + "/ ");
  ASSERT_TRUE(zip) << zip.error().message();
  EXPECT_EQ(*zip, pkg + ".zip");
  EXPECT_TRUE(Exists(*zip));

  auto file = ZipWhiteLabelOutputDir(pkg + "/a.txt");
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().message(), "not a directory: " + pkg + "/a.txt");
  EXPECT_FALSE(Exists(pkg + "/a.txt.zip"));
  EXPECT_TRUE(ZipWhiteLabelOutputDir(dir_.path() + "/none").error().message().starts_with("stat "));
  EXPECT_EQ(ZipWhiteLabelOutputDir("  ").error().message(), "output directory is required");
  EXPECT_EQ(OpenWhiteLabelOutputDir(" ").error().message(), "output directory is required");
}

TEST_F(WhiteLabelTest, EndUserModeRefusesEveryBuilderMethodAndWritesNothing) {
  auto s = Settings();
  s.appMode = "enduser";
  s.lockedHubUrl = "https://hub.acme.example";
  ASSERT_TRUE(appconfig::SaveAppSettings(&s));
  const std::string pkg = dir_.path() + "/pkg";
  Put(pkg + "/a.txt", "a");
  WhiteLabelInputs in = Inputs();
  in.outputDir = dir_.path() + "/out";
  const std::string lock = "当前为白标终端用户模式,不能打包白标安装包;如需打包请使用经销商版 Deck";
  std::vector<Result<void>> results;
  results.push_back(BuildWhiteLabelPackage(in) ? Result<void>{} : Fail(BuildWhiteLabelPackage(in).error()));
  results.push_back(PreviewWhiteLabelLogo("aGk=") ? Result<void>{} : Fail(PreviewWhiteLabelLogo("aGk=").error()));
  results.push_back(ListWhiteLabelBuilds(5) ? Result<void>{} : Fail(ListWhiteLabelBuilds(5).error()));
  results.push_back(WhiteLabelPreflight("https://h", "") ? Result<void>{}
                                                          : Fail(WhiteLabelPreflight("https://h", "").error()));
  results.push_back(OpenWhiteLabelOutputDir(pkg));
  results.push_back(ZipWhiteLabelOutputDir(pkg) ? Result<void>{} : Fail(ZipWhiteLabelOutputDir(pkg).error()));
  for (size_t i = 0; i < results.size(); ++i) {
    ASSERT_FALSE(results[i]) << i;
    EXPECT_EQ(results[i].error().message(), lock) << i;
  }
  EXPECT_FALSE(Exists(dir_.path() + "/out"));
  EXPECT_FALSE(Exists(pkg + ".zip"));
  EXPECT_FALSE(Exists(buildHistoryPath()));
}

}  // namespace
}  // namespace deck::app
