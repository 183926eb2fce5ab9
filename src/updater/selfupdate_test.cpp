#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/testutil.h"
#include "platform/http/client.h"
#include "updater/checker.h"
#include "updater/scope.h"
#include "updater/selfupdater.h"

namespace deck::updater {
namespace {

namespace http = platform::http;

// A body that hands out its first part and then stalls until the request is
// stopped, as a server that stops sending does.
class StallingBody final : public http::ResponseBody {
 public:
  StallingBody(std::string first, std::stop_token stop) : first_(std::move(first)), stop_(std::move(stop)) {}
  Result<std::optional<std::string>> Next() override {
    if (!first_.empty()) return std::optional<std::string>(std::exchange(first_, ""));
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    cv.wait(lock, stop_, [] { return false; });
    return Fail(Error("request canceled", http::ErrCanceled));
  }
  void Close() override {}

 private:
  std::string first_;
  std::stop_token stop_;
};

// Answers by URL; an unknown URL is a 404.
class FakeServer final : public http::Transport {
 public:
  struct Answer {
    int status = 200;
    std::string body;
    bool stall = false;
  };
  std::map<std::string, Answer> answers;
  std::vector<std::string> asked;
  Result<std::unique_ptr<http::ClientResponse>> RoundTrip(const http::ClientRequest& req) override {
    asked.push_back(req.url);
    auto it = answers.find(req.url);
    Answer a = it == answers.end() ? Answer{404, "not found", false} : it->second;
    std::unique_ptr<http::ResponseBody> body =
        a.stall ? std::unique_ptr<http::ResponseBody>(new StallingBody(a.body, req.cancel)) : http::NewStringBody(a.body);
    auto resp = std::make_unique<http::ClientResponse>(std::move(body));
    resp->status = a.status;
    return resp;
  }
};

// An Ed25519 key pair made for the test: the raw public key and a signer.
struct KeyPair {
  EVP_PKEY* key = nullptr;
  KeyPair() {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(ctx);
    EVP_PKEY_keygen(ctx, &key);
    EVP_PKEY_CTX_free(ctx);
  }
  ~KeyPair() { EVP_PKEY_free(key); }
  std::string Public() const {
    std::string out(32, '\0');
    size_t len = out.size();
    EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(out.data()), &len);
    return out;
  }
  std::string Sign(std::string_view data) const {
    std::string sig(64, '\0');
    size_t len = sig.size();
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key);
    EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                   reinterpret_cast<const unsigned char*>(data.data()), data.size());
    EVP_MD_CTX_free(ctx);
    return sig;
  }
};

std::string Hex(std::string_view raw, bool upper = false) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

constexpr const char* kURL = "https://dl.test/kavra-deck-linux-amd64";

class SelfUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_shared<FakeServer>();
    file_ = JoinPath(dir_.path(), "kavra-deck.new");
    ASSERT_TRUE(WriteFile(file_, "new build bytes"));
  }

 public:
  static Result<void> WriteFile(const std::string& path, std::string_view data) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return Fail(Error("open"));
    std::fwrite(data.data(), 1, data.size(), f);
    std::fclose(f);
    return {};
  }

 protected:
  testutil::TempDir dir_;
  std::shared_ptr<FakeServer> server_;
  std::string file_;
};

TEST_F(SelfUpdateTest, ChecksumSidecarForms) {
  auto digest = hashFileSHA256(file_);
  ASSERT_TRUE(digest);
  // Capitals and a file name after two spaces: accepted.
  std::string upper = *digest;
  for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  server_->answers[std::string(kURL) + ".sha256"] = {200, upper + "  kavra-deck-linux-amd64\n"};
  EXPECT_TRUE(VerifyFileChecksum(server_, kURL, file_));

  struct Case {
    int status;
    std::string body;
    std::string want;
  } cases[] = {
      {200, digest->substr(0, 63), "unexpected checksum format in https://dl.test/kavra-deck-linux-amd64.sha256"},
      {200, "  \n", "empty checksum body from https://dl.test/kavra-deck-linux-amd64.sha256"},
      {500, "", "checksum download failed: HTTP 500 from https://dl.test/kavra-deck-linux-amd64.sha256"},
      {404, "", "官方没有提供校验文件（https://dl.test/kavra-deck-linux-amd64.sha256，HTTP 404），为安全起见已停止更新。"
                "下一步：稍后重试，或到官网手动下载安装包"},
  };
  for (const auto& c : cases) {
    server_->answers[std::string(kURL) + ".sha256"] = {c.status, c.body};
    // Checked against a missing file: a format error is found before any hashing.
    auto r = VerifyFileChecksum(server_, kURL, file_ + ".absent");
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().message(), c.want);
  }
  EXPECT_TRUE(Exists(file_));

  server_->answers[std::string(kURL) + ".sha256"] = {200, std::string(64, 'a')};
  auto mismatch = VerifyFileChecksum(server_, kURL, file_);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().message().rfind("checksum mismatch: expected " + std::string(64, 'a') + ", got " + *digest, 0), 0u);
  EXPECT_FALSE(Exists(file_)) << "a mismatching download is deleted";
}

TEST_F(SelfUpdateTest, SignatureDecoding) {
  std::string raw(64, '\x07');
  auto hex = decodeSignature(Hex(raw) + "\n");
  ASSERT_TRUE(hex) << hex.error().message();
  EXPECT_EQ(*hex, raw);
  EXPECT_EQ(*decodeSignature(raw), raw);  // exactly 64 bytes, whatever they are
  auto newline = decodeSignature(raw + "\n");
  ASSERT_FALSE(newline);
  EXPECT_EQ(newline.error().message(), "unexpected signature length: 65 bytes (want 64 raw or 128 hex)");
  auto bad_hex = decodeSignature(std::string(128, 'z'));
  ASSERT_FALSE(bad_hex);
  EXPECT_EQ(bad_hex.error().message().rfind("decode hex signature: ", 0), 0u);
}

TEST_F(SelfUpdateTest, SignatureVerifiedWithAGeneratedKey) {
  KeyPair kp;
  auto data = ReadFile(file_);
  ASSERT_TRUE(data);
  server_->answers[std::string(kURL) + ".sig"] = {200, Hex(kp.Sign(*data)) + "\n"};
  EXPECT_TRUE(VerifySignature(server_, kURL, file_, kp.Public()));

  KeyPair other;
  auto wrong = VerifySignature(server_, kURL, file_, other.Public());
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "ed25519 signature verification failed — download aborted");
  EXPECT_FALSE(Exists(file_));
}

TEST_F(SelfUpdateTest, NoKeyNoUpdate) {
  size_t before = server_->asked.size();
  auto r = VerifySignature(server_, kURL, file_, "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no release-signing key in this build");
  EXPECT_EQ(server_->asked.size(), before) << "nothing is fetched without a key";
  auto short_key = VerifySignature(server_, kURL, file_, std::string(31, 'k'));
  EXPECT_EQ(short_key.error().message(), "configured ed25519 public key has wrong size 31 (want 32)");
  server_->answers.clear();
  auto missing = VerifySignature(server_, kURL, file_, std::string(32, 'k'));
  EXPECT_EQ(missing.error().message().rfind("官方没有提供签名文件（https://dl.test/kavra-deck-linux-amd64.sig，HTTP 404）", 0), 0u);
}

TEST_F(SelfUpdateTest, SigningKeySetting) {
  SetSigningKeyForTest(std::string(62, 'a'));
  auto r = signingPublicKey();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid update signing public key size 31 (want 32)");
  SetSigningKeyForTest("  " + std::string(64, 'A') + "\n");
  ASSERT_TRUE(signingPublicKey());
  EXPECT_EQ(*signingPublicKey(), std::string(32, '\xaa'));
  SetSigningKeyForTest(std::string(64, 'g'));
  EXPECT_EQ(signingPublicKey().error().message().rfind("invalid update signing public key (not hex): ", 0), 0u);
  SetSigningKeyForTest(std::nullopt);
  EXPECT_EQ(*signingPublicKey(), "") << "this build carries no key";
}

TEST_F(SelfUpdateTest, StalledDownloadLeavesNoFile) {
  auto old = SetDownloadIdleLimitForTest(std::chrono::milliseconds(200));
  http::SetDefaultTransport(server_);
  server_->answers[kURL] = {200, "partial bytes", true};
  std::string dest = JoinPath(dir_.path(), "dl.new");
  auto r = downloadFile(kURL, dest);
  http::SetDefaultTransport(nullptr);
  SetDownloadIdleLimitForTest(old);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("download stalled: no data received for 200ms: ", 0), 0u) << r.error().message();
  EXPECT_TRUE(Is(r.error(), ErrDownloadStalled()));
  EXPECT_FALSE(Exists(dest));

  // The real limit is 30 s, and a complete body stays.
  EXPECT_EQ(SetDownloadIdleLimitForTest(old), std::chrono::milliseconds(30000));
  http::SetDefaultTransport(server_);
  server_->answers[kURL] = {200, "whole body", false};
  ASSERT_TRUE(downloadFile(kURL, dest));
  server_->answers[kURL] = {503, "", false};
  EXPECT_EQ(downloadFile(kURL, dest + "2").error().message(), "download failed: HTTP 503");
  http::SetDefaultTransport(nullptr);
  EXPECT_EQ(*ReadFile(dest), "whole body");
  EXPECT_FALSE(Exists(dest + "2"));
}

// A release of 1.1.0 on the fake server with its build, checksum and signature.
class ApplyTest : public SelfUpdateTest {
 protected:
  void SetUp() override {
    SelfUpdateTest::SetUp();
    exe_ = JoinPath(dir_.path(), "kavra-deck");
    // The running build: as the supervisor it notes the arguments it got.
    ASSERT_TRUE(WriteFile(exe_, "#!/bin/sh\necho \"$@\" > \"$(dirname \"$0\")/supervisor-args\"\n"));
    ::chmod(exe_.c_str(), 0755);
    state_ = JoinPath(dir_.path(), "state");
    std::string asset = "kavra-deck-linux-" + std::string(HostArch());
    std::string url = "https://dl.test/" + asset;
    server_->answers["https://gh.test/repos/acme/deck/releases/latest"] = {
        200, nlohmann::ordered_json{{"tag_name", "v1.1.0"}, {"body", "notes"}, {"assets", {{{"name", asset}, {"browser_download_url", url}}}}}.dump()};
    server_->answers[url] = {200, build_};
    auto digest = [&] {
      std::string f = JoinPath(dir_.path(), "digest");
      (void)WriteFile(f, build_);
      return *hashFileSHA256(f);
    }();
    server_->answers[url + ".sha256"] = {200, digest + "  " + asset};
    server_->answers[url + ".sig"] = {200, kp_.Sign(build_)};
    http::SetDefaultTransport(server_);
    SetSigningKeyForTest(Hex(kp_.Public()));
    SetExecutableForTest(exe_);
    SetPrecheckHook(nullptr);
    SetExitHook([this](int code) { exits_.push_back(code); });
    self_ = std::make_unique<SelfUpdater>(std::make_unique<GitHubChecker>("acme", "deck", "https://gh.test", server_), "1.0.0");
    self_->SetStateDir(state_);
  }
  void TearDown() override {
    SetExitHook(nullptr);
    SetExecutableForTest(std::nullopt);
    SetSigningKeyForTest(std::nullopt);
    http::SetDefaultTransport(nullptr);
  }
  std::string exe_, state_;
  std::string build_ = "#!/bin/sh\necho new build\n";
  KeyPair kp_;
  std::vector<int> exits_;
  std::unique_ptr<SelfUpdater> self_;
};

TEST_F(ApplyTest, GatedHandOver) {
  auto r = self_->ApplyUpdate();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(exits_, std::vector<int>{0});
  EXPECT_EQ(*ReadFile(exe_), build_);
  EXPECT_NE(ReadFile(exe_ + ".previous")->find("supervisor-args"), std::string::npos);
  EXPECT_FALSE(Exists(exe_ + ".new"));
  auto plan = ReadFile(JoinPath(state_, "self-update-pending.json"));
  ASSERT_TRUE(plan);
  auto j = nlohmann::ordered_json::parse(*plan);
  EXPECT_EQ(j["fromVersion"], "1.0.0");
  EXPECT_EQ(j["toVersion"], "1.1.0");
  EXPECT_EQ(j["releaseNotes"], "notes");
  EXPECT_EQ(j["healthTimeoutMs"], 90000);
  EXPECT_EQ(j["previousPath"], exe_ + ".previous");
  // The old build was started from ".previous" as the supervisor.
  std::string args = JoinPath(dir_.path(), "supervisor-args");
  // The shell creates the file before it writes the line: wait for the whole line.
  const std::string want = "--update-supervisor " + JoinPath(state_, "self-update-pending.json") + "\n";
  for (int i = 0; i < 1000 && ReadFile(args).value_or("").find('\n') == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(ReadFile(args).value_or(""), want);
}

TEST_F(ApplyTest, SupervisorThatCannotStartChangesNothing) {
  ::chmod(exe_.c_str(), 0644);  // the old build cannot run as the supervisor
  auto r = self_->ApplyUpdate();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("failed to start update supervisor, nothing changed: ", 0), 0u) << r.error().message();
  EXPECT_TRUE(exits_.empty());
  EXPECT_NE(ReadFile(exe_)->find("supervisor-args"), std::string::npos);
  EXPECT_EQ(*ReadFile(exe_ + ".new"), build_);
  EXPECT_FALSE(Exists(exe_ + ".previous"));
  EXPECT_FALSE(Exists(JoinPath(state_, "self-update-pending.json")));
}

TEST_F(ApplyTest, RefusedBeforeTheSwap) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string prefix;
    bool new_left;
  } cases[] = {
      {"bad signature", [&] { server_->answers["https://dl.test/kavra-deck-linux-" + std::string(HostArch()) + ".sig"] = {200, std::string(64, 'x')}; },
       "update signature check failed: ed25519 signature verification failed", false},
      {"no key", [&] { SetSigningKeyForTest(""); }, "update signature check failed: no release-signing key in this build", false},
      {"short key", [&] { SetSigningKeyForTest(std::string(62, 'a')); },
       "update signing key misconfigured: invalid update signing public key size 31 (want 32)", true},
      {"not writable", [&] { SetPrecheckHook([](const std::string&) -> Result<void> { return Fail(Error("install_dir_not_writable: x")); }); },
       "install_dir_not_writable: x", false},
      {"current", [&] { self_ = std::make_unique<SelfUpdater>(std::make_unique<GitHubChecker>("acme", "deck", "https://gh.test", server_), "1.1.0"); },
       "no update available (current: 1.1.0, latest: 1.1.0)", false},
  };
  for (const auto& c : cases) {
    SetUp();
    ::unlink((exe_ + ".new").c_str());
    c.arrange();
    auto r = self_->ApplyUpdate();
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message().rfind(c.prefix, 0), 0u) << c.name << ": " << r.error().message();
    EXPECT_EQ(Exists(exe_ + ".new"), c.new_left) << c.name;
    EXPECT_FALSE(Exists(exe_ + ".previous")) << c.name;
    EXPECT_TRUE(exits_.empty()) << c.name;
    SetPrecheckHook(nullptr);
  }
}

TEST(InstallScopeTest, Classification) {
  const std::vector<std::string> machine = {"/opt/apps/", "", "/usr"};
  struct Case {
    std::string exe;
    std::string want;
  } cases[] = {
      {"/opt/apps/kavra-deck/kavra-deck", "all-users"},
      {"/opt/apps//kavra-deck/kavra-deck", "all-users"},
      {"/home/u/.local/kavra-deck/kavra-deck", "per-user"},
      {"/home/u/Downloads/kavra-deck", "portable"},
      {"/OPT/apps/kavra-deck/kavra-deck", "portable"},  // Linux paths keep their case
      {"/opt/apps", "portable"},                        // the root itself is not under it
  };
  for (const auto& c : cases) EXPECT_EQ(ClassifyInstallScope(c.exe, "/home/u/.local", machine), c.want) << c.exe;
  EXPECT_FALSE(underDir("/opt/apps", "/opt/apps/"));
}

TEST(InstallScopeTest, ReadOnlyFolderCannotApply) {
  testutil::TempDir dir;
  std::string ro = JoinPath(dir.path(), "ro");
  ASSERT_TRUE(MkdirAll(ro));
  ASSERT_EQ(::chmod(ro.c_str(), 0555), 0);
  // Root writes anywhere it has permission bits for; sysfs refuses new files even to root.
  if (::geteuid() == 0) ro = "/sys";
  std::string exe = JoinPath(ro, "kavra-deck");
  auto err = checkInstallDirWritable(exe, "/home/u/.local", {"/opt"});
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message().rfind("install_dir_not_writable: Deck cannot write to its own folder \"" + ro + "\"", 0), 0u)
      << err.error().message();
  EXPECT_TRUE(Is(err.error(), ErrInstallDirNotWritable()));
  ASSERT_NE(err.error().As<InstallDirNotWritableError>(), nullptr);

  // InspectSelfUpdate over a stand-in executable there.
  std::string real = JoinPath(dir.path(), "kavra-deck");
  ASSERT_TRUE(SelfUpdateTest::WriteFile(real, "x"));
  SetExecutableForTest(ro == "/sys" ? std::string("/sys/kernel") : exe);
  if (ro != "/sys") {
    ::chmod(ro.c_str(), 0755);
    ASSERT_TRUE(SelfUpdateTest::WriteFile(exe, "x"));
    ::chmod(ro.c_str(), 0555);
  }
  auto r = InspectSelfUpdate();
  SetExecutableForTest(std::nullopt);
  ::chmod(JoinPath(dir.path(), "ro").c_str(), 0755);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(r->canApply);
  EXPECT_EQ(ToJSON(*r).dump().find("\"nextStepKey\":\"updater.notWritable.other.next\"") != std::string::npos, true)
      << ToJSON(*r).dump();

  SetExecutableForTest(real);
  auto ok = InspectSelfUpdate();
  SetExecutableForTest(std::nullopt);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->canApply);
  EXPECT_EQ(ok->scope, "portable");
  EXPECT_FALSE(ToJSON(*ok).contains("nextStepKey"));
  EXPECT_TRUE(ListDir(dir.path())->size() == 2u) << "the probe leaves nothing behind";
}

// Remembers what was written; a missing key refuses to open.
class FakeRegistry final : public uninstallRegistry {
 public:
  std::map<std::string, std::string> values;
  bool present = true;
  int opens = 0;
  class Key final : public regKey {
   public:
    explicit Key(FakeRegistry* r) : r_(r) {}
    Result<void> Close() override { return {}; }
    std::optional<std::string> GetString(std::string_view n) override {
      auto it = r_->values.find(std::string(n));
      if (it == r_->values.end()) return std::nullopt;
      return it->second;
    }
    Result<void> SetString(std::string_view n, std::string_view v) override {
      r_->values[std::string(n)] = std::string(v);
      return {};
    }
    FakeRegistry* r_;
  };
  Result<std::unique_ptr<regKey>> OpenWrite(int, std::string_view) override {
    ++opens;
    if (!present) return Fail(Error("The system cannot find the file specified."));
    return std::unique_ptr<regKey>(new Key(this));
  }
};

TEST(InstalledVersionTest, Reconcile) {
  std::vector<std::string> log;
  auto logf = [&](const std::string& l) { log.push_back(l); };
  FakeRegistry reg;
  reg.values["DisplayVersion"] = " v1.2.3 ";
  ASSERT_TRUE(reconcileInstalledVersion("per-user", "1.2.3", &reg, logf));
  EXPECT_EQ(reg.values["DisplayVersion"], " v1.2.3 ") << "equal after trimming: untouched";
  ASSERT_TRUE(reconcileInstalledVersion("per-user", "v1.3.0", &reg, logf));
  EXPECT_EQ(reg.values["DisplayVersion"], "1.3.0");
  EXPECT_EQ(reg.values["DisplayName"], "kavra-deck");

  FakeRegistry none;
  none.present = false;
  auto r = reconcileInstalledVersion("per-user", "1.3.0", &none, logf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "open HKCU uninstall entry: The system cannot find the file specified.");
  EXPECT_TRUE(reconcileInstalledVersion("all-users", "1.3.0", &none, logf));
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0], "updater: HKLM uninstall entry not writable, DisplayVersion left unchanged: The system cannot find the file specified.");
  int opens = none.opens;
  EXPECT_TRUE(reconcileInstalledVersion("portable", "1.3.0", &none, logf));
  EXPECT_EQ(none.opens, opens) << "a portable copy never opens the registry";
}

}  // namespace
}  // namespace deck::updater
