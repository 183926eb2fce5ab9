/*
 * Expands Go-style format strings into text, and turns %w operands into wrapped error causes.
 * SprintfArgs and ErrorfArgs both run FormatAll, which walks the format once, parses each
 * directive into a Spec, picks an argument and hands both to FormatOne. FormatOne switches on the
 * argument's kind, has a helper such as IntBody, FloatBody or FormatString build the body, and
 * lets Pad apply the width last. A verb that doesn't suit its argument never throws: BadVerb
 * writes a complaint into the output instead. The functions share no mutable state, so the parse
 * position and argument index live only inside one FormatAll call.
 */
#include "base/fmt.h"

#include "base/strings.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <optional>

namespace deck {

namespace {

constexpr char32_t kRuneError = 0xFFFD;

std::pair<char32_t, size_t> DecodeAt(std::string_view s, size_t i) {
  DecodedRune d = DecodeRune(s, i);
  return {d.rune, d.size};
}

void AppendUTF8(std::string& out, char32_t r) { AppendRune(out, r); }

// Runes Go's strconv treats as not printable beyond the C0/C1 controls: the
// separators and format characters people actually meet in text, surrogates,
// private use and non-characters.
bool IsPrint(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r < 0xA0) return false;
  if (r == 0xA0 || r == 0xAD) return false;
  if (r == 0x061C || r == 0x180E || r == 0x1680) return false;
  if (r >= 0x2000 && r <= 0x200F) return false;
  if (r >= 0x2028 && r <= 0x202F) return false;
  if (r >= 0x205F && r <= 0x206F) return false;
  if (r == 0x3000 || r == 0xFEFF) return false;
  if (r >= 0xD800 && r <= 0xF8FF) return false;
  if (r >= 0xFFF0 && r <= 0xFFFB) return false;
  if (r == 0xFFFE || r == 0xFFFF) return false;
  if (r >= 0xE0000 && r <= 0xE0FFF) return false;
  if (r >= 0xF0000) return false;
  return true;
}

constexpr char kLowerHex[] = "0123456789abcdef";
constexpr char kUpperHex[] = "0123456789ABCDEF";

// Emits exactly the given number of digits, highest nibble first, with leading zeros: 0x1F with 4
// digits shifts by 12, 8, 4 and 0 and gives 001f. Higher bits of v are silently dropped, so
// callers choose a digit count that fits.
void AppendHexN(std::string& out, uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kLowerHex[(v >> shift) & 0xF];
}

void AppendEscapedRune(std::string& out, char32_t r, size_t width, unsigned char raw, char quote, bool ascii) {
  // Width 1 together with kRuneError marks a byte that didn't decode; a real U+FFFD takes three
  // bytes in UTF-8. The raw byte is printed, so 0xFF becomes \xff and isn't lost.
  if (width == 1 && r == kRuneError) {
    out += "\\x";
    AppendHexN(out, raw, 2);
    return;
  }
  // This must come before the printable test, because quotes and backslashes are printable and
  // would otherwise go out unescaped. Only the active quote is escaped: a ' inside a "..." string
  // stays bare.
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  if (ascii ? (r < 0x80 && IsPrint(r)) : IsPrint(r)) {
    AppendUTF8(out, r);
    return;
  }
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  if (r < ' ' || r == 0x7F) {
    out += "\\x";
    AppendHexN(out, r, 2);
  } else if (r < 0x10000) {
    out += "\\u";
    AppendHexN(out, r, 4);
  } else {
    out += "\\U";
    AppendHexN(out, r, 8);
  }
}

// Walks by rune, not by byte, and passes the first raw byte along for the invalid case. The loop
// advances only by the decoded width, so it relies on DecodeAt returning at least 1 for every
// index inside s.
std::string QuoteWith(std::string_view s, char quote, bool ascii) {
  std::string out;
  out.reserve(s.size() + 2);
  out += quote;
  for (size_t i = 0; i < s.size();) {
    auto [r, w] = DecodeAt(s, i);
    AppendEscapedRune(out, r, w, static_cast<unsigned char>(s[i]), quote, ascii);
    i += w;
  }
  out += quote;
  return out;
}

// Decides whether %#q may use a raw backquoted literal, where nothing can be escaped. Control
// characters other than tab, newline included, rule it out, as do a backquote, a byte order mark,
// DEL and undecodable bytes; the caller then falls back to double quotes.
bool CanBackquote(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto [r, w] = DecodeAt(s, i);
    if (w == 1 && r == kRuneError) return false;
    if (r == '`' || r == 0xFEFF) return false;
    if (r < ' ' && r != '\t') return false;
    if (r == 0x7F) return false;
    i += w;
  }
  return true;
}

// One parsed directive. Width and precision are optional because absent differs from 0: %f prints
// six decimals, %.0f none. A default Spec means plain %v, which PlainValue and the complaint paths
// rely on.
struct Spec {
  bool minus = false, plus = false, sharp = false, space = false, zero = false;
  std::optional<int> width, prec;
  char32_t verb = 'v';
};

// Width counts runes, not bytes, so a two-byte é in a field of 5 gets four spaces. Zero fill needs
// both the flag and the caller's consent through zero_ok. With %05d and -42 the body has 3 runes,
// fill is 2, and the zeros go in after the sign: -0042.
void Pad(std::string& out, std::string_view body, const Spec& sp, bool zero_ok) {
  size_t n = RuneCount(body);
  size_t w = sp.width ? static_cast<size_t>(*sp.width) : 0;
  if (n >= w) {
    out += body;
    return;
  }
  size_t fill = w - n;
  if (sp.minus) {
    out += body;
    out.append(fill, ' ');
  } else if (sp.zero && zero_ok) {
    // Zeros go after a leading sign.
    size_t sign = (!body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ')) ? 1 : 0;
    out += body.substr(0, sign);
    out.append(fill, '0');
    out += body.substr(sign);
  } else {
    out.append(fill, ' ');
    out += body;
  }
}

// Takes sign and magnitude apart, so the most negative 64-bit value needs no special case. Verbs
// not listed in the switch print as decimal, which is what a default Spec gets.
std::string IntBody(bool neg, uint64_t mag, const Spec& sp) {
  int base = 10;
  const char* digits = kLowerHex;
  std::string prefix;
  switch (sp.verb) {
    case 'b': base = 2; if (sp.sharp) prefix = "0b"; break;
    case 'o': base = 8; break;
    case 'O': base = 8; prefix = "0o"; break;
    case 'x': base = 16; if (sp.sharp) prefix = "0x"; break;
    case 'X': base = 16; digits = kUpperHex; if (sp.sharp) prefix = "0X"; break;
    default: break;
  }
  std::string num;
  if (mag == 0) {
    num = "0";
  } else {
    while (mag) {
      num += digits[mag % base];
      mag /= base;
    }
    std::reverse(num.begin(), num.end());
  }
  // Precision is a minimum digit count, sign and prefix excluded: %.5d of 42 gives 00042. An
  // explicit precision of 0 prints the value 0 as no digits at all.
  if (sp.prec) {
    if (*sp.prec == 0 && num == "0") num.clear();
    if (num.size() < static_cast<size_t>(*sp.prec)) num.insert(0, *sp.prec - num.size(), '0');
  }
  // Runs after precision padding so the octal marker isn't doubled: %#o of 8 gives 010, but %#.4o
  // already begins with a zero and stays 0010.
  if (sp.verb == 'o' && sp.sharp && (num.empty() || num[0] != '0')) num.insert(0, "0");
  std::string body;
  if (neg) body += '-';
  else if (sp.plus) body += '+';
  else if (sp.space) body += ' ';
  body += prefix;
  body += num;
  return body;
}

// Shortest or rounded decimal digits of |v| and the decimal point position:
// value = 0.d1d2d3... * 10^dp.
struct Decimal {
  std::string digits;
  int dp = 0;
};

// Lets to_chars do the rounding, then takes its scientific text apart. That format's precision
// counts digits after the point, hence sig - 1: 1234 with sig 3 prints as 1.23e+03, giving digits
// 123, exponent 3 and dp 4. In shortest mode a float32 is narrowed first; otherwise 0.1f would
// show the extra digits of its double value. Expects a finite, non-negative v.
Decimal ToDecimal(double v, int sig /* -1 = shortest */, bool f32) {
  char buf[64];
  std::to_chars_result res = sig < 0 ? (f32 ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v),
                                                            std::chars_format::scientific)
                                            : std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific))
                                     : std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific,
                                                     sig > 0 ? sig - 1 : 0);
  std::string_view s(buf, res.ptr - buf);
  Decimal d;
  size_t e = s.find('e');
  std::string_view mant = s.substr(0, e);
  int exp = 0;
  // from_chars doesn't accept a leading plus sign, so it is stepped over; a minus is left for it
  // to read.
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), exp);
  for (char c : mant) {
    if (c >= '0' && c <= '9') d.digits += c;
  }
  while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
  // Zero is the single digit 0 before the point.
  d.dp = d.digits == "0" ? 1 : exp + 1;
  return d;
}

// Writes at least two exponent digits: 6 becomes e+06, -7 becomes e-07 and 100 becomes e+100.
void AppendExp(std::string& out, int exp, bool upper) {
  out += upper ? 'E' : 'e';
  out += exp < 0 ? '-' : '+';
  int a = exp < 0 ? -exp : exp;
  if (a < 10) out += '0';
  out += std::to_string(a);
}

std::string FloatBody(double v, const Spec& sp, bool f32) {
  std::string sign;
  // signbit rather than v < 0, so that negative zero keeps its minus sign.
  if (std::signbit(v)) sign = "-";
  else if (sp.plus) sign = "+";
  else if (sp.space) sign = " ";
  // NaN ignores its sign bit and shows a sign only when a flag asks for one. Infinity is signed
  // even without flags, as +Inf or -Inf; the space flag alone turns the plus into a space.
  if (std::isnan(v)) return (sp.plus ? "+" : (sp.space ? " " : "")) + std::string("NaN");
  if (std::isinf(v)) return (std::signbit(v) ? "-" : (sp.space && !sp.plus ? " " : "+")) + std::string("Inf");
  double a = std::fabs(v);
  char verb = static_cast<char>(sp.verb);
  bool upper = verb == 'E' || verb == 'G';
  if (verb == 'v') verb = 'g';
  if (verb == 'F') verb = 'f';
  if (verb == 'E') verb = 'e';
  if (verb == 'G') verb = 'g';
  std::string num;
  if (verb == 'f') {
    char buf[512];
    auto res = std::to_chars(buf, buf + sizeof buf, a, std::chars_format::fixed, sp.prec.value_or(6));
    num.assign(buf, res.ptr);
  } else if (verb == 'e') {
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, a, std::chars_format::scientific, sp.prec.value_or(6));
    std::string_view s(buf, res.ptr - buf);
    size_t e = s.find('e');
    num.assign(s.substr(0, e));
    int exp = 0;
    std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), exp);
    AppendExp(num, exp, upper);
  } else {  // g
    // -1 stands for no precision and selects the shortest digits that round-trip. A precision of 0
    // is raised to 1, as %g needs at least one significant digit.
    int prec = sp.prec.value_or(-1);
    if (prec == 0) prec = 1;
    Decimal d = ToDecimal(a, prec, f32);
    int nd = static_cast<int>(d.digits.size());
    int eprec = prec;
    // Picks the exponent limit. Shortest mode uses 6, so 100000 (exp 5) stays plain while 1000000
    // (exp 6) becomes 1e+06. With %.3g, 100 has digits 1 and dp 3, so the limit stays 3 and it
    // prints as 100, while 1234 has exp 3 and becomes 1.23e+03.
    if (eprec > nd && nd >= d.dp) eprec = nd;
    if (prec < 0) eprec = 6;
    int exp = d.dp - 1;
    if (exp < -4 || exp >= eprec) {
      num += d.digits[0];
      if (nd > 1) {
        num += '.';
        num.append(d.digits, 1);
      }
      AppendExp(num, exp, upper);
    } else if (d.dp <= 0) {
      num = "0.";
      // dp is zero or negative here, and -dp is the number of zeros after the point: 0.0001 has
      // digits 1 and dp -3, giving 0. then 000 then 1.
      num.append(-d.dp, '0');
      num += d.digits;
    } else if (d.dp >= nd) {
      num = d.digits;
      num.append(d.dp - nd, '0');
    } else {
      num = d.digits.substr(0, d.dp) + "." + d.digits.substr(d.dp);
    }
  }
  return sign + num;
}

// Builds the inline complaint, for example %!d(string=hi). A nil argument has no type or value to
// show, so the value parameter is ignored for it.
std::string BadVerb(const Spec& sp, const FmtArg& arg, std::string_view value) {
  std::string out = "%!";
  AppendUTF8(out, sp.verb);
  out += '(';
  if (arg.kind() == FmtArg::Kind::kNil) {
    out += "<nil>";
  } else {
    out += arg.type_name();
    out += '=';
    out += value;
  }
  out += ')';
  return out;
}

std::string PlainValue(const FmtArg& arg);

void FormatOne(std::string& out, const Spec& sp, const FmtArg& arg, bool in_errorf);

std::string FormatToString(const Spec& sp, const FmtArg& arg) {
  std::string s;
  FormatOne(s, sp, arg, false);
  return s;
}

// Formats with a default Spec, so the directive's width, flags and precision don't leak into
// complaints. Every kind accepts %v, which keeps the FormatOne to PlainValue to FormatOne
// recursion from looping.
std::string PlainValue(const FmtArg& arg) {
  Spec v;
  return FormatToString(v, arg);
}

void FormatString(std::string& out, const Spec& sp, std::string_view s, const FmtArg& arg) {
  switch (sp.verb) {
    case 'v':
    case 's': {
      std::string_view body = s;
      if (sp.prec) {
        // Precision limits runes and cuts only at a rune boundary: %.2s of héllo keeps hé, which
        // is three bytes.
        size_t i = 0;
        for (int n = 0; n < *sp.prec && i < s.size(); ++n) i += DecodeAt(s, i).second;
        body = s.substr(0, i);
      }
      Pad(out, body, sp, false);
      return;
    }
    case 'q': {
      std::string q;
      if (sp.sharp && CanBackquote(s)) q = "`" + std::string(s) + "`";
      else q = sp.plus ? QuoteToASCII(s) : Quote(s);
      Pad(out, q, sp, false);
      return;
    }
    case 'x':
    case 'X': {
      const char* digits = sp.verb == 'x' ? kLowerHex : kUpperHex;
      std::string h;
      // Hex output works on raw bytes, so invalid UTF-8 is fine. The flags combine: hi gives 6869
      // with %x, 68 69 with a space, 0x6869 with #, and 0x68 0x69 with both.
      for (size_t i = 0; i < s.size(); ++i) {
        if (sp.space && i > 0) h += ' ';
        if (sp.sharp && (sp.space || i == 0)) h += sp.verb == 'x' ? "0x" : "0X";
        auto b = static_cast<unsigned char>(s[i]);
        h += digits[b >> 4];
        h += digits[b & 0xF];
      }
      Pad(out, h, sp, false);
      return;
    }
    default:
      out += BadVerb(sp, arg, s);
  }
}

void FormatOne(std::string& out, const Spec& sp, const FmtArg& arg, bool in_errorf) {
  using K = FmtArg::Kind;
  Spec spec = sp;
  // %w is valid only for an error inside Errorf, where it prints as %v. In any other case the
  // complaint keeps the original verb w, so it is built from sp and not from the copy.
  if (spec.verb == 'w') {
    if (in_errorf && arg.kind() == K::kError) {
      spec.verb = 'v';
    } else {
      out += BadVerb(sp, arg, PlainValue(arg));
      return;
    }
  }
  switch (arg.kind()) {
    case K::kNil:
      if (spec.verb == 'v') Pad(out, "<nil>", spec, false);
      else out += BadVerb(spec, arg, "");
      return;
    case K::kString:
      // A duration is held as text plus its nanosecond count, so %d can print the number: 1.5s
      // gives 1500000000. The other verbs fall through to the text form.
      if (arg.type_name() == "time.Duration" && spec.verb == 'd') {
        Pad(out, IntBody(arg.int_value() < 0, arg.int_value() < 0 ? 0 - static_cast<uint64_t>(arg.int_value())
                                                                 : static_cast<uint64_t>(arg.int_value()),
                         spec),
            spec, !spec.prec);
        return;
      }
      FormatString(out, spec, arg.str(), arg);
      return;
    case K::kError:
      FormatString(out, spec, arg.str(), arg);
      return;
    case K::kBool:
      if (spec.verb == 'v' || spec.verb == 't') Pad(out, arg.boolean() ? "true" : "false", spec, false);
      else out += BadVerb(spec, arg, arg.boolean() ? "true" : "false");
      return;
    case K::kInt:
    case K::kUint: {
      bool neg = arg.kind() == K::kInt && arg.int_value() < 0;
      // Subtracting from 0 in unsigned arithmetic yields the magnitude even for the lowest
      // int64_t, where negating the signed value would overflow.
      uint64_t mag = arg.kind() == K::kUint ? arg.uint_value()
                     : neg                  ? 0 - static_cast<uint64_t>(arg.int_value())
                                            : static_cast<uint64_t>(arg.int_value());
      switch (spec.verb) {
        case 'v':
        case 'd':
        case 'b':
        case 'o':
        case 'O':
        case 'x':
        case 'X': {
          Spec s2 = spec;
          if (s2.verb == 'v') s2.verb = 'd';
          // An explicit precision switches zero fill off: %08.3d of 7 gives 007 after five spaces.
          // The same rule holds for durations above.
          Pad(out, IntBody(neg, mag, s2), spec, !spec.prec);
          return;
        }
        case 'c': {
          std::string r;
          AppendUTF8(r, neg || mag > 0x10FFFF ? kRuneError : static_cast<char32_t>(mag));
          Pad(out, r, spec, false);
          return;
        }
        case 'q': {
          char32_t r = neg || mag > 0x10FFFF ? kRuneError : static_cast<char32_t>(mag);
          std::string q = "'";
          std::string tmp;
          AppendUTF8(tmp, r);
          auto [rr, w] = DecodeAt(tmp, 0);
          // Width 1 with kRuneError would take the \x branch and print the raw argument, which is
          // just 0 here. Passing 3 makes the rune go through the normal path as U+FFFD.
          AppendEscapedRune(q, rr, w == 1 && rr == kRuneError ? 3 : w, 0, '\'', sp.plus);
          q += '\'';
          Pad(out, q, spec, false);
          return;
        }
        case 'U': {
          std::string u = "U+";
          char buf[16];
          auto res = std::to_chars(buf, buf + sizeof buf, mag, 16);
          std::string hex(buf, res.ptr);
          for (char& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
          // At least four hex digits, in upper case: 65 gives U+0041, and 0x1F600 gives U+1F600.
          if (hex.size() < 4) hex.insert(0, 4 - hex.size(), '0');
          u += hex;
          Pad(out, u, spec, false);
          return;
        }
        case 'e':
        case 'E':
        case 'f':
        case 'F':
        case 'g':
        case 'G':
        case 's':
        case 't':
        default:
          out += BadVerb(spec, arg, IntBody(neg, mag, Spec{}));
          return;
      }
    }
    case K::kFloat:
      switch (spec.verb) {
        case 'v':
        case 'e':
        case 'E':
        case 'f':
        case 'F':
        case 'g':
        case 'G':
          // Infinity and NaN are padded with spaces even under the 0 flag, since zeros in front of
          // Inf would make no sense.
          Pad(out, FloatBody(arg.float_value(), spec, arg.is_float32()), spec,
              std::isfinite(arg.float_value()));
          return;
        default: {
          Spec v;
          out += BadVerb(spec, arg, FloatBody(arg.float_value(), v, arg.is_float32()));
          return;
        }
      }
    case K::kList: {
      std::string body = "[";
      Spec inner = spec;
      inner.width.reset();
      bool first = true;
      for (const auto& e : arg.list()) {
        if (!first) body += ' ';
        first = false;
        // Elements recurse with the same verb and precision, so %.1f over 0.5 and 2 gives [0.5
        // 2.0], and an unsuitable verb is reported inside the brackets for each element. An empty
        // list prints as [].
        FormatOne(body, inner, e, false);
      }
      body += ']';
      Pad(out, body, spec, false);
      return;
    }
  }
}

}  // namespace

std::string Quote(std::string_view s) { return QuoteWith(s, '"', false); }
std::string QuoteToASCII(std::string_view s) { return QuoteWith(s, '"', true); }

std::string_view FmtArg::type_name() const {
  // A name set by the constructor wins, such as int64 or time.Duration; the switch only covers
  // arguments built without one.
  if (type_) return type_;
  switch (kind_) {
    case Kind::kString: return "string";
    case Kind::kBool: return "bool";
    case Kind::kInt: return "int";
    case Kind::kUint: return "uint";
    case Kind::kFloat: return "float64";
    case Kind::kError: return "*errors.errorString";
    case Kind::kList: return "[]interface {}";
    case Kind::kNil: return "<nil>";
  }
  return "?";
}

namespace {

std::string FormatAll(std::string_view f, std::span<const FmtArg> args, bool in_errorf,
                      std::vector<Error>* wrapped) {
  std::string out;
  out.reserve(f.size() + 16 * args.size());
  size_t argi = 0;
  bool reordered = false;
  auto read_num = [&](size_t& i) -> std::optional<int> {
    size_t start = i;
    int n = 0;
    while (i < f.size() && f[i] >= '0' && f[i] <= '9') {
      // Past 1000000 further digits are consumed but no longer added, so a huge number in the
      // format can't overflow int. No digits at all gives nullopt, which callers tell apart from
      // 0.
      if (n < 1000000) n = n * 10 + (f[i] - '0');
      ++i;
    }
    if (i == start) return std::nullopt;
    return n;
  };
  // "[n]" picks the argument explicitly; returns false on a malformed index.
  auto read_index = [&](size_t& i, bool& bad) {
    // Indexes are one-based: [2] sets argi to 1. On a malformed or out-of-range index, bad is set
    // and i moves past the closing bracket so the verb can still be read; without a bracket it
    // moves to the end, and NOVERB follows. Without an opening bracket nothing changes.
    if (i < f.size() && f[i] == '[') {
      reordered = true;
      size_t j = i + 1;
      auto n = read_num(j);
      if (j < f.size() && f[j] == ']' && n && *n >= 1 && static_cast<size_t>(*n) <= args.size()) {
        argi = *n - 1;
        i = j + 1;
      } else {
        bad = true;
        size_t close = f.find(']', i);
        i = close == std::string_view::npos ? f.size() : close + 1;
      }
    }
  };
  auto star = [&](std::optional<int>& into, bool& neg) {
    // Reads a * width or precision from the next argument, which must be an integer. A negative
    // value comes back as its magnitude with neg set, and the result is capped at 1000000. An
    // argument of the wrong kind is still consumed, so later verbs stay lined up with their
    // arguments.
    if (argi < args.size() && (args[argi].kind() == FmtArg::Kind::kInt || args[argi].kind() == FmtArg::Kind::kUint)) {
      int64_t v = args[argi].kind() == FmtArg::Kind::kInt ? args[argi].int_value()
                                                            : static_cast<int64_t>(args[argi].uint_value());
      if (v < 0) {
        neg = true;
        v = -v;
      }
      into = static_cast<int>(std::min<int64_t>(v, 1000000));
      ++argi;
      return true;
    }
    if (argi < args.size()) ++argi;
    return false;
  };

  for (size_t i = 0; i < f.size();) {
    size_t pct = f.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(f.substr(i));
      break;
    }
    out.append(f.substr(i, pct - i));
    i = pct + 1;
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    Spec sp;
    // Flags may come in any order and repeat. A 0 here is a flag and not the start of the width,
    // so %05d parses as zero fill with width 5.
    for (; i < f.size(); ++i) {
      char c = f[i];
      if (c == '#') sp.sharp = true;
      else if (c == '0') sp.zero = true;
      else if (c == '+') sp.plus = true;
      else if (c == '-') sp.minus = true;
      else if (c == ' ') sp.space = true;
      else break;
    }
    bool bad_index = false;
    // An index may stand before a * width, before a * precision and before the verb. In %[2]*[1]d
    // with arguments 12 and 6, the width is read from the second, then argi goes back to the
    // first, and 12 is printed in a field of 6.
    read_index(i, bad_index);
    if (i < f.size() && f[i] == '*') {
      ++i;
      bool neg = false;
      if (!star(sp.width, neg)) out += "%!(BADWIDTH)";
      // A negative * width means left-justify: -5 with the value 42 prints 42 and three spaces.
      if (neg) sp.minus = true;
    } else {
      sp.width = read_num(i);
    }
    if (i < f.size() && f[i] == '.') {
      ++i;
      read_index(i, bad_index);
      if (i < f.size() && f[i] == '*') {
        ++i;
        bool neg = false;
        // Unlike a width, a negative precision is rejected and dropped, and formatting goes on as
        // if none had been given.
        if (!star(sp.prec, neg) || neg) {
          sp.prec.reset();
          out += "%!(BADPREC)";
        }
      } else {
        // A dot without digits means precision 0, so %.f prints no decimals.
        sp.prec = read_num(i).value_or(0);
      }
    }
    read_index(i, bad_index);
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    auto [verb, w] = DecodeAt(f, i);
    i += w;
    sp.verb = verb;
    if (sp.minus) sp.zero = false;
    // Tested before the index and argument checks, because %% takes no value and must work even
    // when the arguments have run out.
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (bad_index) {
      out += "%!";
      AppendUTF8(out, verb);
      out += "(BADINDEX)";
      continue;
    }
    if (argi >= args.size()) {
      out += "%!";
      AppendUTF8(out, verb);
      out += "(MISSING)";
      continue;
    }
    const FmtArg& arg = args[argi++];
    // Collects the cause only; the text is still printed by FormatOne below. FmtArg keeps just a
    // pointer to the error, so the caller's Error must still be alive at this point.
    if (verb == 'w' && in_errorf && arg.kind() == FmtArg::Kind::kError && wrapped) {
      wrapped->push_back(*arg.error());
    }
    FormatOne(out, sp, arg, in_errorf);
  }
  // Reports unused arguments, so the format a with one argument 1 gives a%!(EXTRA int=1). Once an
  // explicit index has appeared, argi no longer tells which arguments were used, so the report is
  // skipped.
  if (!reordered && argi < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = argi; k < args.size(); ++k) {
      if (k > argi) out += ", ";
      out += args[k].kind() == FmtArg::Kind::kNil ? "<nil>" : std::string(args[k].type_name());
      if (args[k].kind() != FmtArg::Kind::kNil) {
        out += '=';
        out += PlainValue(args[k]);
      }
    }
    out += ')';
  }
  return out;
}

}  // namespace

std::string SprintfArgs(std::string_view format, std::span<const FmtArg> args) {
  // With in_errorf false, a %w here is reported as a bad verb, even for an error argument.
  return FormatAll(format, args, false, nullptr);
}

Error ErrorfArgs(std::string_view format, std::span<const FmtArg> args) {
  std::vector<Error> wrapped;
  std::string msg = FormatAll(format, args, true, &wrapped);
  // The message already contains the text of every cause. The number of %w errors picks the
  // constructor: none gives a plain error, one passes that single cause, and several pass the
  // whole vector in format order.
  if (wrapped.empty()) return Error(std::move(msg));
  if (wrapped.size() == 1) return Error(std::move(msg), std::move(wrapped.front()));
  return Error(std::move(msg), std::move(wrapped));
}

}  // namespace deck
