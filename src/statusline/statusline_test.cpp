/*
 * Pins the status line's exact text, cache form, age limits, lease, URL checks and source lookup
 * against fixed inputs. Times hang on one constant instant passed in as an argument, so age
 * results don't depend on when the tests run. The pure functions are checked through tables of
 * cases. The reading of standard input needs a pipe and a forked writer, and the source lookup
 * runs on real files in a temporary folder. There, several tests rewrite one file at a time, so
 * later expectations rest on files left by earlier steps.
 */
#include "statusline/statusline.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "base/testutil.h"
#include "secretbox/secretbox.h"

namespace deck::statusline {
namespace {

constexpr int64_t kSec = 1000000000;
// A whole number of seconds, so the lease test can compare kNow / kSec with a file's modification
// time without losing a remainder.
constexpr int64_t kNow = 1781000000LL * kSec;

// UpdatedAt stays 10 seconds old while the balance's age is the caller's choice, because Render
// judges staleness by BalanceAt and NeedsRefresh by UpdatedAt. The default display turns 6170000
// into $12.34, at 500000 per dollar.
Cache OkCache(std::string fp, int64_t remaining, int64_t balance_age_secs, Display d = DefaultDisplay()) {
  Cache c;
  c.Fingerprint = std::move(fp);
  c.State = "ok";
  c.UpdatedAt = kNow - 10 * kSec;
  c.BalanceAt = kNow - balance_age_secs * kSec;
  c.Remaining = remaining;
  c.display = d;
  return c;
}

// Takes the display name first and the id second, the reverse of Input's member order; the return
// statement swaps them back.
Input Model(std::string display, std::string id, std::optional<double> pct = std::nullopt) {
  return Input{std::move(id), std::move(display), pct};
}

// Segments are joined by " · " and an empty one leaves no separator behind. A balance is shown
// only if the fingerprint is non-empty and equals the cache's, and its age limit of 900 seconds is
// inclusive: at 901 the amount becomes a dash.
TEST(Render, ExactLines) {
  const Labels zh = LabelsFor("zh-CN");
  const Labels en = LabelsFor("EN-us");
  Display tokens = DefaultDisplay();
  tokens.Type = "tokens";
  Cache auth = OkCache("fp", 5, 1);
  auth.State = "auth";
  Cache unsupported = OkCache("fp", 5, 1);
  unsupported.State = "unsupported";
  // The age of 0 would count as fresh, so once BalanceAt is overwritten only kZeroTime can account
  // for the dash.
  Cache never = OkCache("fp", 6170000, 0);
  never.BalanceAt = kZeroTime;
  Cache error = OkCache("fp", 6170000, 300);
  error.State = "error";
  struct Case {
    const char* name;
    Input in;
    std::optional<Cache> cache;
    std::string fp;
    Labels labels;
    std::string want;
  } cases[] = {
      {"model and rounded half up", Model("Claude Sonnet", "x", 42.5), std::nullopt, "", zh, "Claude Sonnet · 上下文 43%"},
      {"blank name falls back to id", Model("   ", "m-1"), std::nullopt, "", zh, "m-1"},
      {"both blank, small percentage", Model(" ", "\t", 0.4), std::nullopt, "", en, "ctx 0%"},
      {"negative half away from zero", Model("", "", -2.5), std::nullopt, "", en, "ctx -3%"},
      {"name kept untrimmed", Model(" Opus ", "id"), std::nullopt, "", en, " Opus "},
      {"nothing at all", Input{}, std::nullopt, "", en, ""},
      {"low balance in Chinese", Model("Claude Sonnet", "", 42), OkCache("fp", 250000, 60), "fp", zh,
       "Claude Sonnet · 上下文 42% · 余额 $0.50 · ⚠ 余额不足,请续费"},
      {"tokens carry no warning", Model("M", ""), OkCache("fp", 250000, 60, tokens), "fp", en, "M · balance 250.0K"},
      {"key rejected", Model("M", ""), auth, "fp", en, "M · balance — (key rejected)"},
      {"key rejected in Chinese", Input{}, auth, "fp", zh, "余额 — (密钥失效)"},
      {"unsupported shows nothing", Model("M", ""), unsupported, "fp", en, "M"},
      {"other fingerprint shows nothing", Model("M", ""), OkCache("other", 1, 1), "fp", en, "M"},
      {"no source shows nothing", Model("M", ""), OkCache("", 1, 1), "", en, "M"},
      {"exactly 15 minutes still shown", Input{}, OkCache("fp", 6170000, 900), "fp", en, "balance $12.34"},
      {"15 minutes and a second is stale", Input{}, OkCache("fp", 6170000, 901), "fp", en, "balance —"},
      {"never read is stale", Input{}, never, "fp", en, "balance —"},
      {"error still shows a recent balance", Input{}, error, "fp", en, "balance $12.34"},
  };
  for (const auto& c : cases) EXPECT_EQ(Render(c.in, c.cache, c.fp, kNow, c.labels), c.want) << c.name;
}

// "en" is matched in any letter case and with any region; the empty string, which ReadLanguage
// gives for a broken file, gets the Chinese labels.
TEST(Render, Labels) {
  EXPECT_EQ(LabelsFor("EN-us").Context, "ctx");
  EXPECT_EQ(LabelsFor("en").Low, "low — top up");
  EXPECT_EQ(LabelsFor("").Context, "上下文");
  EXPECT_EQ(LabelsFor("zh-CN").Rejected, "密钥失效");
}

// With 500000 per unit, 1000000 is 2 units. CNY without a rate uses 7.3, hence 14.60, and a given
// rate of 7 makes 14.00. CUSTOM needs both a rate and a symbol, else it falls back to dollars, as
// unknown types do. A per-unit value of zero or less can't be divided by, so the raw count is
// shown.
TEST(FormatQuota, Table) {
  auto d = [](std::string type, double per, double usd = 0, double custom = 0, std::string sym = "") {
    return Display{std::move(type), per, usd, custom, std::move(sym)};
  };
  struct Case {
    int64_t q;
    Display d;
    std::string want;
  } cases[] = {
      {1000000, d("cny", 500000), "¥14.60"},
      {1000000, d("CNY", 500000, 7), "¥14.00"},
      {1000000, d("CUSTOM", 500000, 0, 2, "€"), "€4.00"},
      {1000000, d("CUSTOM", 500000, 0, 0, "€"), "$2.00"},
      {1000000, d("CUSTOM", 500000, 0, 2, ""), "$2.00"},
      {1000000, d("", 500000), "$2.00"},
      {1000000, d("EUR", 500000), "$2.00"},
      {250000, d("TOKENS", 500000), "250.0K"},
      {250000, d("USD", 0), "250.0K"},
      {-5000, d("USD", -1), "-5000"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatQuota(c.q, c.d), c.want) << c.d.Type << " " << c.q;
}

TEST(CompactInt, Bounds) {
  EXPECT_EQ(compactInt(999), "999");
  EXPECT_EQ(compactInt(1000), "1.0K");
  // The suffix is chosen before rounding: 999999 is below a million, so it is divided by 1000, and
  // 999.999 rounds to 1000.0.
  EXPECT_EQ(compactInt(999999), "1000.0K");
  EXPECT_EQ(compactInt(1000000), "1.0M");
  // Negative numbers are never shortened, whatever their size in thousands.
  EXPECT_EQ(compactInt(-5000), "-5000");
}

TEST(ParseInput, KeepsWhatCameBeforeAnError) {
  // The text ends inside the array of "x", after both wanted objects are complete, so their values
  // must survive the syntax error.
  Input in = ParseInputText(R"({"model":{"id":"m-1","display_name":"Sonnet"},"context_window":{"used_percentage":12.5},"x":[1,)");
  EXPECT_EQ(in.ModelID, "m-1");
  EXPECT_EQ(in.ModelDisplayName, "Sonnet");
  ASSERT_TRUE(in.UsedPercentage);
  EXPECT_DOUBLE_EQ(*in.UsedPercentage, 12.5);

  in = ParseInputText(R"({"context_window":{"used_percentage":null},"model":{"id":7,"display_name":"N"}})");
  // A null percentage leaves the optional empty and a numeric id is not turned into text; neither
  // stops the members after it from being read.
  EXPECT_FALSE(in.UsedPercentage);
  EXPECT_EQ(in.ModelID, "");
  EXPECT_EQ(in.ModelDisplayName, "N");
  // Nested deeper, the same names are somebody else's.
  in = ParseInputText(R"({"other":{"model":{"id":"no"}},"model":{"nested":{"id":"no"}}})");
  EXPECT_EQ(in.ModelID, "");
  in = ParseInputText("not json");
  EXPECT_EQ(in.ModelID, "");
}

TEST(ParseInput, ReadsOneMiBAndDrainsTheRest) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The padding alone fills kMaxInput, so the closing quote lies past the limit. What gets decoded
  // ends in mid-string, and "m" is found only because it came before that error.
  std::string doc = R"({"model":{"id":"m"},"pad":")" + std::string(kMaxInput, 'x') + "\"}";
  doc += std::string(3u << 20, ' ');
  // The document is far larger than a pipe's buffer, so one process doing both ends would block in
  // its own write.
  pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    size_t done = 0;
    while (done < doc.size()) {
      // A pipe may take only part of the data, so the loop goes on from what was accepted.
      ssize_t n = ::write(fds[1], doc.data() + done, doc.size() - done);
      if (n <= 0) _exit(1);
      done += static_cast<size_t>(n);
    }
    // _exit skips the exit handlers and stdio buffers copied from the parent, which would
    // otherwise run or print twice.
    _exit(0);
  }
  ::close(fds[1]);
  // The parent's own write end has to be closed before this call: while it is open the pipe never
  // reports end of file, and draining would not finish.
  Input in = ParseInput(fds[0]);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_EQ(in.ModelID, "m");
  // If reading stopped at the limit, closing the read end would kill the writer with SIGPIPE or
  // fail its write with exit code 1; both show up here.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the writer was cut off";
}

TEST(Fingerprint, Form) {
  // The extra parentheses are needed because braces don't shield commas from the preprocessor,
  // which would split the macro's arguments.
  EXPECT_EQ((Source{"https://r", ""}.Fingerprint()), "");
  EXPECT_EQ((Source{"", "k"}.Fingerprint()), "");
  const std::string fp = Source{"https://r", "k"}.Fingerprint();
  EXPECT_EQ(fp.size(), 16u);
  EXPECT_EQ(fp.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The zero byte keeps "ab"+"c" apart from "a"+"bc".
  EXPECT_NE((Source{"ab", "c"}.Fingerprint()), (Source{"a", "bc"}.Fingerprint()));
  // SHA-256 of "a\0b" starts with these 8 bytes.
  EXPECT_EQ((Source{"a", "b"}.Fingerprint()), "59b271ae1bbcb1d3");
}

TEST(Cache, RoundTripAndForm) {
  // POSIX zone strings count westward, so "UTC-8" is eight hours east of UTC and prints as +08:00.
  testutil::ScopedTZ tz("UTC-8");
  Cache c = OkCache("0123456789abcdef", -42, 5);
  // 120000000 nanoseconds are 0.12 seconds; written without trailing zeros, that gives the ".12"
  // looked for below.
  c.UpdatedAt = 1781000000LL * kSec + 120000000;
  c.Detail = "HTTP 500";
  const std::string text = EncodeCache(c);
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_EQ(text.find("{\"fingerprint\":\"0123456789abcdef\",\"state\":\"ok\",\"updatedAt\":\"2026-06-09T"), 0u) << text;
  EXPECT_NE(text.find(".12+08:00\""), std::string::npos) << text;
  auto back = DecodeCache(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->UpdatedAt, c.UpdatedAt);
  EXPECT_EQ(back->BalanceAt, c.BalanceAt);
  EXPECT_EQ(back->Remaining, -42);
  EXPECT_EQ(back->display, c.display);
  EXPECT_EQ(back->Detail, "HTTP 500");

  Cache never;
  never.Fingerprint = "f";
  never.State = "unsupported";
  never.UpdatedAt = kNow;
  const std::string t2 = EncodeCache(never);
  EXPECT_NE(t2.find("\"balanceAt\":\"0001-01-01T00:00:00Z\""), std::string::npos) << t2;
  // An empty Detail is left out of the object altogether, not written as an empty string.
  EXPECT_EQ(t2.find("detail"), std::string::npos);
  EXPECT_EQ(DecodeCache(t2)->BalanceAt, kZeroTime);
  // One unreadable time rejects the whole cache, so no half-filled entry comes back.
  EXPECT_FALSE(DecodeCache("{\"updatedAt\":\"yesterday\"}"));
  EXPECT_FALSE(DecodeCache("[1]"));
}

// An "ok" entry is due at 60 seconds and "auth" or "unsupported" at 3600, both limits inclusive. A
// missing entry or another fingerprint is due at once.
TEST(NeedsRefresh, Ages) {
  Cache ok = OkCache("fp", 1, 1);
  ok.UpdatedAt = kNow - 59 * kSec;
  EXPECT_FALSE(NeedsRefresh(ok, "fp", kNow));
  ok.UpdatedAt = kNow - 60 * kSec;
  EXPECT_TRUE(NeedsRefresh(ok, "fp", kNow));
  EXPECT_TRUE(NeedsRefresh(std::nullopt, "fp", kNow));
  // Made brand new again so that only the differing fingerprint can ask for a refresh.
  ok.UpdatedAt = kNow;
  EXPECT_TRUE(NeedsRefresh(ok, "other", kNow));
  for (const char* state : {"auth", "unsupported"}) {
    Cache c = ok;
    c.State = state;
    c.UpdatedAt = kNow - 3599 * kSec;
    EXPECT_FALSE(NeedsRefresh(c, "fp", kNow)) << state;
    c.UpdatedAt = kNow - 3600 * kSec;
    EXPECT_TRUE(NeedsRefresh(c, "fp", kNow)) << state;
  }
}

TEST(ClaimRefresh, LeaseAge) {
  testutil::TempDir dir;
  // The folder "sub" doesn't exist yet, so the first claim has to create it.
  const std::string lease = dir.path() + "/sub/statusline-refresh.lease";
  const int64_t max = 30 * kSec;
  EXPECT_TRUE(ClaimRefresh(lease, kNow, max));
  struct stat st {};
  ASSERT_EQ(::stat(lease.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The claim's time is the now argument and not the system clock, which is what makes the ages
  // below exact.
  EXPECT_EQ(st.st_mtim.tv_sec, kNow / kSec);
  EXPECT_FALSE(ClaimRefresh(lease, kNow + 29 * kSec, max));
  // At exactly max the old claim has lapsed. Taking it over must also move the modification time,
  // or the next redraw would see an expired lease and claim again.
  EXPECT_TRUE(ClaimRefresh(lease, kNow + 30 * kSec, max));
  ASSERT_EQ(::stat(lease.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, kNow / kSec + 30);
}

// Without an explicit port the scheme decides, 80 or 443, and text that is no URL gives 0. All of
// 127.x.x.x counts as loopback, as does its IPv6-mapped form, while "localhost" is matched in
// lower case only.
TEST(URLs, LoopbackAndPort) {
  struct Case {
    const char* url;
    bool loopback;
    int port;
  } cases[] = {
      {"http://127.0.0.1:19090", true, 19090}, {"http://127.9.9.9/v1", true, 80},
      {"https://localhost", true, 443},        {"http://LOCALHOST:1", false, 1},
      {"http://[::1]:8080/x", true, 8080},     {"http://[::ffff:127.0.0.1]:5", true, 5},
      {"https://relay.example", false, 443},   {"http://10.0.0.1:3000", false, 3000},
      {"not a url", false, 0},                 {"http://u:p@127.0.0.1:7/", true, 7},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isLoopbackURL(c.url), c.loopback) << c.url;
    EXPECT_EQ(urlPort(c.url), c.port) << c.url;
  }
  // An empty base counts as official, since the agent then has no relay configured.
  EXPECT_TRUE(IsOfficialAnthropicURL(""));
  EXPECT_TRUE(IsOfficialAnthropicURL(" https://API.anthropic.com/v1 "));
  EXPECT_FALSE(IsOfficialAnthropicURL("https://relay.example"));
}

class SourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_ = dir_.path() + "/settings.json";
    data_ = dir_.path() + "/data";
    ::mkdir(data_.c_str(), 0700);
    ::mkdir((data_ + "/configs").c_str(), 0700);
  }
  void Write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }
  // The comment inside the JSON is deliberate: the reader must accept settings files that carry //
  // notes.
  void Agent(const std::string& env) { Write(settings_, "{\n  // the user's note\n  \"env\": " + env + "\n}"); }
  Source Resolve() { return resolveStatuslineSource(SourcePlaces{settings_, data_, OpenWithKeyFile}); }

  // Must stay the first member: members are initialised in declaration order, and home_ reads its
  // path.
  testutil::TempDir dir_;
  testutil::ScopedEnv xdg_{"XDG_DATA_HOME", std::nullopt};
  testutil::ScopedEnv home_{"HOME", dir_.path()};
  // Points at a socket that doesn't exist, so nothing here can reach the desktop's real Secret
  // Service.
  testutil::ScopedEnv bus_{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"};
  std::string settings_, data_;
};

TEST_F(SourceTest, Table) {
  Agent(R"({"ANTHROPIC_BASE_URL":"https://api.anthropic.com","ANTHROPIC_API_KEY":"k"})");
  EXPECT_EQ(Resolve().BaseURL, "");
  Agent(R"({"ANTHROPIC_API_KEY":"k"})");
  EXPECT_EQ(Resolve().BaseURL, "");
  Agent(R"({"ANTHROPIC_BASE_URL":" https://relay.example/v1 ","ANTHROPIC_API_KEY":"key","ANTHROPIC_AUTH_TOKEN":" tok "})");
  Source s = Resolve();
  EXPECT_EQ(s.BaseURL, "https://relay.example/v1");
  // The auth token wins over the API key, and both it and the URL lose their surrounding blanks.
  EXPECT_EQ(s.APIKey, "tok");
  Agent(R"({"ANTHROPIC_BASE_URL":"https://relay.example","ANTHROPIC_API_KEY":"key"})");
  EXPECT_EQ(Resolve().APIKey, "key");
  Write(settings_, "{ broken");
  EXPECT_EQ(Resolve().BaseURL, "");
}

TEST_F(SourceTest, LoopbackMeansTheGateway) {
  // The port must equal the gateway's for the loopback address to be replaced by the real relay
  // behind it.
  Agent(R"({"ANTHROPIC_BASE_URL":"http://127.0.0.1:19090","ANTHROPIC_AUTH_TOKEN":"app-token"})");
  Write(data_ + "/gateway.json", R"({"port":19090,"upstreamUrl":"https://hub.example","userToken":""})");
  Write(data_ + "/configs/proxy.json", R"({"apiEndpoint":"https://endpoint.example","apiKey":"","userToken":"ut"})");
  Source s = Resolve();
  // gateway.json has no token, so address and key both come from proxy.json; its hub address is
  // not paired with the other file's key. Within proxy.json the empty apiKey gives way to
  // userToken.
  EXPECT_EQ(s.BaseURL, "https://endpoint.example");
  EXPECT_EQ(s.APIKey, "ut");

  // Member names match in any letter case, and a non-empty apiKey comes before userToken.
  Write(data_ + "/configs/proxy.json", R"({"APIENDPOINT":"https://endpoint.example","apiKey":"ak","userToken":"ut"})");
  EXPECT_EQ(Resolve().APIKey, "ak");

  auto sealed = secretbox::Seal("gw-secret");
  ASSERT_TRUE(sealed) << sealed.error().what();
  // With "port" left out, 19090 still matches, so it is the default.
  Write(data_ + "/gateway.json", R"({"upstreamUrl":"https://hub.example","userToken":")" + *sealed + "\"}");
  s = Resolve();
  EXPECT_EQ(s.BaseURL, "https://hub.example");
  EXPECT_EQ(s.APIKey, "gw-secret");
  // A changed byte of the ciphertext fails the tag: nothing of it is used.
  std::string tampered = *sealed;
  // The 5 steps over "sbx1:", so the value still looks sealed and must go through opening.
  char& c = tampered[5 + 40];
  c = c == 'A' ? 'B' : 'A';
  Write(data_ + "/gateway.json", R"({"upstreamUrl":"https://hub.example","userToken":")" + tampered + "\"}");
  // "ak" comes from the proxy.json written earlier: a token that fails to open counts as empty.
  EXPECT_EQ(Resolve().APIKey, "ak");

  // A sealed value this user cannot open is dropped, as the program drops it.
  Write(data_ + "/gateway.json", R"({"upstreamUrl":"https://hub.example","userToken":"sbx1:AAAA"})");
  EXPECT_EQ(Resolve().APIKey, "ak");

  // No port means 80 here, which isn't the gateway's. A loopback address on another port yields no
  // source, even with a token present.
  Agent(R"({"ANTHROPIC_BASE_URL":"http://localhost","ANTHROPIC_AUTH_TOKEN":"t"})");
  EXPECT_EQ(Resolve().BaseURL, "");
  Agent(R"({"ANTHROPIC_BASE_URL":"http://127.0.0.1:19091","ANTHROPIC_AUTH_TOKEN":"t"})");
  EXPECT_EQ(Resolve().BaseURL, "");
}

TEST_F(SourceTest, Language) {
  EXPECT_EQ(ReadLanguage(data_), "zh");
  Write(data_ + "/app-settings.json", R"({"language":"en-US"})");
  EXPECT_EQ(ReadLanguage(data_), "en-US");
  Write(data_ + "/app-settings.json", "{");
  EXPECT_EQ(ReadLanguage(data_), "");
}

TEST_F(SourceTest, SettingsPath) {
  testutil::ScopedEnv claude("CLAUDE_CONFIG_DIR", " /c/dir ");
  EXPECT_EQ(LightSettingsPath(), "/c/dir/settings.json");
  // Set on top of the value above; a relative folder is ignored, so the choice passes to
  // QUARN_CONFIG_DIR and, once that is unset, to .quarn under HOME.
  testutil::ScopedEnv rel("CLAUDE_CONFIG_DIR", "relative");
  testutil::ScopedEnv quarn("QUARN_CONFIG_DIR", "/q");
  EXPECT_EQ(LightSettingsPath(), "/q/settings.json");
  testutil::ScopedEnv noquarn("QUARN_CONFIG_DIR", std::nullopt);
  EXPECT_EQ(LightSettingsPath(), dir_.path() + "/.quarn/settings.json");
}

}  // namespace
}  // namespace deck::statusline
