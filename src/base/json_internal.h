// Machinery shared by the raw reader/encoder and the nlohmann bridge: one
// scanner and one tree writer, parameterised by what they build or walk, so
// both front ends accept, reject and print exactly the same texts.
// Private to base/.
#pragma once

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/rawjson.h"

namespace deck::json::detail {

// One decoded UTF-8 sequence, with Go's utf8.DecodeRune rules: an invalid or
// truncated sequence counts as a single bad byte.
struct Rune {
  uint32_t value;
  uint32_t size;
  bool ok;
};

inline Rune DecodeRune(const unsigned char* p, size_t n) {
  const unsigned char b0 = p[0];
  if (b0 < 0x80) return {b0, 1, true};
  auto cont = [&](size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i < n && p[i] >= lo && p[i] <= hi;
  };
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (cont(1)) return {(uint32_t(b0 & 0x1F) << 6) | (p[1] & 0x3F), 2, true};
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    // E0 excludes overlongs, ED excludes surrogates.
    const unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
    if (cont(1, lo, hi) && cont(2)) {
      return {(uint32_t(b0 & 0x0F) << 12) | (uint32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F), 3, true};
    }
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    const unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
    if (cont(1, lo, hi) && cont(2) && cont(3)) {
      return {(uint32_t(b0 & 0x07) << 18) | (uint32_t(p[1] & 0x3F) << 12) | (uint32_t(p[2] & 0x3F) << 6) |
                  (p[3] & 0x3F),
              4, true};
    }
  }
  return {0xFFFD, 1, false};
}

inline void AppendUtf8(std::string& out, uint32_t r) {
  if (r < 0x80) {
    out += char(r);
  } else if (r < 0x800) {
    out += char(0xC0 | (r >> 6));
    out += char(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += char(0xE0 | (r >> 12));
    out += char(0x80 | ((r >> 6) & 0x3F));
    out += char(0x80 | (r & 0x3F));
  } else {
    out += char(0xF0 | (r >> 18));
    out += char(0x80 | ((r >> 12) & 0x3F));
    out += char(0x80 | ((r >> 6) & 0x3F));
    out += char(0x80 | (r & 0x3F));
  }
}

// A byte as Go's scanner names it in messages: 'x', '\n', '\x01', 'ÿ'.
std::string QuoteChar(unsigned char c);
Error MakeSyntaxError(std::string_view src, size_t offset, std::string msg);
// Decimal literal to double. False on overflow (out is then ±inf); underflow
// gives ±0 and succeeds, as Go's strconv.ParseFloat.
bool ParseDouble(std::string_view literal, double* out);
bool IsIntegerLiteral(std::string_view literal);

// The scanner. H receives events:
//   OnNull(Span) OnBool(bool, Span) OnNumber(std::string_view, Span)
//   OnString(std::string&&, Span) OnKey(std::string&&, Span)
//   OnBeginArray(size_t) OnBeginObject(size_t) OnEnd(size_t end)
// It keeps its own nesting stack, so depth costs heap, not call stack.
// A handler with `bool WantsText(bool key) const` is asked before each string and key:
// when it answers false the string is checked the same way but not decoded
// (OnString/OnKey then get an empty text), so passing over large parts of a
// document costs no copies.
template <class H>
class Reader {
 public:
  Reader(std::string_view src, const ParseOptions& opts, H& h)
      : src_(src),
        p_(reinterpret_cast<const unsigned char*>(src.data())),
        n_(src.size()),
        opts_(opts),
        h_(h) {}

  static constexpr bool kAsks = requires(const H& h) { h.WantsText(true); };
  bool Wants(bool key) const {
    if constexpr (kAsks) {
      return h_.WantsText(key);
    } else {
      return true;
    }
  }

  // The syntax error, or nullopt when the whole input was one valid value.
  std::optional<Error> Run() {
    if (opts_.allow_bom && src_.starts_with("\xEF\xBB\xBF")) pos_ = 3;
    enum class Next { kValue, kKey, kAfter } next = Next::kValue;
    for (;;) {
      switch (next) {
        case Next::kValue: {
          SkipSpace();
          if (pos_ == n_) return Eof();
          const unsigned char c = p_[pos_];
          if (c == '{' || c == '[') {
            if (stack_.size() >= opts_.max_depth) return Bad(pos_, "exceeded max depth");
            stack_.push_back(c);
            const size_t at = pos_++;
            const unsigned char close = c == '{' ? '}' : ']';
            if (c == '{') {
              h_.OnBeginObject(at);
            } else {
              h_.OnBeginArray(at);
            }
            SkipSpace();
            if (pos_ < n_ && p_[pos_] == close) {
              ++pos_;
              stack_.pop_back();
              h_.OnEnd(pos_);
              next = Next::kAfter;
            } else {
              next = c == '{' ? Next::kKey : Next::kValue;
            }
            break;
          }
          const size_t start = pos_;
          if (c == '"') {
            std::string s;
            if (!(Wants(false) ? ScanString<true>(s) : ScanString<false>(s))) return err_;
            h_.OnString(std::move(s), Span{start, pos_});
          } else if (c == '-' || (c >= '0' && c <= '9')) {
            if (!ScanNumber()) return err_;
            h_.OnNumber(src_.substr(start, pos_ - start), Span{start, pos_});
          } else if (c == 't') {
            if (!ScanWord("true", "in literal true")) return err_;
            h_.OnBool(true, Span{start, pos_});
          } else if (c == 'f') {
            if (!ScanWord("false", "in literal false")) return err_;
            h_.OnBool(false, Span{start, pos_});
          } else if (c == 'n') {
            if (!ScanWord("null", "in literal null")) return err_;
            h_.OnNull(Span{start, pos_});
          } else {
            return Bad(pos_, "looking for beginning of value");
          }
          next = Next::kAfter;
          break;
        }
        case Next::kKey: {
          SkipSpace();
          if (pos_ == n_) return Eof();
          if (p_[pos_] != '"') return Bad(pos_, "looking for beginning of object key string");
          const size_t start = pos_;
          std::string key;
          if (!(Wants(true) ? ScanString<true>(key) : ScanString<false>(key))) return err_;
          h_.OnKey(std::move(key), Span{start, pos_});
          SkipSpace();
          if (pos_ == n_) return Eof();
          if (p_[pos_] != ':') return Bad(pos_, "after object key");
          ++pos_;
          next = Next::kValue;
          break;
        }
        case Next::kAfter: {
          SkipSpace();
          if (stack_.empty()) {
            if (pos_ != n_) return Bad(pos_, "after top-level value");
            return std::nullopt;
          }
          if (pos_ == n_) return Eof();
          const unsigned char c = p_[pos_];
          const bool in_object = stack_.back() == '{';
          if (c == ',') {
            ++pos_;
            next = in_object ? Next::kKey : Next::kValue;
          } else if (c == (in_object ? '}' : ']')) {
            ++pos_;
            stack_.pop_back();
            h_.OnEnd(pos_);
          } else {
            return Bad(pos_, in_object ? "after object key:value pair" : "after array element");
          }
          break;
        }
      }
    }
  }

 private:
  static bool IsSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
  static bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }
  static int HexValue(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  // Bytes that stand for themselves inside a string.
  static bool IsPlain(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

  void SkipSpace() {
    while (pos_ < n_ && IsSpace(p_[pos_])) ++pos_;
  }

  Error Eof() {
    err_ = MakeSyntaxError(src_, n_, "unexpected end of JSON input");
    return *err_;
  }
  Error Bad(size_t at, std::string_view context) {
    std::string msg = "invalid character ";
    msg += QuoteChar(p_[at]);
    msg += ' ';
    msg += context;
    err_ = MakeSyntaxError(src_, at, std::move(msg));
    return *err_;
  }

  // Four hex digits at `at`, or -1 (without an error) when they are not there.
  int PeekHex4(size_t at) const {
    if (at + 4 > n_) return -1;
    int r = 0;
    for (size_t k = 0; k < 4; ++k) {
      const int h = HexValue(p_[at + k]);
      if (h < 0) return -1;
      r = r * 16 + h;
    }
    return r;
  }

  // Scans the string starting at the quote under pos_; leaves pos_ past the closing quote.
  // Without kDecode the same checks run and `out` stays as it was.
  template <bool kDecode>
  bool ScanString(std::string& out) {
    struct Sink {
      std::string& s;
      void append(const char* p, size_t n) {
        if constexpr (kDecode) s.append(p, n);
      }
      Sink& operator+=(char c) {
        if constexpr (kDecode) s += c;
        return *this;
      }
      Sink& operator+=(const char* c) {
        if constexpr (kDecode) s += c;
        return *this;
      }
    } sink{out};
    size_t i = pos_ + 1;
    size_t run = i;
    for (;;) {
      while (i < n_ && IsPlain(p_[i])) ++i;
      if (i == n_) {
        Eof();
        return false;
      }
      const unsigned char c = p_[i];
      if (c == '"') {
        sink.append(src_.data() + run, i - run);
        pos_ = i + 1;
        return true;
      }
      if (c == '\\') {
        sink.append(src_.data() + run, i - run);
        if (i + 1 == n_) {
          Eof();
          return false;
        }
        const unsigned char e = p_[i + 1];
        i += 2;
        switch (e) {
          case '"': sink += '"'; break;
          case '\\': sink += '\\'; break;
          case '/': sink += '/'; break;
          case 'b': sink += '\b'; break;
          case 'f': sink += '\f'; break;
          case 'n': sink += '\n'; break;
          case 'r': sink += '\r'; break;
          case 't': sink += '\t'; break;
          case 'u': {
            uint32_t r = 0;
            for (size_t k = 0; k < 4; ++k, ++i) {
              if (i == n_) {
                Eof();
                return false;
              }
              const int h = HexValue(p_[i]);
              if (h < 0) {
                Bad(i, "in \\u hexadecimal character escape");
                return false;
              }
              r = r * 16 + uint32_t(h);
            }
            if (r >= 0xD800 && r < 0xE000) {
              // Only a high surrogate directly followed by an escaped low one
              // makes a pair; anything else is U+FFFD and the next escape
              // stands on its own.
              int low = -1;
              if (r < 0xDC00 && i + 1 < n_ && p_[i] == '\\' && p_[i + 1] == 'u') low = PeekHex4(i + 2);
              if (low >= 0xDC00 && low < 0xE000) {
                r = 0x10000 + ((r - 0xD800) << 10) + (uint32_t(low) - 0xDC00);
                i += 6;
              } else {
                r = 0xFFFD;
              }
            }
            if constexpr (kDecode) AppendUtf8(out, r);
            break;
          }
          default:
            Bad(i - 1, "in string escape code");
            return false;
        }
        run = i;
        continue;
      }
      if (c < 0x20) {
        Bad(i, "in string literal");
        return false;
      }
      const Rune r = DecodeRune(p_ + i, n_ - i);
      if (r.ok) {
        i += r.size;
        continue;
      }
      sink.append(src_.data() + run, i - run);
      sink += "\xEF\xBF\xBD";
      run = ++i;
    }
  }

  bool ScanNumber() {
    if (p_[pos_] == '-') {
      ++pos_;
      if (pos_ == n_) return Eof(), false;
      if (!IsDigit(p_[pos_])) return Bad(pos_, "in numeric literal"), false;
    }
    if (p_[pos_] == '0') {
      ++pos_;
    } else {
      while (pos_ < n_ && IsDigit(p_[pos_])) ++pos_;
    }
    if (pos_ < n_ && p_[pos_] == '.') {
      ++pos_;
      if (pos_ == n_) return Eof(), false;
      if (!IsDigit(p_[pos_])) return Bad(pos_, "after decimal point in numeric literal"), false;
      while (pos_ < n_ && IsDigit(p_[pos_])) ++pos_;
    }
    if (pos_ < n_ && (p_[pos_] == 'e' || p_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < n_ && (p_[pos_] == '+' || p_[pos_] == '-')) ++pos_;
      if (pos_ == n_) return Eof(), false;
      if (!IsDigit(p_[pos_])) return Bad(pos_, "in exponent of numeric literal"), false;
      while (pos_ < n_ && IsDigit(p_[pos_])) ++pos_;
    }
    return true;
  }

  bool ScanWord(std::string_view word, std::string_view context) {
    for (size_t k = 1; k < word.size(); ++k) {
      if (pos_ + k == n_) return Eof(), false;
      if (p_[pos_ + k] != static_cast<unsigned char>(word[k])) {
        std::string ctx(context);
        ctx += " (expecting '";
        ctx += word[k];
        ctx += "')";
        Bad(pos_ + k, ctx);
        return false;
      }
    }
    pos_ += word.size();
    return true;
  }

  std::string_view src_;
  const unsigned char* p_;
  size_t n_;
  size_t pos_ = 0;
  const ParseOptions& opts_;
  H& h_;
  std::vector<unsigned char> stack_;
  std::optional<Error> err_;
};

// The writer. A describes a tree:
//   using Node; static bool IsArray(const Node&); static bool IsObject(const Node&);
//   static size_t Size(const Node&); static const Node& Elem(const Node&, size_t);
//   static std::string_view Key(const Node&, size_t); static const Node& MemberValue(const Node&, size_t);
//   static void Scalar(std::string& out, const Node&, const EncodeOptions&);
// Iterative for the same reason as the reader.
template <class A>
void WriteTree(std::string& out, const typename A::Node& root, const EncodeOptions& opts) {
  using Node = typename A::Node;
  struct Frame {
    const Node* node;
    bool object;
    size_t n;
    size_t i;
    std::vector<size_t> order;  // sorted member indices when sorting keys
  };
  std::vector<Frame> stack;
  const bool pretty = !opts.indent.empty();
  auto newline = [&](size_t depth) {
    out += '\n';
    for (size_t d = 0; d < depth; ++d) out += opts.indent;
  };
  auto emit = [&](const Node& v) {
    const bool obj = A::IsObject(v);
    if (!obj && !A::IsArray(v)) {
      A::Scalar(out, v, opts);
      return;
    }
    const size_t n = A::Size(v);
    if (n == 0) {
      out += obj ? "{}" : "[]";
      return;
    }
    out += obj ? '{' : '[';
    Frame f{&v, obj, n, 0, {}};
    if (obj && opts.sort_keys) {
      f.order.resize(n);
      std::iota(f.order.begin(), f.order.end(), size_t{0});
      std::stable_sort(f.order.begin(), f.order.end(),
                       [&](size_t a, size_t b) { return A::Key(v, a) < A::Key(v, b); });
    }
    stack.push_back(std::move(f));
  };
  emit(root);
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.i == f.n) {
      const bool obj = f.object;
      stack.pop_back();
      if (pretty) newline(stack.size());
      out += obj ? '}' : ']';
      continue;
    }
    if (f.i > 0) out += ',';
    if (pretty) newline(stack.size());
    const size_t idx = f.order.empty() ? f.i : f.order[f.i];
    ++f.i;
    const Node* child;
    if (f.object) {
      AppendJSONString(out, A::Key(*f.node, idx), opts.escape_html);
      out += pretty ? ": " : ":";
      child = &A::MemberValue(*f.node, idx);
    } else {
      child = &A::Elem(*f.node, idx);
    }
    emit(*child);  // may grow the stack; f is not used after this
  }
}

}  // namespace deck::json::detail
