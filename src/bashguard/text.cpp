/*
 * Takes command texts apart roughly as bash, PowerShell and the command prompt would, and hands
 * back normalised statements or segments as plain strings. The simple scans share Quotes, a pair
 * of flags that knows no escapes, while bashView keeps a stack of levels, because each
 * substitution has quotes of its own. PowerShell text runs through a fixed chain in which every
 * step relies on the one before it. The functions at the end deal with a shell started from
 * another: they name it, classify its flag and decode its payload. No state outlives a call.
 */
#include "bashguard/text.h"

#include <cctype>
#include <cstdint>

#include "utf8/utf8.h"

namespace deck::bashguard {

namespace {

// Counts the top level too, so at most 15 substitutions are open at once. Deeper ones stay
// ordinary text of the innermost open level.
constexpr size_t kMaxSubstitutionDepth = 16;

// The cast matters: std::tolower is undefined for the negative values a plain char can hold.
char Lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

std::string LowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = Lower(c);
  return out;
}

bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard base64 with padding; CR and LF anywhere are skipped.
std::optional<std::string> DecodeBase64(std::string_view s) {
  std::string in;
  in.reserve(s.size());
  for (char c : s)
    if (c != '\r' && c != '\n') in.push_back(c);
  // Tested after the line breaks are gone, so wrapped input counts its symbols alone. Empty input
  // passes and decodes to an empty string.
  if (in.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(in.size() / 4 * 3);
  for (size_t q = 0; q < in.size(); q += 4) {
    const bool last = q + 4 == in.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = in[q + k];
      if (c == '=') {
        // Padding only closes the last quantum, after at least two symbols.
        if (!last || k < 2) return std::nullopt;
        ++pad;
        v[k] = 0;
        continue;
      }
      // A symbol after padding, as in "AB=C", is refused.
      if (pad > 0) return std::nullopt;
      v[k] = Base64Value(c);
      if (v[k] < 0) return std::nullopt;
    }
    const uint32_t n = (static_cast<uint32_t>(v[0]) << 18) | (static_cast<uint32_t>(v[1]) << 12) |
                       (static_cast<uint32_t>(v[2]) << 6) | static_cast<uint32_t>(v[3]);
    out.push_back(static_cast<char>(n >> 16));
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xFF));
  }
  return out;
}

bool OnlySpace(std::string_view s) { return trimSpace(s).empty(); }

// The two quote flags of the simple scans: a double quote flips its flag
// unless inside single quotes, and the other way round. True when `c` was
// one of them, or stands inside quotes either way.
struct Quotes {
  bool inD = false, inS = false;
  // Changes the flags, so a scan must call it exactly once per character and before any other test
  // in the same condition; a short circuit in front of it would lose a quote.
  bool Quoted(char c) {
    if (c == '"' && !inS) {
      inD = !inD;
      return true;
    }
    if (c == '\'' && !inD) {
      inS = !inS;
      return true;
    }
    return inD || inS;
  }
};

}  // namespace

// The result is a view into `s` and lives no longer than its text. One forward pass notes the
// first non-space and the end of the latest one, so multi-byte spaces never have to be decoded
// backwards.
std::string_view trimSpace(std::string_view s) {
  size_t b = std::string_view::npos, e = 0, i = 0;
  while (i < s.size()) {
    size_t len;
    if (!utf8::IsSpace(utf8::Decode(s, i, len))) {
      if (b == std::string_view::npos) b = i;
      e = i + len;
    }
    i += len;
  }
  return b == std::string_view::npos ? s.substr(0, 0) : s.substr(b, e - b);
}

std::string collapseSpace(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // A blank is owed, not written, until the next non-space arrives. That drops trailing space, and
  // the test for an empty `out` drops leading space: " a \t b " becomes "a b".
  bool pending = false;
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char b = static_cast<unsigned char>(s[i]);
    size_t len = 1;
    bool space;
    if (b < 0x80) {
      space = b == ' ' || (b >= 0x09 && b <= 0x0D);
    } else {
      space = utf8::IsSpace(utf8::Decode(s, i, len));
    }
    if (space) {
      pending = !out.empty();
    } else {
      if (pending) out.push_back(' ');
      pending = false;
      out.append(s.substr(i, len));
    }
    i += len;
  }
  return out;
}

std::string stripUnquotedComments(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  Quotes q;
  size_t i = 0;
  while (i < s.size()) {
    // Jumping is sound because no other byte can change the quote flags or start a comment.
    size_t j = s.find_first_of("\"'#", i);
    if (j == std::string_view::npos) j = s.size();
    out.append(s.substr(i, j - i));
    if (j == s.size()) break;
    const char c = s[j];
    if (!q.Quoted(c) && c == '#') {
      // The comment is skipped without passing through `q`, so an apostrophe in it opens no quote.
      size_t nl = s.find('\n', j);
      if (nl == std::string_view::npos) break;
      i = nl + 1;  // the feed goes with the comment
      continue;
    }
    out.push_back(c);
    i = j + 1;
  }
  return out;
}

std::string normalizeCommand(std::string_view s) { return collapseSpace(stripUnquotedComments(s)); }

std::vector<std::string> splitUnquotedAny(std::string_view s, std::string_view seps) {
  std::vector<std::string> out;
  std::string cur;
  Quotes q;
  for (char c : s) {
    if (!q.Quoted(c) && seps.find(c) != std::string_view::npos) {
      out.push_back(std::move(cur));
      // A moved-from string has an unspecified value, so it is emptied before reuse.
      cur.clear();
      continue;
    }
    cur.push_back(c);
  }
  out.push_back(std::move(cur));
  return out;
}

std::string joinBacktickContinuations(std::string_view s) {
  auto replace = [](std::string_view in, std::string_view from) {
    std::string out;
    out.reserve(in.size());
    size_t i = 0;
    while (true) {
      size_t j = in.find(from, i);
      if (j == std::string_view::npos) break;
      out.append(in.substr(i, j - i));
      out.push_back(' ');
      i = j + from.size();
    }
    out.append(in.substr(i));
    return out;
  };
  // Two passes, since with CRLF line ends a carriage return stands between the backtick and the
  // feed.
  return replace(replace(s, "`\r\n"), "`\n");
}

std::string stripBacktickEscapes(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool inS = false;
  // Inside single quotes a backtick is literal and stays. Elsewhere it goes and the next character
  // is kept, so i`ex becomes iex; a backtick at the very end is dropped.
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '\'') {
      inS = !inS;
    } else if (c == '`' && !inS) {
      // The escaped character is taken as it is, quote or not.
      if (i + 1 < s.size()) out.push_back(s[++i]);
      continue;
    }
    out.push_back(c);
  }
  return out;
}

std::string stripPowerShellBlockComments(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  Quotes q;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (!q.Quoted(c) && c == '<' && i + 1 < s.size() && s[i + 1] == '#') {
      // The search starts past the opener, so the # of "<#>" cannot serve as the closer too.
      // Without a closer the rest of the text is comment.
      size_t close = s.find("#>", i + 2);
      if (close == std::string_view::npos) break;
      out.push_back(' ');
      // Points at the closing '>', which the loop's own increment then passes.
      i = close + 1;
      continue;
    }
    out.push_back(c);
  }
  return out;
}

// Expects a single statement: it cuts to the end of the text and does not look for a line feed.
std::string stripPowerShellLineComment(std::string_view s) {
  Quotes q;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (!q.Quoted(c) && c == '#' && (i == 0 || s[i - 1] == ' ' || s[i - 1] == '\t')) {
      return std::string(s.substr(0, i));
    }
  }
  return std::string(s);
}

std::vector<std::string> normalizePowerShellSegments(std::string_view s) {
  // Runs from the inside out. Continuations must be joined first: the escape step would remove the
  // backtick but leave the feed, which would then cut the statement in two.
  std::string text = stripPowerShellBlockComments(stripBacktickEscapes(joinBacktickContinuations(s)));
  std::vector<std::string> out;
  for (const auto& cut : splitUnquotedAny(text, ";\n")) {
    // Line comments go after the cut, or a comment on one line would swallow all the lines below
    // it.
    std::string st = collapseSpace(stripPowerShellLineComment(cut));
    if (!st.empty()) out.push_back(std::move(st));
  }
  return out;
}

std::vector<std::string> cmdSegments(std::string_view s) {
  std::vector<std::string> out;
  // Single characters are enough for && and ||: "a && b" cuts into "a ", "" and " b", and the
  // empty middle is dropped below.
  for (const auto& cut : splitUnquotedAny(stripUnquotedComments(s), "&|\n")) {
    std::string seg = collapseSpace(cut);
    if (!seg.empty()) out.push_back(std::move(seg));
  }
  return out;
}

std::string resolveBashEscapes(std::string_view s) {
  if (s.find('\\') == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size());
  bool inD = false, inS = false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (inS) {
      out.push_back(c);
      if (c == '\'') inS = false;
      continue;
    }
    if (c == '\\' && i + 1 < s.size()) {
      char next = s[i + 1];
      // Before any other character a backslash in double quotes is literal. It is kept alone, and
      // the next character takes its own turn in the loop.
      if (inD && std::string_view("$`\"\\\n").find(next) == std::string_view::npos) {
        out.push_back(c);
        continue;
      }
      // An escaped quote is copied here without reaching the flags below, so it opens and closes
      // nothing.
      if (next != '\n') out.push_back(next);
      ++i;
      continue;
    }
    if (c == '"') {
      inD = !inD;
    } else if (c == '\'' && !inD) {
      inS = true;
    }
    out.push_back(c);
  }
  return out;
}

// Walks the text once with a stack of levels, one per open substitution. For echo $(rm -rf ~) done
// the inner level records the range 7 to 15 and the top level 0 to 21, so inner commands come
// before the segment that holds them.
BashView bashView(std::string_view s) {
  struct Frame {
    char kind = 0;  // 0 the top level, '(' inside $( ), '`' inside backticks
    int parens = 0;
    bool inD = false, inS = false;
    char last = 0;     // the byte seen last at this level, 0 at its start
    size_t start = 0;  // where this level's current segment begins in `stripped`
  };
  BashView view;
  std::string& out = view.stripped;
  out.reserve(s.size());
  std::vector<Frame> st(1);
  // Every byte kept goes to the stripped text, so each segment is a range of
  // it: a separator ends the innermost level's segment and starts its next.
  auto& ranges = view.ranges;

  // `t` must not be empty, since its last byte is read.
  auto emit = [&](std::string_view t) {
    out.append(t);
    st.back().last = t.back();
  };
  // The range ends before the separator, which stays in `stripped` but in no segment of this
  // level.
  auto cut = [&](std::string_view t) {
    ranges.emplace_back(st.back().start, out.size());
    out.append(t);
    st.back().start = out.size();
    st.back().last = t.back();
  };
  // The opener is emitted first and so belongs to the outer segment. The new level starts behind
  // it with `last` at 0, so a # right there begins a comment.
  auto open = [&](std::string_view t, char kind) {
    emit(t);
    if (st.size() < kMaxSubstitutionDepth) {
      st.emplace_back();
      st.back().kind = kind;
      st.back().start = out.size();
    }
  };
  auto close = [&](char c) {
    ranges.emplace_back(st.back().start, out.size());
    // Popped before the emit, so that the closing character counts as the outer level's last byte.
    st.pop_back();
    emit(std::string_view(&c, 1));
  };
  auto wordStart = [](char last) {
    return last == 0 || last == ' ' || last == '\t' || last == '\n' || std::string_view(";&|()<>`").find(last) != std::string_view::npos;
  };

  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    // Opening or closing a level changes the vector and leaves this reference dangling, so those
    // branches go straight to the next round without using it again.
    Frame& f = st.back();
    const char c = s[i];
    const char next = i + 1 < n ? s[i + 1] : 0;
    if (f.inS) {
      // Straight to the closing quote: nothing inside single quotes counts.
      size_t q = s.find('\'', i);
      size_t end = q == std::string_view::npos ? n : q + 1;
      emit(s.substr(i, end - i));
      if (q != std::string_view::npos) f.inS = false;
      i = end;
      continue;
    }
    if (c == '\\') {
      // The pair goes out in one piece, so an escaped quote or separator never reaches the switch.
      // `next` is 0 at the end of the text, where the lone backslash is kept.
      if (next != '\n') emit(s.substr(i, next ? 2 : 1));  // a backslash and a feed join the lines
      i += 2;
      continue;
    }
    const bool nested = st.size() < kMaxSubstitutionDepth;
    // Within double quotes separators and # are plain text, but substitutions still run and get a
    // level of their own.
    if (f.inD) {
      if (c == '"') {
        f.inD = false;
      } else if (c == '$' && next == '(' && nested) {
        open("$(", '(');
        i += 2;
        continue;
      } else if (c == '`' && nested) {
        open("`", '`');
        ++i;
        continue;
      }
      emit(s.substr(i, 1));
      ++i;
      continue;
    }
    switch (c) {
      case '\'':
        f.inS = true;
        break;
      case '"':
        f.inD = true;
        break;
      case '#':
        if (wordStart(f.last)) {
          size_t nl = s.find('\n', i);
          // Stops at the feed, not behind it, so the next round still cuts the segment there.
          i = nl == std::string_view::npos ? n : nl;
          continue;
        }
        break;
      case '$':
        if (next == '(' && nested) {
          open("$(", '(');
          i += 2;
          continue;
        }
        break;
      case '`':
        if (f.kind == '`') {
          close('`');
          ++i;
          continue;
        }
        if (nested) {
          open("`", '`');
          ++i;
          continue;
        }
        break;
      case '(':
        // Counts plain parentheses inside $( ), so in $(a (b) c) the first closing one matches its
        // partner and the second ends the substitution.
        if (f.kind == '(') ++f.parens;
        break;
      case ')':
        if (f.kind == '(') {
          if (f.parens == 0) {
            close(')');
            ++i;
            continue;
          }
          --f.parens;
        }
        break;
      case ';':
      case '\n':
        cut(s.substr(i, 1));
        ++i;
        continue;
      case '&':
        // Without this test, make 2>&1 would be cut into "make 2>" and "1".
        if (f.last == '>' || f.last == '<' || next == '>') break;  // 2>&1, &>file
        cut(s.substr(i, next == '&' ? 2 : 1));
        i += next == '&' ? 2 : 1;
        continue;
      case '|':
        cut(s.substr(i, next == '|' || next == '&' ? 2 : 1));
        i += next == '|' || next == '&' ? 2 : 1;
        continue;
      // The stop set must hold the backslash and every character with a case above; one left out
      // would be swallowed inside a run.
      default: {
        // A run of ordinary bytes in one go.
        size_t end = s.find_first_of("\\'\"#$`()&|;\n", i + 1);
        if (end == std::string_view::npos) end = n;
        emit(s.substr(i, end - i));
        i = end;
        continue;
      }
    }
    emit(s.substr(i, 1));
    ++i;
  }
  // Ends the top level and any substitution left open, innermost first. An unclosed $( therefore
  // still yields its body as a segment, and even an empty text yields one range.
  while (!st.empty()) {
    ranges.emplace_back(st.back().start, out.size());
    st.pop_back();
  }
  view.whole = collapseSpace(resolveBashEscapes(out));
  return view;
}

// `k` must be below ranges.size(). The view points into `stripped`, so it must not outlive this
// object or a change to that string.
std::string_view BashView::rawSegment(size_t k) const {
  return std::string_view(stripped).substr(ranges[k].first, ranges[k].second - ranges[k].first);
}

std::string BashView::segment(size_t k) const { return collapseSpace(resolveBashEscapes(rawSegment(k))); }

std::vector<std::string> BashView::segments() const {
  std::vector<std::string> out;
  for (size_t k = 0; k < ranges.size(); ++k)
    if (std::string seg = segment(k); !seg.empty()) out.push_back(std::move(seg));
  return out;
}

std::string unwrapOuterQuotes(std::string_view s) {
  // The length test keeps a lone quote character from matching itself at both ends.
  if (s.size() >= 2 && ((s.front() == '"' && s.back() == '"') || (s.front() == '\'' && s.back() == '\'')))
    return std::string(trimSpace(s.substr(1, s.size() - 2)));
  return std::string(s);
}

// For '-Command', "a, b" the result is -Command a, b, as the quoted comma does not cut.
std::string joinArgumentListValues(std::string_view s) {
  std::string out;
  for (const auto& cut : splitUnquotedAny(s, ",")) {
    std::string v = unwrapOuterQuotes(trimSpace(cut));
    if (v.empty()) continue;
    if (!out.empty()) out.push_back(' ');
    out += v;
  }
  return out;
}

FlagKind powerShellFlagKind(std::string_view flag) {
  // A bare "-" has to go here: its empty name would count as a prefix of every flag.
  if (flag.size() < 2 || flag[0] != '-') return FlagKind::None;
  const std::string name = LowerASCII(flag.substr(1));
  // The full name stands first and the typed text second, so abbreviations match: "enc" fits,
  // "encodedcommands" does not. "ec" is no prefix of the full name and needs its own test.
  if (name == "ec" || StartsWith("encodedcommand", name)) return FlagKind::Encoded;
  if (StartsWith("command", name)) return FlagKind::Command;
  if (StartsWith("file", name)) return FlagKind::File;
  return FlagKind::None;
}

StrippedFlag stripLeadingShellFlag(std::string_view s) {
  std::string_view t = trimSpace(s);
  if (t.empty()) return {std::string(t), false};
  size_t end = 0;
  while (end < t.size()) {
    size_t len;
    if (utf8::IsSpace(utf8::Decode(t, end, len))) break;
    end += len;
  }
  switch (powerShellFlagKind(t.substr(0, end))) {
    case FlagKind::Encoded:
      // The payload is returned still encoded, and the true flag tells the caller so: "-enc SQA="
      // gives "SQA=" and true.
      return {std::string(trimSpace(t.substr(end))), true};
    case FlagKind::Command:
    case FlagKind::File:
      return {std::string(trimSpace(t.substr(end))), false};
    case FlagKind::None:
      break;
  }
  return {std::string(t), false};
}

// Directory, case and a final .exe are ignored, so C:\Tools\PWSH.EXE gives "powershell". sh and
// zsh are read as bash.
std::string shellForProcessName(std::string_view name) {
  size_t cut = name.find_last_of("\\/");
  if (cut != std::string_view::npos) name.remove_prefix(cut + 1);
  std::string base = LowerASCII(name);
  if (base.size() >= 4 && base.compare(base.size() - 4, 4, ".exe") == 0) base.resize(base.size() - 4);
  if (base == "sh" || base == "zsh" || base == "bash") return "bash";
  if (base == "cmd") return "cmd";
  if (base == "pwsh" || base == "powershell") return "powershell";
  return {};
}

std::optional<std::string> decodePowerShellEncodedCommand(std::string_view s) {
  std::string_view t = trimSpace(s);
  while (!t.empty() && (t.front() == '"' || t.front() == '\'')) t.remove_prefix(1);
  while (!t.empty() && (t.back() == '"' || t.back() == '\'')) t.remove_suffix(1);
  if (t.empty()) return std::nullopt;
  auto bytes = DecodeBase64(t);
  // UTF-16 needs two bytes per unit, so an odd count cannot be such a payload.
  if (!bytes || bytes->empty() || bytes->size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(bytes->size());
  const auto unit = [&](size_t k) {
    // Low byte first. The unsigned casts keep a byte of 0x80 or more from spreading its sign over
    // the other half.
    return static_cast<char16_t>(static_cast<unsigned char>((*bytes)[2 * k]) |
                                 (static_cast<unsigned char>((*bytes)[2 * k + 1]) << 8));
  };
  const size_t units = bytes->size() / 2;
  for (size_t k = 0; k < units; ++k) {
    char16_t u = unit(k);
    if (u >= 0xD800 && u <= 0xDBFF && k + 1 < units) {
      char16_t lo = unit(k + 1);
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        // Each half carries ten bits: 0xD83D and 0xDE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
        // The extra step of `k` then passes the low half.
        utf8::Append(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (lo - 0xDC00));
        ++k;
        continue;
      }
    }
    // Replaces one unit alone; whatever follows an unpaired high surrogate is read afresh in the
    // next round.
    utf8::Append(out, u >= 0xD800 && u <= 0xDFFF ? utf8::kReplacement : static_cast<char32_t>(u));
  }
  if (OnlySpace(out)) return std::nullopt;
  return out;
}

}  // namespace deck::bashguard
