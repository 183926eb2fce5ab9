// The engine host's pure parts: the child's environment, the masked log and
// its summary, the captain's error texts, and the credentials with their file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "base/encoding.h"
#include "base/files.h"
#include "base/fmt.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/testutil.h"
#include "teamengine/internal.h"
#include "teamengine/seal_test_util.h"

namespace deck::teamengine {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;

const std::vector<std::string> kEngineVars = {
    "PORT=19190",
    "BIND_HOST=127.0.0.1",
    "SQLITE_PATH=/d/engine.db?_busy_timeout=30000",
    "SESSION_SECRET=sess",
    "CRYPTO_SECRET=cryp",
    "GIN_MODE=release",
    "GORM_LOG_SILENT=true",
    "CRITICAL_RATE_LIMIT=1000",
    "GLOBAL_API_RATE_LIMIT=6000",
};

std::vector<std::string> withEngineVars(std::vector<std::string> head) {
  head.insert(head.end(), kEngineVars.begin(), kEngineVars.end());
  return head;
}

TEST(EngineEnvTest, TheAllowedVariablesThenTheEngineOnes) {
  struct Case {
    const char* name;
    std::string os;
    std::vector<std::string> parent;
    std::vector<std::string> want;
  } cases[] = {
      {"exact names elsewhere, in list order",
       "linux",
       {"TMPDIR=/t", "PATH=/bin", "HOME=/h", "USER=me", "SHELL=/bin/sh"},
       withEngineVars({"HOME=/h", "PATH=/bin", "TMPDIR=/t"})},
      {"a mixed-case name is another variable elsewhere", "linux", {"Path=/x", "home=/h"}, kEngineVars},
      {"a mixed-case name on Windows is passed under the listed name",
       "windows",
       {"Path=C:\\bin", "systemroot=C:\\Windows"},
       withEngineVars({"SystemRoot=C:\\Windows", "PATH=C:\\bin"})},
      {"the later of two entries wins", "linux", {"HOME=/old", "HOME=/new"}, withEngineVars({"HOME=/new"})},
      {"an empty value is passed on", "linux", {"TMPDIR="}, withEngineVars({"TMPDIR="})},
      {"proxy and database variables never reach the engine",
       "linux",
       {"HTTP_PROXY=http://p", "https_proxy=http://p", "SQL_DSN=x", "REDIS_CONN_STRING=r", "HOME=/h"},
       withEngineVars({"HOME=/h"})},
      {"Windows entries that begin with = are skipped", "windows", {"=C:=C:\\", "TEMP=C:\\t"},
       withEngineVars({"TEMP=C:\\t"})},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(buildEnv(c.os, c.parent, 19190, "/d/engine.db", "sess", "cryp"), ElementsAreArray(c.want)) << c.name;
  }
}

TEST(EngineEnvTest, LookupAndStrip) {
  const std::vector<std::string> env = {"A=1", "novalue", "=hidden", "a=2", "A=3=4"};
  EXPECT_EQ(lookupEnv(env, "A", false), "3=4");
  EXPECT_EQ(lookupEnv(env, "a", false), "2");
  EXPECT_EQ(lookupEnv(env, "a", true), "3=4");
  EXPECT_EQ(lookupEnv(env, "novalue", true), std::nullopt);
  EXPECT_THAT(stripForbidden({"no_proxy=x", "ALL_PROXY", "Log_Sql_Dsn=y", "KEEP=1", "HTTP_PROXYX=2"}),
              ElementsAre("KEEP=1", "HTTP_PROXYX=2"));
}

TEST(SecretSetTest, ShortAndRepeatedValuesAreIgnored) {
  secretSet s;
  s.add({"1234567", "12345678", "12345678", ""});
  EXPECT_THAT(s.snapshot(), ElementsAre("12345678"));
  EXPECT_EQ(redactLine("a 1234567 b 12345678 c", s.snapshot()), "a 1234567 b <redacted> c");
}

TEST(SecretSetTest, PastItsBoundTheOldestHalfOfTheLaterValuesGoes) {
  secretSet s;
  for (int i = 1; i <= 513; ++i) s.add({Sprintf("member-key-%04d", i)});
  auto all = s.snapshot();
  ASSERT_EQ(all.size(), 257u);
  EXPECT_EQ(all.front(), "member-key-0257");
  EXPECT_EQ(all.back(), "member-key-0513");
}

// The engine's own credentials are masked for good: a long-lived team with
// hundreds of member keys never lets the admin password into the log.
TEST(SecretSetTest, TheEngineCredentialsAreNeverDropped) {
  secretSet s;
  s.add({"admin-password-xyz", "session-secret-abc"}, true);
  for (int i = 1; i <= 2000; ++i) s.add({Sprintf("member-key-%04d", i)});
  auto all = s.snapshot();
  EXPECT_LE(all.size(), kMaxSecrets);
  EXPECT_THAT(all, ::testing::Contains("admin-password-xyz"));
  EXPECT_THAT(all, ::testing::Contains("session-secret-abc"));
  EXPECT_THAT(all, ::testing::Contains("member-key-2000"));
  EXPECT_EQ(redactLine("login admin-password-xyz", all), "login <redacted>");
}

TEST(RedactTest, KeyValuesAndKeysAreMasked) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"password='hunter2' rest", R"(password = "<redacted>" rest)"},
      {R"(cfg `api_key` = "abc" x)", R"(cfg api_key = "<redacted>" x)"},
      {R"(PASSWORD  =  "x")", R"(PASSWORD = "<redacted>")"},
      {R"(my_session_secret="zz")", R"(my_session_secret = "<redacted>")"},
      {R"(crypto_secret='' done)", R"(crypto_secret = "<redacted>" done)"},
      {"token=unquoted stays", "token=unquoted stays"},
      {"key sk-abcdefghijklmnop here", "key sk-<redacted> here"},
      {"sk-abcdefghijklmno is short", "sk-abcdefghijklmno is short"},
      {"two sk-AAAA_BBBB-CCCC_DDDD and sk-1234567890123456789", "two sk-<redacted> and sk-<redacted>"},
  };
  for (const auto& c : cases) EXPECT_EQ(redactLine(c.in, {}), c.want) << c.in;
}

class RedactWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto log = logfile::NewRotating(path_, int64_t{5} << 20, 3);
    ASSERT_TRUE(log) << log.error().message();
    writer_ = std::make_unique<redactWriter>(&secrets_, std::move(*log));
  }
  std::string content() const { return ReadFile(path_).value_or("<missing>"); }

  testutil::TempDir dir_{"redact-writer"};
  std::string path_ = dir_.path() + "/logs/engine.log";
  secretSet secrets_;
  std::unique_ptr<redactWriter> writer_;
};

TEST_F(RedactWriterTest, WholeLinesGoOutAtOnceAndTheLastOneAtClose) {
  secrets_.add({"very-secret-value"});
  ASSERT_EQ(writer_->Write("a\nb"), 1u + 2u);
  EXPECT_EQ(content(), "a\n");
  // A secret split over two writes is still masked: lines are masked whole.
  ASSERT_TRUE(writer_->Write(" very-secr"));
  ASSERT_TRUE(writer_->Write("et-value\nc"));
  EXPECT_EQ(content(), "a\nb <redacted>\n");
  ASSERT_TRUE(writer_->Close());
  EXPECT_EQ(content(), "a\nb <redacted>\nc");
  auto late = writer_->Write("d\n");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "io: read/write on closed pipe");
  EXPECT_EQ(content(), "a\nb <redacted>\nc");
  EXPECT_TRUE(writer_->Close());  // a second close does nothing
}

TEST_F(RedactWriterTest, ALineWithoutEndIsWrittenInPieces) {
  const std::string big(kMaxPartialLine + 10, 'x');
  ASSERT_EQ(writer_->Write(big), big.size());
  EXPECT_EQ(content(), big);
  ASSERT_TRUE(writer_->Write("y\n"));
  EXPECT_EQ(content(), big + "y\n");
}

class SummaryTest : public ::testing::Test {
 protected:
  std::string summaryOf(const std::string& text) {
    std::ofstream(path_, std::ios::trunc) << text;
    return logTailSummary(path_);
  }
  testutil::TempDir dir_{"engine-summary"};
  std::string path_ = dir_.path() + "/engine.log";
};

TEST_F(SummaryTest, TheLastErrorLinesElseTheLastLines) {
  struct Case {
    const char* name;
    std::string log, want;
  } cases[] = {
      {"the last three of five error lines",
       "\n=== banner ===\nerror 1\nok\n  ERROR 2 \nFatal 3\npanic: 4\n数据库打开失败 5\nbye\n",
       "Fatal 3 | panic: 4 | 数据库打开失败 5"},
      {"without matches the last three lines but the banner", "\n=== 启动 ===\none\n\n two \n=== again ===\nthree\n",
       "one | two | three"},
      {"a Chinese error word counts", "a\n配置错误\nb\n", "配置错误"},
      {"an empty log", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(summaryOf(c.log), c.want) << c.name;
  EXPECT_EQ(logTailSummary(dir_.path() + "/missing.log"), "");
}

TEST_F(SummaryTest, ALongResultKeepsItsLast400Characters) {
  std::string line = "error ";
  for (int i = 0; i < 997; ++i) line += (i % 2 == 0) ? "错" : "x";
  const std::string got = summaryOf(line + "\n");
  EXPECT_EQ(RuneCount(got), 400u);
  EXPECT_TRUE(HasSuffix(line, got));
}

TEST(UserErrorTest, TextsAndTheirSplit) {
  EXPECT_EQ(MakeUserError("坏了", "").message(), "坏了");
  EXPECT_EQ(MakeUserError("引擎还在下载校验", "等安装完成后再启动").message(), "引擎还在下载校验。下一步:等安装完成后再启动");
  const Error wrapped = Errorf("start: %w", MakeUserError("m", "h"));
  EXPECT_EQ(splitUserError(wrapped), std::make_pair(std::string("m"), std::string("h")));
  EXPECT_EQ(splitUserError(Error("boom")),
            std::make_pair(std::string("队伍引擎出错:boom"),
                           std::string("稍后重试;若反复出现,在小队长页面打开引擎日志查看原因,或停止后重新启动引擎")));
  EXPECT_EQ(splitUserError(std::nullopt), std::make_pair(std::string(), std::string()));
  // The cause stays reachable.
  const Error cause("disk full");
  EXPECT_TRUE(MakeUserError("m", "h", cause).Is(cause));
}

TEST(UserErrorTest, WrapCallErr) {
  const Error user = MakeUserError("m", "h");
  EXPECT_EQ(wrapCallErr("登录引擎", user), user);
  const Error notReady = Errorf("x: %w", teamapi::ErrEngineNotReady());
  EXPECT_EQ(wrapCallErr("登录引擎", notReady), notReady);
  struct Case {
    Error err;
    std::string want;
  } cases[] = {
      {hub::admin::MakeHubError(500, ""), "登录引擎失败:hub admin: HTTP 500"},
      {hub::admin::MakeHubError(200, "用户名或密码错误"), "登录引擎失败:用户名或密码错误"},
      {Errorf("dial: %w", ErrContextDeadlineExceeded()), "登录引擎超时或被取消"},
      {Errorf("x: %w", ErrContextCanceled()), "登录引擎超时或被取消"},
      {Error("connection refused"), "登录引擎失败:connection refused"},
  };
  for (const auto& c : cases) {
    const Error got = wrapCallErr("登录引擎", c.err);
    auto [msg, hint] = splitUserError(got);
    EXPECT_EQ(msg, c.want);
    EXPECT_FALSE(hint.empty());
    EXPECT_TRUE(got.Is(c.err));
  }
}

TEST(UserErrorTest, IsAuthErr) {
  struct Case {
    Error err;
    bool want;
  } cases[] = {
      {hub::admin::MakeHubError(401, "whatever"), true},
      {Errorf("call: %w", hub::admin::MakeHubError(200, "Access Token 无效")), true},
      {hub::admin::MakeHubError(200, "用户未登录"), true},
      {hub::admin::MakeHubError(403, "Not Logged In"), true},
      {hub::admin::MakeHubError(500, "boom"), false},
      {Error("401 unauthorized"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(isAuthErr(c.err), c.want) << c.err.message();
}

using testing::testOpen;
using testing::testSeal;

TEST(CredentialsTest, JSONKeysInOrderWithoutAZeroExpiry) {
  credentials c{7, "captain", "pw", "Bearer t", 0, "s", "c", 1};
  EXPECT_EQ(credentialsJSON(c).dump(),
            R"({"rootId":7,"username":"captain","password":"pw","accessToken":"Bearer t","sessionSecret":"s",)"
            R"("cryptoSecret":"c","optionsApplied":1})");
  c.AccessExpiresAt = 1700000000;
  const auto j = credentialsJSON(c);
  EXPECT_EQ(j["accessExpiresAt"], 1700000000);
  auto back = credentialsFromJSON(j);
  ASSERT_TRUE(back);
  EXPECT_EQ(credentialsJSON(*back), j);
}

TEST(CredentialsTest, TheStoreSealsTheRecordInA0600File) {
  testutil::TempDir dir("cred-store");
  const std::string path = dir.path() + "/engine.json";
  credStore store(path, testSeal, testOpen);
  auto missing = store.load();
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(errCredentialsMissing()));

  auto fresh = newCredentials();
  ASSERT_TRUE(fresh);
  ASSERT_TRUE(store.save(*fresh));
  const std::string text = ReadFile(path).value();
  auto file = json::Unmarshal(text);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->size(), 2u);
  EXPECT_EQ((*file)["version"], 1);
  EXPECT_TRUE(HasPrefix((*file)["sealed"].get<std::string>(), "sbx1:"));
  EXPECT_THAT(text, HasSubstr("\n  \"version\": 1,\n  \"sealed\": "));
  for (const auto& secret : {fresh->Password, fresh->SessionSecret, fresh->CryptoSecret}) {
    EXPECT_THAT(text, Not(HasSubstr(secret)));
  }
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto loaded = store.load();
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(credentialsJSON(*loaded), credentialsJSON(*fresh));

  struct Bad {
    std::string content, want;
  } bad[] = {
      {"not json", "parse engine.json: "},
      {R"({"version":1,"sealed":"plain"})", "unseal engine.json: value is not sealed"},
      {R"({"version":1,"sealed":")" + *testSeal("[1]") + R"("})", "decode credentials: "},
  };
  for (const auto& b : bad) {
    std::ofstream(path, std::ios::trunc) << b.content;
    auto r = store.load();
    ASSERT_FALSE(r) << b.content;
    EXPECT_THAT(r.error().message(), ::testing::StartsWith(b.want));
  }
}

TEST(CredentialsTest, FreshValues) {
  auto c = newCredentials();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Username, "captain");
  EXPECT_EQ(c->Password.size(), 32u);
  EXPECT_EQ(c->Password.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  for (const auto& s : {c->SessionSecret, c->CryptoSecret}) {
    EXPECT_EQ(s.size(), 64u);
    EXPECT_EQ(s.find_first_not_of("0123456789abcdef"), std::string::npos);
  }
  EXPECT_NE(c->SessionSecret, c->CryptoSecret);
  EXPECT_EQ(c->RootID, 0);
  EXPECT_TRUE(c->AccessToken.empty());
  auto suffix = randomSuffix(40);
  ASSERT_TRUE(suffix);
  EXPECT_EQ(suffix->size(), 40u);
  EXPECT_EQ(suffix->find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789"), std::string::npos);
}

TEST(CredentialsTest, TheSessionCookie) {
  struct Case {
    std::vector<std::string> setCookies;
    std::string want;
  } cases[] = {
      {{"lang=zh; Path=/", "newapi_session=abc; Path=/; HttpOnly", "newapi_session=second"}, "newapi_session=abc"},
      {{"a=1; Path=/", " b = 2 "}, "a=1; b=2"},
      {{"junk", "=nameless"}, ""},
      {{}, ""},
  };
  for (const auto& c : cases) {
    platform::http::Header h;
    for (const auto& v : c.setCookies) h.Add("Set-Cookie", v);
    EXPECT_EQ(sessionCookieHeader(h), c.want);
  }
}

TEST(InstanceIDTest, MadeWhenMissingOrBlankAndKeptOtherwise) {
  testutil::TempDir dir("instance-id");
  const std::string data = dir.path() + "/team-engine";
  auto first = readInstanceID(data);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->size(), 32u);
  EXPECT_EQ(first->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(ReadFile(data + "/instance.id").value(), *first + "\n");
  struct stat st {};
  ASSERT_EQ(::stat((data + "/instance.id").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(readInstanceID(data).value(), *first);

  std::ofstream(data + "/instance.id", std::ios::trunc) << " \n\t";
  auto replaced = readInstanceID(data);
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->size(), 32u);
  EXPECT_NE(*replaced, *first);
  ASSERT_TRUE(writeInstanceID(data));
  EXPECT_NE(readInstanceID(data).value(), *replaced);
}

}  // namespace
}  // namespace deck::teamengine
