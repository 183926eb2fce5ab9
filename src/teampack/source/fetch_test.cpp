#include "teampack/source/fetch.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include "base/encoding.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "base/testutil.h"
#include "platform/http/server.h"
#include "platform/process/process.h"
#include "teampack/source/archive.h"
#include "teampack/source/testarchive.h"
#include "teampack/source/testservers.h"

namespace deck::teampack::source {
namespace {

namespace fs = std::filesystem;
namespace http = platform::http;
namespace process = platform::process;
using testarchive::TarEntry;
using testarchive::tgz;

void writeFile(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

std::vector<std::string> names(const FileMap& files) {
  std::vector<std::string> out;
  for (const auto& [k, v] : files) out.push_back(k);
  return out;
}

// ---------------------------------------------------------------- local folders

class LocalFetch : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(tmp_.path().empty()); }
  fs::path dir(const std::string& name) { return fs::path(tmp_.path()) / name; }
  Result<Fetched> fetch(const fs::path& p, Context ctx = Context()) {
    return fetcher_->Fetch(ctx, Source{.Kind = "local", .Path = p.string()});
  }

  testutil::TempDir tmp_{"teampack-local"};
  std::shared_ptr<Fetcher> fetcher_ = NewFetcher({});
};

TEST_F(LocalFetch, RefusedTrees) {
  const std::string u = "teampack source: 不安全的路径或条目: ";
  struct Case {
    std::string what;
    std::function<void(const fs::path&)> make;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"a link at the top", [](const fs::path& p) { fs::create_symlink("teampack.yaml", p / "alias.yaml"); },
       u + "alias.yaml 是符号链接或重解析点"},
      {"a link deep inside pointing inside",
       [](const fs::path& p) {
         writeFile(p / "rules/a/b.md", "b");
         fs::create_symlink("b.md", p / "rules/a/c.md");
       },
       u + "rules/a/c.md 是符号链接或重解析点"},
      {"a linked folder", [](const fs::path& p) { fs::create_directory_symlink(p / "rules", p / "more"); },
       u + "more 是符号链接或重解析点"},
      {"a .git folder", [](const fs::path& p) { writeFile(p / "sub/.Git/HEAD", "x"); },
       u + "不允许包含 .git 目录(sub/.Git)"},
      {"a .git file", [](const fs::path& p) { writeFile(p / ".GIT", "gitdir: /x"); }, u + "不允许包含 .git 文件(.GIT)"},
      {"a named pipe", [](const fs::path& p) { ::mkfifo((p / "pipe").c_str(), 0600); }, u + "pipe 不是普通文件"},
  };
  for (const auto& c : cases) {
    const fs::path p = dir(Sprintf("case-%zu", &c - cases.data()));
    writeFile(p / "teampack.yaml", "name: demo\n");
    writeFile(p / "rules/r.md", "r");
    c.make(p);
    auto got = fetch(p);
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error().message(), c.want) << c.what;
    EXPECT_TRUE(got.error().Is(ErrUnsafeEntry())) << c.what;
  }
  const fs::path real = dir("real");
  writeFile(real / "teampack.yaml", "x");
  fs::create_directory_symlink(real, dir("root-link"));
  auto root = fetch(dir("root-link"));
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error().message(), u + "根目录是符号链接或重解析点");
  auto file = fetch(real / "teampack.yaml");
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().message(), "teampack source: 来源字段无效: teampack.yaml 不是目录");
  auto relative = fetcher_->Fetch(Context(), Source{.Kind = "local", .Path = "pack"});
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error().message(), "teampack source: 来源字段无效: 本地来源必须是绝对路径");
}

TEST_F(LocalFetch, LimitsAtNAndNPlusOne) {
  const std::string l = "teampack source: 超过体积或文件数上限: ";
  const int64_t mib = 1 << 20;
  struct Case {
    std::string what;
    int small_files;
    int mib_files;
    int64_t extra_bytes;  // one more file of this size, 0 for none
    std::string want;
  };
  const std::vector<Case> cases = {
      {"2000 files", 2000, 0, 0, ""},
      {"2001 files", 2001, 0, 0, l + "文件数超过 2000"},
      {"a file of 1 MiB", 0, 0, mib, ""},
      {"one byte more", 0, 0, mib + 1, l + "zz 超过单文件 1048576 字节上限"},
      {"8 MiB in all", 0, 8, 0, ""},
      {"one byte more in all", 0, 8, 1, l + "总体积超过 8388608 字节"},
  };
  for (const auto& c : cases) {
    const fs::path p = dir(Sprintf("limits-%zu", &c - cases.data()));
    fs::create_directories(p);
    for (int i = 0; i < c.small_files; ++i) writeFile(p / Sprintf("docs/f%04d.md", i), "x");
    for (int i = 0; i < c.mib_files; ++i) writeFile(p / Sprintf("big/m%d", i), std::string(mib, 'm'));
    if (c.extra_bytes) writeFile(p / "zz", std::string(static_cast<size_t>(c.extra_bytes), 'z'));
    auto got = fetch(p);
    testarchive::ExpectOutcome(got, c.what, c.want, ErrLimit());
  }
}

TEST_F(LocalFetch, RevisionFollowsNamesAndContentNotTimes) {
  const fs::path a = dir("a"), b = dir("b");
  for (const auto& p : {a, b}) {
    writeFile(p / "teampack.yaml", "name: demo\n");
    writeFile(p / "skills/x/SKILL.md", "skill");
  }
  const timespec times[2] = {{1000000, 0}, {1000000, 0}};
  ::utimensat(AT_FDCWD, (b / "skills/x/SKILL.md").c_str(), times, 0);
  auto ra = fetch(a), rb = fetch(b);
  ASSERT_TRUE(ra && rb);
  EXPECT_EQ(ra->Rev, rb->Rev);
  EXPECT_EQ(ra->Rev, treeRev(ra->Files));
  EXPECT_EQ(names(ra->Files), (std::vector<std::string>{"skills/x/SKILL.md", "teampack.yaml"}));
  EXPECT_TRUE(ParseRFC3339(ra->FetchedAt));
  fs::rename(b / "skills/x/SKILL.md", b / "skills/x/skill.md");
  EXPECT_NE(fetch(b)->Rev, ra->Rev);
  writeFile(a / "teampack.yaml", "name: demo2\n");
  EXPECT_NE(fetch(a)->Rev, ra->Rev);

  // The digest: name, NUL, the content's SHA-256, LF, per file in byte order.
  FileMap one = MakeFiles({{"a", "abc"}});
  EXPECT_EQ(treeRev(one), Sha256Hex(std::string("a") + '\0' + DigestBytes(Sha256("abc")) + "\n"));
  // ReadTree is the same reader with the same refusals.
  EXPECT_TRUE(ReadTree(a.string()));
  writeFile(a / ".git/HEAD", "x");
  EXPECT_FALSE(ReadTree(a.string()));
}

TEST(Dispatch, KindsAndCancelledContexts) {
  auto f = NewFetcher({});
  auto other = f->Fetch(Context(), Source{.Kind = "svn"});
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), "teampack source: 不支持的来源类型: \"svn\"");
  std::stop_source stop;
  stop.request_stop();
  auto cancelled = f->Fetch(Context(stop.get_token()), Source{.Kind = "svn"});
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().Is(ErrContextCanceled()));
  EXPECT_EQ(norm({}).MaxTotalBytes, 8 << 20);
  EXPECT_EQ(norm({.MaxFiles = 3}).MaxFiles, 3);
}

// ---------------------------------------------------------------- git

std::string realGit() {
  auto p = process::LookPath("git");
  return p ? *p : std::string("git");
}

// git in dir, failing the test on error; the output trimmed.
std::string git(const std::string& dir, std::vector<std::string> args) {
  process::Command cmd;
  cmd.path = realGit();
  cmd.args = {"-c", "user.name=t", "-c", "user.email=t@example.com", "-c", "init.defaultBranch=main"};
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  cmd.dir = dir;
  auto out = process::Run(cmd);
  EXPECT_TRUE(out && out->exit_code == 0) << Join(args, " ") << ": " << (out ? out->stderr_data : out.error().message());
  return out ? std::string(TrimSpace(out->stdout_data)) : std::string();
}

std::vector<std::string> leftovers(const fs::path& dir) {
  std::vector<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with("deck-teampack-git-")) out.push_back(e.path().string());
  }
  return out;
}

// A bare repository in the test's folder, reached as git@host:srv/team.git
// through a fake ssh first on PATH that runs the requested upload-pack here.
class GitFetch : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    root_ = tmp_.path();
    const std::string bin = root_ + "/bin";
    writeFile(bin + "/ssh",
              "#!/bin/sh\necho \"$@\" >> '" + root_ + "/ssh.log'\nfor last; do :; done\n"
              "case \"$last\" in *slow*) exec sleep 600;; esac\ncd '" + root_ + "' && exec sh -c \"$last\"\n");
    fs::permissions(bin + "/ssh", fs::perms::owner_all);
    path_ = std::make_unique<testutil::ScopedEnv>("PATH", bin + ":" + std::string(std::getenv("PATH")));

    fs::create_directories(root_ + "/srv");
    git(root_ + "/srv", {"init", "-q", "--bare", "team.git"});
    git(root_ + "/srv/team.git", {"config", "uploadpack.allowFilter", "true"});
    const std::string seed = root_ + "/seed";
    fs::create_directories(seed);
    git(seed, {"init", "-q"});
    writeFile(seed + "/teampack.yaml", "name: demo\nversion: 1.0.0\n");
    git(seed, {"add", "-A"});
    git(seed, {"commit", "-q", "-m", "first"});
    first_ = git(seed, {"rev-parse", "HEAD"});
    writeFile(seed + "/rules/style.md", "be kind\n");
    git(seed, {"add", "-A"});
    git(seed, {"commit", "-q", "-m", "second"});
    head_ = git(seed, {"rev-parse", "HEAD"});
    git(seed, {"push", "-q", root_ + "/srv/team.git", "main"});
    work_ = root_ + "/work";
  }

  std::shared_ptr<Fetcher> fetcher() {
    Options o;
    o.TempDir = work_;
    return NewFetcher(o);
  }
  Result<Fetched> fetch(const std::string& repo, const std::string& ref, Context ctx = Context()) {
    return fetcher()->Fetch(ctx, Source{.Kind = "git", .Repo = repo, .Ref = ref});
  }

  testutil::TempDir tmp_{"teampack-git"};
  std::string root_, work_, first_, head_;
  std::unique_ptr<testutil::ScopedEnv> path_;
  // Only this test's settings count: no user or system git configuration.
  testutil::ScopedEnv global_{"GIT_CONFIG_GLOBAL", "/dev/null"};
  testutil::ScopedEnv system_{"GIT_CONFIG_NOSYSTEM", "1"};
  testutil::ScopedEnv ssh_cmd_{"GIT_SSH_COMMAND", std::nullopt};
  testutil::ScopedEnv ssh_{"GIT_SSH", std::nullopt};
  testutil::ScopedEnv count_{"GIT_CONFIG_COUNT", std::nullopt};
};

TEST_F(GitFetch, DefaultBranchOverSSH) {
  auto got = fetch("git@host:srv/team.git", "");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Rev, head_);
  EXPECT_EQ(names(got->Files), (std::vector<std::string>{"rules/style.md", "teampack.yaml"})) << ".git is skipped";
  EXPECT_EQ(*got->Files.at("rules/style.md"), "be kind\n");
  EXPECT_TRUE(ReadFile(root_ + "/ssh.log").value_or("").starts_with("-o BatchMode=yes"));
  EXPECT_TRUE(leftovers(work_).empty());
  auto branch = fetch("git@host:srv/team.git", "main");
  ASSERT_TRUE(branch) << branch.error().message();
  EXPECT_EQ(branch->Rev, head_);
}

TEST_F(GitFetch, AbbreviatedCommitThroughTheBlobLessFetch) {
  auto got = fetch("git@host:srv/team.git", first_.substr(0, 9));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Rev, first_);
  EXPECT_EQ(names(got->Files), std::vector<std::string>{"teampack.yaml"});
  EXPECT_TRUE(leftovers(work_).empty());
}

TEST_F(GitFetch, FailuresLeaveNoCheckoutBehind) {
  auto missing = fetch("git@host:srv/team.git", "no-such-branch");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("git fetch: ")) << missing.error().message();
  EXPECT_NE(missing.error().message().find("no-such-branch"), std::string::npos) << missing.error().message();
  EXPECT_TRUE(leftovers(work_).empty());

  // A commit-like ref that is not there: the blob-less fetch works, the checkout cannot.
  auto unknown = fetch("git@host:srv/team.git", "0123456789abcdef");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().message().starts_with("git checkout: ")) << unknown.error().message();
  EXPECT_TRUE(leftovers(work_).empty());

  auto absent = fetch("git@host:srv/none.git", "");
  ASSERT_FALSE(absent);
  EXPECT_TRUE(leftovers(work_).empty());

  // A server that never answers: the deadline ends it, and the folder goes too.
  const auto started = std::chrono::steady_clock::now();
  auto slow = fetch("git@host:srv/slow.git", "", Context().WithTimeout(std::chrono::seconds(2)));
  ASSERT_FALSE(slow);
  EXPECT_TRUE(slow.error().Is(ErrContextDeadlineExceeded())) << slow.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60)) << "the hung child was not killed";
  EXPECT_TRUE(leftovers(work_).empty());

  // With TMPDIR and no folder of its own, the checkout goes there and leaves nothing either.
  testutil::ScopedEnv tmpdir("TMPDIR", root_ + "/tmpdir");
  fs::create_directories(root_ + "/tmpdir");
  ASSERT_TRUE(NewFetcher({})->Fetch(Context(), Source{.Kind = "git", .Repo = "git@host:srv/team.git"}));
  EXPECT_TRUE(leftovers(root_ + "/tmpdir").empty());
}

TEST_F(GitFetch, RepositoryOverHTTPSWithATestCA) {
  ASSERT_TRUE(testservers::MakeCert(root_));
  http::ServerOptions so;
  so.handler = testservers::GitBackend(realGit(), root_);
  so.handlers_wait = true;
  http::Server plain(so);
  ASSERT_TRUE(plain.Start());
  testservers::TLSFront front(root_, plain.Port());
  testutil::ScopedEnv ca("GIT_SSL_CAINFO", root_ + "/cert.pem");
  testutil::ScopedEnv no_proxy("NO_PROXY", "127.0.0.1");
  auto got = fetch(Sprintf("https://127.0.0.1:%d/srv/team.git", front.port()), "main");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Rev, head_);
  EXPECT_TRUE(leftovers(work_).empty());
}

TEST_F(GitFetch, RunnerNeedsASubcommandAndAGit) {
  GitRunner r;
  auto none = r.Run(Context(), "", {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "git: 缺少子命令");
  auto version = r.Run(Context(), root_, {"version"});
  ASSERT_TRUE(version) << version.error().message();
  EXPECT_TRUE(version->starts_with("git version")) << *version;
  testutil::ScopedEnv empty_path("PATH", root_ + "/nothing-here");
  auto missing = r.Run(Context(), "", {"version"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), ErrGitNotFound());
  auto fetch_missing = NewFetcher({})->Fetch(Context(), Source{.Kind = "git", .Repo = "git@h:r"});
  ASSERT_FALSE(fetch_missing);
  EXPECT_EQ(fetch_missing.error(), ErrGitNotFound());
}

// A git first in line that logs its arguments and environment, then either
// fails with the text it is given or hands over to the real one.
class GitEnvironment : public GitFetch {
 protected:
  void SetUp() override {
    GitFetch::SetUp();
    recorder_ = root_ + "/rec/git";
    writeFile(recorder_, "#!/bin/sh\n{ echo \"ARGS $*\"; env; echo ---; } >> '" + root_ +
                             "/git.log'\nif [ -n \"$FAKE_GIT_FAIL\" ]; then printf '%s' \"$FAKE_GIT_FAIL\" >&2; exit 1; fi\n"
                             "exec '" + realGit() + "' \"$@\"\n");
    fs::permissions(recorder_, fs::perms::owner_all);
  }
  Result<Fetched> fetchVia(const std::string& proxy, const std::string& repo) {
    Options o;
    o.TempDir = work_;
    o.GitBin = recorder_;
    o.ProxyURL = [proxy] { return " " + proxy + " "; };
    return NewFetcher(o)->Fetch(Context(), Source{.Kind = "git", .Repo = repo});
  }
  // The environment of the first command logged.
  std::map<std::string, std::string> firstEnv(std::string* args = nullptr) {
    std::map<std::string, std::string> env;
    const std::string log = ReadFile(root_ + "/git.log").value_or("");
    for (const auto& line : Split(log, "\n")) {
      if (line == "---") break;
      if (line.starts_with("ARGS ")) {
        if (args) *args = line.substr(5);
        continue;
      }
      const size_t eq = line.find('=');
      if (eq != std::string::npos) env[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return env;
  }

  std::string recorder_;
};

TEST_F(GitEnvironment, WithAProxyTheChildSeesItSixTimesAndAsTwoConfigEntries) {
  const std::string proxy = "http://127.0.0.1:9";
  testutil::ScopedEnv count("GIT_CONFIG_COUNT", " 2 ");
  testutil::ScopedEnv key0("GIT_CONFIG_KEY_0", "core.quotePath");
  testutil::ScopedEnv value0("GIT_CONFIG_VALUE_0", "false");
  testutil::ScopedEnv key1("GIT_CONFIG_KEY_1", "color.ui");
  testutil::ScopedEnv value1("GIT_CONFIG_VALUE_1", "never");
  testutil::ScopedEnv no_proxy("NO_PROXY", "example.com");
  testutil::ScopedEnv no_proxy_lower("no_proxy", "example.org");
  auto got = fetchVia(proxy, "https://127.0.0.1:1/srv/team.git");
  ASSERT_FALSE(got);
  std::string args;
  auto env = firstEnv(&args);
  EXPECT_EQ(args, "-c core.hooksPath=/dev/null -c core.longpaths=true -c protocol.version=2 init -q");
  for (const char* name : {"HTTPS_PROXY", "HTTP_PROXY", "ALL_PROXY", "https_proxy", "http_proxy", "all_proxy"}) {
    EXPECT_EQ(env[name], proxy) << name;
  }
  EXPECT_EQ(env["GIT_CONFIG_COUNT"], "4");
  EXPECT_EQ(env["GIT_CONFIG_KEY_0"], "core.quotePath");
  EXPECT_EQ(env["GIT_CONFIG_KEY_2"], "http.proxy");
  EXPECT_EQ(env["GIT_CONFIG_VALUE_2"], proxy);
  EXPECT_EQ(env["GIT_CONFIG_KEY_3"], "https.proxy");
  EXPECT_EQ(env["GIT_CONFIG_VALUE_3"], proxy);
  EXPECT_EQ(env["GIT_ALLOW_PROTOCOL"], "https");
  EXPECT_EQ(env["GIT_TERMINAL_PROMPT"], "0");
  EXPECT_EQ(env["GCM_INTERACTIVE"], "never");
  EXPECT_EQ(env["GIT_SSH_COMMAND"], "ssh -o BatchMode=yes");
  EXPECT_FALSE(env.contains("NO_PROXY"));
  EXPECT_FALSE(env.contains("no_proxy"));
  EXPECT_TRUE(leftovers(work_).empty());

  // The scp form cannot go through the proxy: refused before git starts.
  fs::remove(root_ + "/git.log");
  auto scp = fetchVia(proxy, "git@host:srv/team.git");
  ASSERT_FALSE(scp);
  EXPECT_EQ(scp.error().message(),
            "teampack source: 来源字段无效: 已配置上游代理,ssh 形式的仓库地址(git@host:path)不会经过代理,请改用 https:// 地址");
  EXPECT_FALSE(fs::exists(root_ + "/git.log"));
}

TEST_F(GitEnvironment, ErrorTextHidesTheProxyAndIsCut) {
  const std::string proxy = "http://user:secret@127.0.0.1:9";
  const std::string e300(300, 'e');
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  cannot reach " + proxy + " now\n", "cannot reach <proxy> now"},
      {e300, e300},
      {e300 + "f", e300 + "\u2026"},
      {std::string(299, 'e') + "界界", std::string(299, 'e') + "界\u2026"},
  };
  for (const auto& [stderr_text, want] : cases) {
    testutil::ScopedEnv fail("FAKE_GIT_FAIL", stderr_text);
    auto got = fetchVia(proxy, "https://127.0.0.1:1/srv/team.git");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "git init: " + want + ": exit status 1");
    EXPECT_EQ(got.error().message().find("secret"), std::string::npos);
  }
}

TEST(GitEnv, WithoutAProxyAndWithTheUsersOwnSSH) {
  testutil::ScopedEnv ssh_cmd("GIT_SSH_COMMAND", std::nullopt);
  testutil::ScopedEnv ssh("GIT_SSH", std::nullopt);
  testutil::ScopedEnv no_proxy("NO_PROXY", "example.com");
  testutil::ScopedEnv count("GIT_CONFIG_COUNT", "1");
  auto has = [](const std::vector<std::string>& env, const std::string& entry) {
    return std::find(env.begin(), env.end(), entry) != env.end();
  };
  auto env = gitEnv("", "");
  EXPECT_TRUE(has(env, "GIT_ALLOW_PROTOCOL=https:ssh"));
  EXPECT_TRUE(has(env, "NO_PROXY=example.com"));
  EXPECT_TRUE(has(env, "GIT_CONFIG_COUNT=1"));
  EXPECT_TRUE(has(env, "GIT_SSH_COMMAND=ssh -o BatchMode=yes"));
  EXPECT_TRUE(has(gitEnv("", "file"), "GIT_ALLOW_PROTOCOL=file"));
  {
    testutil::ScopedEnv own("GIT_SSH", "/usr/local/bin/my-ssh");
    auto with_own = gitEnv("", "");
    EXPECT_TRUE(std::none_of(with_own.begin(), with_own.end(),
                             [](const std::string& e) { return e.starts_with("GIT_SSH_COMMAND="); }));
  }
  {
    // An inherited prompt setting is replaced, not doubled.
    testutil::ScopedEnv prompt("GIT_TERMINAL_PROMPT", "1");
    auto replaced = gitEnv("", "");
    EXPECT_EQ(std::count_if(replaced.begin(), replaced.end(),
                            [](const std::string& e) { return e.starts_with("GIT_TERMINAL_PROMPT="); }),
              1);
    EXPECT_TRUE(has(replaced, "GIT_TERMINAL_PROMPT=0"));
  }
}

// ---------------------------------------------------------------- https archives

// A loopback server answering from a table of routes, noting what it was asked.
class ArchiveServer {
 public:
  struct Answer {
    int status = 200;
    std::string body;
    std::string location;
  };
  ArchiveServer() {
    http::ServerOptions so;
    so.handler = [this](http::Request& r, http::ResponseWriter& w) {
      Answer a;
      {
        std::lock_guard lock(mu_);
        encodings_.push_back(r.header.Get("Accept-Encoding"));
        auto it = routes_.find(r.Path());
        if (it == routes_.end()) {
          a.status = 404;
        } else {
          a = it->second;
        }
      }
      if (!a.location.empty()) w.header().Set("Location", a.location);
      w.WriteHeader(a.status);
      (void)w.Write(a.body);
    };
    server_ = std::make_unique<http::Server>(so);
    EXPECT_TRUE(server_->Start());
  }
  void set(const std::string& path, Answer a) {
    std::lock_guard lock(mu_);
    routes_[path] = std::move(a);
  }
  std::string url(const std::string& path) const { return Sprintf("http://127.0.0.1:%d%s", server_->Port(), path); }
  int port() const { return server_->Port(); }
  std::vector<std::string> encodings() {
    std::lock_guard lock(mu_);
    return encodings_;
  }

 private:
  std::mutex mu_;
  std::map<std::string, Answer> routes_;
  std::vector<std::string> encodings_;
  std::unique_ptr<http::Server> server_;
};

class HTTPFetch : public ::testing::Test {
 protected:
  // Publishes an archive and its signature file at path.
  void publish(const std::string& path, const std::string& archive, std::optional<std::string> sig = std::nullopt) {
    server_.set(path, {200, archive, ""});
    server_.set(path + ".sig", {200, sig ? *sig : key_.sign(archive), ""});
  }
  Result<Fetched> fetch(const std::string& url, Options o = {}) {
    return NewFetcher(std::move(o))->Fetch(Context(), Source{.Kind = "http", .URL = url, .PubKey = HexEncode(key_.publicKey())});
  }

  ArchiveServer server_;
  testarchive::Signer key_;
};

TEST_F(HTTPFetch, SignedArchiveInEverySignatureForm) {
  const std::string archive = tgz({{"pack/teampack.yaml", '0', "name: demo\n"}, {"pack/rules/a.md", '0', "a"}});
  const std::string sig = key_.sign(archive);
  const std::vector<std::string> forms = {sig, HexEncode(sig) + "  pack.tar.gz\n", StdEncoding.Encode(sig),
                                          RawURLEncoding.Encode(sig)};
  for (const auto& form : forms) {
    publish("/pack.tar.gz", archive, form);
    auto got = fetch(server_.url("/pack.tar.gz"));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(names(got->Files), (std::vector<std::string>{"rules/a.md", "teampack.yaml"})) << "one top folder stripped";
    EXPECT_EQ(got->Rev, Sha256Hex(archive));
  }
  for (const auto& enc : server_.encodings()) EXPECT_EQ(enc, "identity");
  // The same bytes give the same revision; other compression of the same files another.
  const std::string recompressed = testarchive::gzip(
      testarchive::tar({{"pack/teampack.yaml", '0', "name: demo\n"}, {"pack/rules/a.md", '0', "a"}}), 1);
  ASSERT_NE(recompressed, archive);
  publish("/again.tar.gz", recompressed);
  auto again = fetch(server_.url("/again.tar.gz"));
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_NE(again->Rev, Sha256Hex(archive));
  // The query stays after the path: the signature is at pack.tar.gz.sig?v=2.
  publish("/q.tar.gz", archive);
  EXPECT_TRUE(fetch(server_.url("/q.tar.gz?v=2")));
  EXPECT_EQ(sigURL("https://h/a/p.tgz?v=1#f"), "https://h/a/p.tgz.sig?v=1#f");
}

TEST_F(HTTPFetch, RefusedDownloads) {
  const std::string good = tgz({{"p/teampack.yaml", '0', "n"}});
  std::string flipped = good;
  flipped[flipped.size() / 3] ^= 0x10;
  publish("/flipped.tar.gz", flipped, key_.sign(good));
  server_.set("/missing.tar.gz", {404, "", ""});
  publish("/bigsig.tar.gz", good, std::string(4097, 'A'));
  publish("/bomb.tar.gz", tgz({{"p/a", '0', "x", "", {{"comment", std::string(17'000'000, 'a')}}}}));
  publish("/link.tar.gz", tgz({{"p/a", '0', "x"}, {"p/l", '2', "", "a"}}));
  publish("/pipe.tar.gz", tgz({{"p/fifo", '6'}}));
  publish("/case.tar.gz", tgz({{"p/A.md", '0', "1"}, {"p/a.md", '0', "2"}}));
  publish("/clash.tar.gz", tgz({{"p/x", '0', "1"}, {"p/x/y", '0', "2"}}));
  const std::string u = "teampack source: 不安全的路径或条目: ";
  struct Case {
    std::string path;
    std::string want;
    const Error* kind;
  };
  const std::vector<Case> cases = {
      {"/flipped.tar.gz", "teampack source: 签名无效", &ErrBadSignature()},
      {"/missing.tar.gz", "下载失败: HTTP 404", nullptr},
      {"/bigsig.tar.gz", "取签名失败: teampack source: 超过体积或文件数上限: 下载内容超过 4096 字节", &ErrLimit()},
      {"/bomb.tar.gz", "teampack source: 超过体积或文件数上限: 解压后体积过大", &ErrLimit()},
      {"/link.tar.gz", u + "条目 \"p/l\" 类型不被允许(链接 / 设备 / 管道)", &ErrUnsafeEntry()},
      {"/pipe.tar.gz", u + "条目 \"p/fifo\" 类型不被允许(链接 / 设备 / 管道)", &ErrUnsafeEntry()},
      {"/case.tar.gz", u + "路径重复或仅大小写不同(p/A.md / p/a.md)", &ErrUnsafeEntry()},
      {"/clash.tar.gz", u + "p/x 既是文件又是目录", &ErrUnsafeEntry()},
  };
  for (const auto& c : cases) {
    auto got = fetch(server_.url(c.path));
    ASSERT_FALSE(got) << c.path;
    EXPECT_EQ(got.error().message(), c.want) << c.path;
    if (c.kind) {
      EXPECT_TRUE(got.error().Is(*c.kind)) << c.path;
    }
  }
  // The archive is bounded at twice the total limit before anything is unpacked.
  publish("/large.tar.gz", std::string(2001, 'x'));
  Options small;
  small.Limits.MaxTotalBytes = 1000;
  auto large = fetch(server_.url("/large.tar.gz"), small);
  ASSERT_FALSE(large);
  EXPECT_EQ(large.error().message(), "teampack source: 超过体积或文件数上限: 下载内容超过 2000 字节");
  // Field rules come first, before any request.
  auto lan = NewFetcher({})->Fetch(Context(), Source{.Kind = "http", .URL = "http://192.168.1.2/p.tgz", .PubKey = std::string(64, 'a')});
  ASSERT_FALSE(lan);
  EXPECT_EQ(lan.error().message(), "teampack source: 来源字段无效: 快照地址必须是 https://");
  auto short_key = NewFetcher({})->Fetch(Context(), Source{.Kind = "http", .URL = server_.url("/x"), .PubKey = "abcd"});
  ASSERT_FALSE(short_key);
  EXPECT_EQ(short_key.error().message(), "teampack source: 来源字段无效: 公钥应为 64 位十六进制(32 字节)");
}

TEST_F(HTTPFetch, RedirectPolicy) {
  const std::string archive = tgz({{"p/teampack.yaml", '0', "n"}});
  publish("/final.tar.gz", archive);
  // /hopN.tar.gz and its .sig walk N redirects down to the file.
  for (int n = 1; n <= 4; ++n) {
    for (const std::string suffix : {"", ".sig"}) {
      const std::string to = n == 1 ? "/final.tar.gz" + suffix : Sprintf("hop%d.tar.gz%s", n - 1, suffix);
      server_.set(Sprintf("/hop%d.tar.gz%s", n, suffix), {302, "", to});
    }
  }
  auto three = fetch(server_.url("/hop3.tar.gz"));
  ASSERT_TRUE(three) << three.error().message();
  EXPECT_EQ(three->Rev, Sha256Hex(archive));
  auto four = fetch(server_.url("/hop4.tar.gz"));
  ASSERT_FALSE(four);
  EXPECT_EQ(four.error().message(), "下载失败: 重定向超过 3 次");
  server_.set("/away.tar.gz", {301, "", "http://192.0.2.1/p.tar.gz"});
  auto away = fetch(server_.url("/away.tar.gz"));
  ASSERT_FALSE(away);
  EXPECT_EQ(away.error().message(), "下载失败: 重定向目标不是 https");

  // Over TLS: a good fetch, then a redirect down to plain http, refused even to loopback.
  testutil::TempDir certs("teampack-tls");
  ASSERT_TRUE(testservers::MakeCert(certs.path()));
  testservers::TLSFront front(certs.path(), server_.port());
  Options tls;
  tls.HTTPClient = HTTPClient{nullptr, std::chrono::milliseconds(0), certs.path() + "/cert.pem"};
  auto secure = fetch(Sprintf("https://127.0.0.1:%d/final.tar.gz", front.port()), tls);
  ASSERT_TRUE(secure) << secure.error().message();
  server_.set("/down.tar.gz", {302, "", server_.url("/final.tar.gz")});
  auto down = fetch(Sprintf("https://127.0.0.1:%d/down.tar.gz", front.port()), tls);
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().message(), "下载失败: 不允许从 https 重定向降级到 http");
}

}  // namespace
}  // namespace deck::teampack::source
