#include "recallo/sidecar/download.h"

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "atomicfile/atomicfile.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/strings.h"
#include "base/testutil.h"
#include "platform/http/client.h"
#include "platform/http/server.h"
#include "recallo/fake_transport_test.h"
#include "recallo/sidecar/manager.h"
#include "updater/selfupdater.h"

namespace deck::recallo::sidecar {
namespace {

using testutil::TempDir;
const std::string kArtifact = "recallo-server-linux-x64";

template <class F>
bool Eventually(F fn) {
  for (int i = 0; i < 6000; ++i) {
    if (fn()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return fn();
}

// An Ed25519 key made from a fixed seed, standing in for the release key.
struct TestKey {
  explicit TestKey(char seed_byte) {
    const std::string seed(32, seed_byte);
    key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                       reinterpret_cast<const unsigned char*>(seed.data()), seed.size());
    size_t n = 32;
    pub.assign(32, '\0');
    EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(pub.data()), &n);
  }
  ~TestKey() { EVP_PKEY_free(key); }
  // The signature as the release host publishes it: 128 hex digits.
  std::string SignHex(std::string_view data) const {
    std::string sig(64, '\0');
    size_t n = sig.size();
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key);
    EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &n,
                   reinterpret_cast<const unsigned char*>(data.data()), data.size());
    EVP_MD_CTX_free(ctx);
    return HexEncode(sig) + "\n";
  }
  EVP_PKEY* key = nullptr;
  std::string pub;
};

// A loopback release host: each path answers a status and a body.
class ReleaseHost {
 public:
  ReleaseHost() : server_(options(this)) { EXPECT_TRUE(server_.Start()); }
  ~ReleaseHost() { (void)server_.Shutdown(std::chrono::seconds(5)); }
  std::string URL(std::string_view folder) const {
    return "http://127.0.0.1:" + std::to_string(server_.Port()) + std::string(folder);
  }
  void Put(std::string path, int status, std::string body = {}) {
    std::lock_guard lock(mu_);
    files_[std::move(path)] = {status, std::move(body)};
  }
  // The artifact, its checksum and signature in folder.
  void Publish(const std::string& folder, const std::string& body, const TestKey& k) {
    Put(folder + "/" + kArtifact, 200, body);
    Put(folder + "/" + kArtifact + ".sha256", 200, Sha256Hex(body) + "  " + kArtifact + "\n");
    Put(folder + "/" + kArtifact + ".sig", 200, k.SignHex(body));
  }
  std::vector<std::string> Asked() {
    std::lock_guard lock(mu_);
    return asked_;
  }

 private:
  static platform::http::ServerOptions options(ReleaseHost* self) {
    platform::http::ServerOptions o;
    o.handler = [self](platform::http::Request& req, platform::http::ResponseWriter& w) {
      std::pair<int, std::string> answer{404, "not found"};
      {
        std::lock_guard lock(self->mu_);
        self->asked_.push_back(req.path);
        if (auto it = self->files_.find(req.path); it != self->files_.end()) answer = it->second;
      }
      w.WriteHeader(answer.first);
      (void)w.Write(answer.second);
    };
    return o;
  }
  std::mutex mu_;
  std::map<std::string, std::pair<int, std::string>> files_;
  std::vector<std::string> asked_;
  platform::http::Server server_;
};

struct Fixture {
  TempDir tmp;
  ReleaseHost host;
  TestKey key{'k'};
  std::string binRoot() const { return tmp.path() + "/bin"; }
  std::string versionDir() const { return binRoot() + "/server-v0.1.0-1"; }
  Downloader make(std::vector<std::string> folders) {
    DownloadOptions o;
    o.BinRoot = binRoot();
    for (const auto& f : folders) o.Bases.push_back(host.URL(f) + "/");
    o.PublicKey = key.pub;
    Downloader d(std::move(o));
    d.os = "linux";
    d.arch = "amd64";
    return d;
  }
  bool leftovers() const { return Exists(versionDir() + "/recallo-server.download") || Exists(versionDir()); }
};

TEST(Downloader, VerifiedInstallIntoTheVersionFolder) {
  Fixture f;
  const std::string body = "#!/bin/sh\necho recallo\n";
  f.host.Publish("/a", body, f.key);
  auto d = f.make({"/a"});
  EXPECT_EQ(d.ManagedPath(), f.versionDir() + "/recallo-server");
  EXPECT_FALSE(d.Installed());
  std::vector<std::pair<int64_t, int64_t>> progress;
  int verifying = 0;
  auto r = d.DownloadWith(Context(), Hooks{[&](int64_t done, int64_t total) { progress.emplace_back(done, total); },
                                           [&] { ++verifying; }});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(d.Installed());
  EXPECT_EQ(*ReadFile(d.ManagedPath()), body);
  EXPECT_EQ(Stat(d.ManagedPath())->mode & 0111, 0111u) << "made executable";
  EXPECT_FALSE(Exists(d.ManagedPath() + ".download"));
  EXPECT_EQ(verifying, 1);
  ASSERT_GE(progress.size(), 2u);
  const int64_t n = static_cast<int64_t>(body.size());
  EXPECT_EQ(progress.front(), std::make_pair(int64_t{0}, n));
  EXPECT_EQ(progress.back(), std::make_pair(n, n));
  EXPECT_EQ(f.host.Asked(), (std::vector<std::string>{"/a/" + kArtifact, "/a/" + kArtifact + ".sha256",
                                                      "/a/" + kArtifact + ".sig"}));
}

TEST(Downloader, IntegrityFailuresStopEverySourceAndLeaveNothing) {
  struct Case {
    const char* name;
    std::function<void(Fixture&)> publish;
    std::string want;  // the failure's text
  };
  const std::string body = "the server program";
  const std::vector<Case> cases = {
      {"a changed byte",
       [&](Fixture& f) {
         f.host.Publish("/a", body, f.key);
         f.host.Put("/a/" + kArtifact, 200, "the server progran");
       },
       "recallo-server artifact failed integrity verification: sha256 mismatch (published " + Sha256Hex(body) +
           ", downloaded " + Sha256Hex("the server progran") + ")"},
      {"no checksum file",
       [&](Fixture& f) {
         f.host.Publish("/a", body, f.key);
         f.host.Put("/a/" + kArtifact + ".sha256", 404);
       },
       "recallo-server artifact failed integrity verification: checksum file is missing (HTTP 404)"},
      {"a bad signature",
       [&](Fixture& f) {
         f.host.Publish("/a", body, f.key);
         f.host.Put("/a/" + kArtifact + ".sig", 200, TestKey('x').SignHex(body));
       },
       "recallo-server artifact failed integrity verification: signature: ed25519 signature verification failed — "
       "download aborted"},
      {"a malformed checksum",
       [&](Fixture& f) {
         f.host.Publish("/a", body, f.key);
         f.host.Put("/a/" + kArtifact + ".sha256", 200, Sha256Hex(body).substr(1) + "  x\n");
       },
       "recallo-server artifact failed integrity verification: checksum file is malformed"},
      {"an empty checksum",
       [&](Fixture& f) {
         f.host.Publish("/a", body, f.key);
         f.host.Put("/a/" + kArtifact + ".sha256", 200, " \n");
       },
       "recallo-server artifact failed integrity verification: checksum file is empty"},
  };
  for (const auto& tc : cases) {
    Fixture f;
    tc.publish(f);
    f.host.Publish("/b", body, f.key);  // a good second source is never asked
    auto d = f.make({"/a", "/b"});
    auto r = d.Download(Context());
    ASSERT_FALSE(r) << tc.name;
    EXPECT_TRUE(r.error().Is(ErrIntegrity())) << tc.name;
    EXPECT_EQ(r.error().message(), tc.want) << tc.name;
    EXPECT_FALSE(f.leftovers()) << tc.name << ": no .download file and no empty version folder";
    for (const auto& p : f.host.Asked()) EXPECT_FALSE(HasPrefix(p, "/b/")) << tc.name;
  }
}

TEST(Downloader, SourcesInOrder) {
  const std::string body = "program bytes";
  {
    Fixture f;  // a 503 checksum moves to the next source
    f.host.Publish("/a", "other bytes", f.key);
    f.host.Put("/a/" + kArtifact + ".sha256", 503);
    f.host.Publish("/b", body, f.key);
    auto d = f.make({"/a", "/b"});
    auto r = d.Download(Context());
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*ReadFile(d.ManagedPath()), body);
  }
  {
    Fixture f;  // 404 and 410 everywhere: not published
    f.host.Put("/b/" + kArtifact, 410);
    auto d = f.make({"/a", "/b"});
    auto r = d.Download(Context());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrNotPublished()));
    EXPECT_EQ(r.error().message(), "recallo-server artifact is not published at any source (recallo-server-linux-x64)");
    EXPECT_FALSE(f.leftovers());
  }
  {
    Fixture f;  // 404 then 500: the last failure
    f.host.Put("/b/" + kArtifact, 500, "boom");
    auto d = f.make({"/a", "/b"});
    auto r = d.Download(Context());
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().Is(ErrNotPublished()));
    EXPECT_EQ(r.error().message(), "download recallo-server-linux-x64: HTTP 500 from " + f.host.URL("/b") + "/" + kArtifact);
  }
}

TEST(Downloader, ChecksumFileForms) {
  const std::string body = "bytes";
  for (const std::string& sum : {ToUpperASCII(Sha256Hex(body)) + "  *" + kArtifact + "\n", "\\" + Sha256Hex(body) + "  x\\ny\n"}) {
    Fixture f;
    f.host.Publish("/a", body, f.key);
    f.host.Put("/a/" + kArtifact + ".sha256", 200, sum);
    auto d = f.make({"/a"});
    EXPECT_TRUE(d.Download(Context())) << sum;
  }
}

// Answers from the fake transport: artifacts a real server cannot easily send.
std::shared_ptr<testing::FakeTransport> Answering(std::function<testing::Answer(const std::string& url)> fn) {
  return std::make_shared<testing::FakeTransport>([fn](const platform::http::ClientRequest& req) { return fn(req.url); });
}

TEST(Downloader, SizeAndBodyLimits) {
  TempDir tmp;
  TestKey key('k');
  struct Case {
    const char* name;
    std::function<testing::Answer(const std::string&)> answer;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"declared above the limit",
       [](const std::string&) { return testing::Reply(200, "x", {{"Content-Length", "157286401"}}); },
       "recallo-server artifact failed integrity verification: artifact too large (157286401 bytes, limit 157286400)"},
      {"short of its declared length",
       [](const std::string&) { return testing::Reply(200, "12345", {{"Content-Length", "10"}}); },
       "download recallo-server-linux-x64: short body from http://h/a/recallo-server-linux-x64 (5 of 10 bytes)"},
      {"empty", [](const std::string&) { return testing::Reply(200, ""); },
       "download recallo-server-linux-x64: empty artifact from http://h/a/recallo-server-linux-x64"},
  };
  for (const auto& tc : cases) {
    DownloadOptions o;
    o.BinRoot = tmp.path() + "/bin";
    o.Bases = {"http://h/a"};
    o.PublicKey = key.pub;
    o.HTTP = Answering(tc.answer);
    Downloader d(o);
    d.arch = "amd64";
    auto r = d.Download(Context());
    ASSERT_FALSE(r) << tc.name;
    EXPECT_EQ(r.error().message(), tc.want) << tc.name;
    EXPECT_FALSE(Exists(tmp.path() + "/bin/server-v0.1.0-1")) << tc.name;
  }
}

TEST(Downloader, AnUndeclaredBodyPastTheLimitFails) {
  TempDir tmp;
  TestKey key('k');
  DownloadOptions o;
  o.BinRoot = tmp.path() + "/bin";
  o.Bases = {"http://h/a"};
  o.PublicKey = key.pub;
  o.HTTP = Answering([](const std::string&) { return testing::Reply(200, std::string(kArtifactLimit + 1, 'z')); });
  Downloader d(o);
  d.arch = "amd64";
  auto r = d.Download(Context());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "recallo-server artifact failed integrity verification: artifact exceeds 157286400 bytes");
  EXPECT_FALSE(Exists(tmp.path() + "/bin/server-v0.1.0-1"));
}

TEST(Downloader, AManagedFileThatCannotBeReplacedFailsAfterItsTries) {
  Fixture f;
  f.host.Publish("/a", "bytes", f.key);
  auto d = f.make({"/a"});
  ASSERT_TRUE(MkdirAll(d.ManagedPath() + "/held"));  // nothing renames over a full folder
  EXPECT_FALSE(d.Installed()) << "a folder is not an installed server";
  auto r = d.Download(Context());
  ASSERT_FALSE(r);
  EXPECT_TRUE(HasPrefix(r.error().message(), "install " + d.ManagedPath() + ": "));
  EXPECT_TRUE(HasSuffix(r.error().message(), " (make sure it is not running and not held by security software)"));
  EXPECT_FALSE(Exists(d.ManagedPath() + ".download"));
}

TEST(Downloader, KeysFromTheOptionsTheEnvironmentOrTheBuild) {
  Fixture f;
  f.host.Publish("/a", "bytes", f.key);
  {
    auto restore = SetEnvLookupForTest(EnvFromMap({{"KAVRA_RECALLO_RELEASE_URL", f.host.URL("/a")},
                                                   {"KAVRA_RECALLO_PUBKEY", HexEncode(f.key.pub)}}));
    DownloadOptions o;
    o.BinRoot = f.binRoot();
    Downloader d(o);
    d.arch = "amd64";
    EXPECT_EQ(d.Bases(), std::vector<std::string>{f.host.URL("/a")});
    auto r = d.Download(Context());
    EXPECT_TRUE(r) << r.error().message();
  }
  {
    auto restore = SetEnvLookupForTest(EnvFromMap({}));
    updater::SetSigningKeyForTest(std::string());
    DownloadOptions o;
    o.BinRoot = f.tmp.path() + "/other";
    o.Bases = {f.host.URL("/a")};
    Downloader d(o);
    d.arch = "amd64";
    EXPECT_EQ(Downloader(DownloadOptions{}).Bases(), std::vector<std::string>{DefaultSource()});
    auto r = d.Download(Context());
    updater::SetSigningKeyForTest(std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "recallo-server artifact failed integrity verification: this build carries no release signing key");
    EXPECT_FALSE(Exists(f.tmp.path() + "/other/server-v0.1.0-1"));
  }
}

TEST(ArtifactName, Platforms) {
  EXPECT_EQ(*artifactName("linux", "amd64"), "recallo-server-linux-x64");
  EXPECT_EQ(*artifactName("windows", "amd64"), "recallo-server-windows-x64.exe");
  EXPECT_EQ(*artifactName("darwin", "arm64"), "recallo-server-darwin-arm64");
  auto arm = artifactName("linux", "arm64");
  ASSERT_FALSE(arm);
  EXPECT_TRUE(arm.error().Is(ErrNoPlatformBuild()));
  EXPECT_EQ(arm.error().message(), "no recallo-server build for this platform: linux/arm64");
}

TEST(Downloader, PruneKeepsOnlyThePinnedVersionFolder) {
  TempDir tmp;
  for (const char* d : {"server-v0.0.9-3", "server-v0.1.0-1", "other", "server-v1.2"}) ASSERT_TRUE(MkdirAll(tmp.path() + "/" + d + "/x"));
  ASSERT_TRUE(atomicfile::WriteFile(tmp.path() + "/server-v0.0.8-1", "a file", 0644));
  DownloadOptions o;
  o.BinRoot = tmp.path();
  ASSERT_TRUE(Downloader(o).PruneOldVersions());
  std::vector<std::string> left;
  auto listed = ListDir(tmp.path());
  ASSERT_TRUE(listed);
  for (const auto& e : *listed) left.push_back(e.name);
  EXPECT_EQ(left, (std::vector<std::string>{"other", "server-v0.0.8-1", "server-v0.1.0-1", "server-v1.2"}));
  o.BinRoot = tmp.path() + "/missing";
  EXPECT_TRUE(Downloader(o).PruneOldVersions());
  EXPECT_TRUE(versionLike("server-v10.20.30-4"));
  EXPECT_FALSE(versionLike("server-v1.2.3"));
  EXPECT_FALSE(versionLike("server-v1.2.3-4x"));
}

TEST(Downloader, SelfCheckAsksTheBuildsKey) {
  auto restore = SetEnvLookupForTest(EnvFromMap({{"KAVRA_RECALLO_RELEASE_URL", "http://127.0.0.1:1/x"}}));
  Downloader d{DownloadOptions{}};
  updater::SetSigningKeyForTest(std::string());
  auto none = d.SelfCheck();
  updater::SetSigningKeyForTest(std::string(64, 'a'));
  auto with = d.SelfCheck();
  updater::SetSigningKeyForTest(std::string("zz"));
  auto bad = d.SelfCheck();
  updater::SetSigningKeyForTest(std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no release signing key baked into this build");
  EXPECT_TRUE(with) << "the built-in source is checked, not the override";
  ASSERT_FALSE(bad);
  EXPECT_TRUE(HasPrefix(bad.error().message(), "invalid update signing public key (not hex): "));
  d.arch = "arm64";
  EXPECT_EQ(d.SelfCheck().error().message(), "no recallo-server build for this platform: linux/arm64");
  EXPECT_TRUE(HasPrefix(DefaultSource(), "https://"));
  EXPECT_TRUE(HasSuffix(DefaultSource(), "/recallo-server/server-v0.1.0-1"));
}

TEST(Throttle, AtMostEveryHalfSecondOrEveryPercent) {
  using Clock = throttle::Clock;
  Clock::time_point now{};
  auto clock = [&] { return now; };
  std::vector<std::pair<int64_t, int64_t>> seen;
  auto emit = [&](int64_t d, int64_t t) { seen.emplace_back(d, t); };
  {
    throttle t(1000, emit, clock);
    t.report(0, 1000);
    for (int i = 0; i < 100; ++i) t.add(10);
    t.report(1000, 1000);
    EXPECT_EQ(seen.size(), 101u) << "one report per 1 % and no repeat of the last pair";
    EXPECT_EQ(seen[1], std::make_pair(int64_t{10}, int64_t{1000}));
  }
  seen.clear();
  {
    throttle t(-1, emit, clock);
    t.report(0, 0);
    for (int i = 0; i < 10; ++i) {
      t.add(100);
      now += std::chrono::milliseconds(200);
    }
    t.report(t.done(), t.done());
    // Reports at 0, then whenever 500 ms have passed, then the end.
    EXPECT_EQ(seen, (std::vector<std::pair<int64_t, int64_t>>{{0, 0}, {400, 0}, {700, 0}, {1000, 0}, {1000, 1000}}));
  }
}

// A server that never gets ready and ends only when killed.
class Idle final : public Process {
 public:
  Result<void> Kill() override {
    std::lock_guard lock(mu_);
    killed_ = true;
    cv_.notify_all();
    return {};
  }
  int Pid() const override { return 4242; }
  Result<void> Wait() override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return killed_; });
    return Fail(Error("signal: killed"));
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool killed_ = false;
};

struct Installing {
  Fixture f;
  std::shared_ptr<Downloader> dl;
  std::mutex mu;
  std::vector<Status> reports;
  std::unique_ptr<Manager> m;

  explicit Installing(std::vector<std::string> folders = {"/a"}) {
    dl = std::make_shared<Downloader>(f.make(std::move(folders)));
    Options o;
    o.Dir = f.tmp.path() + "/memory";
    o.Downloader = dl;
    o.OnStatus = [this](const Status& s) {
      std::lock_guard lock(mu);
      reports.push_back(s);
    };
    o.Launch = [](const LaunchSpec&) -> Result<std::shared_ptr<Process>> { return std::make_shared<Idle>(); };
    o.Locate = [] { return Result<std::string>(std::string("/bin/true")); };
    m = std::make_unique<Manager>(std::move(o));
  }
  std::vector<std::string> states() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& s : reports) out.push_back(s.State);
    return out;
  }
};

TEST(ManagerInstall, FetchesVerifiesAndReportsThenFindsItInstalled) {
  Installing in;
  in.f.host.Publish("/a", std::string(5000, 'b'), in.f.key);
  EXPECT_TRUE(in.m->NeedsInstall());
  EXPECT_EQ(in.m->Status().BinDir, in.f.binRoot());
  ASSERT_TRUE(in.m->Install(Context()));
  auto states = in.states();
  ASSERT_GE(states.size(), 3u);
  EXPECT_EQ(states.front(), "downloading");
  EXPECT_NE(std::find(states.begin(), states.end(), "verifying"), states.end());
  EXPECT_EQ(states.back(), "stopped");
  const Status st = in.m->Status();
  EXPECT_EQ(st.BinaryPath, in.f.versionDir() + "/recallo-server");
  EXPECT_TRUE(st.Managed);
  EXPECT_EQ(st.DownloadDone, 0);
  EXPECT_FALSE(in.m->NeedsInstall());

  const size_t asked = in.f.host.Asked().size();
  ASSERT_TRUE(in.m->Install(Context()));
  EXPECT_EQ(in.f.host.Asked().size(), asked) << "an installed release is not fetched again";
  EXPECT_EQ(in.m->Status().State, "stopped");
}

TEST(ManagerInstall, AFailedVerificationLeavesTheBinaryMissing) {
  Installing in;
  in.f.host.Publish("/a", "good", in.f.key);
  in.f.host.Put("/a/" + kArtifact, 200, "evil");
  auto r = in.m->Install(Context());
  ASSERT_FALSE(r);
  const Status st = in.m->Status();
  EXPECT_EQ(st.State, "binary_missing");
  EXPECT_TRUE(HasPrefix(st.Error, "verify_failed: recallo-server artifact failed integrity verification: sha256 mismatch"))
      << st.Error;
  EXPECT_EQ(st.BinaryPath, "");
  EXPECT_FALSE(st.Managed);
  EXPECT_FALSE(in.f.leftovers());
}

TEST(ManagerInstall, AnInstallAndARunExcludeEachOther) {
  Installing running;
  std::thread start([&] { (void)running.m->Start(Context()); });
  ASSERT_TRUE(Eventually([&] { return running.m->Status().State == "starting"; }));
  auto busy = running.m->Install(Context());
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().message(), "the sidecar is starting or running; stop it before installing (state: starting)");
  EXPECT_EQ(InstallErrorCode(busy.error()), "install_busy");
  running.m->Stop();
  start.join();

  Installing slow;
  slow.f.host.Publish("/a", "bytes", slow.f.key);
  auto gate = std::make_shared<std::promise<void>>();
  auto opened = gate->get_future().share();
  DownloadOptions o;
  o.BinRoot = slow.f.binRoot();
  o.Bases = {slow.f.host.URL("/a")};
  o.PublicKey = slow.f.key.pub;
  o.OnProgress = [opened](int64_t, int64_t) { opened.wait(); };  // holds the install at its first report
  *slow.dl = Downloader(o);
  slow.dl->arch = "amd64";
  std::thread install([&] { EXPECT_TRUE(slow.m->Install(Context())); });
  ASSERT_TRUE(Eventually([&] { return slow.m->Status().State == "downloading"; }));
  EXPECT_TRUE(slow.m->Install(Context()).error().Is(ErrInstallBusy()));
  EXPECT_TRUE(slow.m->Start(Context()).error().Is(ErrInstallBusy()));
  gate->set_value();
  install.join();
  EXPECT_EQ(slow.m->Status().State, "stopped");

  Manager none(Options{});
  EXPECT_TRUE(none.Install(Context()).error().Is(ErrNoDownloader()));
  EXPECT_FALSE(none.NeedsInstall());
}

}  // namespace
}  // namespace deck::recallo::sidecar
