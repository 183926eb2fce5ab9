#include "cfgedit/jsontree.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>

#include "base/fmt.h"
#include "base/rawjson.h"

namespace deck::cfgedit {

namespace {

constexpr size_t kMaxDepth = 512;

bool IsJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A number the decoder read fine but that no double can hold (1e999): Go's
// decoder into a generic value reports this as a type mismatch, not syntax.
const Error& ErrNumberRange() {
  static const Error& err = *new Error("json: cannot unmarshal number into Go value of type float64");
  return err;
}

// Any number in v beyond the range of a double. Iterative: strict documents
// may nest far deeper than our own tree allows.
bool HasOutOfRangeNumber(const json::Value& root) {
  std::vector<const json::Value*> stack{&root};
  while (!stack.empty()) {
    const json::Value* v = stack.back();
    stack.pop_back();
    switch (v->kind()) {
      case json::Kind::kNumber:
        if (!v->Float64()) return true;
        break;
      case json::Kind::kArray:
        for (const auto& item : v->items()) stack.push_back(&item);
        break;
      case json::Kind::kObject:
        for (const auto& m : v->members()) stack.push_back(&m.value);
        break;
      default:
        break;
    }
  }
  return false;
}

class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  Result<JNode> Run() {
    SkipSpace();
    JNode root;
    if (auto r = Value(0, root); !r) return Fail(r.error());
    SkipSpace();
    if (pos_ != s_.size()) return Fail(Sprintf("偏移 %d 处有多余内容", pos_));
    return root;
  }

 private:
  void SkipSpace() {
    while (pos_ < s_.size() && IsJSONSpace(s_[pos_])) ++pos_;
  }

  Result<void> Value(size_t depth, JNode& out) {
    if (depth > kMaxDepth) return Fail(Sprintf("嵌套超过 %d 层", kMaxDepth));
    if (pos_ >= s_.size()) return Fail(std::string("内容意外结束"));
    out.start = pos_;
    switch (s_[pos_]) {
      case '"':
        out.kind = JKind::kString;
        if (auto r = SkipString(); !r) return r;
        out.end = pos_;
        return {};
      case '[':
        return Array(depth, out);
      case '{':
        return Object(depth, out);
      default:
        break;
    }
    out.kind = JKind::kLiteral;
    while (pos_ < s_.size()) {
      const char c = s_[pos_];
      if (c == ',' || c == '}' || c == ']' || IsJSONSpace(c)) break;
      ++pos_;
    }
    if (pos_ == out.start) return Fail(Sprintf("偏移 %d 处缺少值", pos_));
    out.end = pos_;
    return {};
  }

  // From the opening quote to one past the closing one.
  Result<void> SkipString() {
    size_t i = pos_ + 1;
    while (i < s_.size()) {
      const char c = s_[i];
      if (c == '\\') {
        i += 2;
        continue;
      }
      if (c == '"') {
        pos_ = i + 1;
        return {};
      }
      ++i;
    }
    return Fail(std::string("字符串未闭合"));
  }

  Result<void> Array(size_t depth, JNode& out) {
    out.kind = JKind::kArray;
    ++pos_;
    for (;;) {
      SkipSpace();
      if (pos_ >= s_.size()) return Fail(std::string("数组未闭合"));
      const char c = s_[pos_];
      if (c == ']') {
        out.end = ++pos_;
        return {};
      }
      if (c == ',') {
        ++pos_;
        continue;
      }
      out.items.emplace_back();
      if (auto r = Value(depth + 1, out.items.back()); !r) return r;
    }
  }

  Result<void> Object(size_t depth, JNode& out) {
    out.kind = JKind::kObject;
    ++pos_;
    for (;;) {
      SkipSpace();
      if (pos_ >= s_.size()) return Fail(std::string("对象未闭合"));
      const char c = s_[pos_];
      if (c == '}') {
        out.end = ++pos_;
        return {};
      }
      if (c == ',') {
        ++pos_;
        continue;
      }
      if (c != '"') return Fail(Sprintf("偏移 %d 处应为键", pos_));
      JMember m;
      m.key_start = pos_;
      if (auto r = SkipString(); !r) return r;
      m.key_end = pos_;
      auto key = DecodeKey(s_.substr(m.key_start, m.key_end - m.key_start));
      if (!key) return Fail(key.error());
      m.key = std::move(*key);
      SkipSpace();
      if (pos_ >= s_.size() || s_[pos_] != ':') return Fail(Sprintf("偏移 %d 处缺少冒号", pos_));
      ++pos_;
      SkipSpace();
      if (auto r = Value(depth + 1, m.val); !r) return r;
      out.members.push_back(std::move(m));
    }
  }

  static Result<std::string> DecodeKey(std::string_view quoted) {
    // Plain ASCII keys (nearly all of them) need no decoder.
    const std::string_view inner = quoted.substr(1, quoted.size() - 2);
    if (std::all_of(inner.begin(), inner.end(), [](char c) {
          const auto u = static_cast<unsigned char>(c);
          return u >= 0x20 && u < 0x80 && c != '\\' && c != '"';
        })) {
      return std::string(inner);
    }
    auto v = json::ParseValue(quoted);
    if (!v) return Fail(v.error());
    return v->text();
  }

  std::string_view s_;
  size_t pos_ = 0;
};

}  // namespace

const Error& ErrInvalidJSONC() {
  static const Error& err = *new Error("不是合法的 JSON/JSONC");
  return err;
}

const JMember* JNode::Last(std::string_view key) const {
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (it->key == key) return &*it;
  }
  return nullptr;
}

std::string BlankComments(std::string_view text) {
  std::string buf(text);
  // Through a plain pointer: stores through a char reference into the string
  // would otherwise make the compiler reload its data pointer on every byte.
  char* const out = buf.data();
  const size_t n = buf.size();
  // Runs of bytes that matter to neither pass are skipped in tight loops:
  // settings files are mostly string contents.
  auto string_end = [out, n](size_t i) {  // i just past an opening quote; returns past the closing one
    while (i < n) {
      const void* q = std::memchr(out + i, '"', n - i);
      if (q == nullptr) return n;
      const size_t quote = static_cast<size_t>(static_cast<const char*>(q) - out);
      const void* b = std::memchr(out + i, '\\', quote - i);
      if (b == nullptr) return quote + 1;
      i = static_cast<size_t>(static_cast<const char*>(b) - out) + 2;  // the escaped byte is skipped
    }
    return n;
  };

  // Comments.
  for (size_t i = 0; i < n;) {
    const char c = out[i];
    if (c == '"') {
      i = string_end(i + 1);
      continue;
    }
    if (c == '/' && i + 1 < n && out[i + 1] == '/') {
      size_t j = i;
      for (; j < n && out[j] != '\n'; ++j) {
        if (out[j] != '\r') out[j] = ' ';
      }
      i = j;
      continue;
    }
    if (c == '/' && i + 1 < n && out[i + 1] == '*') {
      const size_t close = buf.find("*/", i + 2);
      // Unclosed: leave the rest for the strict check to refuse.
      if (close == std::string::npos) return buf;
      for (size_t j = i; j < close + 2; ++j) {
        if (out[j] != '\r' && out[j] != '\n') out[j] = ' ';
      }
      i = close + 2;
      continue;
    }
    ++i;
  }

  // Trailing commas.
  char last = 0;
  for (size_t i = 0; i < n;) {
    const char c = out[i];
    if (IsJSONSpace(c)) {
      ++i;
      continue;
    }
    if (c == '"') {
      last = c;
      i = string_end(i + 1);
      continue;
    }
    if (c == ',') {
      size_t j = i + 1;
      while (j < n && IsJSONSpace(out[j])) ++j;
      if (last != '{' && last != '[' && last != ',' && j < n && (out[j] == '}' || out[j] == ']')) {
        out[i] = ' ';
      } else {
        last = ',';
      }
      ++i;
      continue;
    }
    last = c;
    ++i;
  }
  return buf;
}

std::string ToJSON(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  return BlankComments(text);
}

Result<JNode> ParseJSONTree(std::string_view blanked) { return Parser(blanked).Run(); }

Result<std::string> ValidateJSONC(std::string_view text) {
  std::string blanked = BlankComments(text);
  std::optional<Error> failure;
  auto v = json::ParseValue(blanked);
  if (!v) {
    failure = v.error();
  } else if (HasOutOfRangeNumber(*v)) {
    failure = ErrNumberRange();
  }
  if (failure) {
    return Fail(Errorf("%w(%s):已拒绝写入,请先修复该文件,或从快照还原后重试", ErrInvalidJSONC(),
                       DescribeJSONErr(blanked, *failure)));
  }
  return blanked;
}

std::string DescribeJSONErr(std::string_view text, const Error& err) {
  if (const auto* syn = err.As<json::SyntaxError>()) {
    const size_t upto = std::min(syn->offset, text.size());
    const auto lf = std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(upto), '\n');
    return Sprintf("第 %d 行附近有语法错误", 1 + lf);
  }
  if (err.Is(ErrNumberRange())) return "结构类型不符";
  const size_t first = text.find_first_not_of(std::string_view("\0 \t\r\n", 5));
  if (text.empty() || first != std::string_view::npos) return "语法错误";
  return "内容全是空白或 0 字节,可能是异常断电造成的文件损坏";
}

}  // namespace deck::cfgedit
