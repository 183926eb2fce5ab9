#include "base/fmt.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace deck {
namespace {

struct Case {
  std::string got;
  std::string want;
};

// Expected texts are what Go's fmt prints for the same format and operands.
TEST(Sprintf, MatchesGo) {
  const Case cases[] = {
      {Sprintf("%s", "hi"), "hi"},
      {Sprintf("%v|%s", std::string("a"), std::string_view("b")), "a|b"},
      {Sprintf("%q", "hi\n"), "\"hi\\n\""},
      {Sprintf("%q", "a\"b\\c"), R"("a\"b\\c")"},
      {Sprintf("%q", "\x01\x7f\t"), R"("\x01\x7f\t")"},
      {Sprintf("%q", "\xff"), R"("\xff")"},
      {Sprintf("%q", "\xe4\xb8"), R"("\xe4\xb8")"},
      {Sprintf("%q", "é中😀"), "\"é中😀\""},
      {Sprintf("%+q", "é😀"), R"("\u00e9\U0001f600")"},
      {Sprintf("%q", "\u00a0\u2028\ufeff"), R"("\u00a0\u2028\ufeff")"},
      {Sprintf("%q", ""), R"("")"},
      {Sprintf("%#q", "ab"), "`ab`"},
      {Sprintf("%#q", "a`b"), "\"a`b\""},
      {Sprintf("%d", 42), "42"},
      {Sprintf("%5d|%-5d|", 42, 42), "   42|42   |"},
      {Sprintf("%05d", -42), "-0042"},
      {Sprintf("%+d % d", 5, 5), "+5  5"},
      {Sprintf("%.3d", 7), "007"},
      {Sprintf("%x %X %#x %08x %04X", 255, 255, 255, 255, 10), "ff FF 0xff 000000ff 000A"},
      {Sprintf("%o %#o %b", 8, 8, 5), "10 010 101"},
      {Sprintf("%d", std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {Sprintf("%d", std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
      {Sprintf("%x", -255), "-ff"},
      {Sprintf("%x % x %X", "hi", "hi", "\xab"), "6869 68 69 AB"},
      {Sprintf("%t %v", true, false), "true false"},
      {Sprintf("%f", 3.14159), "3.141590"},
      {Sprintf("%.2f %.0f %.0f %.1f", 3.14159, 2.5, 3.5, 0.05), "3.14 2 4 0.1"},
      {Sprintf("%8.3f|%-8.2f|%08.2f", 3.14159, 1.5, -1.5), "   3.142|1.50    |-0001.50"},
      {Sprintf("%+.1f", 2.0), "+2.0"},
      {Sprintf("%v %v %v %v", 1.0, 1e6, 123456.0, 0.0001), "1 1e+06 123456 0.0001"},
      {Sprintf("%v %v %v %v", 0.00001, 3.14, 1e21, 0.0), "1e-05 3.14 1e+21 0"},
      {Sprintf("%v", -0.0), "-0"},
      {Sprintf("%v", 0.1f), "0.1"},
      {Sprintf("%v", 1.0 / 3), "0.3333333333333333"},
      {Sprintf("%g %g %.3g %.3g", 100000.0, 1234567.0, 1234.0, 1.0), "100000 1.234567e+06 1.23e+03 1"},
      {Sprintf("%e %.2e %E", 1234.5678, 0.0, 1e-10), "1.234568e+03 0.00e+00 1.000000E-10"},
      {Sprintf("%v %f %v", std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
               std::nan("")),
       "+Inf -Inf NaN"},
      {Sprintf("100%%"), "100%"},
      {Sprintf("%-10s|%5s|", "ab", "中"), "ab        |    中|"},
      {Sprintf("%.2s", "héllo"), "hé"},
      {Sprintf("%c%c %U %q", 65, 0x4e2d, 0x1F600, 'x' + 0), "A中 U+1F600 'x'"},
      {Sprintf("%q", 10), R"('\n')"},
      {Sprintf("%*d|%-*d|", 5, 42, 4, 7), "   42|7   |"},
      {Sprintf("%[2]s %[1]s", "a", "b"), "b a"},
      {Sprintf("%v %q", std::vector<std::string>{"a", "b"}, std::vector<std::string>{"a", "b"}),
       R"([a b] ["a" "b"])"},
      {Sprintf("%d", std::vector<int>{1, 2}), "[1 2]"},
      {Sprintf("%v", nullptr), "<nil>"},
      {Sprintf("%v", static_cast<const char*>(nullptr)), "<nil>"},
      {Sprintf("%s", Error("boom")), "boom"},
      {Sprintf("%q", Error("boom")), R"("boom")"},
      {Sprintf("%d", std::chrono::milliseconds(1500)), "1500000000"},
      // Mistakes are reported in the text, as Go does.
      {Sprintf("%d"), "%!d(MISSING)"},
      {Sprintf("%d", "x"), "%!d(string=x)"},
      {Sprintf("%s", 5), "%!s(int=5)"},
      {Sprintf("%t", 1.5), "%!t(float64=1.5)"},
      {Sprintf("%s", nullptr), "%!s(<nil>)"},
      {Sprintf("a", 1, "b"), "a%!(EXTRA int=1, string=b)"},
      {Sprintf("%z", 1), "%!z(int=1)"},
      {Sprintf("50%"), "50%!(NOVERB)"},
      {Sprintf("%[3]d", 1), "%!d(BADINDEX)"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(cases[i].got, cases[i].want) << "case " << i;
  }
}

TEST(Sprintf, Durations) {
  EXPECT_EQ(Sprintf("took %v", std::chrono::seconds(90)), "took 1m30s");
  EXPECT_EQ(Sprintf("%s", std::chrono::milliseconds(150)), "150ms");
}

struct Stringy {
  std::string String() const { return "stringy!"; }
};

TEST(Sprintf, UsesStringMethod) { EXPECT_EQ(Sprintf("<%v>", Stringy{}), "<stringy!>"); }

struct NotFound {
  std::string name;
  std::string Error() const { return "not found: " + name; }
};

TEST(Errorf, WrapsWithW) {
  const Error base("boom");
  Error e = Errorf("read %q: %w", "a.json", base);
  EXPECT_EQ(e.message(), R"(read "a.json": boom)");
  EXPECT_TRUE(e.Is(base));
  EXPECT_FALSE(e.Is(Error("boom"))) << "identity, not text";

  Error outer = Errorf("load: %w", e);
  EXPECT_TRUE(Is(outer, base));
  EXPECT_EQ(outer.message(), R"(load: read "a.json": boom)");
}

TEST(Errorf, VerbVDoesNotWrap) {
  const Error base("boom");
  Error e = Errorf("x: %v", base);
  EXPECT_EQ(e.message(), "x: boom");
  EXPECT_FALSE(e.Is(base));
  EXPECT_TRUE(e.Unwrap().empty());
}

TEST(Errorf, SeveralWrappedCauses) {
  const Error a("a"), b("b"), c("c");
  Error e = Errorf("%w and %w", a, b);
  EXPECT_EQ(e.message(), "a and b");
  EXPECT_TRUE(e.Is(a));
  EXPECT_TRUE(e.Is(b));
  EXPECT_FALSE(e.Is(c));
  EXPECT_EQ(e.Unwrap().size(), 2u);
}

TEST(Errorf, WOnNonErrorIsReported) {
  Error e = Errorf("x %w", "text");
  EXPECT_EQ(e.message(), "x %!w(string=text)");
  EXPECT_TRUE(e.Unwrap().empty());
}

TEST(Errorf, TypedErrorsReachableThroughChain) {
  Error typed = Error::Typed(NotFound{"gpt-5"});
  Error e = Errorf("route: %w", Wrap(typed, "lookup"));
  EXPECT_EQ(e.message(), "route: lookup: not found: gpt-5");
  const NotFound* nf = As<NotFound>(e);
  ASSERT_NE(nf, nullptr);
  EXPECT_EQ(nf->name, "gpt-5");
  EXPECT_EQ(As<Stringy>(e), nullptr);
  EXPECT_TRUE(e.Is(typed));
}

TEST(Errorf, TypedErrorWithCause) {
  const Error io("disk full");
  Error e = Error::Typed(NotFound{"x"}, io);
  EXPECT_TRUE(e.Is(io));
  EXPECT_NE(e.As<NotFound>(), nullptr);
}

TEST(Result, FailCarriesError) {
  auto f = [](bool ok) -> Result<int> {
    if (!ok) return Fail(Errorf("bad %d", 7));
    return 3;
  };
  ASSERT_TRUE(f(true).has_value());
  EXPECT_EQ(*f(true), 3);
  auto r = f(false);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "bad 7");
}

}  // namespace
}  // namespace deck
