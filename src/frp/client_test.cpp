#include "frp/client.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/files.h"
#include "base/testutil.h"
#include "frp/manager.h"

namespace deck::frp {
namespace {

TEST(RedactLine, BeforeAndAfter) {
  const std::vector<std::string> secrets = {"Tok3nValue0123456789abcdefABCDEFghij", "hunter22", "short"};
  const std::pair<std::string, std::string> cases[] = {
      {"[I] login to server success", "[I] login to server success"},
      {"token=abc123 rest", "token=<redacted> rest"},
      {"Token : \"quoted value\" tail", "Token : <redacted> tail"},
      {"password='x y z' ok", "password=<redacted> ok"},
      {"PASSWD=a=b", "PASSWD=<redacted>"},
      {"client_secret:zzz", "client_secret:<redacted>"},
      {"no assignment: token mismatch", "no assignment: token mismatch"},
      {"sent Tok3nValue0123456789abcdefABCDEFghij to frps", "sent <redacted> to frps"},
      {"ssh login hunter22!", "ssh login <redacted>!"},
      // A secret under 6 bytes is masked only by the key-word rule.
      {"value short here", "value short here"},
      {"secret=short", "secret=<redacted>"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(redactLine(in, secrets), out) << in;
}

TEST(RedactPEMLine, BeforeAndAfter) {
  struct Case {
    std::string line;
    bool inside;
    std::string out;
    bool after;
  };
  const Case cases[] = {
      {"plain line\n", false, "plain line\n", false},
      {"key: -----BEGIN OPENSSH PRIVATE KEY-----\n", false, "key: <redacted>\n", true},
      {"-----BEGIN PRIVATE KEY-----\r\n", false, "<redacted>\r\n", true},
      {"b3BlbnNzaC1rZXktdjEAAAAA\n", true, "", true},
      {"-----END RSA PRIVATE KEY-----\n", true, "\n", false},
      {"-----END PRIVATE KEY----- after\n", true, " after\n", false},
      {"a -----BEGIN EC PRIVATE KEY-----xyz-----END EC PRIVATE KEY----- b\n", false, "a <redacted> b\n", false},
      {"-----BEGIN CERTIFICATE-----\n", false, "-----BEGIN CERTIFICATE-----\n", false},
      {"no ending", true, "", true},
  };
  for (const auto& tc : cases) {
    auto [out, after] = redactPEMLine(tc.line, tc.inside);
    EXPECT_EQ(out, tc.out) << tc.line;
    EXPECT_EQ(after, tc.after) << tc.line;
  }
}

class WriterTest : public ::testing::Test {
 protected:
  std::shared_ptr<redactWriter> make(std::vector<std::string> secrets) {
    auto log = logfile::NewRotating(path(), 2 << 20, 3);
    EXPECT_TRUE(log.has_value());
    return std::make_shared<redactWriter>(std::move(*log), std::move(secrets),
                                          [this](const std::string& l) { lines_.push_back(l); });
  }
  std::string path() const { return tmp_.path() + "/logs/frpc.log"; }
  std::string logText() const {
    auto r = ReadFile(path());
    return r ? *r : "";
  }
  testutil::TempDir tmp_{"frp-writer"};
  std::vector<std::string> lines_;
};

TEST_F(WriterTest, WholeLinesMaskedHoweverTheyArrive) {
  auto w = make({"secretvalue99"});
  for (std::string_view piece : {"[I] tok", "en=abc", "\n[W] uses secretval", "ue99 now\r\n", "-----BEGIN PRIVATE KEY-----\n",
                                 "MIIBVQIBADANBg\n", "-----END PRIVATE KEY-----\n", "tail without end"}) {
    auto n = w->Write(piece);
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(*n, piece.size());
  }
  EXPECT_EQ(lines_, (std::vector<std::string>{"[I] token=<redacted>", "[W] uses <redacted> now", "<redacted>", ""}));
  ASSERT_TRUE(w->Close().has_value());
  EXPECT_EQ(lines_.back(), "tail without end");
  EXPECT_EQ(logText(), "[I] token=<redacted>\n[W] uses <redacted> now\r\n<redacted>\n\ntail without end");
  auto late = w->Write("more\n");
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().message(), "io: read/write on closed pipe");
  EXPECT_TRUE(w->Close().has_value());
}

TEST_F(WriterTest, ALongLineWithoutEndGoesOutPastTheLimit) {
  auto w = make({});
  const std::string chunk(35000, 'a');
  ASSERT_TRUE(w->Write(chunk).has_value());
  EXPECT_TRUE(lines_.empty());
  ASSERT_TRUE(w->Write(chunk).has_value());
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(lines_[0].size(), 70000u);
  ASSERT_TRUE(w->Close().has_value());
  EXPECT_EQ(logText().size(), 70000u);
}

TEST(FrpcFailure, Table) {
  struct Case {
    std::string line, msg, hint;
  };
  const std::string long300(310, 'q');
  const Case cases[] = {
      {"[W] login to server failed: x509: certificate signed by unknown authority",
       "VPS 中继出示的证书没有通过校验,已拒绝连接",
       "如果你刚重装过 VPS 或证书已过期,点「部署到 VPS」重新部署一次;否则不要继续,可能有人在冒充你的 VPS"},
      {"[W] login to the server failed: authorization failed", "VPS 拒绝了隧道的认证令牌",
       "点「部署到 VPS」重新部署一次,让两端令牌一致"},
      {"[W] [kavra-local-gateway] start error: proxy [kavra-local-gateway] already exists",
       "VPS 上这个域名/地址已经被另一条隧道占用", "关掉另一台电脑上的同名隧道,或换一个域名后重新部署"},
      {"[W] start error: router config conflict", "VPS 上这个域名/地址已经被另一条隧道占用",
       "关掉另一台电脑上的同名隧道,或换一个域名后重新部署"},
      {"[W] connect to server error: dial tcp 203.0.113.10:7000: i/o timeout", "连不上 VPS 的中继端口 7000",
       "确认 VPS 在线、frps 服务在运行,并在云厂商安全组放行 TCP 7000;必要时重新部署"},
      {"[W] start error: port unavailable", "隧道注册失败:[W] start error: port unavailable",
       "打开隧道日志查看完整原因;必要时重新部署"},
      {long300, "隧道注册失败:" + long300.substr(0, 300) + "…", "打开隧道日志查看完整原因;必要时重新部署"},
  };
  for (const auto& tc : cases) {
    const Error e = frpcFailure(tc.line);
    const UserError* u = e.As<UserError>();
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->Msg, tc.msg) << tc.line;
    EXPECT_EQ(u->Hint, tc.hint) << tc.line;
  }
}

TEST(LogTailSummary, TheLastTwoWarningsOrErrors) {
  testutil::TempDir tmp("frp-tail");
  const std::string path = tmp.path() + "/frpc.log";
  EXPECT_EQ(logTailSummary(path), "");
  std::ofstream(path) << "[I] start\n  [W] first warning  \n[I] fine\n[E] config failure\nlogin FAILED once\n[I] done\n";
  EXPECT_EQ(logTailSummary(path), "[E] config failure | login FAILED once");
  std::ofstream(path, std::ios::trunc) << "[I] all good\n";
  EXPECT_EQ(logTailSummary(path), "");
  std::ofstream(path, std::ios::trunc) << "[E] " << std::string(500, 'e') << "\n";
  const std::string cut = logTailSummary(path);
  EXPECT_EQ(cut, "[E] " + std::string(396, 'e') + "…");
}

TEST(BuildEnv, OnlyTheAllowListAndTheToken) {
  const std::vector<std::string> env = {"HOME=/home/u", "PATH=/usr/bin", "Path=/other", "http_proxy=http://p:1",
                                        "HTTPS_PROXY=http://p:2", "SECRET_KEY=x", "TMPDIR=/tmp/u", "=weird",
                                        "HOME=/home/last"};
  EXPECT_EQ(buildEnv("linux", env, "tok"),
            (std::vector<std::string>{"HOME=/home/last", "PATH=/usr/bin", "TMPDIR=/tmp/u", "KAVRA_FRP_AUTH_TOKEN=tok"}));
  // On Windows names match ignoring case and come out as the list writes them.
  const std::vector<std::string> win = {"Path=C:\\bin", "SYSTEMROOT=C:\\Windows", "temp=C:\\t", "ALL_PROXY=x"};
  EXPECT_EQ(buildEnv("windows", win, "tok"),
            (std::vector<std::string>{"SystemRoot=C:\\Windows", "PATH=C:\\bin", "TEMP=C:\\t", "KAVRA_FRP_AUTH_TOKEN=tok"}));
  EXPECT_EQ(lookupEnv(env, "Path", false), "/other");
  EXPECT_EQ(lookupEnv(env, "path", false), std::nullopt);
}

TEST(CutRunes, CountsCodePoints) {
  EXPECT_EQ(cutRunes("隧道隧道", 3), "隧道隧…");
  EXPECT_EQ(cutRunes("隧道", 2), "隧道");
}

}  // namespace
}  // namespace deck::frp
