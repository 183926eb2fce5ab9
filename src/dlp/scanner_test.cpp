#include "dlp/scanner.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <random>

#include "base/files.h"
#include "base/rawjson.h"
#include "base/strings.h"
#include "base/testutil.h"

namespace deck::dlp {
namespace {

std::string Slurp(const std::string& path) {
  auto r = ReadFile(path);
  return r ? *r : std::string();
}

void Spit(const std::string& path, std::string_view data) {
  std::ofstream(path, std::ios::binary) << data;
}

std::vector<std::string> Names(const std::vector<Hit>& hits) {
  std::vector<std::string> out;
  for (const auto& h : hits) out.push_back(h.PatternName);
  return out;
}

Pattern Custom(std::string name, std::string regex, std::string policy) {
  Pattern p;
  p.Name = std::move(name);
  p.Regex = std::move(regex);
  p.policy = std::move(policy);
  return p;
}

// A scanner without a file holding only the given patterns.
std::unique_ptr<Scanner> Only(std::vector<Pattern> patterns) {
  auto s = NewScanner();
  for (const auto& p : DefaultPatterns()) EXPECT_TRUE(*s->Remove(p.Name));
  for (auto& p : patterns) EXPECT_TRUE(s->Add(std::move(p)));
  return s;
}

TEST(Store, FirstStartSeedsDefaultsAndSecondStartWritesNothing) {
  testutil::TempDir dir;
  std::string path = dir.path() + "/data/dlp-policy.json";
  auto s = NewScannerWithStore(path);
  ASSERT_TRUE(s) << s.error().what();
  std::string text = Slurp(path);
  ASSERT_FALSE(text.empty());
  EXPECT_NE(text.back(), '\n');
  EXPECT_TRUE(HasPrefix(text, "{\n  \"version\": 1,\n  \"patterns\": [\n    {\n      \"name\": \"api_key.openai\""));
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto doc = nlohmann::ordered_json::parse(text);
  std::vector<std::string> names;
  for (const auto& p : doc["patterns"]) names.push_back(p["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"api_key.openai", "api_key.anthropic", "api_key.aws_access",
                                             "api_key.aws_secret", "secret.jwt", "secret.github_pat",
                                             "secret.private_key", "pii.credit_card", "pii.ssn_us", "pii.cn_id",
                                             "pii.email", "pii.phone"}));
  EXPECT_EQ(doc["patterns"][9]["description"], "中国大陆居民身份证号（18位）");
  EXPECT_EQ(doc["patterns"][0]["tags"], nlohmann::ordered_json({"secrets", "api_key"}));

  // The user's edits survive: a hand-written file is read, not rewritten.
  std::string mine = R"({"version": 1, "patterns": [{"name": "mine", "regex": "secret-[0-9]+", "policy": "block"}]})";
  Spit(path, mine);
  auto again = NewScannerWithStore(path);
  ASSERT_TRUE(again);
  EXPECT_EQ(Slurp(path), mine);
  auto pats = (*again)->Patterns();
  ASSERT_EQ(pats.size(), 1u);
  EXPECT_EQ(pats[0].severity, "warning");
  EXPECT_TRUE((*again)->Scan("x secret-42").Blocked);
}

TEST(Store, EmptyListMeansNoPatterns) {
  auto s = Only({});
  EXPECT_TRUE(s->Patterns().empty());
  auto r = s->Scan("123-45-6789 -----BEGIN PRIVATE KEY-----");
  EXPECT_TRUE(r.Hits.empty());
  EXPECT_EQ(r.HighestPolicy, "allow");
}

TEST(Store, BadFilesFailWithTheirPath) {
  testutil::TempDir dir;
  std::string path = dir.path() + "/dlp-policy.json";
  Spit(path, R"({"patterns":[{"name":"bad","regex":"(unclosed"}]})");
  auto s = NewScannerWithStore(path);
  ASSERT_FALSE(s);
  EXPECT_TRUE(HasPrefix(s.error().message(), "dlp policy " + path + ": pattern \"bad\": regex compile: "))
      << s.error().what();

  Spit(path, "not json");
  auto t = NewScannerWithStore(path);
  ASSERT_FALSE(t);
  EXPECT_TRUE(HasPrefix(t.error().message(), "parse dlp policy " + path + ": ")) << t.error().what();

  Spit(path, R"({"patterns":[{"name":"x","regex":"  "}]})");
  auto u = NewScannerWithStore(path);
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().message(), "dlp policy " + path + ": pattern \"x\" has empty regex");
}

TEST(Store, ChangesAreSavedAndFailedSavesRollBack) {
  testutil::TempDir dir;
  std::string folder = dir.path() + "/d";
  std::string path = folder + "/dlp-policy.json";
  auto made = NewScannerWithStore(path);
  ASSERT_TRUE(made);
  Scanner& s = **made;

  const std::string phone = "call 138-1234-5678";
  ASSERT_FALSE(s.Scan(phone).Hits.empty());
  ASSERT_TRUE(s.Add(Custom("ticket", "TCK-[0-9]{4}", "redact")));
  EXPECT_EQ(s.Scan("see TCK-1234").Redacted, "see [REDACTED:ticket]");
  auto dup = s.Add(Custom("ticket", "x", "warn"));
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message(), "pattern \"ticket\" already registered");
  EXPECT_EQ(s.Add(Custom(" ", "x", "")).error().message(), "pattern name cannot be empty");

  auto found = s.SetPolicy("pii.email", "shout");
  ASSERT_TRUE(found);
  EXPECT_TRUE(*found);
  EXPECT_FALSE(*s.SetPolicy("nope", "block"));
  auto removed = s.Remove("pii.phone");
  ASSERT_TRUE(removed);
  EXPECT_TRUE(*removed);
  EXPECT_FALSE(*s.Remove("pii.phone"));
  EXPECT_TRUE(s.Scan(phone).Hits.empty());

  auto reread = NewScannerWithStore(path);
  ASSERT_TRUE(reread);
  auto pats = (*reread)->Patterns();
  EXPECT_EQ(pats.size(), 12u);  // 12 + ticket - phone
  auto email = std::find_if(pats.begin(), pats.end(), [](const Pattern& p) { return p.Name == "pii.email"; });
  ASSERT_NE(email, pats.end());
  EXPECT_EQ(email->policy, "shout");
  // Sorted by name.
  EXPECT_TRUE(std::is_sorted(pats.begin(), pats.end(), [](auto& a, auto& b) { return a.Name < b.Name; }));
  // An unknown policy word never raises the verdict.
  auto r = (*reread)->Scan("mail me: a.b@example.com");
  ASSERT_EQ(r.Hits.size(), 1u);
  EXPECT_EQ(r.HighestPolicy, "allow");

  // The folder becomes a file: every save fails and the list stays as it was.
  std::filesystem::remove_all(folder);
  Spit(folder, "x");
  EXPECT_FALSE(s.Add(Custom("later", "zz", "warn")));
  EXPECT_FALSE(s.Remove("ticket"));
  EXPECT_FALSE(s.SetPolicy("ticket", "block"));
  EXPECT_TRUE(s.Scan("zz").Hits.empty());
  EXPECT_EQ(s.Scan("TCK-1234").Hits.size(), 1u);
  pats = s.Patterns();
  EXPECT_EQ(pats.size(), 12u);
  EXPECT_TRUE(std::none_of(pats.begin(), pats.end(), [](auto& p) { return p.Name == "later"; }));
  auto ticket = std::find_if(pats.begin(), pats.end(), [](const Pattern& p) { return p.Name == "ticket"; });
  ASSERT_NE(ticket, pats.end());
  EXPECT_EQ(ticket->policy, "redact");
}

TEST(Scan, EmailStaysSsnIsRedacted) {
  auto s = NewScanner();
  auto r = s->Scan("contact bob@example.com ssn 123-45-6789 thanks");
  EXPECT_EQ(Names(r.Hits), (std::vector<std::string>{"pii.email", "pii.ssn_us"}));
  EXPECT_EQ(r.HighestPolicy, "redact");
  EXPECT_FALSE(r.Blocked);
  EXPECT_EQ(r.Redacted, "contact bob@example.com ssn [REDACTED:pii.ssn_us] thanks");
  EXPECT_EQ(r.Hits[1].Start, 28u);
  EXPECT_EQ(r.Hits[1].End, 39u);
  EXPECT_EQ(r.Hits[1].Snippet, "1*********9");
}

// The gateway's form of the scan finds the same and copies the text only
// when a redaction changed it.
TEST(Scan, ForRedactionFindsTheSameWithoutACopy) {
  auto s = NewScanner();
  const std::string texts[] = {
      "contact bob@example.com ssn 123-45-6789 thanks",
      "key:\n-----BEGIN PRIVATE KEY-----\nMIIE... mail a@b.io",
      "nothing to see",
      "mail b\xc3\xb6" "b@example.com",
      R"({"messages":[{"role":"user","content":"card 4111 1111 1111 1111 and a@b.io"}]})",
  };
  for (const std::string& t : texts) {
    SCOPED_TRACE(t);
    const auto full = s->Scan(t);
    const auto quick = s->ScanForRedaction(t);
    EXPECT_EQ(quick.Hits, full.Hits);
    EXPECT_EQ(quick.HighestPolicy, full.HighestPolicy);
    EXPECT_EQ(quick.Blocked, full.Blocked);
    EXPECT_EQ(quick.Redacted, full.Redacted != t && !full.Blocked ? full.Redacted : "");
  }
  // A kept byte past ASCII is written as the rune of its value.
  ASSERT_TRUE(s->Add(Custom("accent", "\xc3\xa9" "abc", "warn")));
  const auto r = s->Scan("x \xc3\xa9" "abc y");
  ASSERT_EQ(r.Hits.size(), 1u);
  EXPECT_EQ(r.Hits[0].Snippet, "\xc3\x83***c");
}

TEST(Scan, PrivateKeyHeadersBlockWithTextUnchanged) {
  auto s = NewScanner();
  for (std::string header : {"-----BEGIN PRIVATE KEY-----", "-----BEGIN RSA PRIVATE KEY-----",
                             "-----BEGIN OPENSSH PRIVATE KEY-----", "-----BEGIN PGP PRIVATE KEY BLOCK-----"}) {
    std::string text = "key:\n" + header + "\nMIIE... mail a@b.io";
    auto r = s->Scan(text);
    EXPECT_TRUE(r.Blocked) << header;
    EXPECT_EQ(r.HighestPolicy, "block");
    EXPECT_EQ(r.Redacted, text);
    EXPECT_EQ(Names(r.Hits), (std::vector<std::string>{"secret.private_key", "pii.email"})) << header;
  }
  EXPECT_FALSE(s->Scan("-----BEGIN PUBLIC KEY-----").Blocked);
}

TEST(Scan, CurrentApiKeyShapesBlock) {
  auto s = NewScanner();
  struct K {
    std::string text;
    std::vector<std::string> names;
  };
  const K cases[] = {
      {"sk-abcdefghijklmnopqrstuvwxyz012345", {"api_key.openai"}},
      {"sk-proj-Ab3_dEf-GhIjKlMnOpQrStUvWxYz0123456789", {"api_key.openai"}},
      {"sk-svcacct-AbcDEF0123456789abcdefghij_klm", {"api_key.openai"}},
      {"sk-ant-api03-AbCdEfGhIjKlMnOpQrStUv_wxyz-0123", {"api_key.openai", "api_key.anthropic"}},
      {"AKIAIOSFODNN7EXAMPLE", {"api_key.aws_access"}},
      {"ghp_" + std::string(36, 'a'), {"secret.github_pat"}},
  };
  for (const auto& c : cases) {
    auto r = s->Scan("token=" + c.text + " end");
    EXPECT_TRUE(r.Blocked) << c.text;
    EXPECT_EQ(Names(r.Hits), c.names) << c.text;
  }
  EXPECT_FALSE(s->Scan("sk-short").Blocked);
}

TEST(Scan, CardNumberAndPhoneMatchesInsideIt) {
  auto s = NewScanner();
  auto r = s->Scan("card 4111 1111 1111 1111.");
  ASSERT_GE(r.Hits.size(), 2u);
  EXPECT_EQ(r.Hits[0].PatternName, "pii.credit_card");
  EXPECT_EQ(r.Hits[0].Start, 5u);
  EXPECT_EQ(r.Hits[0].End, 24u);
  bool phone = false;
  for (const auto& h : r.Hits) phone = phone || h.PatternName == "pii.phone";
  EXPECT_TRUE(phone);
  EXPECT_EQ(r.Redacted, "card [REDACTED:pii.credit_card].");
  for (size_t i = 1; i < r.Hits.size(); ++i) EXPECT_LE(r.Hits[i - 1].Start, r.Hits[i].Start);
}

// Card numbers count only when their check digit is right, and a redaction keeps the text
// around the number as it was.
TEST(Scan, CardNumbersNeedTheLuhnCheckAndKeepTheTextAround) {
  auto s = Only({DefaultPatterns()[7]});
  ASSERT_EQ(s->Patterns()[0].Name, "pii.credit_card");
  struct Case {
    std::string text;
    std::string redacted;
  };
  const std::vector<Case> cases = {
      {"took 1734567890123 ms", "took 1734567890123 ms"},  // a millisecond timestamp
      {"card 4111111111111111 ok", "card [REDACTED:pii.credit_card] ok"},
      {"card 4111-1111-1111-1111 ok", "card [REDACTED:pii.credit_card] ok"},
      {"card 4111 1111 1111 1111 ok", "card [REDACTED:pii.credit_card] ok"},
      {"card 4111 1111 1111 1112 ok", "card 4111 1111 1111 1112 ok"},  // wrong check digit
      {"amex 378282246310005 end", "amex [REDACTED:pii.credit_card] end"},
      {"order 1234567890123456789 shipped", "order 1234567890123456789 shipped"},
  };
  for (const auto& c : cases) EXPECT_EQ(s->Scan(c.text).Redacted, c.redacted) << c.text;
}

// A policy file written with the earlier card rule (which could end on a separator) keeps
// the space after the number too.
TEST(Scan, StoredCardRuleEndingOnASeparatorKeepsTheSpace) {
  Pattern old = DefaultPatterns()[7];
  old.Regex = R"(\b(?:\d[ -]?){13,19}\b)";
  auto s = Only({old});
  EXPECT_EQ(s->Scan("card 4111 1111 1111 1111 ok").Redacted, "card [REDACTED:pii.credit_card] ok");
  EXPECT_EQ(s->Scan("at 1734567890123 ms").Redacted, "at 1734567890123 ms");
}

TEST(Scan, OverlappingRedactionsReplaceTheEarlierOnly) {
  auto s = Only({Custom("long", "abc[0-9]+xyz", "redact"), Custom("inner", "[0-9]+xyz[0-9]*", "redact")});
  auto r = s->Scan("== abc123xyz789 ==");
  EXPECT_EQ(Names(r.Hits), (std::vector<std::string>{"long", "inner"}));
  EXPECT_EQ(r.Redacted, "== [REDACTED:long]789 ==");
  EXPECT_EQ(applyRedaction("abc", {}), "abc");
}

TEST(Scan, EmptyMatchesFollowFindAll) {
  auto s = Only({Custom("empty", "x*", "warn")});
  auto r = s->Scan("axxb");
  std::vector<std::pair<size_t, size_t>> got;
  for (const auto& h : r.Hits) got.emplace_back(h.Start, h.End);
  EXPECT_EQ(got, (std::vector<std::pair<size_t, size_t>>{{0, 0}, {1, 3}, {4, 4}}));
}

// The built-in patterns are found by matchers of their own; the same
// patterns with their regexes written another way go through RE2 one pattern
// at a time, as every scan did before. Both give the same result: hits,
// policy and redacted text.
TEST(Scan, BuiltinMatchersAgreeWithTheRegexesOnWholeBodies) {
  std::vector<Pattern> viaRegex;
  for (Pattern p : DefaultPatterns()) {
    p.Regex = "(?:" + p.Regex + ")";
    viaRegex.push_back(std::move(p));
  }
  auto reference = Only(viaRegex);
  auto s = NewScanner();
  std::mt19937 rng(11);
  std::string image;
  const char* b64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int i = 0; i < 100000; ++i) image += b64[rng() % 64];
  std::string chat = R"({"model":"m","messages":[)";
  for (int i = 0; i < 300; ++i) {
    chat += R"({"role":"user","content":"line )" + std::to_string(i * 37) +
            R"(: mail jane.doe@example.com or +1 415-555-0134, card 4111 1111 1111 1111, ssn 123-45-6789
"},)";
  }
  chat += R"({"role":"user","content":"token eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0In0.SflKxwRJSMeKKF2QT4fw"}]})";
  const std::vector<std::string> bodies = {
      "",
      "contact bob@example.com ssn 123-45-6789 thanks",
      "card 4111 1111 1111 1111 and 4111 1111 1111 1112 and 1734567890123",
      "sk-ant-api03-AbCdEfGhIjKlMnOpQrStUv_wxyz-0123 overlaps both key patterns",
      "-----BEGIN RSA PRIVATE KEY----- AKIAIOSFODNN7EXAMPLE ghp_" + std::string(36, 'x'),
      R"({"a":"4111111111111111","b":4111111111111111,"4111111111111111":"123-45-6789"})",
      R"({"jwt":"eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0In0.SflKxwRJSMeKKF2QT4fw","id":"11010519491231002X"})",
      R"({"type":"image","data":")" + image + R"("})",
      chat,
  };
  for (const auto& body : bodies) {
    Result got = s->Scan(body);
    Result want = reference->Scan(body);
    EXPECT_EQ(got.Hits, want.Hits) << body.substr(0, 200);
    EXPECT_EQ(got.HighestPolicy, want.HighestPolicy) << body.substr(0, 200);
    EXPECT_EQ(got.Blocked, want.Blocked) << body.substr(0, 200);
    EXPECT_EQ(got.Redacted, want.Redacted) << body.substr(0, 200);
  }
  // The chat body has hits of several patterns and redactions inside its strings.
  Result r = s->Scan(chat);
  EXPECT_GT(r.Hits.size(), 1000u);
  EXPECT_EQ(r.HighestPolicy, "redact");
  EXPECT_NE(r.Redacted.find("[REDACTED:pii.credit_card]"), std::string::npos);
}

// A user's own pattern beside the built-ins is searched with RE2 as before.
TEST(Scan, OwnPatternsBesideTheBuiltinsStillMatch) {
  auto s = NewScanner();
  ASSERT_TRUE(s->Add(Custom("ticket", "TCK-[0-9]+", "redact")));
  auto r = s->Scan("see TCK-42 from a@b.io");
  EXPECT_EQ(Names(r.Hits), (std::vector<std::string>{"ticket", "pii.email"}));
  EXPECT_EQ(r.Redacted, "see [REDACTED:ticket] from a@b.io");
}

TEST(Anonymize, ByLength) {
  EXPECT_EQ(anonymize("abcd"), "****");
  EXPECT_EQ(anonymize("abcdefghij"), "a********j");
  EXPECT_EQ(anonymize("abcdefghijklmnopqrst"), "ab****************st");
  // Bytes are written as the characters of their values.
  EXPECT_EQ(anonymize("\xe4" "bcde"), "\xc3\xa4***e");
}

TEST(JsonBodies, RedactionKeepsTheBodyValid) {
  auto s = NewScanner();
  std::string body =
      R"({"model":"m","max_tokens":4111111111111111,"messages":[{"role":"user",)"
      R"("content":"my ssn is 123-45-6789, card 4111-1111-1111-1111"}],"123-45-6789":true})";
  auto r = s->Scan(body);
  EXPECT_EQ(r.HighestPolicy, "redact");
  EXPECT_FALSE(r.Blocked);
  EXPECT_EQ(r.Redacted,
            R"({"model":"m","max_tokens":4111111111111111,"messages":[{"role":"user",)"
            R"("content":"my ssn is [REDACTED:pii.ssn_us], card [REDACTED:pii.credit_card]"}],"123-45-6789":true})");
  EXPECT_TRUE(json::ParseValue(r.Redacted));
  // The number outside any string is still reported.
  EXPECT_EQ(r.Hits[0].PatternName, "pii.credit_card");
  EXPECT_EQ(r.Hits[0].Start, body.find("4111"));
}

TEST(JsonBodies, NumbersAloneLeaveTheBodyAsItIs) {
  auto s = NewScanner();
  std::string body = R"({"id": 4111111111111111, "ok": [1234567890123456]})";
  auto r = s->Scan(body);
  EXPECT_EQ(r.HighestPolicy, "redact");
  EXPECT_EQ(r.Redacted, body);
}

TEST(JsonBodies, EscapesAreNeverCutApart) {
  auto s = Only({Custom("n-digits", "n[0-9]+", "redact")});
  // "\n123" holds an escape whose second byte starts the match.
  auto r = s->Scan(R"({"a":"x\n123","b":"n456"})");
  EXPECT_EQ(r.Redacted, R"({"a":"x\n123","b":"[REDACTED:n-digits]"})");
  // Outside JSON the same text is redacted as plain text.
  EXPECT_EQ(s->Scan("x n123").Redacted, "x [REDACTED:n-digits]");
  // Broken JSON is plain text too.
  EXPECT_EQ(s->Scan(R"({"a":"n1")").Redacted, R"({"a":"[REDACTED:n-digits]")");
}

TEST(JsonBodies, WholeEscapesInsideAMatchGo) {
  auto s = Only({Custom("span", R"(AA\\nBB)", "redact")});
  auto r = s->Scan(R"(["xAA\nBBy"])");
  EXPECT_EQ(r.Redacted, R"(["x[REDACTED:span]y"])");
}

// Small JSON texts and random edits of them, valid and not.
std::vector<std::string> MutatedJSON() {
  std::vector<std::string> seeds = {
      R"({"a":[1,-2.5e+3,true,false,null,"x\u00e9\n"],"b":{}})", R"([])", R"("s")", R"(0)", R"( {"k" : [ ] } )",
      R"({"a":1,})", R"([1,])", R"({"a":01})", R"([1.])", R"(["\x"])", R"(["\u12"])", R"({"a" 1})", R"([1] 2)",
      "[\"\x01\"]", R"({'a':1})", R"([-])", R"([1e])", R"(nul)", R"({"a":{"b":[{"c":"d"}]}})", "",
  };
  std::mt19937 rng(7);
  const std::string alphabet = "{}[]\",:\\u0123456789eE.-+ truefalsenullab\x01";
  std::vector<std::string> inputs = seeds;
  for (int round = 0; round < 3000; ++round) {
    std::string s = seeds[rng() % seeds.size()];
    int edits = 1 + static_cast<int>(rng() % 3);
    for (int e = 0; e < edits; ++e) {
      size_t pos = s.empty() ? 0 : rng() % (s.size() + 1);
      char c = alphabet[rng() % alphabet.size()];
      switch (rng() % 3) {
        case 0: s.insert(pos, 1, c); break;
        case 1: if (pos < s.size()) s.erase(pos, 1); break;
        default: if (pos < s.size()) s[pos] = c; break;
      }
    }
    inputs.push_back(s);
  }
  return inputs;
}

TEST(JsonBodies, ValidityAgreesWithTheStrictParser) {
  for (const auto& in : MutatedJSON()) {
    EXPECT_EQ(validJSON(in), static_cast<bool>(json::ParseValue(in))) << in;
  }
}

// Long string values are read sixteen bytes at a time; whatever stops the
// read (a quote, an escape, a control byte) may fall anywhere in a block.
TEST(JsonBodies, LongStringsAgreeWithTheStrictParser) {
  const std::string stops[] = {"\\\"", "\\n", "\\u00e9", "\\x", "\"", "\x01", "\x1f", "\x7f", "\xc3\xa9", "\\"};
  for (const auto& stop : stops) {
    for (size_t before = 0; before < 40; ++before) {
      for (size_t after : {0, 1, 15, 16, 17, 33}) {
        std::string in = R"({"k":")" + std::string(before, 'a') + stop + std::string(after, 'b') + R"("})";
        EXPECT_EQ(validJSON(in), static_cast<bool>(json::ParseValue(in))) << in;
      }
    }
  }
}

TEST(JsonBodies, RedactionNeverBreaksAValidBody) {
  // Matches land on keys, numbers, literals, escapes and string edges alike.
  // Request bodies are objects or arrays; a bare value is scanned as text.
  for (const char* regex : {R"([0-9a-z\\]+)", R"([a-z0-9]{2})", R"([0-9a-f]\\?)"}) {
    auto s = Only({Custom("p", regex, "redact")});
    int redacted = 0;
    for (const auto& in : MutatedJSON()) {
      std::string_view head = TrimSpace(in);
      if (!validJSON(in) || (head[0] != '{' && head[0] != '[')) continue;
      auto r = s->Scan(in);
      EXPECT_FALSE(r.Blocked) << regex << ": " << in;
      EXPECT_TRUE(validJSON(r.Redacted)) << in << " -> " << r.Redacted;
      if (r.Redacted != in) ++redacted;
    }
    EXPECT_GT(redacted, 0) << regex;
  }
}

TEST(Hits, RingKeepsNewest200) {
  auto s = NewScanner();
  std::vector<Hit> hits;
  for (int i = 0; i < 250; ++i) {
    Hit h;
    h.PatternName = i % 2 ? "pii.email" : "pii.ssn_us";
    h.severity = i % 2 ? "info" : "critical";
    h.policy = i % 2 ? "warn" : "redact";
    h.Start = static_cast<size_t>(i);
    hits.push_back(h);
  }
  s->RecordHits("gateway.request", "/v1/messages", hits);
  s->RecordHits("test", "", {});
  auto all = s->RecentHits(0);
  ASSERT_EQ(all.size(), 200u);
  EXPECT_EQ(all.front().hit.Start, 249u);
  EXPECT_EQ(all.back().hit.Start, 50u);
  EXPECT_EQ(s->RecentHits(3).size(), 3u);
  EXPECT_EQ(s->RecentHits(500).size(), 200u);

  std::vector<Hit> one{hits[0]};
  s->RecordHits("test", "", one);
  all = s->RecentHits(-1);
  ASSERT_EQ(all.size(), 200u);
  EXPECT_EQ(all.front().Source, "test");
  EXPECT_EQ(all.back().hit.Start, 51u);

  HitStats st = s->Stats();
  EXPECT_EQ(st.Total, 200);
  EXPECT_EQ(st.BySource["test"], 1);
  EXPECT_EQ(st.BySource["gateway.request"], 199);
  EXPECT_EQ(st.ByPolicy["redact"] + st.ByPolicy["warn"], 200);
  auto j = ToJSON(all.front());
  EXPECT_EQ(j["hit"]["patternName"], "pii.ssn_us");
  EXPECT_EQ(j["path"], "");
  EXPECT_TRUE(j["timestamp"].is_string());
}

}  // namespace
}  // namespace deck::dlp
