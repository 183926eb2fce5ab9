#include "frp/download.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/encoding.h"
#include "base/files.h"
#include "base/strings.h"
#include "base/testutil.h"
#include "frp/frp_test_util.h"
#include "frp/manager.h"
#include "installer/archive_test_util.h"
#include "recallo/fake_transport_test.h"

namespace deck::frp {
namespace {

namespace fs = std::filesystem;
using installer::testarchive::Entry;
using recallo::testing::Answer;
using recallo::testing::FakeTransport;
using recallo::testing::Reply;

constexpr std::string_view kMember = "frp_0.61.1_linux_amd64/frpc";
constexpr std::string_view kArchiveName = "frp_0.61.1_linux_amd64.tar.gz";

using testing::fileText;
using testing::modeOf;

// Lowers the download and member limits for one test.
struct SmallLimits {
  SmallLimits(int64_t download, int64_t member) { SetArchiveLimitsForTest(download, member); }
  ~SmallLimits() { SetArchiveLimitsForTest(0, 0); }
};

std::vector<Entry> many(int n, bool withMember = true) {
  std::vector<Entry> out;
  for (int i = 0; out.size() + (withMember ? 1 : 0) < static_cast<size_t>(n); ++i) {
    out.emplace_back("frp_0.61.1_linux_amd64/file" + std::to_string(i), 'f', "x");
  }
  if (withMember) out.emplace_back(std::string(kMember), 'f', "#!/bin/sh\n");
  return out;
}

TEST(SafeMemberName, Table) {
  const std::pair<std::string_view, bool> cases[] = {
      {"frp/frpc", true},   {"./frpc", true},     {"a//b", true},      {"a/./b", true},     {"a..b/c", true},
      {"", false},          {"../x", false},      {"a/../x", false},   {"a/..", false},     {"/x", false},
      {"C:/x", false},      {"c:", false},        {"a\\b", false},     {"..", false},       {"x/../../y", false},
  };
  for (auto [name, ok] : cases) EXPECT_EQ(safeMemberName(name), ok) << name;
  EXPECT_FALSE(safeMemberName(std::string_view("a\0b", 3)));
}

// One table of small archives: what each gives when the client is taken out.
TEST(ExtractMember, ArchiveRules) {
  SmallLimits limits(1 << 20, 64);
  struct Case {
    std::string label;
    bool zip;
    std::vector<Entry> entries;
    std::string error = {};    // empty: installed
    std::string content = {};  // what an install holds
  };
  const std::string big(64, 'b');
  const std::vector<Case> cases = {
      {"tar member", false, {Entry("frp_0.61.1_linux_amd64/", 'd'), Entry(std::string(kMember), 'f', "client")}, "",
       "client"},
      {"zip member", true, {Entry(std::string(kMember), 'f', "zipped")}, "", "zipped"},
      {"tar climbing name", false, {Entry("../x", 'f', "x"), Entry(std::string(kMember), 'f', "c")},
       "unsafe archive: 条目路径不安全 \"../x\""},
      {"tar absolute name after the member", false, {Entry(std::string(kMember), 'f', "c"), Entry("/x", 'f', "x")},
       "unsafe archive: 条目路径不安全 \"/x\""},
      {"tar drive name", false, {Entry("C:/x", 'f', "x"), Entry(std::string(kMember), 'f', "c")},
       "unsafe archive: 条目路径不安全 \"C:/x\""},
      {"tar backslash name", false, {Entry("a\\b", 'f', "x"), Entry(std::string(kMember), 'f', "c")},
       "unsafe archive: 条目路径不安全 \"a\\\\b\""},
      {"zip climbing name", true, {Entry(std::string(kMember), 'f', "c"), Entry("../x", 'f', "x")},
       "unsafe archive: 条目路径不安全 \"../x\""},
      {"tar symlink member", false, {Entry(std::string(kMember), 'l', "/bin/sh")},
       "unsafe archive: frp_0.61.1_linux_amd64/frpc 大小或类型异常"},
      {"tar hard-link member", false,
       {Entry("frp_0.61.1_linux_amd64/other", 'f', "o"), Entry(std::string(kMember), 'h', "frp_0.61.1_linux_amd64/other")},
       "unsafe archive: frp_0.61.1_linux_amd64/frpc 大小或类型异常"},
      {"zip symlink member", true, {Entry(std::string(kMember), 'l', "/bin/sh")},
       "unsafe archive: frp_0.61.1_linux_amd64/frpc 大小或类型异常"},
      {"tar member at the limit", false, {Entry(std::string(kMember), 'f', big)}, "", big},
      {"tar member past the limit", false, {Entry(std::string(kMember), 'f', big + "b")},
       "unsafe archive: frp_0.61.1_linux_amd64/frpc 大小或类型异常"},
      {"zip member past the limit", true, {Entry(std::string(kMember), 'f', big + "b")},
       "unsafe archive: frp_0.61.1_linux_amd64/frpc 大小或类型异常"},
      {"tar without the member", false, {Entry("frp_0.61.1_linux_amd64/frps", 'f', "s")},
       "unsafe archive: 归档里没有 frp_0.61.1_linux_amd64/frpc"},
      {"tar first member wins", false,
       {Entry(std::string(kMember), 'f', "first"), Entry(std::string(kMember), 'f', "second")}, "", "first"},
      {"zip last member wins", true,
       {Entry(std::string(kMember), 'f', "first"), Entry(std::string(kMember), 'f', "second")}, "", "second"},
      {"tar of 255 entries", false, many(255), "", "#!/bin/sh\n"},
      {"tar of 256 entries", false, many(256), "unsafe archive: 条目过多"},
      {"tar of 256 entries without the member", false, many(256, false), "unsafe archive: 条目过多"},
      {"zip of 256 entries", true, many(256), "", "#!/bin/sh\n"},
      {"zip of 257 entries", true, many(257), "unsafe archive: 条目过多"},
  };
  testutil::TempDir tmp("frp-archives");
  int i = 0;
  for (const auto& tc : cases) {
    const std::string archive = tmp.path() + "/a" + std::to_string(i++) + (tc.zip ? ".zip" : ".tar.gz");
    ASSERT_TRUE(installer::testarchive::Write(archive, tc.entries, tc.zip)) << tc.label;
    const std::string dest = tmp.path() + "/frpc.new";
    auto r = extractMember(archive, kMember, dest);
    if (tc.error.empty()) {
      ASSERT_TRUE(r.has_value()) << tc.label << ": " << r.error().message();
      EXPECT_EQ(fileText(dest), tc.content) << tc.label;
      EXPECT_EQ(modeOf(dest), 0755u) << tc.label;
    } else {
      ASSERT_FALSE(r.has_value()) << tc.label;
      EXPECT_EQ(r.error().message(), tc.error) << tc.label;
      EXPECT_TRUE(r.error().Is(ErrUnsafeArchive())) << tc.label;
    }
    fs::remove(dest);
  }
}

TEST(ExtractMember, ArchivesThatDoNotOpen) {
  testutil::TempDir tmp("frp-archives");
  const std::string junk = tmp.path() + "/junk";
  std::ofstream(junk + ".tar.gz") << "not gzip at all";
  std::ofstream(junk + ".zip") << "not a zip either";
  auto tar = extractMember(junk + ".tar.gz", kMember, tmp.path() + "/out");
  ASSERT_FALSE(tar.has_value());
  EXPECT_TRUE(HasPrefix(tar.error().message(), "unsafe archive: 打不开 tar.gz: ")) << tar.error().message();
  auto zip = extractMember(junk + ".zip", kMember, tmp.path() + "/out");
  ASSERT_FALSE(zip.has_value());
  EXPECT_TRUE(HasPrefix(zip.error().message(), "unsafe archive: 打不开 zip: ")) << zip.error().message();
  auto missing = extractMember(tmp.path() + "/none.tar.gz", kMember, tmp.path() + "/out");
  ASSERT_FALSE(missing.has_value());
  EXPECT_FALSE(missing.error().Is(ErrUnsafeArchive()));
  EXPECT_FALSE(fs::exists(tmp.path() + "/out"));
}

TEST(WriteLimited, ReadsOneBytePastTheLimit) {
  SmallLimits limits(1 << 20, 100);
  testutil::TempDir tmp("frp-limited");
  auto stream = [](size_t total) {
    auto left = std::make_shared<size_t>(total);
    return [left](char* buf, size_t n) -> Result<size_t> {
      const size_t k = std::min(n, *left);
      std::fill(buf, buf + k, 'z');
      *left -= k;
      return k;
    };
  };
  const std::string dest = tmp.path() + "/out";
  ASSERT_TRUE(writeLimited(stream(100), dest).has_value());
  EXPECT_EQ(fs::file_size(dest), 100u);
  auto over = writeLimited(stream(101), dest);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message(), "unsafe archive: 解出的文件超过上限");
  EXPECT_FALSE(fs::exists(dest));
  auto broken = writeLimited([](char*, size_t) -> Result<size_t> { return Fail(Error("stream broke")); }, dest);
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().message(), "stream broke");
  EXPECT_FALSE(fs::exists(dest));
}

TEST(Pins, ArchiveNamesAndDigests) {
  const PinTable pins = {{"frp_0.61.1_linux_amd64.tar.gz", std::string(64, 'a')},
                         {"frp_0.61.1_linux_arm64.tar.gz", std::string(64, 'b')},
                         {"frp_0.61.1_linux_arm.tar.gz", ""},
                         {"frp_0.61.1_windows_amd64.zip", std::string(64, 'c')}};
  auto linux = frpArchive("linux", "amd64", pins);
  ASSERT_TRUE(linux.has_value());
  EXPECT_EQ(linux->first, "frp_0.61.1_linux_amd64.tar.gz");
  EXPECT_EQ(linux->second, "frp_0.61.1_linux_amd64");
  EXPECT_EQ(frpArchive("windows", "amd64", pins)->first, "frp_0.61.1_windows_amd64.zip");
  auto plan9 = frpArchive("plan9", "amd64", pins);
  ASSERT_FALSE(plan9.has_value());
  EXPECT_EQ(plan9.error().message(), "当前系统(plan9/amd64)没有可用的 frpc 安装包");
  auto server = frpServerSHA256(pins);
  EXPECT_EQ(server.size(), 3u);
  EXPECT_EQ(server["arm64"], std::string(64, 'b'));

  // The built-in table names the eight release archives.
  std::vector<std::string> names;
  const PinTable& builtin = frpPins();
  for (const auto& [k, v] : builtin) names.push_back(k);
  EXPECT_EQ(names.size(), 8u);
  EXPECT_TRUE(builtin.count("frp_0.61.1_freebsd_amd64.tar.gz"));
  EXPECT_EQ(frpServerSHA256(builtin).size(), 3u);
}

TEST(Pins, VerifyArchive) {
  testutil::TempDir tmp("frp-verify");
  const std::string path = tmp.path() + "/a";
  std::ofstream(path) << "archive bytes";
  const std::string sum = Sha256Hex("archive bytes");
  struct Case {
    std::string pin;
    bool row;
    std::string error;
  };
  const Case cases[] = {
      {sum, true, ""},
      {ToUpperASCII(sum), true, ""},
      {"", true, "没有 frp_0.61.1_linux_amd64.tar.gz 的校验值"},
      {"", false, "没有 frp_0.61.1_linux_amd64.tar.gz 的校验值"},
      {std::string(64, '0'), true, "frp_0.61.1_linux_amd64.tar.gz 的 sha256 与官方发布值不一致"},
  };
  for (const auto& tc : cases) {
    PinTable pins;
    if (tc.row) pins[std::string(kArchiveName)] = tc.pin;
    auto r = verifyArchive(path, kArchiveName, pins);
    EXPECT_EQ(r ? "" : r.error().message(), tc.error) << tc.pin;
  }
}

TEST(Pins, PinFile) {
  testutil::TempDir tmp("frp-pins");
  const std::string path = tmp.path() + "/pins.json";
  std::ofstream(path) << R"({"frp": {"frp_0.61.1_linux_amd64.tar.gz": "ab"}, "caddy": {"amd64": "cd"}})";
  auto both = readPinFile(path);
  ASSERT_TRUE(both.has_value()) << both.error().message();
  EXPECT_EQ(both->frp->at("frp_0.61.1_linux_amd64.tar.gz"), "ab");
  EXPECT_EQ(both->caddy->at("amd64"), "cd");
  std::ofstream(path, std::ios::trunc) << R"({"caddy": {"arm64": "ef"}})";
  auto caddyOnly = readPinFile(path);
  ASSERT_TRUE(caddyOnly.has_value());
  EXPECT_FALSE(caddyOnly->frp.has_value());
  for (std::string bad : {"[]", R"({"frp": []})", R"({"frp": {"x": 1}})", "not json"}) {
    std::ofstream(path, std::ios::trunc) << bad;
    EXPECT_FALSE(readPinFile(path).has_value()) << bad;
  }
  EXPECT_FALSE(readPinFile(tmp.path() + "/none.json").has_value());
}

TEST(SplitUserError, MessageAndNextStep) {
  EXPECT_EQ(splitUserError(std::nullopt), (std::pair<std::string, std::string>{"", ""}));
  const Error user = userError("下载 frpc 失败", "重试");
  EXPECT_EQ(splitUserError(Wrap(user, "outer")), (std::pair<std::string, std::string>{"下载 frpc 失败", "重试"}));
  EXPECT_EQ(splitUserError(Error("boom")),
            (std::pair<std::string, std::string>{"隧道出错:boom", "稍后重试;若反复出现,打开隧道日志查看原因"}));
  EXPECT_EQ(userError("只有消息", "").message(), "只有消息");
  EXPECT_EQ(user.message(), "下载 frpc 失败。下一步:重试");
}

// The install through a fake transport: a base per answer, requests seen in order.
class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(installer::testarchive::Write(archivePath(), {Entry(std::string(kMember), 'f', "#!/bin/sh\necho fake\n")},
                                              false));
    archive_ = fileText(archivePath());
  }
  std::string archivePath() const { return tmp_.path() + "/release.tar.gz"; }
  std::string edge() const { return tmp_.path() + "/edge"; }

  Options opts(FakeTransport::Fn fn, std::string pin = "") {
    transport_ = std::make_shared<FakeTransport>(std::move(fn));
    Options o;
    o.DataDir = edge();
    o.GOOS = "linux";
    o.GOARCH = "amd64";
    o.HTTPClient = platform::http::Client(transport_);
    o.DownloadBases = {"http://mirror.test/frp/v0.61.1/", "http://github.test/fatedier/frp/releases/download/v0.61.1"};
    o.Pins = PinTable{{std::string(kArchiveName), pin.empty() ? Sha256Hex(archive_) : pin}};
    return o;
  }
  std::vector<std::string> urls() {
    std::vector<std::string> out;
    for (const auto& r : transport_->Seen()) out.push_back(r.url);
    return out;
  }
  std::vector<std::string> binFiles() {
    std::vector<std::string> out;
    if (!fs::exists(edge() + "/bin")) return out;
    for (const auto& e : fs::directory_iterator(edge() + "/bin")) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  testutil::TempDir tmp_{"frp-install"};
  std::string archive_;
  std::shared_ptr<FakeTransport> transport_;
};

TEST_F(InstallTest, TheSecondBaseInstallsAfterA404) {
  Manager m(opts([&](const platform::http::ClientRequest& req) {
    if (Contains(req.url, "mirror.test")) return Reply(404, "no");
    return Reply(200, archive_, {{"Content-Length", std::to_string(archive_.size())}});
  }));
  ASSERT_TRUE(m.EnsureBinary(Context()).has_value());
  EXPECT_EQ(urls(), (std::vector<std::string>{
                        "http://mirror.test/frp/v0.61.1/frp_0.61.1_linux_amd64.tar.gz",
                        "http://github.test/fatedier/frp/releases/download/v0.61.1/frp_0.61.1_linux_amd64.tar.gz"}));
  EXPECT_EQ(binFiles(), (std::vector<std::string>{"frpc", "frpc.version"}));
  EXPECT_EQ(modeOf(edge() + "/bin/frpc"), 0755u);
  EXPECT_EQ(fileText(edge() + "/bin/frpc.version"), "0.61.1");
  EXPECT_EQ(modeOf(edge() + "/bin/frpc.version"), 0644u);
  frp::Status s = m.Status();
  EXPECT_TRUE(s.BinaryInstalled);
  EXPECT_EQ(s.Version, "0.61.1");
  EXPECT_EQ(s.DownloadDone, static_cast<int64_t>(archive_.size()));
  EXPECT_EQ(s.DownloadTotal, static_cast<int64_t>(archive_.size()));
  EXPECT_FALSE(s.Installing);
  // Installed already: nothing is asked again.
  ASSERT_TRUE(m.EnsureBinary(Context()).has_value());
  EXPECT_EQ(urls().size(), 2u);
}

TEST_F(InstallTest, AMismatchStopsAtOnceAndLeavesNothing) {
  Manager m(opts([&](const platform::http::ClientRequest&) { return Reply(200, archive_); }, std::string(64, '0')));
  auto r = m.EnsureBinary(Context());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(urls().size(), 1u);
  EXPECT_NE(r.error().As<integrityError>(), nullptr);
  frp::Status s = m.Status();
  EXPECT_EQ(s.LastError,
            "frpc 安装包校验没通过(frp_0.61.1_linux_amd64.tar.gz 的 sha256 与官方发布值不一致),已删除下载的文件");
  EXPECT_EQ(s.LastErrorHint, "稍后重试;若反复失败,可能是网络被劫持或镜像异常,请更新到最新版 Deck 或联系 Kavra 支持");
  EXPECT_FALSE(s.BinaryInstalled);
  EXPECT_TRUE(binFiles().empty());
}

TEST_F(InstallTest, RefusedContentIsNotInstalled) {
  ASSERT_TRUE(installer::testarchive::Write(archivePath(), {Entry("../x", 'f', "x"), Entry(std::string(kMember), 'f', "c")},
                                            false));
  archive_ = fileText(archivePath());
  Manager m(opts([&](const platform::http::ClientRequest&) { return Reply(200, archive_); }));
  ASSERT_FALSE(m.EnsureBinary(Context()).has_value());
  EXPECT_EQ(m.Status().LastError, "frpc 安装包内容异常(unsafe archive: 条目路径不安全 \"../x\"),已拒绝安装");
  EXPECT_EQ(m.Status().LastErrorHint, "稍后重试;若反复失败请联系 Kavra 支持");
  EXPECT_TRUE(binFiles().empty());
}

TEST_F(InstallTest, DownloadFailuresMoveOnAndNameTheLast) {
  SmallLimits limits(16, 1 << 20);
  struct Case {
    Answer mirror, github;
    std::string error;
  };
  const std::vector<Case> cases = {
      {Reply(503, ""), Reply(404, ""),
       "下载 frpc 失败:HTTP 404 from "
       "http://github.test/fatedier/frp/releases/download/v0.61.1/frp_0.61.1_linux_amd64.tar.gz"},
      {Reply(404, ""), Reply(200, "", {{"Content-Length", "17"}}), "下载 frpc 失败:archive too large (17 bytes)"},
      {Reply(404, ""), Reply(200, std::string(17, 'x')), "下载 frpc 失败:archive exceeds 16 bytes"},
      {Reply(404, ""), recallo::testing::Broken(Error("dial tcp: connection refused")),
       "下载 frpc 失败:dial tcp: connection refused"},
  };
  for (const auto& tc : cases) {
    fs::remove_all(edge());
    Manager m(opts([&](const platform::http::ClientRequest& req) {
      return Contains(req.url, "mirror.test") ? tc.mirror : tc.github;
    }));
    ASSERT_FALSE(m.EnsureBinary(Context()).has_value());
    EXPECT_EQ(urls().size(), 2u) << tc.error;
    frp::Status s = m.Status();
    EXPECT_EQ(s.LastError, tc.error);
    EXPECT_EQ(s.LastErrorHint, "检查网络后重试;网络受限时可在「设置 → 网络代理」配置代理后再点「下载 frpc」");
    EXPECT_TRUE(binFiles().empty()) << tc.error;
  }
}

TEST_F(InstallTest, ACancelledDownloadStops) {
  std::stop_source stop;
  stop.request_stop();
  Manager m(opts([&](const platform::http::ClientRequest& req) {
    if (req.cancel.stop_requested()) return recallo::testing::Broken(Error("canceled"));
    return Reply(200, archive_);
  }));
  ASSERT_FALSE(m.EnsureBinary(Context(stop.get_token())).has_value());
  EXPECT_EQ(urls().size(), 1u);
  EXPECT_EQ(m.Status().LastError, "frpc 下载被取消或超时");
  EXPECT_EQ(m.Status().LastErrorHint, "检查网络后重新点「下载 frpc」");
}

TEST_F(InstallTest, OneDownloadAtATime) {
  std::mutex mu;
  std::condition_variable cv;
  bool asked = false, release = false;
  Manager m(opts([&](const platform::http::ClientRequest&) {
    std::unique_lock lock(mu);
    asked = true;
    cv.notify_all();
    cv.wait_for(lock, std::chrono::seconds(30), [&] { return release; });
    return Reply(200, archive_);
  }));
  std::thread first([&] { EXPECT_TRUE(m.EnsureBinary(Context()).has_value()); });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return asked; }));
  }
  EXPECT_TRUE(m.Status().Installing);
  auto second = m.EnsureBinary(Context());
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message(), "frpc 正在下载。下一步:等当前下载完成即可,无需重复点击");
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  first.join();
  EXPECT_TRUE(m.Status().BinaryInstalled);
  EXPECT_EQ(urls().size(), 1u);
}

TEST_F(InstallTest, AnUnsupportedPlatformPointsAtLanSharing) {
  Options o = opts([&](const platform::http::ClientRequest&) { return Reply(200, archive_); });
  o.GOOS = "plan9";
  Manager m(o);
  ASSERT_FALSE(m.EnsureBinary(Context()).has_value());
  EXPECT_EQ(m.Status().LastError, "当前系统(plan9/amd64)没有可用的 frpc 安装包");
  EXPECT_EQ(m.Status().LastErrorHint, "自备 VPS 隧道暂不支持这台电脑的系统;可改用局域网分享");
  EXPECT_TRUE(urls().empty());
}

TEST_F(InstallTest, AnotherReleaseIsReplaced) {
  fs::create_directories(edge() + "/bin");
  std::ofstream(edge() + "/bin/frpc") << "old";
  std::ofstream(edge() + "/bin/frpc.version") << "0.60.0";
  Manager m(opts([&](const platform::http::ClientRequest&) { return Reply(200, archive_); }));
  EXPECT_FALSE(m.Status().BinaryInstalled);
  ASSERT_TRUE(m.EnsureBinary(Context()).has_value());
  EXPECT_EQ(fileText(edge() + "/bin/frpc"), "#!/bin/sh\necho fake\n");
  EXPECT_TRUE(m.Status().BinaryInstalled);
}

}  // namespace
}  // namespace deck::frp
