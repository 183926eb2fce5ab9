#include "dlp/builtins.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "dlp/scanner.h"

namespace deck::dlp {
namespace {

// The reference: RE2's find-all of one regex, one pass per pattern, as the
// scanner searched before it had matchers of its own.
std::vector<MatchSpan> RegexFindAll(const re2::RE2& re, std::string_view text) {
  std::vector<MatchSpan> out;
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece m;
  size_t pos = 0;
  while (pos <= text.size() && re.Match(input, pos, text.size(), re2::RE2::UNANCHORED, &m, 1)) {
    size_t start = static_cast<size_t>(m.data() - text.data());
    out.push_back({start, start + m.size()});
    pos = start + std::max<size_t>(m.size(), 1);
  }
  return out;
}

std::string Show(const std::vector<MatchSpan>& spans, std::string_view text) {
  std::string out;
  for (const auto& s : spans) {
    out += "[" + std::to_string(s.start) + "," + std::to_string(s.end) + ")";
    out += std::string(text.substr(s.start, s.end - s.start)) + " ";
  }
  return out;
}

const std::vector<Pattern>& Defaults() {
  static const std::vector<Pattern> p = DefaultPatterns();
  return p;
}

// Every built-in at once over text, each compared with its regex's own search.
void ExpectAgreement(std::string_view text) {
  static const auto compiled = [] {
    std::vector<std::unique_ptr<re2::RE2>> out;
    for (const Pattern& p : Defaults()) out.push_back(std::make_unique<re2::RE2>(p.Regex));
    return out;
  }();
  BuiltinSet all;
  all.fill(true);
  BuiltinMatches got;
  FindBuiltins(text, all, got);
  for (size_t i = 0; i < Defaults().size(); ++i) {
    const Pattern& p = Defaults()[i];
    size_t k = static_cast<size_t>(BuiltinFor(p.Regex));
    ASSERT_LT(k, kBuiltins) << p.Name;
    ASSERT_TRUE(compiled[i]->ok()) << p.Name;
    auto want = RegexFindAll(*compiled[i], text);
    EXPECT_EQ(got[k], want) << p.Name << " on \"" << text << "\"\n got: " << Show(got[k], text)
                            << "\nwant: " << Show(want, text);
  }
}

TEST(Builtins, EachDefaultPatternHasItsMatcherAndOthersDoNot) {
  std::vector<Builtin> kinds;
  for (const Pattern& p : Defaults()) kinds.push_back(BuiltinFor(p.Regex));
  for (size_t i = 0; i < kinds.size(); ++i) EXPECT_EQ(kinds[i], static_cast<Builtin>(i)) << Defaults()[i].Name;
  EXPECT_EQ(BuiltinFor("(?:" + std::string(kRegexEmail) + ")"), Builtin::kNone);
  EXPECT_EQ(BuiltinFor(R"(\b(?:\d[ -]?){13,19}\b)"), Builtin::kNone);
  EXPECT_EQ(BuiltinFor(""), Builtin::kNone);
}

TEST(Builtins, OnlyTheWantedAreSearched) {
  BuiltinSet want{};
  want[static_cast<size_t>(Builtin::kEmail)] = true;
  BuiltinMatches got;
  got[static_cast<size_t>(Builtin::kSSN)].push_back({1, 2});  // left over from an earlier scan
  FindBuiltins("mail a@b.io ssn 123-45-6789", want, got);
  EXPECT_EQ(got[static_cast<size_t>(Builtin::kEmail)], (std::vector<MatchSpan>{{5, 11}}));
  EXPECT_TRUE(got[static_cast<size_t>(Builtin::kSSN)].empty());
}

// Where the matchers have to get RE2's choices right: word boundaries at
// every edge, greedy runs that back off, alternatives in order, matches next
// to each other and inside each other, and the text's two ends.
TEST(Builtins, AgreeWithTheRegexesOnTheirEdges) {
  const std::string b64_40 = "AbCdEfGhIjKlMnOpQrStUvWxYz0123456789+/Ab";
  const std::string cases[] = {
      "",
      "sk-abcdefghijklmnopqrstuvwxyz012345",
      "xsk-abcdefghijklmnopqrstuvwxyz012345",
      "-sk-abcdefghijklmnopqrst-",
      "sk-abcdefghijklmnopqrst--- and sk-ant-api03-AbCdEfGhIjKlMnOpQrStUv_wxyz-0123-",
      "sk-ant-abcdefghijklmnopqrs sk-ant-abcdefghijklmnopqrst",
      "sk-sk-sk-sk-abcdefghijklmnopqrstuvwxyz-sk-abcdefghijklmnopqrstuvwxyz",
      "_sk-abcdefghijklmnopqrstuvwxyz sk-abcdefghijklmnopqrst_",
      "AKIAIOSFODNN7EXAMPLE AKIAIOSFODNN7EXAMPLEX aAKIAIOSFODNN7EXAMPLE AKIAIOSFODNN7EXAMPL",
      "AKIAAKIAIOSFODNN7EXAM-AKIAIOSFODNN7EXAMPLE",
      b64_40, "x" + b64_40, b64_40 + "x", "/" + b64_40 + "/", b64_40 + b64_40 + b64_40, "+" + b64_40 + "+a",
      "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.SflKxwRJSMeKKF2QT4fwpMeJf36POk6yJV_adQssw5c",
      "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.SflKxwRJSM--",
      "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIx.SflKxwRJSMeKKF2QT4fw eyJabcdefghij.klmnopqrst.uvwxyzabcd.",
      "-eyJ-eyJ-eyJabcdefghijk.abcdefghijk.abcdefghijk-eyJabcdefghijk.abcdefghijk.abcdefghijk",
      "eyJabcdefghij.abcdefghij.abcdefghi-- eyJabcdefghij.abcdefghij.abcdefghij-- eyJabcdefghi.abcdefghij.abcdefghij",
      "ghp_" + std::string(36, 'a') + " ghp_" + std::string(35, 'a') + " ghp_" + std::string(37, 'a'),
      "ghp_" + std::string(30, 'a') + "_" + std::string(5, 'a') + " xghp_" + std::string(36, 'b'),
      "github_pat_" + std::string(82, 'Z') + " github_pat_" + std::string(81, '_') + "-",
      "-----BEGIN PRIVATE KEY----- -----BEGIN RSA PRIVATE KEY----------BEGIN PGP PRIVATE KEY BLOCK-----",
      "------BEGIN EC PRIVATE KEY BLOCK----- -----BEGIN ECDSA PRIVATE KEY----- -----BEGIN ENCRYPTED PRIVATE KEY-----",
      "-----BEGIN OPENSSH PRIVATE KEY BLOCK -----BEGIN DSA PRIVATE KEY-----",
      "4111 1111 1111 1111 4111-1111-1111-1111 4111111111111111 378282246310005",
      "1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2",
      "n 4-1 1-1 1 1 1-1 1 1 1 1 1 1 1 1 then a long tail of plain words to read past",
      "12345678901234567890123 1234567890123456789 123456789012 1234567890123-",
      "4111 1111 1111 1111 1 a4111111111111111 4111111111111111_ 4111--1111-1111-1111",
      "123-45-6789 123-45-67890 0123-45-6789 123-456-789 x123-45-6789 123-45-6789x",
      "11010519491231002X 11010519491231002x 110105194912310021 1101051949123100211 11010519491231002Xa",
      "bob@example.com a.b-c_d%e+f@sub.example.co.uk x@y.z a@b.cc.d@e.com @x.com a@.com",
      ".a@b.co -x@y.io a@b.com. a@b.c0m a@b..com a@b.c a@b.com_ a@b@c.com",
      "mail me at jane.doe@example.com, or +1 415-555-0134, or (415) 555 0134, or 5550134",
      "+1 (415) 555-0134 +86 138 0013 8000 x(12)345-6789 +123-456-7890 +(12) 3456789",
      "415-555-01345 1234567 123 4567 12 3456789 (1234)5678901 (12345)678-9012 ((12)345-6789",
      "+-123-4567 1+234-5678 ++1 234 5678 (12 ) 345 6789 +1234 567 8901",
      "line 4210 of 2024-11-03 id 4111 1111 1111 1111 was refunded; ticket 88123.",
      "\xc3\xa9" "4111111111111111\xff" "a@b.io\xe2\x80\x8b" "123-45-6789\xc3",
      R"({"a":"key sk-abcdefghijklmnopqrstuvwxyz","b":"4111 1111 1111 1111","c":"a@b.io"})",
  };
  for (const auto& c : cases) ExpectAgreement(c);
}

// Texts stitched together from the pieces the patterns are made of, so that
// near misses, overlaps and runs that end just short occur often; each is
// placed at several offsets, since the pass reads sixteen bytes at a time.
TEST(Builtins, AgreeWithTheRegexesOnAGeneratedCorpus) {
  std::mt19937 rng(20261217);
  const std::vector<std::string> pieces = {
      "sk-", "sk-ant-", "AKIA", "eyJ", "ghp_", "github_pat_", "-----BEGIN ", "RSA ", "EC ", "PGP ", "PRIVATE KEY",
      " BLOCK", "-----", "@", ".", "-", "_", "/", "+", "(", ")", " ", "X", "x", "\\n", "\"", "%", ",", "\n",
      "com", "io", "\xc3\xa9", "\xff", "ABCDEF", "xyz",
  };
  auto run = [&](const char* alphabet, size_t most) {
    std::string s;
    size_t n = 1 + rng() % most;
    size_t k = std::char_traits<char>::length(alphabet);
    for (size_t i = 0; i < n; ++i) s += alphabet[rng() % k];
    return s;
  };
  for (int round = 0; round < 6000; ++round) {
    std::string text;
    int parts = 1 + static_cast<int>(rng() % 40);
    for (int i = 0; i < parts; ++i) {
      switch (rng() % 7) {
        case 0: text += run("0123456789", 20); break;
        case 1: text += run("0123456789 -", 24); break;
        case 2: text += run("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789", 50); break;
        case 3: text += run("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/", 90); break;
        case 4: text += run("abcXYZ019_-.", 30); break;
        default: text += pieces[rng() % pieces.size()]; break;
      }
    }
    ExpectAgreement(text);
    ExpectAgreement(std::string(1 + rng() % 17, ' ') + text);
    if (HasFailure()) return;
  }
}

// Long runs: a base64 image, digits and dashes without end, many starts that
// share one run, and a key whose run ends in a long tail of dashes.
TEST(Builtins, AgreeWithTheRegexesOnLongRuns) {
  std::mt19937 rng(5);
  const char* b64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string image;
  for (int i = 0; i < 200000; ++i) image += b64[rng() % 64];
  std::string eyj, sks, digits, dashes, mails;
  for (int i = 0; i < 5000; ++i) eyj += "-eyJ";
  eyj += "abcdefghijk.abcdefghijk.abcdefghijk";
  for (int i = 0; i < 5000; ++i) sks += "-sk-";
  sks += "abcdefghijklmnopqrstuvwxyz" + std::string(5000, '-');
  for (int i = 0; i < 20000; ++i) digits += static_cast<char>('0' + rng() % 10);
  for (int i = 0; i < 10000; ++i) dashes += (i % 2) ? "-" : "1";
  for (int i = 0; i < 3000; ++i) mails += "a.b@c.";
  mails += "com";
  for (const std::string* text : {&image, &eyj, &sks, &digits, &dashes, &mails}) ExpectAgreement(*text);
}

}  // namespace
}  // namespace deck::dlp
