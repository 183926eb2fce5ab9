#include "base/rawjson.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstring>
#include <map>
#include <system_error>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/json_internal.h"

namespace deck::json {

// ---- Value ----------------------------------------------------------------

namespace {

bool HasChildren(const Value& v) { return !v.items().empty() || !v.members().empty(); }

}  // namespace

void Value::DestroyChildren() noexcept {
  // Ordinary trees die the ordinary (recursive, fast) way; below a few hundred
  // levels the rest is moved onto a heap pile and torn down one container at a
  // time, with its own children already moved out.
  static thread_local int depth = 0;
  if (depth < 256) {
    ++depth;
    items_.clear();
    members_.clear();
    --depth;
    return;
  }
  std::vector<Value> pile;
  auto take = [&pile](Value& v) {
    for (auto& c : v.items_) {
      if (HasChildren(c)) pile.push_back(std::move(c));
    }
    for (auto& m : v.members_) {
      if (HasChildren(m.value)) pile.push_back(std::move(m.value));
    }
  };
  take(*this);
  while (!pile.empty()) {
    Value v = std::move(pile.back());
    pile.pop_back();
    take(v);
  }
}

Value::Value(const Value& o) = default;
Value::Value(Value&& o) noexcept = default;

void swap(Value& a, Value& b) noexcept {
  using std::swap;
  swap(a.kind_, b.kind_);
  swap(a.bool_, b.bool_);
  swap(a.span_, b.span_);
  swap(a.text_, b.text_);
  swap(a.items_, b.items_);
  swap(a.members_, b.members_);
}

// Assignment goes through a temporary so the old tree is torn down by the
// iterative destructor, not by the vectors' recursive one.
Value& Value::operator=(const Value& o) {
  if (this != &o) {
    Value tmp(o);
    swap(*this, tmp);
  }
  return *this;
}

Value& Value::operator=(Value&& o) noexcept {
  if (this != &o) {
    Value tmp(std::move(o));
    swap(*this, tmp);
  }
  return *this;
}

Value Value::Bool(bool b) {
  Value v;
  v.kind_ = Kind::kBool;
  v.bool_ = b;
  return v;
}

Value Value::Int(int64_t i) {
  Value v;
  v.kind_ = Kind::kNumber;
  v.text_ = std::to_string(i);
  return v;
}

Value Value::Uint(uint64_t u) {
  Value v;
  v.kind_ = Kind::kNumber;
  v.text_ = std::to_string(u);
  return v;
}

Value Value::Double(double d) {
  if (!std::isfinite(d)) return Value();
  Value v;
  v.kind_ = Kind::kNumber;
  AppendFloat(v.text_, d);
  return v;
}

namespace {

// Exactly the JSON number grammar.
bool IsNumberLiteral(std::string_view s) {
  size_t i = 0;
  const size_t n = s.size();
  auto digit = [&](size_t k) { return k < n && s[k] >= '0' && s[k] <= '9'; };
  if (i < n && s[i] == '-') ++i;
  if (!digit(i)) return false;
  if (s[i] == '0') {
    ++i;
  } else {
    while (digit(i)) ++i;
  }
  if (i < n && s[i] == '.') {
    ++i;
    if (!digit(i)) return false;
    while (digit(i)) ++i;
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digit(i)) return false;
    while (digit(i)) ++i;
  }
  return i == n;
}

}  // namespace

Result<Value> Value::Number(std::string_view literal) {
  if (!IsNumberLiteral(literal)) {
    std::string msg = "json: invalid number literal ";
    msg += QuoteJSONString(literal, false);
    return Fail(std::move(msg));
  }
  Value v;
  v.kind_ = Kind::kNumber;
  v.text_ = std::string(literal);
  return v;
}

Value Value::String(std::string s) {
  Value v;
  v.kind_ = Kind::kString;
  v.text_ = std::move(s);
  return v;
}

Value Value::Array() {
  Value v;
  v.kind_ = Kind::kArray;
  return v;
}

Value Value::Object() {
  Value v;
  v.kind_ = Kind::kObject;
  return v;
}

std::string_view Value::raw(std::string_view source) const {
  if (span_.end > source.size() || span_.begin > span_.end) return {};
  return source.substr(span_.begin, span_.end - span_.begin);
}

std::optional<int64_t> Value::Int64() const {
  if (kind_ != Kind::kNumber || !detail::IsIntegerLiteral(text_)) return std::nullopt;
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(text_.data(), text_.data() + text_.size(), v);
  if (ec != std::errc() || ptr != text_.data() + text_.size()) return std::nullopt;
  return v;
}

std::optional<uint64_t> Value::Uint64() const {
  if (kind_ != Kind::kNumber || !detail::IsIntegerLiteral(text_) || text_[0] == '-') return std::nullopt;
  uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(text_.data(), text_.data() + text_.size(), v);
  if (ec != std::errc() || ptr != text_.data() + text_.size()) return std::nullopt;
  return v;
}

std::optional<double> Value::Float64() const {
  if (kind_ != Kind::kNumber) return std::nullopt;
  double d = 0;
  if (!detail::ParseDouble(text_, &d)) return std::nullopt;
  return d;
}

size_t Value::size() const {
  if (kind_ == Kind::kArray) return items_.size();
  if (kind_ == Kind::kObject) return members_.size();
  return 0;
}

const Value& Value::operator[](size_t i) const { return items_[i]; }
Value& Value::operator[](size_t i) { return items_[i]; }

const Value* Value::Find(std::string_view key) const {
  for (const auto& m : members_) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

Value* Value::Find(std::string_view key) {
  return const_cast<Value*>(static_cast<const Value*>(this)->Find(key));
}

const Value* Value::FindLast(std::string_view key) const {
  for (auto it = members_.rbegin(); it != members_.rend(); ++it) {
    if (it->key == key) return &it->value;
  }
  return nullptr;
}

Value* Value::FindLast(std::string_view key) {
  return const_cast<Value*>(static_cast<const Value*>(this)->FindLast(key));
}

Value& Value::Push(Value v) {
  if (kind_ != Kind::kArray) *this = Array();
  items_.push_back(std::move(v));
  return items_.back();
}

Value& Value::Append(std::string key, Value v) {
  if (kind_ != Kind::kObject) *this = Object();
  members_.push_back(Member{std::move(key), std::move(v), {}});
  return members_.back().value;
}

Value& Value::Set(std::string key, Value v) {
  if (kind_ != Kind::kObject) *this = Object();
  auto first = std::find_if(members_.begin(), members_.end(), [&](const Member& m) { return m.key == key; });
  if (first == members_.end()) return Append(std::move(key), std::move(v));
  first->value = std::move(v);
  auto rest = std::remove_if(first + 1, members_.end(), [&](const Member& m) { return m.key == key; });
  members_.erase(rest, members_.end());
  return first->value;
}

size_t Value::Remove(std::string_view key) {
  auto rest = std::remove_if(members_.begin(), members_.end(), [&](const Member& m) { return m.key == key; });
  const size_t n = size_t(members_.end() - rest);
  members_.erase(rest, members_.end());
  return n;
}

bool operator==(const Value& a, const Value& b) {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case Kind::kNull: return true;
    case Kind::kBool: return a.bool_ == b.bool_;
    case Kind::kNumber:
    case Kind::kString: return a.text_ == b.text_;
    case Kind::kArray: return a.items_ == b.items_;
    case Kind::kObject:
      return std::equal(a.members_.begin(), a.members_.end(), b.members_.begin(), b.members_.end(),
                        [](const Member& x, const Member& y) {
                          return x.key == y.key && x.value == y.value;
                        });
  }
  return false;
}

bool DeepEqual(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Kind::kNull: return true;
    case Kind::kBool: return a.boolean() == b.boolean();
    case Kind::kNumber:
    case Kind::kString: return a.text() == b.text();
    case Kind::kArray:
      return std::equal(a.items().begin(), a.items().end(), b.items().begin(), b.items().end(),
                        [](const Value& x, const Value& y) { return DeepEqual(x, y); });
    case Kind::kObject: {
      // Last duplicate wins, as when decoding into a map.
      auto effective = [](const Value& v) {
        std::map<std::string_view, const Value*> m;
        for (const auto& mem : v.members()) m[mem.key] = &mem.value;
        return m;
      };
      const auto ma = effective(a);
      const auto mb = effective(b);
      if (ma.size() != mb.size()) return false;
      for (auto ia = ma.begin(), ib = mb.begin(); ia != ma.end(); ++ia, ++ib) {
        if (ia->first != ib->first || !DeepEqual(*ia->second, *ib->second)) return false;
      }
      return true;
    }
  }
  return false;
}

// ---- shared scanner helpers --------------------------------------------------

namespace detail {

std::string QuoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s = "'";
  switch (c) {
    case '\a': s += "\\a"; break;
    case '\b': s += "\\b"; break;
    case '\f': s += "\\f"; break;
    case '\n': s += "\\n"; break;
    case '\r': s += "\\r"; break;
    case '\t': s += "\\t"; break;
    case '\v': s += "\\v"; break;
    case '\\': s += "\\\\"; break;
    default:
      if (c < 0x20 || c == 0x7F) {
        s += "\\x";
        s += kHex[c >> 4];
        s += kHex[c & 0xF];
      } else if (c < 0x80) {
        s += char(c);
      } else if (c <= 0xA0 || c == 0xAD) {
        // Latin-1 controls, no-break space and soft hyphen are not printable.
        s += "\\u00";
        s += kHex[c >> 4];
        s += kHex[c & 0xF];
      } else {
        // The byte read as the rune of the same number, like Go's string(rune(c)).
        AppendUtf8(s, c);
      }
  }
  s += '\'';
  return s;
}

Error MakeSyntaxError(std::string_view src, size_t offset, std::string msg) {
  SyntaxError e;
  e.msg = std::move(msg);
  e.offset = offset;
  const std::string_view before = src.substr(0, std::min(offset, src.size()));
  e.line = 1 + size_t(std::count(before.begin(), before.end(), '\n'));
  const size_t nl = before.rfind('\n');
  e.column = nl == std::string_view::npos ? offset + 1 : offset - nl;
  return Error::Typed(std::move(e));
}

bool IsIntegerLiteral(std::string_view s) {
  return !s.empty() && s.find_first_of(".eE") == std::string_view::npos;
}

bool ParseDouble(std::string_view s, double* out) {
  double d = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  if (ec == std::errc() && std::isfinite(d)) {
    *out = d;
    return true;
  }
  const bool neg = !s.empty() && s[0] == '-';
  if (ec == std::errc::result_out_of_range) {
    // Work out which way it fell: the decimal exponent of the first
    // significant digit is positive for overflow.
    std::string_view m = s.substr(neg ? 1 : 0);
    long exp = 0;
    const size_t epos = m.find_first_of("eE");
    if (epos != std::string_view::npos) {
      std::string_view e = m.substr(epos + 1);
      if (!e.empty() && e[0] == '+') e.remove_prefix(1);
      // Clamp absurd exponents; only the sign of the total matters here.
      auto r = std::from_chars(e.data(), e.data() + e.size(), exp);
      if (r.ec == std::errc::result_out_of_range) exp = (!e.empty() && e[0] == '-') ? -100000 : 100000;
      m = m.substr(0, epos);
    }
    const size_t dot = m.find('.');
    const std::string_view ip = m.substr(0, dot);
    long lead;  // decimal exponent of the first nonzero digit, before `exp`
    const size_t nz = ip.find_first_not_of('0');
    if (nz != std::string_view::npos) {
      lead = long(ip.size() - nz) - 1;
    } else {
      const std::string_view fp = dot == std::string_view::npos ? std::string_view() : m.substr(dot + 1);
      const size_t fz = fp.find_first_not_of('0');
      lead = fz == std::string_view::npos ? LONG_MIN / 2 : -long(fz) - 1;  // all zeros: zero
    }
    if (lead + exp < 0) {
      *out = neg ? -0.0 : 0.0;
      return true;
    }
  }
  *out = neg ? -HUGE_VAL : HUGE_VAL;
  return false;
}

enum class Where : uint8_t { kRoot, kItems, kMembers };
struct Frame {
  Where where;   // where the container itself sits
  size_t slot;   // its index there
  size_t first;  // its first child in the pending stack of its kind
};

// The pending stacks a builder works on. A thread keeps one set for the next
// parse, so a parse does not grow them from nothing each time (the gateway
// parses a few bodies per request); an unusually large parse gives its
// memory back.
struct PendingStacks {
  std::vector<Frame> frames;
  std::vector<Value> items;
  std::vector<Member> members;
  bool busy = false;
};

// Builds Values from scanner events. Children wait on two shared pending
// stacks and move once into an exactly sized vector when their container
// closes, instead of growing each container's vector as they come.
class ValueBuilder {
 public:
  ValueBuilder() : stacks_(Borrow()), frames_(stacks_.frames), items_(stacks_.items), members_(stacks_.members) {}
  ~ValueBuilder() {
    frames_.clear();
    items_.clear();
    members_.clear();
    if (&stacks_ != &own_) {
      constexpr size_t kKeep = 64;
      if (items_.capacity() > kKeep) std::vector<Value>().swap(items_);
      if (members_.capacity() > kKeep) std::vector<Member>().swap(members_);
      if (frames_.capacity() > kKeep) std::vector<Frame>().swap(frames_);
      stacks_.busy = false;
    }
  }
  ValueBuilder(const ValueBuilder&) = delete;
  ValueBuilder& operator=(const ValueBuilder&) = delete;

  void OnNull(Span s) { Slot(Kind::kNull, s); }
  void OnBool(bool b, Span s) { Slot(Kind::kBool, s).bool_ = b; }
  void OnNumber(std::string_view lit, Span s) { Slot(Kind::kNumber, s).text_.assign(lit); }
  void OnString(std::string&& str, Span s) { Slot(Kind::kString, s).text_ = std::move(str); }
  void OnKey(std::string&& key, Span s) {
    members_.emplace_back();
    members_.back().key = std::move(key);
    members_.back().key_span = s;
  }
  void OnBeginArray(size_t at) { Open(Kind::kArray, at); }
  void OnBeginObject(size_t at) { Open(Kind::kObject, at); }
  void OnEnd(size_t end) {
    const Frame f = frames_.back();
    frames_.pop_back();
    Value& v = Target(f.where, f.slot);
    v.span_.end = end;
    if (v.kind_ == Kind::kArray) {
      v.items_.assign(std::make_move_iterator(items_.begin() + std::ptrdiff_t(f.first)),
                      std::make_move_iterator(items_.end()));
      items_.erase(items_.begin() + std::ptrdiff_t(f.first), items_.end());
    } else {
      v.members_.assign(std::make_move_iterator(members_.begin() + std::ptrdiff_t(f.first)),
                        std::make_move_iterator(members_.end()));
      members_.erase(members_.begin() + std::ptrdiff_t(f.first), members_.end());
    }
  }

  Value root;

 private:

  Value& Target(Where w, size_t slot) {
    switch (w) {
      case Where::kItems: return items_[slot];
      case Where::kMembers: return members_[slot].value;
      default: return root;
    }
  }
  // The place of the next value: the root, a new pending element, or the
  // member whose key was just read.
  Value& Slot(Kind k, Span s, Where* where = nullptr, size_t* slot = nullptr) {
    Where w = Where::kRoot;
    size_t i = 0;
    if (!frames_.empty()) {
      if (Target(frames_.back().where, frames_.back().slot).kind_ == Kind::kArray) {
        w = Where::kItems;
        items_.emplace_back();
        i = items_.size() - 1;
      } else {
        w = Where::kMembers;
        i = members_.size() - 1;
      }
    }
    if (where) *where = w;
    if (slot) *slot = i;
    Value& v = Target(w, i);
    v.kind_ = k;
    v.span_ = s;
    return v;
  }
  void Open(Kind k, size_t at) {
    Where w;
    size_t i;
    Slot(k, Span{at, at}, &w, &i);
    frames_.push_back(Frame{w, i, k == Kind::kArray ? items_.size() : members_.size()});
  }

  // The thread's stacks, or (a parse within a parse) this builder's own.
  PendingStacks& Borrow() {
    thread_local PendingStacks kept;
    if (kept.busy) return own_;
    kept.busy = true;
    return kept;
  }

  PendingStacks own_;
  PendingStacks& stacks_;
  std::vector<Frame>& frames_;
  std::vector<Value>& items_;
  std::vector<Member>& members_;
};

// Builds only the root object's members named in `keys` (and a root that is
// not an object, whole); everything else is read past without being built.
class PickBuilder {
 public:
  explicit PickBuilder(std::span<const std::string_view> keys) : keys_(keys) {}

  void OnNull(Span s) {
    if (Keep()) b_.OnNull(s);
  }
  void OnBool(bool v, Span s) {
    if (Keep()) b_.OnBool(v, s);
  }
  void OnNumber(std::string_view lit, Span s) {
    if (Keep()) b_.OnNumber(lit, s);
  }
  void OnString(std::string&& str, Span s) {
    if (Keep()) b_.OnString(std::move(str), s);
  }
  void OnKey(std::string&& key, Span s) {
    if (depth_ == 1 && !whole_) keep_ = std::find(keys_.begin(), keys_.end(), key) != keys_.end();
    if (Keep()) b_.OnKey(std::move(key), s);
  }
  void OnBeginArray(size_t at) {
    if (depth_ == 0) whole_ = true;
    if (Keep()) b_.OnBeginArray(at);
    ++depth_;
  }
  void OnBeginObject(size_t at) {
    if (depth_ == 0 || Keep()) b_.OnBeginObject(at);
    ++depth_;
  }
  void OnEnd(size_t end) {
    --depth_;
    if (depth_ == 0 || Keep()) b_.OnEnd(end);
  }

  Value& root() { return b_.root; }

  // Only what is built needs decoding, and the root's member names to pick by.
  bool WantsText(bool key) const { return Keep() || (key && depth_ == 1 && !whole_); }

 private:
  // Whether the event at the current depth belongs to what is built: the
  // root scalar, anything in a whole root, or a kept member's value.
  bool Keep() const { return depth_ == 0 || whole_ || keep_; }

  std::span<const std::string_view> keys_;
  ValueBuilder b_;
  int depth_ = 0;
  bool whole_ = false;  // the root is not an object
  bool keep_ = false;   // the root member being read is one of keys_
};

}  // namespace detail

// ---- parsing ----------------------------------------------------------------

std::string SyntaxError::Error() const {
  std::string s = "json: ";
  s += msg;
  s += " at offset ";
  s += std::to_string(offset);
  s += " (line ";
  s += std::to_string(line);
  s += ", column ";
  s += std::to_string(column);
  s += ')';
  return s;
}

Result<Value> ParseValue(std::string_view src, const ParseOptions& opts) {
  detail::ValueBuilder b;
  detail::Reader<detail::ValueBuilder> r(src, opts, b);
  if (auto err = r.Run()) return Fail(std::move(*err));
  return std::move(b.root);
}

Result<Value> ParseMembers(std::string_view src, std::span<const std::string_view> keys, const ParseOptions& opts) {
  detail::PickBuilder b(keys);
  detail::Reader<detail::PickBuilder> r(src, opts, b);
  if (auto err = r.Run()) return Fail(std::move(*err));
  return std::move(b.root());
}

Result<Document> Parse(std::string_view src, const ParseOptions& opts) {
  Document doc;
  doc.source.assign(src);
  auto v = ParseValue(doc.source, opts);
  if (!v) return Fail(std::move(v.error()));
  doc.root = std::move(*v);
  return doc;
}

// ---- skimming -----------------------------------------------------------------

namespace {

// The checks of Reader without its events: a recursive descent over the
// bytes, strings scanned sixteen bytes at a time.
class Skimmer {
 public:
  explicit Skimmer(std::string_view src)
      : p_(reinterpret_cast<const unsigned char*>(src.data())), n_(src.size()) {}

  bool Root(unsigned char open, SkimFn fn, void* ctx) {
    Space();
    if (i_ >= n_ || p_[i_] != open) return false;
    if (!(open == '{' ? Object(1, fn, ctx) : Array(1, fn, ctx))) return false;
    Space();
    return i_ == n_;
  }

 private:
  static constexpr int kMaxDepth = 128;

  void Space() {
    while (i_ < n_ && (p_[i_] == ' ' || p_[i_] == '\n' || p_[i_] == '\r' || p_[i_] == '\t')) ++i_;
  }

  static bool Hex(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

  // At the opening quote; past the closing one after. Bytes past ASCII need
  // no check: ParseValue takes any of them (bad UTF-8 decodes as U+FFFD).
  bool String() {
    ++i_;
    for (;;) {
#if defined(__SSE2__)
      const __m128i quote = _mm_set1_epi8('"'), slash = _mm_set1_epi8('\\'), ctl = _mm_set1_epi8(0x1F);
      while (i_ + 16 <= n_) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p_ + i_));
        const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, slash)),
                                         _mm_cmpeq_epi8(_mm_max_epu8(v, ctl), ctl));
        const int mask = _mm_movemask_epi8(hit);
        if (mask != 0) {
          i_ += static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
          break;
        }
        i_ += 16;
      }
#endif
      while (i_ < n_ && p_[i_] >= 0x20 && p_[i_] != '"' && p_[i_] != '\\') ++i_;
      if (i_ >= n_ || p_[i_] < 0x20) return false;
      if (p_[i_] == '"') {
        ++i_;
        return true;
      }
      if (i_ + 1 >= n_) return false;
      const unsigned char e = p_[i_ + 1];
      if (e == 'u') {
        if (i_ + 6 > n_ || !Hex(p_[i_ + 2]) || !Hex(p_[i_ + 3]) || !Hex(p_[i_ + 4]) || !Hex(p_[i_ + 5])) return false;
        i_ += 6;
      } else if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't') {
        i_ += 2;
      } else {
        return false;
      }
    }
  }

  bool Digits() {
    const size_t from = i_;
    while (i_ < n_ && p_[i_] >= '0' && p_[i_] <= '9') ++i_;
    return i_ > from;
  }

  bool Number() {
    if (p_[i_] == '-') ++i_;
    if (i_ >= n_) return false;
    if (p_[i_] == '0') {
      ++i_;
    } else if (!Digits()) {
      return false;
    }
    if (i_ < n_ && p_[i_] == '.') {
      ++i_;
      if (!Digits()) return false;
    }
    if (i_ < n_ && (p_[i_] == 'e' || p_[i_] == 'E')) {
      ++i_;
      if (i_ < n_ && (p_[i_] == '+' || p_[i_] == '-')) ++i_;
      if (!Digits()) return false;
    }
    return true;
  }

  bool Word(std::string_view w) {
    if (n_ - i_ < w.size() || std::memcmp(p_ + i_, w.data(), w.size()) != 0) return false;
    i_ += w.size();
    return true;
  }

  // One value at the cursor (spaces before it skipped); its kind.
  bool Value(int depth, Kind& kind) {
    Space();
    if (i_ >= n_) return false;
    switch (p_[i_]) {
      case '{': kind = Kind::kObject; return Object(depth + 1, nullptr, nullptr);
      case '[': kind = Kind::kArray; return Array(depth + 1, nullptr, nullptr);
      case '"': kind = Kind::kString; return String();
      case 't': kind = Kind::kBool; return Word("true");
      case 'f': kind = Kind::kBool; return Word("false");
      case 'n': kind = Kind::kNull; return Word("null");
      default: kind = Kind::kNumber; return (p_[i_] == '-' || (p_[i_] >= '0' && p_[i_] <= '9')) && Number();
    }
  }

  // At the brace; past the closing one after. fn hears the members.
  bool Object(int depth, SkimFn fn, void* ctx) {
    if (depth > kMaxDepth) return false;
    ++i_;
    Space();
    if (i_ < n_ && p_[i_] == '}') {
      ++i_;
      return true;
    }
    for (;;) {
      Space();
      if (i_ >= n_ || p_[i_] != '"') return false;
      const size_t key_at = i_;
      if (!String()) return false;
      std::string_view key(reinterpret_cast<const char*>(p_) + key_at + 1, i_ - key_at - 2);
      if (fn != nullptr) {
        for (unsigned char c : key) {
          if (c == '\\' || c >= 0x80) return false;
        }
      }
      Space();
      if (i_ >= n_ || p_[i_] != ':') return false;
      ++i_;
      Kind kind;
      Space();
      const size_t at = i_;
      if (!Value(depth, kind)) return false;
      if (fn != nullptr) fn(ctx, key, kind, Span{at, i_});
      Space();
      if (i_ >= n_) return false;
      if (p_[i_] == ',') {
        ++i_;
        continue;
      }
      if (p_[i_] != '}') return false;
      ++i_;
      return true;
    }
  }

  bool Array(int depth, SkimFn fn, void* ctx) {
    if (depth > kMaxDepth) return false;
    ++i_;
    Space();
    if (i_ < n_ && p_[i_] == ']') {
      ++i_;
      return true;
    }
    for (;;) {
      Kind kind;
      Space();
      const size_t at = i_;
      if (!Value(depth, kind)) return false;
      if (fn != nullptr) fn(ctx, std::string_view(), kind, Span{at, i_});
      Space();
      if (i_ >= n_) return false;
      if (p_[i_] == ',') {
        ++i_;
        continue;
      }
      if (p_[i_] != ']') return false;
      ++i_;
      return true;
    }
  }

  const unsigned char* p_;
  size_t n_;
  size_t i_ = 0;
};

}  // namespace

bool SkimObject(std::string_view src, SkimFn fn, void* ctx) { return Skimmer(src).Root('{', fn, ctx); }
bool SkimArray(std::string_view src, SkimFn fn, void* ctx) { return Skimmer(src).Root('[', fn, ctx); }

// ---- encoding -----------------------------------------------------------------

void AppendJSONString(std::string& out, std::string_view s, bool escape_html) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  out += '"';
  size_t start = 0;
  size_t i = 0;
  while (i < n) {
    const unsigned char b = p[i];
    if (b < 0x80) {
      const bool html = b == '<' || b == '>' || b == '&';
      if (b >= 0x20 && b != '"' && b != '\\' && !(html && escape_html)) {
        ++i;
        continue;
      }
      out.append(s.data() + start, i - start);
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out += kHex[b >> 4];
          out += kHex[b & 0xF];
      }
      start = ++i;
      continue;
    }
    const detail::Rune r = detail::DecodeRune(p + i, n - i);
    if (!r.ok) {
      out.append(s.data() + start, i - start);
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    // Line and paragraph separators break JavaScript string literals.
    if (r.value == 0x2028 || r.value == 0x2029) {
      out.append(s.data() + start, i - start);
      out += r.value == 0x2028 ? "\\u2028" : "\\u2029";
      i += r.size;
      start = i;
      continue;
    }
    i += r.size;
  }
  out.append(s.data() + start, n - start);
  out += '"';
}

std::string QuoteJSONString(std::string_view s, bool escape_html) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendJSONString(out, s, escape_html);
  return out;
}

void AppendFloat(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  // Shortest round-trip digits come from the scientific form; the layout is ours.
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, size_t(res.ptr - buf));
  const bool neg = s[0] == '-';
  if (neg) s.remove_prefix(1);
  const size_t epos = s.find('e');
  int exp = 0;
  std::string_view es = s.substr(epos + 1);
  if (es[0] == '+') es.remove_prefix(1);
  std::from_chars(es.data(), es.data() + es.size(), exp);
  char digits[32];
  size_t nd = 0;
  for (char c : s.substr(0, epos)) {
    if (c != '.') digits[nd++] = c;
  }
  const double a = std::fabs(v);
  if (neg) out += '-';
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    out += digits[0];
    if (nd > 1) {
      out += '.';
      out.append(digits + 1, nd - 1);
    }
    out += 'e';
    out += exp < 0 ? '-' : '+';
    const int ax = exp < 0 ? -exp : exp;
    // Go pads positive exponents to two digits and strips the pad of negative ones.
    if (exp >= 0 && ax < 10) out += '0';
    out += std::to_string(ax);
    return;
  }
  const long dp = long(exp) + 1;  // digits before the decimal point
  if (dp <= 0) {
    out += "0.";
    out.append(size_t(-dp), '0');
    out.append(digits, nd);
  } else if (size_t(dp) >= nd) {
    out.append(digits, nd);
    out.append(size_t(dp) - nd, '0');
  } else {
    out.append(digits, size_t(dp));
    out += '.';
    out.append(digits + dp, nd - size_t(dp));
  }
}

std::string FormatFloat(double v) {
  std::string s;
  AppendFloat(s, v);
  return s;
}

namespace {

struct ValueTree {
  using Node = Value;
  static bool IsArray(const Value& v) { return v.is_array(); }
  static bool IsObject(const Value& v) { return v.is_object(); }
  static size_t Size(const Value& v) { return v.size(); }
  static const Value& Elem(const Value& v, size_t i) { return v.items()[i]; }
  static std::string_view Key(const Value& v, size_t i) { return v.members()[i].key; }
  static const Value& MemberValue(const Value& v, size_t i) { return v.members()[i].value; }
  static void Scalar(std::string& out, const Value& v, const EncodeOptions& opts) {
    switch (v.kind()) {
      case Kind::kBool: out += v.boolean() ? "true" : "false"; return;
      case Kind::kNumber:
        if (opts.float64_numbers) {
          double d = 0;
          if (detail::ParseDouble(v.text(), &d)) {
            AppendFloat(out, d);
            return;
          }
        }
        out += v.text();
        return;
      case Kind::kString: AppendJSONString(out, v.text(), opts.escape_html); return;
      default: out += "null"; return;
    }
  }
};

}  // namespace

std::string Encode(const Value& v, const EncodeOptions& opts) {
  std::string out;
  detail::WriteTree<ValueTree>(out, v, opts);
  return out;
}

}  // namespace deck::json
