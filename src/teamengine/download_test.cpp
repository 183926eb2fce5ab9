// Installing the engine from a loopback mirror: the verified install, the
// order of the sources, the checksum file's forms, the size limits and the
// failures that leave nothing in bin/.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <mutex>

#include "base/encoding.h"
#include "base/files.h"
#include "base/testutil.h"
#include "base/url.h"
#include "platform/http/client_test_util.h"
#include "teamengine/internal.h"
#include "teamengine/seal_test_util.h"

namespace deck::teamengine {
namespace {

namespace ct = platform::http::clienttest;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// An Ed25519 key from a fixed seed, standing in for the release key.
struct TestKey {
  explicit TestKey(char seed_byte) {
    const std::string seed(32, seed_byte);
    key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(seed.data()),
                                       seed.size());
    size_t n = 32;
    pub.assign(32, '\0');
    EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(pub.data()), &n);
  }
  ~TestKey() { EVP_PKEY_free(key); }
  std::string Sign(std::string_view data) const {
    std::string sig(64, '\0');
    size_t n = sig.size();
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key);
    EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &n,
                   reinterpret_cast<const unsigned char*>(data.data()), data.size());
    EVP_MD_CTX_free(ctx);
    return sig;
  }
  EVP_PKEY* key = nullptr;
  std::string pub;
};

// A loopback mirror: every path answers a raw HTTP response.
class Mirror {
 public:
  Mirror()
      : server_([this](int fd, const ct::Request& req) {
          std::string answer;
          {
            std::lock_guard lock(mu_);
            asked_.push_back(req.path);
            auto it = answers_.find(req.path);
            answer = it == answers_.end() ? ct::Response(404, "Not Found", {}, "") : it->second;
          }
          if (answer == "huge") return streamHuge(fd);
          return ct::WriteAll(fd, answer);
        }) {}
  std::string Folder(std::string_view f) const { return server_.Url(f); }
  void Put(const std::string& path, int status, const std::string& body) {
    std::lock_guard lock(mu_);
    answers_[path] = ct::Response(status, status == 200 ? "OK" : "Nope", {}, body);
  }
  void PutRaw(const std::string& path, std::string raw) {
    std::lock_guard lock(mu_);
    answers_[path] = std::move(raw);
  }
  // The artifact in folder with its checksum file and signature.
  void Publish(const std::string& folder, const std::string& artifact, const std::string& body, const TestKey& k) {
    Put(folder + "/" + artifact, 200, body);
    Put(folder + "/" + artifact + ".sha256", 200, Sha256Hex(body) + "  " + artifact + "\n");
    Put(folder + "/" + artifact + ".sig", 200, HexEncode(k.Sign(body)) + "\n");
  }
  std::vector<std::string> Asked() {
    std::lock_guard lock(mu_);
    return asked_;
  }

 private:
  // One byte over the limit, chunked, so no length is declared.
  static bool streamHuge(int fd) {
    if (!ct::WriteAll(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")) return false;
    const std::string block(1 << 20, 'x');
    int64_t left = kMaxArtifactBytes + 1;
    while (left > 0) {
      const size_t n = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(block.size())));
      if (!ct::WriteAll(fd, ct::Chunk(std::string_view(block).substr(0, n)))) return false;
      left -= static_cast<int64_t>(n);
    }
    return ct::WriteAll(fd, "0\r\n\r\n") && false;
  }

  std::mutex mu_;
  std::map<std::string, std::string> answers_;
  std::vector<std::string> asked_;
  ct::TestServer server_;
};

class DownloadTest : public ::testing::Test {
 protected:
  std::unique_ptr<Manager> make(std::vector<std::string> bases, std::string key) {
    Options o;
    o.DataDir = dir_.path() + "/team-engine";
    o.Port = 1;
    o.DownloadBases = std::move(bases);
    o.PublicKey = std::move(key);
    o.Seal = testing::testSeal;
    o.Open = testing::testOpen;
    return std::make_unique<Manager>(std::move(o));
  }
  std::string bin() const { return dir_.path() + "/team-engine/bin"; }
  std::vector<std::string> binFiles() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(bin(), ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  testutil::TempDir dir_;
  Mirror mirror_;
  TestKey key_{'k'};
  TestKey other_{'o'};
  const std::string body_ = "#!/bin/sh\necho team engine\n";
};

std::string failureText(const Result<void>& r) { return r ? "" : r.error().message(); }

TEST_F(DownloadTest, VerifiedInstallMarksTheReleaseAndReportsProgress) {
  auto m = make({mirror_.Folder("/rel/")}, key_.pub);
  const std::string art = m->artifact();
  EXPECT_THAT(art, StartsWith("newapi-linux-"));
  mirror_.Publish("/rel", art, body_, key_);
  EXPECT_EQ(m->Status().Phase, "not_installed");

  ASSERT_TRUE(m->Install(Context())) << failureText(m->Install(Context()));
  const auto s = m->Status();
  EXPECT_EQ(s.Phase, "stopped");
  EXPECT_TRUE(s.Installed);
  EXPECT_EQ(s.Version, "desktop-v1.0.0-rc.42-1");
  EXPECT_EQ(s.DownloadTotal, static_cast<int64_t>(body_.size()));
  EXPECT_EQ(s.DownloadDone, static_cast<int64_t>(body_.size()));
  EXPECT_EQ(ReadFile(bin() + "/" + art).value_or(""), body_);
  EXPECT_EQ(ReadFile(bin() + "/version").value_or(""), "desktop-v1.0.0-rc.42-1");
  struct stat st{};
  ASSERT_EQ(::stat((bin() + "/" + art).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(::stat((bin() + "/version").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(binFiles(), (std::vector<std::string>{art, "version"}));
  // A trailing "/" on the source names the same artifact.
  EXPECT_THAT(mirror_.Asked(), ::testing::ElementsAre("/rel/" + art, "/rel/" + art + ".sha256", "/rel/" + art + ".sig"));
  // Installed already: nothing is fetched again.
  ASSERT_TRUE(m->Install(Context()));
  EXPECT_EQ(mirror_.Asked().size(), 3u);
}

TEST_F(DownloadTest, SourcesAreTriedInOrderUntilOneDownloads) {
  auto probe = make({}, key_.pub);
  const std::string art = probe->artifact();
  mirror_.Publish("/b", art, body_, key_);
  auto m = make({mirror_.Folder("/a"), mirror_.Folder("/b")}, key_.pub);
  ASSERT_TRUE(m->Install(Context())) << failureText(m->Install(Context()));
  EXPECT_EQ(mirror_.Asked().front(), "/a/" + art);
  EXPECT_EQ(ReadFile(bin() + "/" + art).value_or(""), body_);

  // The only source answering 404: the download failure with the network hint.
  auto lone = make({mirror_.Folder("/a")}, key_.pub);
  std::filesystem::remove_all(bin());
  auto r = lone->Install(Context());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "下载队伍引擎失败:HTTP 404 from " + mirror_.Folder("/a") + "/" + art +
                                     "。下一步:检查网络后重试;网络受限时可在「设置 → 网络代理」配置代理后再点「安装引擎」");
  EXPECT_EQ(lone->Status().Phase, "error");
  EXPECT_TRUE(binFiles().empty());
}

TEST_F(DownloadTest, IntegrityFailuresDeleteTheDownloadAndStop) {
  auto probe = make({}, key_.pub);
  const std::string art = probe->artifact();
  const std::string prefix = "引擎安装包校验没通过(";
  const std::string suffix = "),已删除下载的文件。下一步:稍后重试;若反复失败,请更新到最新版 Deck 或联系 Kavra 支持";
  struct Case {
    std::string name;
    std::function<void()> serve;
    std::string key;
    std::string reason;
  };
  const std::string wrongDigest = std::string(64, 'a');
  std::vector<Case> cases = {
      {"wrong digest", [&] { mirror_.Put("/x/" + art + ".sha256", 200, wrongDigest + "  " + art + "\n"); }, key_.pub,
       "sha256 不匹配"},
      {"another key's signature", [&] { mirror_.Put("/x/" + art + ".sig", 200, HexEncode(other_.Sign(body_))); }, key_.pub,
       "签名无效: ed25519 signature verification failed — download aborted"},
      {"no signing key", [] {}, "", "签名无效: no release-signing key in this build"},
      {"empty checksum file", [&] { mirror_.Put("/x/" + art + ".sha256", 200, " \n"); }, key_.pub, "校验文件为空"},
      {"63 digits", [&] { mirror_.Put("/x/" + art + ".sha256", 200, std::string(63, 'a')); }, key_.pub, "校验文件格式不对"},
      {"no checksum file", [&] { mirror_.Put("/x/" + art + ".sha256", 404, ""); }, key_.pub, "校验文件不可用(HTTP 404)"},
      {"no signature file", [&] { mirror_.Put("/x/" + art + ".sig", 404, ""); }, key_.pub,
       "签名无效: 官方没有提供签名文件（" + mirror_.Folder("/x") + "/" + art +
           ".sig，HTTP 404），为安全起见已停止更新。下一步：稍后重试，或到官网手动下载安装包"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mirror_.Publish("/x", art, body_, key_);
    c.serve();
    // A second source that would pass is never tried after a failed check.
    mirror_.Publish("/y", art, body_, key_);
    auto m = make({mirror_.Folder("/x"), mirror_.Folder("/y")}, c.key);
    auto r = m->Install(Context());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), prefix + c.reason + suffix);
    const auto s = m->Status();
    EXPECT_EQ(s.Phase, "error");
    EXPECT_EQ(s.LastError + "。下一步:" + s.LastErrorHint, r.error().message());
    EXPECT_TRUE(binFiles().empty());
    for (const auto& p : mirror_.Asked()) EXPECT_THAT(p, Not(StartsWith("/y/")));
  }
}

TEST_F(DownloadTest, ChecksumFileForms) {
  auto m = make({}, key_.pub);
  const std::string digest = Sha256Hex(body_);
  std::string upper = digest;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    std::string body;
    std::string want;  // the digest, or the failure
  };
  const std::vector<Case> cases = {
      {digest, digest},
      {"  " + upper + "   newapi-linux-amd64\n", upper},
      {"\\" + digest + "  weird\\nname\n", digest},
      {digest + "0", "校验文件格式不对"},
      {std::string(64, 'g'), "校验文件格式不对"},
      {"", "校验文件为空"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    mirror_.Put("/sum", 200, c.body);
    auto got = m->fetchSHA256(Context(), mirror_.Folder("/sum"));
    EXPECT_EQ(got ? *got : got.error().message(), c.want);
  }
}

TEST_F(DownloadTest, SizeLimits) {
  auto m = make({}, key_.pub);
  const std::string path = dir_.path() + "/artifact.download";
  // A declared length over the limit is refused before anything is written.
  mirror_.PutRaw("/declared", "HTTP/1.1 200 OK\r\nContent-Length: 209715201\r\n\r\n");
  auto declared = m->downloadTo(Context(), mirror_.Folder("/declared"), path);
  ASSERT_FALSE(declared);
  EXPECT_EQ(declared.error().message(), "artifact too large (209715201 bytes)");
  EXPECT_FALSE(Exists(path));

  mirror_.Put("/empty", 200, "");
  auto empty = m->downloadTo(Context(), mirror_.Folder("/empty"), path);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "empty artifact");

  mirror_.PutRaw("/huge", "huge");
  auto huge = m->downloadTo(Context(), mirror_.Folder("/huge"), path);
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().message(), "artifact exceeds 209715200 bytes");
  auto size = Stat(path);
  ASSERT_TRUE(size);
  EXPECT_EQ(size->size, kMaxArtifactBytes + 1);
}

TEST_F(DownloadTest, PlainHttpOnlyFromThisComputer) {
  auto probe = make({}, key_.pub);
  auto m = make({"http://example.invalid/team-engine"}, key_.pub);
  auto r = m->Install(Context());
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(),
              StartsWith("下载队伍引擎失败:download source must be https: \"http://example.invalid/team-engine/" +
                         probe->artifact() + "\""));
  EXPECT_EQ(defaultMirror(), "https://" + std::string(ParseURL(defaultMirror())->host) +
                                 "/team-engine/desktop-v1.0.0-rc.42-1");
}

TEST_F(DownloadTest, OverrideExecutableIsNeverDownloaded) {
  Options o;
  o.DataDir = dir_.path() + "/team-engine";
  o.BinaryOverride = dir_.path() + "/missing-engine";
  o.DownloadBases = {mirror_.Folder("/rel")};
  Manager m(std::move(o));
  auto r = m.Install(Context());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "开发用引擎文件不存在:" + dir_.path() +
                                     "/missing-engine。下一步:检查环境变量 KAVRA_DECK_TEAM_ENGINE_BIN 指向的路径,或清空它改用官方下载");
  EXPECT_EQ(m.Status().Phase, "error");
  EXPECT_TRUE(mirror_.Asked().empty());
}

}  // namespace
}  // namespace deck::teamengine
