#include "localstack/runtime.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "atomicfile/atomicfile.h"
#include "base/files.h"
#include "base/testutil.h"
#include "installplan/errors.h"
#include "installplan/runner.h"
#include "installplan/strategies.h"
#include "localstack/errors.h"
#include "platform/http/client.h"
#include "platform/http/server.h"
#include "teampack/source/testservers.h"

namespace deck::localstack {
namespace {

namespace ip = installplan;
namespace http = platform::http;
using namespace std::chrono_literals;

LocalRuntimeSpec rowWith(std::string prefix) {
  LocalRuntimeSpec spec = modelcatalog::LocalRuntimes()[0];
  spec.AssetURLPrefix = std::move(prefix);
  return spec;
}

const std::string kSum = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kOther = "1123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

std::string release(std::string tag, std::string digest, std::string url = "https://vendor.test/dl/v1/OllamaSetup.exe") {
  nlohmann::ordered_json j{{"tag_name", tag},
                           {"assets", {{{"name", "sha256sum.txt"}, {"browser_download_url", "https://vendor.test/dl/sums"}},
                                       {{"name", "OllamaSetup.exe"},
                                        {"digest", digest},
                                        {"browser_download_url", url},
                                        {"size", 1578560904}}}}};
  return j.dump();
}

TEST(Release, ArtifactFromRelease) {
  const auto spec = rowWith("https://vendor.test/dl/");
  struct Case {
    std::string name, text, sums, want_err, want_version, want_sha;
  };
  const std::vector<Case> cases = {
      {"v and three numbers", release("v0.12.3", "sha256:" + kSum), "", "", "0.12.3", kSum},
      {"upper-case digest agrees with a starred list entry", release("v0.12.3", "SHA256:" + std::string(64, 'A')),
       std::string(64, 'a') + " *OllamaSetup.exe\n", "", "0.12.3", std::string(64, 'a')},
      {"list only", release("0.5.1-rc1", ""), kSum + "  ./OllamaSetup.exe\n", "", "0.5.1-rc1", kSum},
      {"letters only", release("latest", kSum), "", "unexpected release tag", "", ""},
      {"one number", release("v12", kSum), "", "unexpected release tag", "", ""},
      {"no asset", R"({"tag_name":"v1.2.3","assets":[]})", "", "release 1.2.3 has no OllamaSetup.exe asset", "", ""},
      {"outside the vendor", release("v1.2.3", kSum, "https://evil.test/OllamaSetup.exe"), kSum + " OllamaSetup.exe",
       "installer URL is outside the vendor's release address", "", ""},
      {"not json", "{", "", "release metadata is not valid JSON: ", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = ArtifactFromRelease(c.text, c.sums, spec);
    if (!c.want_err.empty()) {
      ASSERT_FALSE(a);
      EXPECT_EQ(a.error().message().substr(0, c.want_err.size()), c.want_err);
      continue;
    }
    ASSERT_TRUE(a) << a.error().message();
    EXPECT_EQ(a->Version, c.want_version);
    EXPECT_EQ(a->Name, "ollama-" + c.want_version + "-OllamaSetup.exe");
    EXPECT_EQ(a->SHA256, c.want_sha);
    EXPECT_EQ(a->Size, 1578560904);
    EXPECT_EQ(a->URL, "https://vendor.test/dl/v1/OllamaSetup.exe");
  }
}

TEST(Release, DisagreeingChecksumsAreAnIntegrityFailure) {
  auto a = ArtifactFromRelease(release("v0.12.3", "sha256:" + kSum), kOther + "  OllamaSetup.exe\n",
                               rowWith("https://vendor.test/dl/"));
  ASSERT_FALSE(a);
  const ip::Error e = ip::AsError(a.error());
  EXPECT_EQ(e.Class, "integrity");
  EXPECT_TRUE(e.NoRetry);
  EXPECT_FALSE(e.Retryable());
  EXPECT_EQ(e.Title.ZH, "官方两处校验值对不上");
  EXPECT_EQ(e.Title.EN, "The vendor's two checksums disagree");
  EXPECT_EQ(e.Reason.ZH, "发布页给的校验值和官方校验清单不一致，为安全起见不安装");
  EXPECT_EQ(e.Reason.EN, "The release digest and the vendor's checksum list differ, so nothing is installed");
}

TEST(Release, ChecksumFor) {
  const std::string list = "garbage line here\n" + kOther + " OllamaSetup.exe extra\n" + "abc OllamaSetup.exe\n" +
                           "  " + kSum + "  ./OllamaSetup.exe  \n" + kOther + " other.exe\n";
  EXPECT_EQ(checksumFor(list, "OllamaSetup.exe"), kSum);
  EXPECT_EQ(checksumFor(list, "other.exe"), kOther);
  EXPECT_EQ(checksumFor(list, "missing.exe"), "");
  EXPECT_EQ(checksumFor("sha256:" + kSum + " *a", "a"), kSum);
  EXPECT_EQ(checksumFor("", "a"), "");
}

// Trusts the test's own certificate for every request.
class trustingTransport final : public http::Transport {
 public:
  explicit trustingTransport(std::string ca) : ca_(std::move(ca)), inner_(http::NewCurlTransport()) {}
  Result<std::unique_ptr<http::ClientResponse>> RoundTrip(const http::ClientRequest& req) override {
    http::ClientRequest r = req;
    r.ca_file = ca_;
    return inner_->RoundTrip(r);
  }

 private:
  std::string ca_;
  std::shared_ptr<http::Transport> inner_;
};

// The vendor's release site on loopback behind TLS.
class ReleaseSite : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(teampack::source::testservers::MakeCert(tmp_.path()));
    http::ServerOptions so;
    so.handler = [this](http::Request& r, http::ResponseWriter& w) {
      std::lock_guard lock(mu_);
      hits_.push_back(r.Path());
      auto it = pages_.find(r.Path());
      if (it == pages_.end()) {
        w.WriteHeader(404);
        return;
      }
      (void)w.Write(it->second);
    };
    server_ = std::make_unique<http::Server>(so);
    ASSERT_TRUE(server_->Start());
    front_ = std::make_unique<teampack::source::testservers::TLSFront>(tmp_.path(), server_->Port());
    base_ = "https://127.0.0.1:" + std::to_string(front_->port());
    spec_ = modelcatalog::LocalRuntimes()[0];
    spec_.ReleaseAPI = base_ + "/repos/latest";
    spec_.AssetURLPrefix = base_ + "/download/";
    deps_.GOOS = "windows";
    deps_.GOARCH = "amd64";
    deps_.HTTP = http::Client(std::make_shared<trustingTransport>(tmp_.path() + "/cert.pem"));
  }
  void TearDown() override {
    front_.reset();
    if (server_) (void)server_->Shutdown(2s);
  }

  std::string doc(const std::string& digest, const std::string& list_url) {
    nlohmann::ordered_json j{
        {"tag_name", "v0.12.3"},
        {"assets",
         {{{"name", "sha256sum.txt"}, {"browser_download_url", list_url}},
          {{"name", "OllamaSetup.exe"}, {"digest", digest}, {"browser_download_url", base_ + "/download/v0.12.3/OllamaSetup.exe"},
           {"size", 42}}}}};
    return j.dump();
  }
  void serve(const std::string& path, std::string body) {
    std::lock_guard lock(mu_);
    pages_[path] = std::move(body);
  }
  std::vector<std::string> hits() {
    std::lock_guard lock(mu_);
    return hits_;
  }

  testutil::TempDir tmp_;
  std::unique_ptr<http::Server> server_;
  std::unique_ptr<teampack::source::testservers::TLSFront> front_;
  std::string base_;
  LocalRuntimeSpec spec_;
  ip::Deps deps_;
  std::mutex mu_;
  std::map<std::string, std::string> pages_;
  std::vector<std::string> hits_;
};

TEST_F(ReleaseSite, ResolverTakesTheListedChecksum) {
  serve("/repos/latest", doc("", base_ + "/download/v0.12.3/sha256sum.txt"));
  serve("/download/v0.12.3/sha256sum.txt", kSum + "  ./OllamaSetup.exe\n");
  auto a = Resolver(spec_)(Context(), deps_);
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->SHA256, kSum);
  EXPECT_EQ(a->Version, "0.12.3");
  EXPECT_EQ(hits(), (std::vector<std::string>{"/repos/latest", "/download/v0.12.3/sha256sum.txt"}));
}

TEST_F(ReleaseSite, ResolverNeverFetchesAListOutsideTheVendor) {
  serve("/repos/latest", doc("sha256:" + kSum, base_ + "/elsewhere/sha256sum.txt"));
  serve("/elsewhere/sha256sum.txt", kOther + "  OllamaSetup.exe\n");
  auto a = Resolver(spec_)(Context(), deps_);
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->SHA256, kSum);
  EXPECT_EQ(hits(), std::vector<std::string>{"/repos/latest"});
}

TEST_F(ReleaseSite, ResolverFailures) {
  // A missing list leaves the digest alone.
  serve("/repos/latest", doc("sha256:" + kSum, base_ + "/download/v0.12.3/sha256sum.txt"));
  auto a = Resolver(spec_)(Context(), deps_);
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->SHA256, kSum);

  serve("/download/v0.12.3/sha256sum.txt", kOther + " OllamaSetup.exe\n");
  a = Resolver(spec_)(Context(), deps_);
  ASSERT_FALSE(a);
  EXPECT_EQ(ip::AsError(a.error()).Class, "integrity");

  spec_.ReleaseAPI = base_ + "/gone";
  a = Resolver(spec_)(Context(), deps_);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().message(), "HTTP 404 (" + base_ + "/gone)");

  deps_.GOOS = "linux";
  a = Resolver(spec_)(Context(), deps_);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().message(), "no verified installer for linux");
}

// The whole native route on a stand-in Windows: the release and the installer from the
// loopback vendor, both checksums, the installer and the engine run through a fake runner.
class NativeRoute : public ReleaseSite {
 protected:
  void SetUp() override {
    ReleaseSite::SetUp();
    if (HasFatalFailure()) return;
    const std::string sum = sha256Of(kInstaller);
    serve("/repos/latest", doc("sha256:" + sum, base_ + "/download/v0.12.3/sha256sum.txt"));
    serve("/download/v0.12.3/sha256sum.txt", sum + "  OllamaSetup.exe\n");
    serve("/download/v0.12.3/OllamaSetup.exe", kInstaller);
    dir_ = tmp_.path() + "/local/Programs/Ollama";
    ASSERT_TRUE(MkdirAll(tmp_.path() + "/runs"));
    ASSERT_TRUE(MkdirAll(tmp_.path() + "/home"));
    deps_.Getenv = [this](const std::string& k) { return k == "LOCALAPPDATA" ? tmp_.path() + "/local" : std::string(); };
    deps_.LookPath = [](const std::string&) -> Result<std::string> { return Fail(deck::Error("not found")); };
    deps_.Home = [this]() -> Result<std::string> { return tmp_.path() + "/home"; };
    deps_.RunDir = [this](const std::string&) -> Result<std::string> {
      const std::string d = tmp_.path() + "/runs/" + std::to_string(++runs_);
      if (auto r = MkdirAll(d); !r) return Fail(r.error());
      return d;
    };
    deps_.UserPath = []() -> Result<std::vector<std::string>> { return std::vector<std::string>{}; };
    deps_.RemoveUserPath = [](const std::string&) -> Result<void> { return {}; };
    deps_.Sleep = [](const Context&, std::chrono::nanoseconds) -> Result<void> { return {}; };
    deps_.Download = [this](const Context& ctx, const std::string& url, const std::string& dest,
                            const ip::DownloadHooks&) -> Result<void> {
      auto body = deps_.FetchText(ctx, url, 1 << 20);
      if (!body) return Fail(body.error());
      return atomicfile::WriteFile(dest, *body, 0644);
    };
    deps_.Exec = [this](const Context&, const ip::ExecSpec& spec) {
      std::string line = spec.Name;
      for (const auto& a : spec.Args) line += " " + a;
      ran_.push_back(line);
      if (spec.Name.ends_with("OllamaSetup.exe")) {
        (void)MkdirAll(dir_);
        (void)atomicfile::WriteFile(dir_ + "/ollama", "#!/bin/sh\n", 0755);
        (void)atomicfile::WriteFile(dir_ + "/unins000.exe", "", 0755);
        if (installerFails_) return ip::ExecResult{"setup aborted", ip::ExitError{3}.ToError()};
        return ip::ExecResult{"", std::nullopt};
      }
      if (spec.Name.ends_with("unins000.exe")) {
        std::filesystem::remove_all(dir_);
        return ip::ExecResult{"", std::nullopt};
      }
      if (spec.Name == dir_ + "/ollama") return ip::ExecResult{"ollama version is 0.12.3\n", std::nullopt};
      return ip::ExecResult{"", std::nullopt};  // tasklist: nothing runs
    };
  }

  static std::string sha256Of(const std::string& text) {
    testutil::TempDir t;
    (void)atomicfile::WriteFile(t.path() + "/f", text, 0600);
    return ip::sha256File(t.path() + "/f").value_or("");
  }

  ip::Result run() {
    ip::Prepared p = PrepareInstall(Context(), &deps_, spec_);
    ip::RunOptions o;
    o.MaxAttempts = 1;
    o.Deps = deps_;
    return ip::Run(Context(), p.Spec, p.Plan, p.Strategies, o);
  }

  const std::string kInstaller = "MZ pretend installer";
  std::string dir_;
  int runs_ = 0;
  bool installerFails_ = false;
  std::vector<std::string> ran_;
};

TEST_F(NativeRoute, InstallsTheCheckedInstallerAndFindsTheEngine) {
  const ip::Result r = run();
  ASSERT_TRUE(r.Success) << (r.Failure ? r.Failure->Detail : "");
  EXPECT_EQ(r.Strategy, "native");
  EXPECT_EQ(r.Version, "0.12.3");
  EXPECT_EQ(r.Path, dir_ + "/ollama");
  ASSERT_FALSE(ran_.empty());
  EXPECT_TRUE(ran_[0].ends_with("ollama-0.12.3-OllamaSetup.exe /VERYSILENT /SUPPRESSMSGBOXES /NORESTART")) << ran_[0];
}

TEST_F(NativeRoute, AFailedFreshInstallIsUninstalledFirst) {
  installerFails_ = true;
  const ip::Result r = run();
  EXPECT_FALSE(r.Success);
  std::vector<std::string> uninstalls;
  for (const auto& line : ran_) {
    if (line.find("unins000.exe") != std::string::npos) uninstalls.push_back(line);
  }
  EXPECT_EQ(uninstalls, std::vector<std::string>{dir_ + "/unins000.exe /VERYSILENT /SUPPRESSMSGBOXES /NORESTART"});
  EXPECT_FALSE(Exists(dir_));
}

TEST_F(NativeRoute, ATamperedInstallerIsNeverRun) {
  serve("/download/v0.12.3/OllamaSetup.exe", "something else");
  const ip::Result r = run();
  EXPECT_FALSE(r.Success);
  ASSERT_TRUE(r.Failure);
  EXPECT_EQ(r.Failure->Class, "integrity");
  for (const auto& line : ran_) EXPECT_EQ(line.find("OllamaSetup.exe"), std::string::npos) << line;
}

TEST(Install, PlanOnThisPlatformIsManualOnly) {
  const auto p = PrepareInstall(Context(), nullptr, modelcatalog::LocalRuntimes()[0]);
  EXPECT_EQ(p.Plan.Tool, "ollama");
  EXPECT_EQ(p.Plan.Env.GOOS, "linux");
  EXPECT_EQ(p.Plan.IDs(), std::vector<std::string>{"manual"});
  std::map<std::string, std::string> skipped;
  for (const auto& s : p.Plan.Skipped) skipped[s.ID] = s.Code;
  EXPECT_EQ(skipped["native"], "platform");
  EXPECT_EQ(skipped["winget"], "not-windows");
  EXPECT_EQ(p.Spec.ManualURL, "https://ollama.com/download/linux");
  EXPECT_EQ(p.Spec.ManualHint.EN, "Open the official download page and install by hand");
  EXPECT_TRUE(p.Spec.SelfUpdates);
  EXPECT_TRUE(p.Strategies.contains("native"));
  EXPECT_TRUE(p.Strategies.contains("winget"));
  EXPECT_FALSE(p.Release);
}

TEST(Install, PlanOnWindowsWithWinget) {
  ip::Deps d;
  d.GOOS = "windows";
  d.GOARCH = "amd64";
  d.LookPath = [](const std::string& name) -> Result<std::string> {
    if (name == "winget") return std::string("C:/winget.exe");
    return Fail(deck::Error("not found"));
  };
  d.Getenv = [](const std::string& name) { return name == "LOCALAPPDATA" ? std::string("/l") : std::string(); };
  auto p = PrepareInstall(Context(), &d, modelcatalog::LocalRuntimes()[0]);
  EXPECT_EQ(p.Plan.IDs(), (std::vector<std::string>{"native", "winget", "manual"}));
  EXPECT_EQ(p.Plan.Env.Winget, "yes");
  EXPECT_EQ(p.Plan.Env.NpmRegistry, "no");
  ASSERT_TRUE(p.Spec.Native);
  EXPECT_EQ(p.Spec.Native->Footprint(), std::vector<std::string>{"/l/Programs/Ollama"});
  EXPECT_TRUE(p.Spec.Native->WritesUserPath);
  const ip::ExecSpec cmd = p.Spec.Native->Command(ip::Artifact{}, "/tmp/OllamaSetup.exe", d);
  EXPECT_EQ(cmd.Name, "/tmp/OllamaSetup.exe");
  EXPECT_EQ(cmd.Args, (std::vector<std::string>{"/VERYSILENT", "/SUPPRESSMSGBOXES", "/NORESTART"}));
  EXPECT_EQ(cmd.Timeout, std::chrono::minutes(20));
  EXPECT_EQ(p.Strategies.at("native")->ID(), "native");
  EXPECT_NE(dynamic_cast<uninstallFirst*>(p.Strategies.at("native").get()), nullptr);

  d.LookPath = [](const std::string&) -> Result<std::string> { return Fail(deck::Error("not found")); };
  p = PrepareInstall(Context(), &d, modelcatalog::LocalRuntimes()[0]);
  EXPECT_EQ(p.Plan.IDs(), (std::vector<std::string>{"native", "manual"}));
}

TEST(Install, VerifyReadsTheVersion) {
  testutil::TempDir tmp;
  ip::Deps d;
  d.Getenv = [&](const std::string& name) { return name == "LOCALAPPDATA" ? tmp.path() : std::string(); };
  d.LookPath = [](const std::string&) -> Result<std::string> { return Fail(deck::Error("not found")); };
  std::vector<std::string> ran;
  std::string answer = "ollama version is 0.12.3\n";
  d.Exec = [&](const Context&, const ip::ExecSpec& s) {
    ran.push_back(s.Name + " " + s.Args.at(0));
    return ip::ExecResult{answer, std::nullopt};
  };
  const auto spec = modelcatalog::LocalRuntimes()[0];
  auto ts = ToolSpec(&d, spec);
  auto v = ts.Verify(Context());
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message(), "ollama not found");
  ASSERT_TRUE(MkdirAll(tmp.path() + "/Programs/Ollama"));
  ASSERT_TRUE(atomicfile::WriteFile(tmp.path() + "/Programs/Ollama/ollama", "", 0755));
  v = ts.Verify(Context());
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(v->Version, "0.12.3");
  EXPECT_EQ(v->Path, tmp.path() + "/Programs/Ollama/ollama");
  answer = "no number here";
  v = ts.Verify(Context());
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message(), tmp.path() + "/Programs/Ollama/ollama was found but does not report a version");
  EXPECT_EQ(ran.front(), tmp.path() + "/Programs/Ollama/ollama --version");
}

TEST(Install, InstallDirAndFindExe) {
  const auto spec = modelcatalog::LocalRuntimes()[0];
  auto env = [](std::map<std::string, std::string> m) {
    return [m](const std::string& k) {
      auto it = m.find(k);
      return it == m.end() ? std::string() : it->second;
    };
  };
  EXPECT_EQ(InstallDir(env({{"LOCALAPPDATA", "/la"}, {"XDG_DATA_HOME", "/x"}}), spec), "/la/Programs/Ollama");
  EXPECT_EQ(InstallDir(env({{"XDG_DATA_HOME", "/x"}}), spec), "/x/Programs/Ollama");
  EXPECT_EQ(InstallDir(env({{"HOME", "/h"}}), spec), "/h/.local/share/Programs/Ollama");
  EXPECT_EQ(InstallDir(env({}), spec), "");
  LocalRuntimeSpec bare = spec;
  bare.InstallDirRel.clear();
  EXPECT_EQ(InstallDir(env({{"LOCALAPPDATA", "/la"}}), bare), "");

  testutil::TempDir tmp;
  const auto getenv = env({{"LOCALAPPDATA", tmp.path()}});
  const StatFunc stat = [](const std::string& p) { return Stat(p); };
  const LookPathFunc path = [](const std::string& n) -> Result<std::string> { return "/usr/bin/" + n; };
  EXPECT_EQ(FindExe(getenv, stat, path, spec).value_or(""), "/usr/bin/ollama");
  EXPECT_EQ(FindExe(getenv, stat, nullptr, spec).error().message(), "ollama not found");
  // A folder of that name is not the program.
  ASSERT_TRUE(MkdirAll(tmp.path() + "/Programs/Ollama/ollama"));
  EXPECT_EQ(FindExe(getenv, stat, nullptr, spec).error().message(), "ollama not found");
  std::filesystem::remove(tmp.path() + "/Programs/Ollama/ollama");
  ASSERT_TRUE(atomicfile::WriteFile(tmp.path() + "/Programs/Ollama/ollama", "", 0755));
  EXPECT_EQ(FindExe(getenv, stat, path, spec).value_or(""), tmp.path() + "/Programs/Ollama/ollama");
}

// The wrapped route: its install makes the folder with the uninstaller in it.
struct fakeRoute {
  std::shared_ptr<ip::FuncStrategy> strategy = std::make_shared<ip::FuncStrategy>();
  int rollbacks = 0;
};

TEST(Install, RollbackRunsTheUninstallerAndWaits) {
  testutil::TempDir tmp;
  const std::string dir = tmp.path() + "/Programs/Ollama";
  fakeRoute route;
  route.strategy->Name = "native";
  route.strategy->InstallFn = [&](const Context&, ip::Runtime&) -> Result<void> {
    if (auto r = MkdirAll(dir); !r) return r;
    if (auto r = atomicfile::WriteFile(dir + "/unins000.exe", "", 0755); !r) return r;
    return Fail(deck::Error("installer failed"));
  };
  route.strategy->RollbackFn = [&](const Context&) -> Result<void> {
    ++route.rollbacks;
    return {};
  };
  ip::Deps d;
  d.GOOS = "windows";
  d.Getenv = [&](const std::string& k) { return k == "LOCALAPPDATA" ? tmp.path() : std::string(); };
  std::vector<std::string> ran;
  int tasklists = 0;
  d.Exec = [&](const Context&, const ip::ExecSpec& s) {
    std::string line = s.Name;
    for (const auto& a : s.Args) line += " " + a;
    ran.push_back(line);
    if (s.Name == "tasklist") {
      ++tasklists;
      // Still running for the first two looks.
      return ip::ExecResult{tasklists <= 2 ? "\"ollama.exe\",\"4242\",\"Console\"" : "INFO: No tasks", std::nullopt};
    }
    return ip::ExecResult{"", std::nullopt};
  };
  int sleeps = 0;
  d.Sleep = [&](const Context&, std::chrono::nanoseconds) -> Result<void> {
    ++sleeps;
    return {};
  };
  auto spec = modelcatalog::LocalRuntimes()[0];
  spec.ExeName = "ollama.exe";
  uninstallFirst w(route.strategy, spec, d);
  ip::Runtime rt;
  ASSERT_FALSE(w.Install(Context(), rt));
  EXPECT_TRUE(w.ran);
  EXPECT_FALSE(w.preexisted);
  ASSERT_TRUE(w.Rollback(Context()));
  ASSERT_GE(ran.size(), 1u);
  EXPECT_EQ(ran[0], dir + "/unins000.exe /VERYSILENT /SUPPRESSMSGBOXES /NORESTART");
  EXPECT_EQ(ran[1], "tasklist /FI IMAGENAME eq ollama.exe /FO CSV /NH");
  EXPECT_EQ(tasklists, 3);
  EXPECT_EQ(sleeps, 2);
  EXPECT_EQ(route.rollbacks, 1);

  // The wait is bounded even when the engine never stops.
  tasklists = -1000;
  sleeps = 0;
  w.maxWait = 5s;
  w.step = 1s;
  ASSERT_TRUE(w.Rollback(Context()));
  EXPECT_EQ(sleeps, 5);

  // Into a folder that was there before: no uninstaller.
  ran.clear();
  uninstallFirst again(route.strategy, spec, d);
  (void)again.Install(Context(), rt);
  EXPECT_TRUE(again.preexisted);
  ASSERT_TRUE(again.Rollback(Context()));
  EXPECT_TRUE(ran.empty());
  EXPECT_EQ(route.rollbacks, 3);
}

struct startRig {
  std::chrono::steady_clock::time_point t{};
  int polls = 0, answerAfter = -1, sleeps = 0, spawns = 0;
  bool failSleep = false;
  std::string spawned;
  RunningProbe probe() {
    return [this](const Context&) { return answerAfter >= 0 && polls++ >= answerAfter; };
  }
  Spawner spawner(std::optional<deck::Error> fail = std::nullopt) {
    return [this, fail](const std::string& p, const std::vector<std::string>& a) -> Result<void> {
      ++spawns;
      spawned = p + " " + a.at(0);
      if (fail) return Fail(*fail);
      return {};
    };
  }
  Sleeper sleeper() {
    return [this](const Context&, std::chrono::nanoseconds d) -> Result<void> {
      ++sleeps;
      EXPECT_EQ(d, std::chrono::nanoseconds(kStartPoll));
      if (failSleep) return Fail(ErrContextCanceled());
      t += d;
      return {};
    };
  }
  SteadyNow now() {
    return [this] { return t; };
  }
};

TEST(Start, Outcomes) {
  const Locator found = [] { return Result<std::string>("/opt/ollama"); };
  {
    startRig r;
    r.answerAfter = 0;
    EXPECT_TRUE(Start(Context(), found, r.probe(), r.spawner(), {"serve"}, r.sleeper(), r.now()));
    EXPECT_EQ(r.spawns, 0);  // already answering
  }
  {
    startRig r;
    auto e = Start(Context(), nullptr, r.probe(), r.spawner(), {"serve"}, r.sleeper(), r.now());
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().message(), "ls-no-runtime: the engine program was not found");
  }
  {
    startRig r;
    const deck::Error cause("ollama not found");
    auto e = Start(Context(), [&] { return Result<std::string>(Fail(cause)); }, r.probe(), r.spawner(), {"serve"},
                   r.sleeper(), r.now());
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().message(), "ls-no-runtime: the engine program was not found");
    EXPECT_TRUE(e.error().Is(cause));
    EXPECT_EQ(r.spawns, 0);
  }
  {
    startRig r;
    auto e = Start(Context(), found, r.probe(), r.spawner(deck::Error("exec format error")), {"serve"}, r.sleeper(), r.now());
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().message(), "ls-not-running: the engine could not be started");
    ASSERT_NE(AsError(e.error()), nullptr);
    EXPECT_EQ(AsError(e.error())->Err->message(), "exec format error");
  }
  {
    startRig r;
    r.answerAfter = 4;  // the first look before the start, then three polls
    EXPECT_TRUE(Start(Context(), found, r.probe(), r.spawner(), {"serve"}, r.sleeper(), r.now()));
    EXPECT_EQ(r.spawns, 1);
    EXPECT_EQ(r.spawned, "/opt/ollama serve");
    EXPECT_EQ(r.sleeps, 3);
  }
  {
    startRig r;  // never answers: 20 s of 500 ms polls
    auto e = Start(Context(), found, r.probe(), r.spawner(), {"serve"}, r.sleeper(), r.now());
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().message(), "ls-not-running: the engine was launched but does not answer yet");
    EXPECT_EQ(r.sleeps, 40);
  }
  {
    startRig r;
    r.failSleep = true;
    auto e = Start(Context(), found, r.probe(), r.spawner(), {"serve"}, r.sleeper(), r.now());
    ASSERT_FALSE(e);
    EXPECT_EQ(CodeOf(e.error()), "ls-cancelled");
    EXPECT_EQ(e.error().message(), "ls-cancelled: cancelled");
  }
}

TEST(Start, DetachedProcessHasItsOwnSessionAndEnvironment) {
  testutil::TempDir tmp;
  const std::string out = tmp.path() + "/out";
  const std::string script = tmp.path() + "/engine";
  ASSERT_TRUE(atomicfile::WriteFile(
      script, "#!/bin/sh\necho \"$$ $(cut -d' ' -f6 /proc/$$/stat) $OLLAMA_HOST $1\" > \"$0.tmp\"; mv \"$0.tmp\" " +
                  out + "\n",
      0755));
  ASSERT_TRUE(startDetached(script, {"serve"}, {"OLLAMA_HOST=127.0.0.1:5555"}));
  std::string text;
  for (int i = 0; i < 400 && text.empty(); ++i) {
    text = ReadFile(out).value_or("");
    if (text.empty()) std::this_thread::sleep_for(50ms);
  }
  ASSERT_FALSE(text.empty());
  std::istringstream in(text);
  std::string pid, sid, host, arg;
  in >> pid >> sid >> host >> arg;
  // A session of its own, so neither our end nor our terminal reaches it.
  EXPECT_NE(sid, std::to_string(::getsid(0)));
  EXPECT_NE(pid, std::to_string(::getpid()));
  EXPECT_EQ(host, "127.0.0.1:5555");
  EXPECT_EQ(arg, "serve");
  EXPECT_EQ(hostPortOf("http://127.0.0.1:41234"), "127.0.0.1:41234");
  EXPECT_EQ(hostPortOf("http://127.0.0.1"), "");
}

}  // namespace
}  // namespace deck::localstack
