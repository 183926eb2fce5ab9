#include "dlp/builtins.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace deck::dlp {

namespace {

constexpr size_t npos = static_cast<size_t>(-1);

// Character classes, one bit each.
enum : uint32_t {
  kWord = 1u << 0,        // [0-9A-Za-z_]: what \b looks at
  kDigit = 1u << 1,       // [0-9]
  kKeyChar = 1u << 2,     // [A-Za-z0-9_-]: API keys, JWT segments
  kUpperDigit = 1u << 3,  // [0-9A-Z]
  kB64 = 1u << 4,         // [A-Za-z0-9/+]
  kAlnum = 1u << 5,       // [A-Za-z0-9]
  kHeader = 1u << 6,      // [A-Z -]: PEM armour lines
  kDigitSep = 1u << 7,    // [0-9 -]
  kNumberRun = 1u << 8,   // [0-9 ()+Xx-]: cards, SSNs, ID numbers, phones
  kLocal = 1u << 9,       // [A-Za-z0-9._%+-]: an address's local part
  kDomain = 1u << 10,     // [A-Za-z0-9.-]
  kAlpha = 1u << 11,      // [A-Za-z]
  kMailRun = 1u << 12,    // [A-Za-z0-9._%+@-]
  kJWTRun = 1u << 13,     // [A-Za-z0-9_.-]
};

constexpr std::array<uint32_t, 256> MakeClasses() {
  std::array<uint32_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    const bool digit = c >= '0' && c <= '9';
    const bool upper = c >= 'A' && c <= 'Z';
    const bool lower = c >= 'a' && c <= 'z';
    const bool alnum = digit || upper || lower;
    uint32_t f = 0;
    if (alnum || c == '_') f |= kWord;
    if (digit) f |= kDigit;
    if (alnum || c == '_' || c == '-') f |= kKeyChar;
    if (digit || upper) f |= kUpperDigit;
    if (alnum || c == '/' || c == '+') f |= kB64;
    if (alnum) f |= kAlnum;
    if (upper || c == ' ' || c == '-') f |= kHeader;
    if (digit || c == ' ' || c == '-') f |= kDigitSep;
    if (digit || c == ' ' || c == '(' || c == ')' || c == '+' || c == 'X' || c == 'x' || c == '-') f |= kNumberRun;
    if (alnum || c == '.' || c == '_' || c == '%' || c == '+' || c == '-') f |= kLocal;
    if (alnum || c == '.' || c == '-') f |= kDomain;
    if (upper || lower) f |= kAlpha;
    if (alnum || c == '.' || c == '_' || c == '%' || c == '+' || c == '@' || c == '-') f |= kMailRun;
    if (alnum || c == '_' || c == '.' || c == '-') f |= kJWTRun;
    t[static_cast<size_t>(c)] = f;
  }
  return t;
}

constexpr std::array<uint32_t, 256> kClasses = MakeClasses();

struct Text {
  const char* p;
  size_t n;

  uint32_t Class(size_t i) const { return kClasses[static_cast<unsigned char>(p[i])]; }
  bool Is(size_t i, uint32_t cls) const { return i < n && (Class(i) & cls) != 0; }
  bool At(size_t i, std::string_view lit) const {
    return i + lit.size() <= n && std::memcmp(p + i, lit.data(), lit.size()) == 0;
  }
  bool Char(size_t i, char c) const { return i < n && p[i] == c; }
  // \b: a word character on exactly one side (the ends of the text count as non-word).
  bool Boundary(size_t i) const { return (i > 0 && Is(i - 1, kWord)) != Is(i, kWord); }
  // The first position at or after i that is not in cls.
  size_t RunEnd(size_t i, uint32_t cls) const {
    while (i < n && (Class(i) & cls) != 0) ++i;
    return i;
  }
  size_t CountDigits(size_t i, size_t most = npos) const {
    size_t k = 0;
    while (k < most && Is(i + k, kDigit)) ++k;
    return k;
  }
};

// Each family is the built-ins whose matches are all made of one alphabet and
// share a cheap sign that lies inside every match (a literal, two digits close
// together, an '@'). A match never crosses the edge of a maximal run of its
// alphabet, so each run holding a sign is searched on its own, with the text
// around it as context for \b, and gives what a search of the whole text gives.
enum Family : uint8_t { kKeys, kAWSAccessKeys, kAWSSecrets, kJWTs, kGitHub, kPEM, kNumbers, kMail, kFamilies };

constexpr uint32_t kAlphabet[kFamilies] = {kKeyChar, kUpperDigit, kB64, kJWTRun, kWord, kHeader, kNumberRun, kMailRun};

constexpr Family FamilyOf(Builtin b) {
  switch (b) {
    case Builtin::kOpenAI:
    case Builtin::kAnthropic: return kKeys;
    case Builtin::kAWSAccess: return kAWSAccessKeys;
    case Builtin::kAWSSecret: return kAWSSecrets;
    case Builtin::kJWT: return kJWTs;
    case Builtin::kGitHubPAT: return kGitHub;
    case Builtin::kPrivateKey: return kPEM;
    case Builtin::kCard:
    case Builtin::kSSN:
    case Builtin::kCNID:
    case Builtin::kPhone: return kNumbers;
    case Builtin::kEmail: return kMail;
    case Builtin::kNone: break;
  }
  return kFamilies;
}

// ---- the matchers: what the regex matches at start s (its end), or npos ----

// \b\d(?:[ -]?\d){12,18}\b. Each repetition has one way to match (a separator
// and a digit, else a digit), so only the count backs off.
size_t CardAt(const Text& t, size_t s) {
  if (!t.Is(s, kDigit) || !t.Boundary(s)) return npos;
  size_t after[19];
  size_t q = s + 1;
  int k = 0;
  while (k < 18) {
    if ((t.Char(q, ' ') || t.Char(q, '-')) && t.Is(q + 1, kDigit)) {
      q += 2;
    } else if (t.Is(q, kDigit)) {
      q += 1;
    } else {
      break;
    }
    after[++k] = q;
  }
  for (; k >= 12; --k) {
    if (t.Boundary(after[k])) return after[k];
  }
  return npos;
}

// \b\d{3}-\d{2}-\d{4}\b
size_t SSNAt(const Text& t, size_t s) {
  if (!t.Boundary(s) || t.CountDigits(s, 3) != 3 || !t.Char(s + 3, '-') || t.CountDigits(s + 4, 2) != 2 ||
      !t.Char(s + 6, '-') || t.CountDigits(s + 7, 4) != 4 || !t.Boundary(s + 11))
    return npos;
  return s + 11;
}

// \b\d{17}[0-9Xx]\b
size_t CNIDAt(const Text& t, size_t s) {
  if (!t.Boundary(s) || t.CountDigits(s, 17) != 17) return npos;
  if (!t.Is(s + 17, kDigit) && !t.Char(s + 17, 'X') && !t.Char(s + 17, 'x')) return npos;
  return t.Boundary(s + 18) ? s + 18 : npos;
}

// [ -]? at q, in the order the regex tries it: with the separator, then without.
int SepOptions(const Text& t, size_t q, size_t out[2]) {
  int k = 0;
  if (t.Char(q, ' ') || t.Char(q, '-')) out[k++] = q + 1;
  out[k++] = q;
  return k;
}

// \d{3}[ -]?\d{4,}\b. The last run can only end where the digits do: one
// digit fewer leaves a digit after it, which is no boundary.
size_t PhoneTail(const Text& t, size_t q) {
  if (t.CountDigits(q, 3) != 3) return npos;
  size_t seps[2];
  int ns = SepOptions(t, q + 3, seps);
  for (int i = 0; i < ns; ++i) {
    size_t m = t.CountDigits(seps[i]);
    if (m >= 4 && t.Boundary(seps[i] + m)) return seps[i] + m;
  }
  return npos;
}

// \b(?:\+?\d{1,3}[ -]?)?(?:\(\d{2,4}\)[ -]?)?\d{3}[ -]?\d{4,}\b, every way in the
// order a backtracking search tries them, which is the order RE2's
// leftmost-first match prefers.
size_t PhoneAt(const Text& t, size_t s) {
  if (!t.Boundary(s)) return npos;
  if (!t.Is(s, kDigit) && !t.Char(s, '+') && !t.Char(s, '(')) return npos;
  auto afterArea = [&](size_t q) -> size_t {
    // (?:\(\d{2,4}\)[ -]?)? then the tail.
    if (t.Char(q, '(')) {
      size_t c = t.CountDigits(q + 1, 4);
      for (size_t k = c; k >= 2; --k) {
        if (!t.Char(q + 1 + k, ')')) continue;
        size_t seps[2];
        int ns = SepOptions(t, q + 2 + k, seps);
        for (int i = 0; i < ns; ++i) {
          if (size_t e = PhoneTail(t, seps[i]); e != npos) return e;
        }
      }
    }
    return PhoneTail(t, q);
  };
  // (?:\+?\d{1,3}[ -]?)?
  size_t plus[2];
  int np = 0;
  if (t.Char(s, '+')) plus[np++] = s + 1;
  plus[np++] = s;
  for (int i = 0; i < np; ++i) {
    size_t c = t.CountDigits(plus[i], 3);
    for (size_t k = c; k >= 1; --k) {
      size_t seps[2];
      int ns = SepOptions(t, plus[i] + k, seps);
      for (int j = 0; j < ns; ++j) {
        if (size_t e = afterArea(seps[j]); e != npos) return e;
      }
    }
  }
  return afterArea(s);
}

// \bAKIA[0-9A-Z]{16}\b
size_t AWSAccessAt(const Text& t, size_t s) {
  if (!t.At(s, "AKIA") || !t.Boundary(s) || t.RunEnd(s + 4, kUpperDigit) < s + 20 || !t.Boundary(s + 20)) return npos;
  return s + 20;
}

// \b(ghp_[A-Za-z0-9]{36}|github_pat_[A-Za-z0-9_]{82})\b
size_t GitHubAt(const Text& t, size_t s) {
  if (!t.Boundary(s)) return npos;
  if (t.At(s, "ghp_") && t.RunEnd(s + 4, kAlnum) >= s + 40 && t.Boundary(s + 40)) return s + 40;
  if (t.At(s, "github_pat_") && t.RunEnd(s + 11, kWord) >= s + 93 && t.Boundary(s + 93)) return s + 93;
  return npos;
}

// -----BEGIN (RSA |EC |DSA |OPENSSH |ENCRYPTED |PGP )?PRIVATE KEY( BLOCK)?-----
size_t PrivateKeyAt(const Text& t, size_t s) {
  if (!t.At(s, "-----BEGIN ")) return npos;
  static constexpr std::string_view kKinds[] = {"RSA ", "EC ", "DSA ", "OPENSSH ", "ENCRYPTED ", "PGP ", ""};
  for (std::string_view kind : kKinds) {
    size_t q = s + 11;
    if (!t.At(q, kind)) continue;
    q += kind.size();
    if (!t.At(q, "PRIVATE KEY")) continue;
    q += 11;
    if (t.At(q, " BLOCK-----")) return q + 11;
    if (t.At(q, "-----")) return q + 5;
  }
  return npos;
}

// ---- one run of a family's alphabet, [a, b) ----

class RunSearch {
 public:
  // starts: scratch space, kept by the caller across runs.
  RunSearch(const Text& t, size_t a, size_t b, std::vector<size_t>& starts) : t_(t), a_(a), b_(b), starts_(starts) {
    starts_.clear();
  }

  void Find(Builtin which, std::vector<MatchSpan>& out) {
    switch (which) {
      case Builtin::kOpenAI: return Key("sk-", 23, out);
      case Builtin::kAnthropic: return Key("sk-ant-", 27, out);
      case Builtin::kAWSAccess: return Each<AWSAccessAt>(out);
      case Builtin::kAWSSecret: return AWSSecret(out);
      case Builtin::kJWT: return JWT(out);
      case Builtin::kGitHubPAT: return Each<GitHubAt>(out);
      case Builtin::kPrivateKey: return Each<PrivateKeyAt>(out);
      case Builtin::kCard: return EachNumber<CardAt, 13>(out);
      case Builtin::kSSN: return EachNumber<SSNAt, 9>(out);
      case Builtin::kCNID: return EachNumber<CNIDAt, 17>(out);
      case Builtin::kPhone: return EachNumber<PhoneAt, 7>(out);
      case Builtin::kEmail: return Email(out);
      case Builtin::kNone: return;
    }
  }

 private:
  // Tries every start in turn; after a match the search goes on at its end.
  template <size_t (*At)(const Text&, size_t)>
  void Each(std::vector<MatchSpan>& out) {
    for (size_t s = a_; s < b_;) {
      size_t e = At(t_, s);
      if (e == npos) {
        ++s;
        continue;
      }
      out.push_back({s, e});
      s = e;
    }
  }

  // The same over the starts a number can have: a digit, '+' or '(' at a
  // boundary, found once for the four number patterns.
  template <size_t (*At)(const Text&, size_t), size_t kMinDigits>
  void EachNumber(std::vector<MatchSpan>& out) {
    if (!number_starts_) {
      number_starts_ = true;
      for (size_t s = a_; s < b_; ++s) {
        char c = t_.p[s];
        bool digit = t_.Is(s, kDigit);
        digits_ += digit;
        if ((digit || c == '+' || c == '(') && t_.Boundary(s)) starts_.push_back(s);
      }
    }
    // Most runs are a year or a line number, too few digits for any of them.
    if (digits_ < kMinDigits) return;
    size_t from = a_;
    for (size_t s : starts_) {
      if (s < from) continue;
      size_t e = At(t_, s);
      if (e == npos) continue;
      out.push_back({s, e});
      from = e;
    }
  }

  // The largest boundary in [lo, hi], or npos.
  size_t LastBoundary(size_t lo, size_t hi) const {
    for (size_t p = hi + 1; p-- > lo;) {
      if (t_.Boundary(p)) return p;
    }
    return npos;
  }

  // \b<prefix>[A-Za-z0-9_\-]{20,}\b. The run is this whole run, so the greedy
  // repetition backs off from its end to the last boundary; a later start
  // could only need a later one, so the first start with a boundary decides.
  void Key(std::string_view prefix, size_t min_len, std::vector<MatchSpan>& out) {
    for (size_t s = a_; s < b_; ++s) {
      if (!t_.At(s, prefix) || !t_.Boundary(s)) continue;
      if (s + min_len > b_) return;
      size_t e = LastBoundary(s + min_len, b_);
      if (e != npos) out.push_back({s, e});
      return;
    }
  }

  // \b[A-Za-z0-9/+]{40}\b: in a run of the class only the boundaries at both
  // ends matter, and inside the run they lie at or after a '/' or '+', the
  // class's only non-word bytes. Base64 images are one long run.
  void AWSSecret(std::vector<MatchSpan>& out) {
    if (b_ - a_ < 40) return;
    size_t pos = a_;
    auto consider = [&](size_t s) {
      if (s >= pos && s + 40 <= b_ && t_.Boundary(s) && t_.Boundary(s + 40)) {
        out.push_back({s, s + 40});
        pos = s + 40;
      }
    };
    consider(a_);
    size_t x = a_;
#if defined(__SSE2__)
    const __m128i slash = _mm_set1_epi8('/'), plus = _mm_set1_epi8('+');
    for (; x + 16 <= b_ && x + 40 <= b_; x += 16) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t_.p + x));
      unsigned bits =
          static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, slash), _mm_cmpeq_epi8(v, plus))));
      while (bits != 0) {
        size_t at = x + static_cast<size_t>(__builtin_ctz(bits));
        bits &= bits - 1;
        consider(at);
        consider(at + 1);
      }
    }
#endif
    for (; x + 40 <= b_; ++x) {
      if (t_.p[x] != '/' && t_.p[x] != '+') continue;
      consider(x);
      consider(x + 1);
    }
  }

  // The next '.' at or after i within the run, or b_. Queries of one level
  // only move forward, so a remembered answer spares rescanning a long run.
  struct DotCache {
    size_t from = npos;
    size_t dot = npos;
  };
  size_t NextDot(DotCache& c, size_t i) const {
    if (c.from != npos && i >= c.from && i <= c.dot) return c.dot;
    const void* hit = i < b_ ? std::memchr(t_.p + i, '.', b_ - i) : nullptr;
    c.from = i;
    c.dot = hit ? static_cast<size_t>(static_cast<const char*>(hit) - t_.p) : b_;
    return c.dot;
  }

  // \beyJ[A-Za-z0-9_-]{10,}\.[A-Za-z0-9_-]{10,}\.[A-Za-z0-9_-]{10,}\b. The
  // first two segments must end at a dot, so they take their whole run; only
  // the last one backs off, to the last boundary before its run ends.
  void JWT(std::vector<MatchSpan>& out) {
    DotCache c1, c2, c3;
    size_t last_d3 = npos, last_end = npos;
    for (size_t s = a_; s + 3 < b_;) {
      if (!t_.At(s, "eyJ") || !t_.Boundary(s)) {
        ++s;
        continue;
      }
      size_t d1 = NextDot(c1, s + 3);
      size_t d2 = d1 < b_ ? NextDot(c2, d1 + 1) : b_;
      if (d1 >= b_ || d1 - (s + 3) < 10 || d2 >= b_ || d2 - (d1 + 1) < 10) {
        ++s;
        continue;
      }
      size_t d3 = NextDot(c3, d2 + 1);
      if (d3 - (d2 + 1) < 10) {
        ++s;
        continue;
      }
      if (d3 != last_d3) {
        last_d3 = d3;
        last_end = LastBoundary(d2 + 11, d3);
      }
      if (last_end == npos) {
        ++s;
        continue;
      }
      out.push_back({s, last_end});
      s = last_end;
    }
  }

  // \b[A-Za-z0-9._%+\-]+@[A-Za-z0-9.\-]+\.[A-Za-z]{2,}\b. The local part runs up
  // to the '@' whatever its start, so each '@' is tried once: the earliest
  // start with a boundary, and the domain backed off to the last dot that is
  // followed by two or more letters and a boundary.
  void Email(std::vector<MatchSpan>& out) {
    size_t from = a_;
    while (from < b_) {
      const void* hit = std::memchr(t_.p + from, '@', b_ - from);
      if (hit == nullptr) return;
      size_t at = static_cast<size_t>(static_cast<const char*>(hit) - t_.p);
      size_t r0 = at;
      while (r0 > from && t_.Is(r0 - 1, kLocal)) --r0;
      size_t s = npos;
      for (size_t x = r0; x < at; ++x) {
        if (t_.Boundary(x)) {
          s = x;
          break;
        }
      }
      size_t e = s == npos ? npos : Domain(at);
      if (e == npos) {
        from = at + 1;
        continue;
      }
      out.push_back({s, e});
      from = e;
    }
  }

  size_t Domain(size_t at) const {
    size_t d0 = at + 1;
    size_t r = t_.RunEnd(d0, kDomain);
    for (size_t j = r; j-- > d0 + 1;) {
      if (t_.p[j] != '.') continue;
      size_t m = t_.RunEnd(j + 1, kAlpha) - (j + 1);
      if (m >= 2 && t_.Boundary(j + 1 + m)) return j + 1 + m;
    }
    return npos;
  }

  const Text& t_;
  size_t a_, b_;
  bool number_starts_ = false;
  size_t digits_ = 0;
  std::vector<size_t>& starts_;
};

// ---- the one pass ----

// Whether a sign of family f lies at x.
bool SignAt(const Text& t, Family f, size_t x) {
  switch (f) {
    case kKeys: return t.At(x, "sk-");
    case kAWSAccessKeys: return t.At(x, "AKIA");
    case kJWTs: return t.At(x, "eyJ");
    case kGitHub: return t.At(x, "ghp_") || t.At(x, "github_pat_");
    case kPEM: return t.At(x, "-BEGIN ");
    // Of a number's first three digits, two are next to each other or one
    // separator apart.
    case kNumbers: return t.Is(x, kDigit) && t.Is(x + 1, kDigitSep) && t.Is(x + 2, kDigit);
    case kMail: return t.Char(x, '@');
    // Any 31 bytes hold a whole block of 16 at a multiple of 16, so a run of
    // 40 always holds one.
    case kAWSSecrets: return x % 16 == 0 && x + 16 <= t.n && t.RunEnd(x, kB64) >= x + 16;
    case kFamilies: break;
  }
  return false;
}

class Pass {
 public:
  Pass(std::string_view text, const BuiltinSet& wanted, BuiltinMatches& out)
      : t_{text.data(), text.size()}, wanted_(wanted), out_(out) {
    for (size_t i = 0; i < kBuiltins; ++i) {
      if (wanted_[i]) active_[FamilyOf(static_cast<Builtin>(i))] = true;
    }
  }

  void Run() {
    size_t x = 0;
#if defined(__SSE2__)
    x = Vector();
#endif
    for (; x < t_.n; ++x) {
      for (int f = 0; f < kFamilies; ++f) {
        if (active_[f] && x >= done_[f] && SignAt(t_, static_cast<Family>(f), x)) Region(static_cast<Family>(f), x);
      }
    }
  }

 private:
  // The run of f's alphabet around x, searched once for each wanted member.
  void Region(Family f, size_t x) {
    size_t a = x, b = x;
    while (a > 0 && t_.Is(a - 1, kAlphabet[f])) --a;
    b = f == kAWSSecrets ? B64RunEnd(b) : t_.RunEnd(b, kAlphabet[f]);
    done_[f] = std::max(b, x + 1);
    if (a == b) return;
    RunSearch run(t_, a, b, starts_);
    for (size_t i = 0; i < kBuiltins; ++i) {
      if (wanted_[i] && FamilyOf(static_cast<Builtin>(i)) == f) run.Find(static_cast<Builtin>(i), out_[i]);
    }
  }

  size_t B64RunEnd(size_t i) const {
#if defined(__SSE2__)
    for (; i + 16 <= t_.n; i += 16) {
      if (B64Mask(_mm_loadu_si128(reinterpret_cast<const __m128i*>(t_.p + i))) != 0xFFFF) break;
    }
#endif
    return t_.RunEnd(i, kB64);
  }

#if defined(__SSE2__)
  [[gnu::always_inline]] static __m128i Eq(__m128i v, char c) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(c)); }
  [[gnu::always_inline]] static __m128i Range(__m128i v, char lo, unsigned char width) {
    __m128i d = _mm_sub_epi8(v, _mm_set1_epi8(lo));
    return _mm_cmpeq_epi8(_mm_min_epu8(d, _mm_set1_epi8(static_cast<char>(width - 1))), d);
  }
  // Which of the 16 bytes are in [A-Za-z0-9/+].
  [[gnu::always_inline]] static int B64Mask(__m128i v) {
    __m128i letter = Range(_mm_or_si128(v, _mm_set1_epi8(0x20)), 'a', 26);
    return _mm_movemask_epi8(
        _mm_or_si128(_mm_or_si128(letter, Range(v, '0', 10)), _mm_or_si128(Eq(v, '/'), Eq(v, '+'))));
  }

  // Sixteen bytes at a time: most blocks hold no sign and cost a few vector
  // instructions. Signs of families not wanted are dropped on the slow path.
  // Returns where the scalar loop takes over.
  size_t Vector() {
    auto eq = [](__m128i v, char c) { return Eq(v, c); };
    auto range = [](__m128i v, char lo, unsigned char width) { return Range(v, lo, width); };
    const bool b64 = active_[kAWSSecrets];
    size_t x = 0;
    for (; x + 16 + 2 <= t_.n; x += 16) {
      const char* p = t_.p + x;
      const __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      const __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1));
      const __m128i v2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 2));
      auto three = [&](char c0, char c1, char c2) {
        return _mm_and_si128(eq(v0, c0), _mm_and_si128(eq(v1, c1), eq(v2, c2)));
      };
      const __m128i d0 = range(v0, '0', 10);
      const __m128i m_keys = three('s', 'k', '-');
      const __m128i m_akia = three('A', 'K', 'I');
      const __m128i m_jwt = three('e', 'y', 'J');
      const __m128i m_gh = _mm_and_si128(eq(v0, 'g'), _mm_or_si128(_mm_and_si128(eq(v1, 'h'), eq(v2, 'p')),
                                                                   _mm_and_si128(eq(v1, 'i'), eq(v2, 't'))));
      const __m128i m_pem = three('-', 'B', 'E');
      const __m128i m_num = _mm_and_si128(
          _mm_and_si128(d0, range(v2, '0', 10)),
          _mm_or_si128(range(v1, '0', 10), _mm_or_si128(eq(v1, ' '), eq(v1, '-'))));
      const __m128i m_mail = eq(v0, '@');
      // Prose has a space in nearly every block, which settles it at once.
      if (b64 && x >= done_[kAWSSecrets] && _mm_movemask_epi8(eq(v0, ' ')) == 0 && B64Mask(v0) == 0xFFFF)
        Region(kAWSSecrets, x);
      const __m128i any = _mm_or_si128(_mm_or_si128(_mm_or_si128(m_keys, m_akia), _mm_or_si128(m_jwt, m_gh)),
                                       _mm_or_si128(_mm_or_si128(m_pem, m_num), m_mail));
      if (_mm_movemask_epi8(any) == 0) continue;
      const struct {
        Family f;
        int bits;
      } found[] = {{kKeys, _mm_movemask_epi8(m_keys)}, {kAWSAccessKeys, _mm_movemask_epi8(m_akia)},
                   {kJWTs, _mm_movemask_epi8(m_jwt)},  {kGitHub, _mm_movemask_epi8(m_gh)},
                   {kPEM, _mm_movemask_epi8(m_pem)},   {kNumbers, _mm_movemask_epi8(m_num)},
                   {kMail, _mm_movemask_epi8(m_mail)}};
      for (const auto& [f, mask] : found) {
        if (!active_[f]) continue;
        unsigned bits = static_cast<unsigned>(mask);
        while (bits != 0) {
          size_t at = x + static_cast<size_t>(__builtin_ctz(bits));
          bits &= bits - 1;
          if (at >= done_[f] && SignAt(t_, f, at)) Region(f, at);
        }
      }
    }
    return x;
  }
#endif

  const Text t_;
  const BuiltinSet& wanted_;
  BuiltinMatches& out_;
  bool active_[kFamilies] = {};
  size_t done_[kFamilies] = {};  // where each family's last searched run ended
  std::vector<size_t> starts_;
};

}  // namespace

Builtin BuiltinFor(std::string_view regex) {
  static constexpr std::string_view kRegexes[kBuiltins] = {
      kRegexOpenAI,     kRegexAnthropic, kRegexAWSAccess, kRegexAWSSecret, kRegexJWT,   kRegexGitHubPAT,
      kRegexPrivateKey, kRegexCard,      kRegexSSN,       kRegexCNID,      kRegexEmail, kRegexPhone,
  };
  for (size_t i = 0; i < kBuiltins; ++i) {
    if (regex == kRegexes[i]) return static_cast<Builtin>(i);
  }
  return Builtin::kNone;
}

void FindBuiltins(std::string_view text, const BuiltinSet& wanted, BuiltinMatches& out) {
  for (auto& v : out) v.clear();
  Pass(text, wanted, out).Run();
}

}  // namespace deck::dlp
